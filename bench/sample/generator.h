// Realistic sample mail for the sample profile, the tests and the
// benchmarks: a Maildir with folders at several depths and a data file with
// folders of every kind. Deterministic for a given seed.
#pragma once

#include "store/backend.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <random>
#include <vector>

namespace sample {

struct Attachment {
    QString fileName;
    QByteArray content;
};

/// One generated message and the facts a test may check.
struct Message {
    QString subject;
    QDateTime date;
    std::vector<Attachment> attachments;
    QByteArray mime;
};

/// Makes messages: subjects (some non-ASCII), senders, bodies, sizes from a
/// few hundred bytes to about a megabyte, attachments now and then.
class MessageFactory {
public:
    explicit MessageFactory(std::uint32_t seed = 1);
    /// A message dated `date`; `attachments` < 0 chooses at random.
    Message make(const QDateTime &date, int attachments = -1, int bodyBytes = -1);
    /// A message with exactly these attachments.
    Message makeWith(const QString &subject, const QDateTime &date, const std::vector<Attachment> &attachments,
                     int bodyBytes = 600);
    /// A date between `from` and `to`.
    QDateTime dateBetween(const QDateTime &from, const QDateTime &to);
    std::mt19937 &random() { return rng_; }

private:
    QByteArray text(int bytes);
    QByteArray binary(int bytes);
    std::mt19937 rng_;
    int serial_ = 0;
};

/// Writes a message into a Maildir folder directory (its cur/), named as
/// delivery agents name them, with the file's times set to `date`.
/// `flags` are Maildir flags such as "S" or "FS". Returns the file path.
QString writeMaildirMessage(const QString &folderDir, const Message &message, const QString &flags, int serial);

/// A mail record of a message, as a store delivers it: received, created
/// and modified at its date, not flagged.
store::MessageRecord recordOf(const Message &message);

/// Makes a Maildir folder directory (cur, new, tmp).
void makeMaildirFolder(const QString &folderDir);

/// Writes the sample profile into `dir`: a Maildir++ tree "Maildir" (named
/// "Posta" in the profile), a data file "Archivio.pst" (named "Archivio")
/// and the profile file "profile" listing both. Returns the profile's path.
QString writeSampleProfile(const QString &dir, std::uint32_t seed = 1);

}  // namespace sample
