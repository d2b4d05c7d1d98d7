// The file's reads, writes and syncs, each done whole or an Error.
#include "store/pst/ndb/internal.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pst::ndb {

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int error)
{
    throw SystemError(what + " " + path + ": " + std::strerror(error), error);
}

}  // namespace

FileIo::FileIo(const std::string &path, int flags, int mode) : path_(path)
{
    do
        fd_ = ::open(path.c_str(), flags | O_CLOEXEC, mode);
    while (fd_ < 0 && errno == EINTR);
    if (fd_ < 0)
        fail("cannot open", path, errno);
}

namespace {

// Writes larger than this go out at once; smaller ones that follow each
// other are gathered up to it.
constexpr std::size_t kGatherBytes = 1 << 20;

// After this many bytes written, the disk is asked to start on them.
constexpr std::uint64_t kWritebackBytes = 8 << 20;

void writeAll(int fd, const std::string &path, std::uint64_t offset, const std::uint8_t *data, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write", path, n < 0 ? errno : EIO);
        done += std::size_t(n);
    }
}

}  // namespace

FileIo::~FileIo()
{
    if (fd_ >= 0) {
        try {
            flush();  // what no commit made durable: it only matters as free space
        } catch (const Error &) {
        }
        ::close(fd_);
    }
}

void FileIo::flush() const
{
    if (gathered_.empty())
        return;
    // Emptied first: a failed write is reported once, and its space is
    // never part of a commit (the commit fails with it).
    std::vector<std::uint8_t> data;
    data.swap(gathered_);
    writeAll(fd_, path_, gatheredAt_, data.data(), data.size());
    wrote(data.size());
    data.clear();
    if (gathered_.capacity() == 0)
        data.swap(gathered_);  // keep the buffer for the next writes
}

void FileIo::wrote(std::uint64_t size) const
{
    unstarted_ += size;
    if (unstarted_ < kWritebackBytes)
        return;
    unstarted_ = 0;
#ifdef __linux__
    // The disk starts on what was written while the next writes are being
    // made, instead of on all of it at the commit's fdatasync: a commit of
    // many megabytes then mostly waits for the last ones. This only starts
    // the writeback; durability is still the commit's fdatasync, which
    // also reports any failure of it.
    ::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

void FileIo::read(std::uint64_t offset, std::uint8_t *out, std::size_t size) const
{
    if (!gathered_.empty() && offset < gatheredAt_ + gathered_.size() && gatheredAt_ < offset + size)
        flush();
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd_, out + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            fail("cannot read", path_, errno);
        if (n == 0)
            throw Error("the file " + path_ + " ends before a structure it refers to (damaged or cut short)");
        done += std::size_t(n);
    }
}

void FileIo::write(std::uint64_t offset, const std::uint8_t *data, std::size_t size)
{
    if (!gathered_.empty()
        && (offset != gatheredAt_ + gathered_.size() || gathered_.size() + size > kGatherBytes))
        flush();
    if (size >= kGatherBytes) {
        writeAll(fd_, path_, offset, data, size);
        wrote(size);
        return;
    }
    if (gathered_.empty())
        gatheredAt_ = offset;
    gathered_.insert(gathered_.end(), data, data + size);
}

std::uint8_t *FileIo::writeInPlace(std::uint64_t offset, std::size_t size)
{
    if (!gathered_.empty()
        && (offset != gatheredAt_ + gathered_.size() || gathered_.size() + size > kGatherBytes))
        flush();
    if (gathered_.empty()) {
        gatheredAt_ = offset;
        gathered_.reserve(kGatherBytes);
    }
    const std::size_t at = gathered_.size();
    gathered_.resize(at + size);
    return gathered_.data() + at;
}

void FileIo::sync()
{
    flush();
    int r;
    do
        r = ::fdatasync(fd_);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        fail("cannot make durable", path_, errno);
}

void FileIo::resize(std::uint64_t size)
{
    flush();
    int r;
    do
        r = ::ftruncate(fd_, off_t(size));
    while (r < 0 && errno == EINTR);
    if (r < 0)
        fail("cannot grow", path_, errno);
}

bool FileIo::lock()
{
    int r;
    do
        r = ::flock(fd_, LOCK_EX | LOCK_NB);
    while (r < 0 && errno == EINTR);
    return r == 0;
}

void FileIo::unlock()
{
    ::flock(fd_, LOCK_UN);
}

std::uint64_t FileIo::size() const
{
    flush();
    struct stat st {};
    if (::fstat(fd_, &st) < 0)
        fail("cannot read the size of", path_, errno);
    return std::uint64_t(st.st_size);
}

namespace {

std::string directoryOf(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

void publish(const std::string &from, const std::string &to)
{
    // renameat2 refuses to replace an existing file; where the file system
    // does not offer it, link does the same (and the temporary name goes).
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno != EINVAL && errno != ENOSYS)
            fail("cannot give its name to", to, errno);
        if (::link(from.c_str(), to.c_str()) != 0)
            fail("cannot give its name to", to, errno);
        ::unlink(from.c_str());
    }
    const std::string dir = directoryOf(to);
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        fail("cannot open the folder", dir, errno);
    int r;
    do
        r = ::fsync(fd);
    while (r < 0 && errno == EINTR);
    const int error = errno;
    ::close(fd);
    // Some file systems cannot sync a directory (EINVAL): there the entry is
    // as durable as they make it.
    if (r < 0 && error != EINVAL)
        fail("cannot make durable the folder", dir, error);
}

void removeAbandoned(const std::string &dir, const std::string &prefix)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d)
        return;
    while (const dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.compare(0, prefix.size(), prefix) != 0)
            continue;
        const std::string path = dir + "/" + name;
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0)
            continue;
        // A creation under way holds the lock; an abandoned one does not.
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
            ::unlink(path.c_str());
        ::close(fd);
    }
    ::closedir(d);
}

}  // namespace pst::ndb
