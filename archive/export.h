// The export to message files: one folder's selected items written as
// ".msg" files into a directory tree that mirrors the folder's path under
// the destination, compressed on the way when asked, and the archived items
// deleted afterwards when asked.
#pragma once

#include "runcontrols.h"

#include <QString>

namespace compress {
class AttachmentCompressor;
}

namespace archive {

/// The longest file name, directory included, before ".msg" is added.
constexpr int kMaxNameLength = 236;
/// The most bytes of one file or directory name that Linux file systems take.
constexpr int kMaxComponentBytes = 255;

/// A subject made fit for a file name: "/", "<", ">", "?", "*", ":", "\"
/// and "|" dropped (and NUL, which no file name may hold), the double quote
/// replaced by the apostrophe.
QString pulisci(const QString &stringa);

/// The received time as "YYYYMMDDHHMMSS" (local time).
QString timeText(const QDateTime &received);

/// A directory level for a folder name: the name cut to fit one level of
/// the file system, on a character boundary; "" when no directory may
/// carry it (empty, ".", "..", or holding "/" or NUL).
QString directoryLevel(const QString &folderName);

/// The message file name for a base name (directory, "/", time, " ",
/// subject): cut to kMaxNameLength characters, its last component to what
/// the file system takes, then ".msg"; with `copy` > 1, " (copy)" before
/// ".msg", within the same limits.
QString messageFileName(const QString &base, int copy = 1);

/// Exports the items of the folder that `strnodo` names into message files
/// below `direc`. Only that folder's own items, never its subfolders'. A
/// path that no longer names a folder, or an empty destination, is reported
/// through `controls` and nothing is written.
void vestrano(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
              const QString &strnodo, const QString &direc);

}  // namespace archive
