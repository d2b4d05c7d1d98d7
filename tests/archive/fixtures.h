// Sources and destinations for the archive tests: small Maildirs and data
// files, copies, listings.
#pragma once

#include <QStringList>

namespace testsupport {

/// Writes a Maildir (cur/, new/, tmp/) whose root holds one message per
/// subject, with the flags ":2,S"; every other message carries an
/// attachment of `attachmentBytes`.
void writeMaildir(const QString &dir, const QStringList &subjects, int attachmentBytes = 5000);
/// Writes a tree of mbox files as Thunderbird keeps its local folders:
/// "Inbox" (with its index "Inbox.msf") holds one message per subject,
/// every other one with an attachment of `attachmentBytes`.
void writeMboxTree(const QString &dir, const QStringList &subjects, int attachmentBytes = 5000);
/// Writes a data file whose top-level folder holds "Inbox" with one item
/// per subject.
void writeDataFile(const QString &path, const QStringList &subjects);

/// Copies a file or a directory tree.
bool copyTree(const QString &from, const QString &to);

/// The files below a directory (hidden ones too), relative to it, sorted.
QStringList filesBelow(const QString &dir);

}  // namespace testsupport
