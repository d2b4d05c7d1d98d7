// The file that becomes a message file: written under a temporary name
// beside its target and renamed into place only once complete.
#pragma once

#include "store/store.h"

#include <QByteArray>
#include <QDateTime>

#include <cstdio>
#include <memory>

namespace store::msg {

class DirectoryState;

/// The failure to write the message file at `path` for a system error number.
Error systemError(const QString &path, int error);

/// Whether a file name is one of the temporary names below.
bool isTemporaryName(const char *name);

/// The temporary file of one message file. It is created private (0600)
/// with a short name of its own (".vestrano-….tmp") in the target's
/// directory; when that directory is an open MessageDirectory, it is created
/// and renamed relative to the directory's descriptor, without following a
/// link, and handed to the directory for the next sync. Removed unless it was
/// renamed into place.
class TempFile {
public:
    explicit TempFile(const QString &path);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    FILE *file() const { return file_; }

    /// Flushes the file, gives it the modification time `modified` (when
    /// valid) and its final name. Never replaces a file of that name: fails
    /// with ErrorKind::Exists and removes the temporary.
    void commit(const QDateTime &modified = {});

private:
    [[noreturn]] void fail(int error);
    void cleanUp();
    // Links the temporary to the final name without replacing anything.
    int placeFile(const char *target);

    QString path_;
    std::shared_ptr<DirectoryState> dir_;  // the open MessageDirectory, if any
    int dirFd_;                             // its descriptor, or AT_FDCWD
    QByteArray name_;                       // relative to dirFd_
    QByteArray target_;                     // relative to dirFd_
    int fd_ = -1;
    FILE *file_ = nullptr;
};

}  // namespace store::msg
