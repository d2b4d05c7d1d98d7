// Outlook message files (".msg"): one item written as MS-OXMSG properties in
// a compound file.
#pragma once

#include "store/backend.h"

namespace store {

/// Writes a record as a message file (".msg") at `path`, replacing a file of
/// that name. The file is written under a temporary name in the same
/// directory and renamed into place once complete, so that no half-written
/// file ever carries the name. Throws store::Error when the file cannot be
/// written completely (missing directory, refused name, full disk); nothing
/// is left behind then. The same record always gives the same bytes.
///
/// The file is not synced to disk one by one (that would cost more than
/// writing it): call syncMessageFiles() before relying on the files
/// surviving a power loss, e.g. before deleting the originals.
/// A file that exists at `path` already is never replaced: the call fails
/// with ErrorKind::Exists and leaves it as it is.
void writeMessageFile(const MessageRecord &record, const QString &path);

/// Makes every message file written so far on the file system of
/// `directory` durable (one syncfs()). Throws store::Error on failure.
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
