#include "mirror.h"

#include <QFile>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace archive {

MirrorWalk::MirrorWalk(const QString &destination) : path_(destination)
{
    // "" is the root, once its trailing "/" is dropped.
    const QByteArray path = destination.isEmpty() ? QByteArray("/") : QFile::encodeName(destination);
    fd_ = ::open(path.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0)
        fail(QFile::decodeName(path), errno);
}

MirrorWalk::~MirrorWalk()
{
    closeAll();
}

bool MirrorWalk::descend(const QString &name)
{
    if (failed())
        return false;
    const QString path = path_ + QLatin1Char('/') + name;
    const QByteArray level = QFile::encodeName(name);
    bool made = false;
    if (::mkdirat(fd_, level.constData(), 0700) == 0)
        made = true;
    else if (errno != EEXIST) {
        fail(path, errno);
        return false;
    }
    // O_NOFOLLOW: a link in place of the level is never followed, whether
    // it was there before or put there since the mkdirat(). The kernel then
    // says ENOTDIR or ELOOP; a link is told as ELOOP.
    const int fd = ::openat(fd_, level.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        int error = errno;
        struct stat st;
        if ((error == ENOTDIR || error == ELOOP) && ::fstatat(fd_, level.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            error = S_ISLNK(st.st_mode) ? ELOOP : ENOTDIR;
        fail(path, error);
        return false;
    }
    if (made)
        dirtyParents_.push_back(fd_);  // its new entry is synced with the files
    else
        ::close(fd_);
    fd_ = fd;
    path_ = path;
    return true;
}

void MirrorWalk::refuse(const QString &name)
{
    if (!failed())
        fail(path_ + QLatin1Char('/') + name, EINVAL);
}

std::unique_ptr<store::MessageDirectory> MirrorWalk::finish()
{
    if (failed())
        return nullptr;
    auto dir = std::make_unique<store::MessageDirectory>(fd_, path_, std::move(dirtyParents_));
    fd_ = -1;
    dirtyParents_.clear();
    return dir;
}

void MirrorWalk::fail(const QString &path, int error)
{
    error_ = error ? error : EIO;
    failedPath_ = path;
    closeAll();
}

void MirrorWalk::closeAll()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    for (int p : dirtyParents_)
        ::close(p);
    dirtyParents_.clear();
}

}  // namespace archive
