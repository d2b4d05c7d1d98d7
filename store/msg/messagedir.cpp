#include "messagedir.h"

#include "store/syserror.h"

#include "directorystate.h"
#include "msgfile.h"
#include "tempfile.h"

#include <QFile>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

namespace store::msg {

namespace {

std::mutex registryMutex;
std::vector<std::weak_ptr<DirectoryState>> registry;

// Temporary files older than this are surely not being written any more
// (used where the directory cannot be locked).
constexpr std::time_t kStaleSeconds = 24 * 3600;

// Bytes written into a directory that syncs its whole file system after which
// the writeback of what is dirty is started in the background. The kernel
// would otherwise start it only at its own dirty limits (a tenth of memory,
// or 30 seconds), leaving the whole folder's writeback to the final syncfs().
constexpr qint64 kEarlyWritebackBytes = 32 << 20;

// fsync() of a directory: file systems that cannot sync a directory say EINVAL.
int syncDirectory(int fd)
{
    return ::fsync(fd) == 0 || errno == EINVAL ? 0 : errno;
}

}  // namespace

// ---------------------------------------------------------------------------

FileSyncer::~FileSyncer()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
}

void FileSyncer::add(int fd)
{
    std::unique_lock lock(mutex_);
    if (!thread_.joinable())
        thread_ = std::thread([this] { work(); });
    changed_.wait(lock, [&] { return waiting_.size() < maxWaiting; });
    waiting_.push_back(fd);
    changed_.notify_all();
}

int FileSyncer::drain()
{
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return waiting_.empty() && !busy_; });
    return std::exchange(error_, 0);
}

void FileSyncer::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || !waiting_.empty(); });
        if (waiting_.empty())
            return;  // stopped, and every file is done
        const int fd = waiting_.front();
        waiting_.pop_front();
        busy_ = true;
        lock.unlock();
        const int error = ::fdatasync(fd) == 0 ? 0 : errno;
        ::close(fd);
        lock.lock();
        busy_ = false;
        if (error && !error_)
            error_ = error;
        changed_.notify_all();
    }
}

// ---------------------------------------------------------------------------

EarlyWriteback::EarlyWriteback(int dirFd)
    : fd_(::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC))
{
    if (fd_ >= 0)
        thread_ = std::thread([this] { work(); });
}

EarlyWriteback::~EarlyWriteback()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable())
        thread_.join();
    if (fd_ >= 0)
        ::close(fd_);
}

void EarlyWriteback::start()
{
    {
        std::lock_guard lock(mutex_);
        asked_ = true;
    }
    changed_.notify_all();
}

int EarlyWriteback::takeError()
{
    std::lock_guard lock(mutex_);
    return std::exchange(error_, 0);
}

void EarlyWriteback::work()
{
    std::unique_lock lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return stop_ || asked_; });
        if (stop_)
            return;
        asked_ = false;
        lock.unlock();
        const int error = ::syncfs(fd_) == 0 ? 0 : errno;
        lock.lock();
        if (error && !error_)
            error_ = error;
    }
}

// ---------------------------------------------------------------------------

DirectoryState::DirectoryState(int fd, QString path, std::vector<int> dirtyParents)
    : fd_(fd), path_(std::move(path)), dirtyParents_(std::move(dirtyParents)),
      wholeFileSystem_(MessageDirectory::syncfsCoversFiles(fd))
{
    removeLeftTemporaries();
}

DirectoryState::~DirectoryState()
{
    syncer_.reset();  // syncs and closes what is still waiting
    early_.reset();
    for (int p : dirtyParents_)
        ::close(p);
    ::close(fd_);
}

std::shared_ptr<DirectoryState> DirectoryState::find(const QString &dir)
{
    std::lock_guard lock(registryMutex);
    for (const auto &weak : registry)
        if (auto state = weak.lock(); state && state->path_ == dir)
            return state;
    return nullptr;
}

void DirectoryState::enroll(const std::shared_ptr<DirectoryState> &state)
{
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [](const auto &weak) { return weak.expired(); });
    registry.push_back(state);
}

void DirectoryState::withdraw(const DirectoryState *state)
{
    std::lock_guard lock(registryMutex);
    std::erase_if(registry, [&](const auto &weak) {
        const auto s = weak.lock();
        return !s || s.get() == state;
    });
}

