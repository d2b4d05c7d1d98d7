// Reading a message file back: whether the file under a name is a complete
// compound file, and which message it holds. The deletion pass proves each
// message file this way before its original goes, and a later run
// recognises a message that an earlier one archived already.
#pragma once

#include "store/store.h"

#include <QString>

#include <sys/stat.h>

namespace archive {

/// The transport headers (PR_TRANSPORT_MESSAGE_HEADERS) that a message file
/// written from `item` carries: the raw header block of the item's stored
/// message, as text with CRLF line ends. Empty when the message has none;
/// null for an item that keeps no MIME message (nothing to compare then).
/// Throws store::Error when the message cannot be read.
QString expectedTransportHeaders(store::Item &item);

/// Reads the message file `name` in the directory `dirFd` back, without
/// following a link: it must be a regular file, a complete compound file
/// (header, allocation table, directory and every sector chain inside the
/// file) with the property stream of a message, and its transport headers
/// are returned. Throws store::Error, written for the user, when not.
QString readTransportHeaders(int dirFd, const QString &name);

/// The proof of a message file before its original goes: the file read back
/// (readTransportHeaders) holds the transport headers `expected` (any, when
/// `expected` is null). Throws
/// store::Error, written for the user, when it does not.
void proveMessageFile(int dirFd, const QString &name, const QString &expected);

/// A message file read back and proven (as proveMessageFile does), and held
/// open from the proof on, so that the proof may run ahead of the deletion
/// (on another thread) and still speak for the file when the original goes.
class ProvenMessageFile {
public:
    /// Reads `name` in `dirFd` back and proves it against `expected`, like
    /// proveMessageFile; the file stays open. Throws store::Error, written
    /// for the user, when the proof fails.
    ProvenMessageFile(int dirFd, const QString &name, const QString &expected);
    ~ProvenMessageFile();
    ProvenMessageFile(const ProvenMessageFile &) = delete;
    ProvenMessageFile &operator=(const ProvenMessageFile &) = delete;

    /// Right before the original goes: when `name` in `dirFd` still leads
    /// to the very file read back (same device and inode, not a link) and
    /// the file is unchanged since (size, modification and change times,
    /// the change time older than the proof), the proof holds as it stands.
    /// Otherwise (another file there, a change, a change time in the tick of
    /// the proof, a file system whose times cannot tell) the file under
    /// `name` is read back and proven again, here. Throws store::Error,
    /// written for the user, when that proof fails.
    void confirm(int dirFd, const QString &name, const QString &expected) const;

private:
    int fd_ = -1;
    struct stat proven_ {};
    bool timesTell_ = false;  // a change after the proof shows in the change time
};

}  // namespace archive
