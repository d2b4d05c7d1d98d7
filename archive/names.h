// The names that message files and their directories get: the received
// time and the cleaned subject, cut to what the file system takes.
#pragma once

#include <QDateTime>
#include <QString>

namespace archive {

/// The longest file name, directory included, before ".msg" is added.
constexpr int kMaxNameLength = 236;
/// The most bytes of one file or directory name that Linux file systems take.
constexpr int kMaxComponentBytes = 255;

/// A subject made fit for a file name: "/", "<", ">", "?", "*", ":", "\"
/// and "|" dropped, the double quote replaced by the apostrophe, and every
/// control character (a TAB left by a folded header, a line feed, NUL)
/// replaced by a blank.
QString pulisci(const QString &stringa);

/// The received time as "YYYYMMDDHHMMSS" (local time).
QString timeText(const QDateTime &received);

/// A directory level for a folder name: the name cut to fit one level of
/// the file system, on a character boundary, with every control character
/// replaced by a blank; "" when no directory may carry it (empty, ".",
/// "..", or holding "/" or NUL).
QString directoryLevel(const QString &folderName);

/// The message file name for a base name (directory, "/", time, " ",
/// subject): cut to kMaxNameLength characters, its last component to what
/// the file system takes, then ".msg"; with `copy` > 1, " (copy)" before
/// ".msg", within the same limits.
QString messageFileName(const QString &base, int copy = 1);

}  // namespace archive
