// One MIME message in memory (GMime): its subject and its attachments, which
// can be listed, saved, removed and added, and the message written back out.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeObject GMimeObject;

namespace store {

/// Starts GMime once for the process; safe to call from anywhere.
void initMime();

class MimeMessage {
public:
    /// Parses a message. Text that is no MIME still gives a message (with
    /// an empty subject and no attachments); nothing in it throws.
    explicit MimeMessage(const QByteArray &bytes);
    ~MimeMessage();
    MimeMessage(const MimeMessage &) = delete;
    MimeMessage &operator=(const MimeMessage &) = delete;

    /// The decoded subject; empty when the message has none.
    QString subject() const;

    /// The message's attachments in document order: parts that carry a
    /// file name or the "attachment" disposition, parts that are no text
    /// body, and attached messages.
    int attachmentCount() const;
    /// The file name of attachment `index` (0-based), reduced to its last
    /// path component; a made-up name when the part gives none.
    QString attachmentFileName(int index) const;
    /// The decoded content of attachment `index` (an attached message is
    /// given as its whole text).
    QByteArray attachmentContent(int index) const;
    /// Removes attachment `index` from the message.
    void removeAttachment(int index);
    /// Adds a file's content as the last attachment, named `fileName`.
    void addAttachment(const QString &fileName, const QByteArray &content);

    /// The message as text (RFC 5322). Unchanged messages give their
    /// original bytes.
    QByteArray bytes() const;
    /// The underlying GMime message (owned by this object).
    GMimeMessage *gmime() const { return message_; }

private:
    std::vector<GMimeObject *> attachmentParts() const;

    QByteArray original_;
    GMimeMessage *message_ = nullptr;
    bool modified_ = false;
};

/// Whether a part counts as an attachment: an attached message, or a leaf
/// part with a file name, the "attachment" disposition, or a type that is no
/// text body.
bool isAttachmentPart(GMimeObject *object);

/// The file name of an attachment part, reduced to its last path
/// component; when the part names none (or only "." or ".."), a made-up
/// name "ATT<index+1>.dat" (".eml" for an attached message), and
/// `explicitName`, when given, is set false.
QString attachmentFileName(GMimeObject *part, int index, bool *explicitName = nullptr);

/// The decoded subject of a message read from its header block alone
/// (cheaper than parsing the whole message); empty when it has none.
QString subjectOf(const QByteArray &message);

/// The last component of a path of either "/" or "\" separators.
QString lastPathComponent(const QString &name);

}  // namespace store
