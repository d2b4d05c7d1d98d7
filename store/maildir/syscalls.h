// The Maildir store's small system-call helpers (syscalls.cpp): descriptors
// that close themselves, directories made and read, renames that never
// replace. Private to store/maildir/.
#pragma once

#include <QString>

#include <string>
#include <utility>

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>

namespace store::maildir {

[[noreturn]] void fail(const QString &what, const std::string &path, int err);

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }
    /// Gives the descriptor up without closing it.
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

private:
    int fd_;
};

bool isDir(const std::string &path);
bool isMaildir(const std::string &dir);
/// 0 when `dir` is a maildir (it has cur/), ENOENT or ENOTDIR when it is
/// not one, or the errno that keeps from telling (EACCES, ...).
int maildirState(const std::string &dir);
void makeDir(const std::string &path);
void fsyncPath(const std::string &path, bool directory);
/// Renames without ever replacing an existing file.
int renameNoReplace(const std::string &from, const std::string &to);

/// Counts one directory read (see directoryReads()).
void countDirectoryRead();

/// Calls `f` for every entry of the directory `dir` but "." and "..".
/// Returns 0, also for a directory that is not there (no entries), or the
/// errno of a directory that cannot be read. The directory is closed on
/// every way out, `f` throwing included.
template <class F>
int readEntries(const std::string &dir, F &&f)
{
    countDirectoryRead();
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return errno == ENOENT || errno == ENOTDIR ? 0 : errno;
    struct Closer {
        DIR *d;
        ~Closer() { ::closedir(d); }
    } closer{d};
    while (true) {
        errno = 0;
        struct dirent *e = ::readdir(d);
        if (!e)
            return errno;
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        f(e);
    }
}

/// readEntries() for a directory that must be readable: fails with the cause.
template <class F>
void forEachEntry(const std::string &dir, F &&f)
{
    if (const int err = readEntries(dir, std::forward<F>(f)))
        fail(QStringLiteral("Cannot read the directory"), dir, err);
}

bool entryIsDir(const std::string &dir, const struct dirent *e);

}  // namespace store::maildir