void DirectoryState::removeLeftTemporaries()
{
    // Every writer here holds a shared lock on the directory while it is
    // open: an exclusive one means that no other process is writing here, so
    // every temporary file is a leftover. Where the directory cannot be
    // locked at all, only old ones are taken for leftovers.
    bool locked = ::flock(fd_, LOCK_EX | LOCK_NB) == 0;
    if (!locked && errno == EWOULDBLOCK)
        return;
    const int listFd = ::openat(fd_, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (DIR *d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
        const std::time_t now = std::time(nullptr);
        while (const dirent *e = ::readdir(d)) {
            struct stat st;
            if (isTemporaryName(e->d_name) && ::fstatat(fd_, e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                S_ISREG(st.st_mode) && (locked || now - st.st_mtime > kStaleSeconds))
                ::unlinkat(fd_, e->d_name, 0);
        }
        ::closedir(d);
    } else if (listFd >= 0) {
        ::close(listFd);
    }
    if (locked)
        ::flock(fd_, LOCK_SH);
}

LinkWay DirectoryState::linkWay()
{
    // Unnamed files only where one syncfs() makes them durable with their
    // names: elsewhere each file is synced by itself, with fdatasync(), which
    // need not carry the link count that the name gave an unnamed file.
    std::call_once(linkWayDecided_, [this] { linkWay_ = wholeFileSystem_ ? probeLinkWay(fd_) : LinkWay::None; });
    return linkWay_;
}

void DirectoryState::written(int fd, qint64 bytes)
{
    std::lock_guard lock(mutex_);
    written_ = true;
    if (wholeFileSystem_) {
        if (fd >= 0)
            ::close(fd);
        unflushed_ += std::max<qint64>(bytes, 0);
        if (unflushed_ >= kEarlyWritebackBytes) {
            unflushed_ = 0;
            if (!early_)
                early_ = std::make_unique<EarlyWriteback>(fd_);
            early_->start();
        }
        return;
    }
    if (!syncer_)
        syncer_ = std::make_unique<FileSyncer>();
    syncer_->add(fd);
}

void DirectoryState::noteError(int error)
{
    std::lock_guard lock(mutex_);
    lastError_ = error;
}

int DirectoryState::takeLastError()
{
    std::lock_guard lock(mutex_);
    return std::exchange(lastError_, 0);
}

void DirectoryState::sync()
{
    std::unique_lock lock(mutex_);
    int error = 0;
    if (wholeFileSystem_) {
        // A failure that the early writeback met counts as this sync's own.
        if (early_)
            error = early_->takeError();
        if (!error && written_ && ::syncfs(fd_) != 0)
            error = errno;
        unflushed_ = 0;
    } else {
        if (syncer_)
            error = syncer_->drain();
        if (!error && written_)
            error = syncDirectory(fd_);
    }
    // The levels made for this directory: their entries in the level above.
    for (auto p = dirtyParents_.begin(); !error && p != dirtyParents_.end();) {
        error = syncDirectory(*p);
        if (!error) {
            ::close(*p);
            p = dirtyParents_.erase(p);
        }
    }
    if (!error) {
        written_ = false;
        return;
    }
    lastError_ = error;
    lock.unlock();
    throw Error(store::errorKindOf(error), QStringLiteral("Cannot make the message files in %1 durable: %2")
                                   .arg(path_, QString::fromLocal8Bit(std::strerror(error))));
}

}  // namespace store::msg

namespace store {

MessageDirectory::MessageDirectory(int fd, const QString &path, std::vector<int> dirtyParents)
    : state_(std::make_shared<msg::DirectoryState>(fd, path, std::move(dirtyParents)))
{
    msg::DirectoryState::enroll(state_);
}

MessageDirectory::~MessageDirectory()
{
    msg::DirectoryState::withdraw(state_.get());
}

int MessageDirectory::fd() const
{
    return state_->fd();
}

const QString &MessageDirectory::path() const
{
    return state_->path();
}

void MessageDirectory::sync()
{
    state_->sync();
}

int MessageDirectory::takeLastError()
{
    return state_->takeLastError();
}

bool MessageDirectory::syncfsCoversFiles(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0)
        return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case EXT4_SUPER_MAGIC:  // also ext2 and ext3
    case XFS_SUPER_MAGIC:
    case BTRFS_SUPER_MAGIC:
    case F2FS_SUPER_MAGIC:
    case TMPFS_MAGIC:
        return true;
    default:
        // FUSE, network and unknown file systems: syncfs() may reach none of
        // the files (a FUSE file system is never asked to flush by it).
        return false;
    }
}

void syncMessageFiles(const QString &directory)
{
    const QByteArray dir = QFile::encodeName(directory.isEmpty() ? QStringLiteral(".") : directory);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0 && MessageDirectory::syncfsCoversFiles(fd)) {
        if (::syncfs(fd) != 0)
            error = errno;
    } else if (fd >= 0) {
        // Every file of the directory, then the directory itself.
        const int listFd = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (DIR *d = listFd >= 0 ? ::fdopendir(listFd) : nullptr) {
            while (const dirent *e = ::readdir(d)) {
                const int file = e->d_type == DT_REG || e->d_type == DT_UNKNOWN
                                     ? ::openat(fd, e->d_name, O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK)
                                     : -1;
                struct stat st;
                if (file >= 0 && ::fstat(file, &st) == 0 && S_ISREG(st.st_mode) && ::fdatasync(file) != 0 && !error)
                    error = errno;
                if (file >= 0)
                    ::close(file);
            }
            ::closedir(d);
        } else {
            error = errno;
            if (listFd >= 0)
                ::close(listFd);
        }
        if (!error)
            error = msg::syncDirectory(fd);
    }
    if (fd >= 0)
        ::close(fd);
    if (error)
        throw Error(store::errorKindOf(error), QStringLiteral("Cannot make the message files in %1 durable: %2")
                                            .arg(directory, QString::fromLocal8Bit(std::strerror(error))));
}

}  // namespace store
