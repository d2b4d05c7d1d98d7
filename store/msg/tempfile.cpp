#include "tempfile.h"

#include "store/syserror.h"

#include "directorystate.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <utility>

namespace store::msg {

namespace {

constexpr char kTempPrefix[] = ".vestrano-";
constexpr char kTempSuffix[] = ".tmp";

// The directory part of a path, as the caller wrote it ("." for none).
QString directoryOf(const QString &path)
{
    const qsizetype slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QStringLiteral(".") : path.left(std::max<qsizetype>(slash, 1));
}

// A fresh temporary name, without its directory.
QByteArray temporaryName()
{
    const quint64 r = QRandomGenerator::global()->generate64();
    return kTempPrefix + QByteArray::number(r, 36) + kTempSuffix;
}

// Gives the unnamed file `fd` the name `target` in `dirFd`. A link never
// replaces anything: EEXIST when the name is taken.
int linkUnnamed(int fd, int dirFd, const char *target, LinkWay way)
{
    int linked;
    if (way == LinkWay::ProcEntry) {
        char entry[32];
        std::snprintf(entry, sizeof entry, "/proc/self/fd/%d", fd);
        linked = ::linkat(AT_FDCWD, entry, dirFd, target, AT_SYMLINK_FOLLOW);
    } else {
        linked = ::linkat(fd, "", dirFd, target, AT_EMPTY_PATH);
    }
    return linked == 0 ? 0 : errno;
}

}  // namespace

LinkWay probeLinkWay(int dirFd)
{
    // FUSE, network and older file systems refuse O_TMPFILE (EOPNOTSUPP,
    // EISDIR, EINVAL); any other refusal is left to the named temporary
    // files to report.
    const int fd = ::openat(dirFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0)
        return LinkWay::None;
    LinkWay found = LinkWay::None;
    for (const LinkWay way : {LinkWay::ProcEntry, LinkWay::Descriptor}) {
        QByteArray name;
        int error = EEXIST;
        for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
            name = temporaryName();
            error = linkUnnamed(fd, dirFd, name.constData(), way);
        }
        if (error == 0) {
            // A run killed before this leaves a temporary name like any
            // other, which the next run removes.
            ::unlinkat(dirFd, name.constData(), 0);
            found = way;
            break;
        }
    }
    ::close(fd);
    return found;
}

Error systemError(const QString &path, int error)
{
    // The directory the file was meant for keeps the cause for its caller.
    if (const auto dir = DirectoryState::find(directoryOf(path)))
        dir->noteError(error);
    return store::systemError(QStringLiteral("Cannot write the message file"), path, error);
}

bool isTemporaryName(const char *name)
{
    const std::size_t n = std::strlen(name), prefix = sizeof kTempPrefix - 1, suffix = sizeof kTempSuffix - 1;
    return n > prefix + suffix && std::strncmp(name, kTempPrefix, prefix) == 0 &&
           std::strcmp(name + n - suffix, kTempSuffix) == 0;
}

TempFile::TempFile(const QString &path) : path_(path), dirFd_(AT_FDCWD)
{
    const QByteArray target = QFile::encodeName(path);
    const qsizetype slash = target.lastIndexOf('/');
    if (target.isEmpty() || slash == target.size() - 1)
        throw systemError(path, EISDIR);
    QByteArray dirPrefix;
    dir_ = DirectoryState::find(directoryOf(path));
    if (dir_) {
        // Relative to the open directory: no level above is looked up again.
        dirFd_ = dir_->fd();
        target_ = target.mid(slash + 1);
        unnamed_ = dir_->linkWay();
    } else {
        target_ = target;
        dirPrefix = slash < 0 ? QByteArray("./") : target.left(slash + 1);
    }
    if (unnamed_ != LinkWay::None) {
        // No name until it is complete: nothing for a half file to be taken
        // for, and nothing to remove when the run is killed meanwhile.
        fd_ = ::openat(dirFd_, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
        if (fd_ < 0)
            throw systemError(path, errno);
    } else {
        openNamed(dirPrefix);
    }
}

void TempFile::openNamed(const QByteArray &dirPrefix)
{
    // A short name of its own, so that a long target name that the file
    // system accepts is not refused for its temporary. Private from the
    // start: the message is someone's mail.
    int error = EEXIST;
    for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        name_ = dirPrefix + temporaryName();
        fd_ = ::openat(dirFd_, name_.constData(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        error = fd_ >= 0 ? 0 : errno;
    }
    if (fd_ < 0) {
        name_.clear();
        throw systemError(path_, error);
    }
}

TempFile::~TempFile()
{
    cleanUp();
}

void TempFile::commit(const QDateTime &modified)
{
    // Written in full: the time stamp set now stays.
    if (modified.isValid()) {
        const std::int64_t ms = modified.toMSecsSinceEpoch();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        times[0].tv_nsec = times[1].tv_nsec = long((ms - times[0].tv_sec * 1000) * 1000000);
        if (::futimens(fd_, times) != 0)
            fail(errno);
    }
    if (unnamed_ != LinkWay::None) {
        // Complete: it gets its name now. When the name is taken, it stays
        // unnamed and goes with its descriptor.
        if (const int error = linkUnnamed(fd_, dirFd_, target_.constData(), unnamed_))
            fail(error);
        name_ = target_;  // from here on, a failure takes the name back
    }
    // Its size, for the directory's early writeback (the writer wrote it from
    // offset 0 to its end).
    const off_t bytes = dir_ ? ::lseek(fd_, 0, SEEK_END) : 0;
    // A directory that syncs file by file syncs this one later, with the
    // others written there: keep a descriptor for it.
    int keep = -1;
    if (dir_ && dir_->syncsEachFile() && (keep = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0)) < 0)
        fail(errno);
    // Closed before a named temporary gets its final name: a network or
    // FUSE file system may report a failed write only here.
    const int closed = ::close(std::exchange(fd_, -1)) == 0 ? 0 : errno;
    const int placed = closed || unnamed_ != LinkWay::None ? closed : placeFile(target_.constData());
    if (placed) {
        if (keep >= 0)
            ::close(keep);
        fail(placed);
    }
    name_.clear();
    if (dir_)
        dir_->written(keep, qint64(bytes));
}

int TempFile::placeFile(const char *target)
{
    // Never over an existing file: another item's message file under the
    // same name stays as it is, and the caller chooses another name.
    if (::renameat2(dirFd_, name_.constData(), dirFd_, target, RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    // A file system without that kind of rename: a hard link fails the same
    // way when the name is taken.
    if (::linkat(dirFd_, name_.constData(), dirFd_, target, 0) == 0) {
        ::unlinkat(dirFd_, name_.constData(), 0);
        return 0;
    }
    if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
        return errno;
    // Nor hard links (network shares): claim the name with an empty file of
    // our own, then rename over that one.
    const int claim = ::openat(dirFd_, target, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (claim < 0)
        return errno;
    ::close(claim);
    if (::renameat(dirFd_, name_.constData(), dirFd_, target) != 0) {
        const int error = errno;
        ::unlinkat(dirFd_, target, 0);
        return error;
    }
    return 0;
}

void TempFile::fail(int error)
{
    cleanUp();
    throw systemError(path_, error ? error : EIO);
}

void TempFile::cleanUp()
{
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = -1;
    if (!name_.isEmpty())
        ::unlinkat(dirFd_, name_.constData(), 0);
    name_.clear();
}

}  // namespace store::msg
