// Outlook message files (".msg"): one item written as MS-OXMSG properties in
// a compound file.
#pragma once

#include "store/backend.h"
#include "store/msg/messagedir.h"

#include <QStringList>

namespace store {

class MimeMessage;
namespace msg {
struct MessageData;
}

/// What writing a message file had to do beyond mapping the source part by
/// part.
struct WrittenMessage {
    /// Why the whole source message is attached to the file (an attached
    /// ".eml", its readable text as the body); empty when it is not.
    QStringList unmapped;
    bool sourceAttached() const { return !unmapped.isEmpty(); }
};

/// Writes a record as a message file (".msg") at `path`. The file is written
/// privately (0600) under a temporary name in the same directory and renamed
/// into place once complete, so that no half-written file ever carries the
/// name. Throws store::Error when the file cannot be written completely
/// (missing directory, refused name, full disk); nothing is left behind
/// then. The same record always gives the same bytes; the file's
/// modification time is the item's received time.
/// A file that exists at `path` already is never replaced: the call fails
/// with ErrorKind::Exists and leaves it as it is.
///
/// The file is not synced to disk one by one (that would cost more than
/// writing it). Written into an open MessageDirectory, it is created relative
/// to the directory's descriptor and made durable by its sync(); otherwise
/// call syncMessageFiles() before relying on the files surviving a power
/// loss, e.g. before deleting the originals.
///
/// The file holds everything of its source; where the source's structure
/// cannot be mapped faithfully, it carries the whole source as an attached
/// message, and the result says so. A source that not even that way fits a
/// message file throws (ErrorKind::NotPossible), so that it is never counted
/// as written.
WrittenMessage writeMessageFile(const MessageRecord &record, const QString &path);
/// The same for a message that the store has parsed already (and may have
/// changed); `record.mime` is not read.
WrittenMessage writeMessageFile(const MessageRecord &record, const QString &path, const MimeMessage &message);

/// Writes a message of the model as it stands (one that a store keeps as
/// properties rather than as MIME) as a message file at `path`, whose
/// modification time becomes `modified` (left alone when invalid). The same
/// rules as above hold: written privately under a temporary name and
/// renamed into place, a file at `path` never replaced (ErrorKind::Exists),
/// nothing left behind on failure (store::Error).
void writeMessageFile(const msg::MessageData &message, const QString &path, const QDateTime &modified);

/// Makes every message file in `directory` durable, with the directory: one
/// syncfs() where that is known to cover the files, else an fdatasync() of
/// each file and an fsync() of the directory. Throws store::Error on failure.
void syncMessageFiles(const QString &directory);

}  // namespace store

namespace store::msg {

class CompoundStorage;
struct MessageData;

/// Lays out a message in the root storage of a compound file: recipient and
/// attachment storages, embedded messages, the named-property storage and
/// the property stream.
void writeMessage(CompoundStorage &root, const MessageData &message);

}  // namespace store::msg
