// Reading a message file back: whether the file under a name is a complete
// compound file, and which message it holds. The deletion pass proves each
// message file this way before its original goes, and a later run
// recognises a message that an earlier one archived already.
#pragma once

#include "store/store.h"

#include <QString>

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

}  // namespace archive
