// The file that becomes a message file: written unnamed (or, where the file
// system cannot make unnamed files, under a temporary name) beside its
// target, and given its final name only once complete.
#pragma once

#include "store/store.h"

#include <QByteArray>
#include <QDateTime>

#include <memory>

namespace store::msg {

class DirectoryState;

/// The failure to write the message file at `path` for a system error number.
Error systemError(const QString &path, int error);

/// Whether a file name is one of the temporary names below.
bool isTemporaryName(const char *name);

/// How an unnamed file (O_TMPFILE) gets a name in a directory: a link of
/// its /proc/self/fd entry (no privilege needed), a link of its descriptor
/// itself (AT_EMPTY_PATH, where the process may), or not at all.
enum class LinkWay { None, ProcEntry, Descriptor };

/// Tries, once, to make an unnamed file in the directory `dirFd` and to give
/// it a name, and says the first way that worked (None when the file system
/// refuses unnamed files or neither way links them).
LinkWay probeLinkWay(int dirFd);

/// The temporary file of one message file, created private (0600). When the
/// target's directory is an open MessageDirectory that makes unnamed files,
/// it has no name until commit() links it to its final one; a run killed
/// meanwhile leaves nothing behind. Otherwise it has a short name of its own
/// (".vestrano-….tmp") in that directory and commit() renames it. In an open
/// MessageDirectory it is created and named relative to the directory's
/// descriptor, without following a link, and handed to the directory for the
/// next sync. Removed unless it got its final name.
class TempFile {
public:
    explicit TempFile(const QString &path);
    ~TempFile();
    TempFile(const TempFile &) = delete;
    TempFile &operator=(const TempFile &) = delete;

    /// The descriptor to write the file's bytes to (from offset 0).
    int fd() const { return fd_; }

    /// Gives the file the modification time `modified` (when valid) and its
    /// final name. Never replaces a file of that name: fails
    /// with ErrorKind::Exists and removes the temporary.
    void commit(const QDateTime &modified = {});

private:
    [[noreturn]] void fail(int error);
    void cleanUp();
    void openNamed(const QByteArray &dirPrefix);
    // Links the temporary to the final name without replacing anything.
    int placeFile(const char *target);

    QString path_;
    std::shared_ptr<DirectoryState> dir_;  // the open MessageDirectory, if any
    int dirFd_;                             // its descriptor, or AT_FDCWD
    QByteArray name_;                       // relative to dirFd_
    QByteArray target_;                     // relative to dirFd_
    int fd_ = -1;
    LinkWay unnamed_ = LinkWay::None;  // how the unnamed file gets its name
};

}  // namespace store::msg
