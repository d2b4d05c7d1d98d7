// The file's reads, writes and syncs, each done whole or an Error.
#include "store/pst/ndb/internal.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pst::ndb {

namespace {

[[noreturn]] void fail(const std::string &what, const std::string &path, int error)
{
    throw Error(what + " " + path + ": " + std::strerror(error));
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

FileIo::~FileIo()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void FileIo::read(std::uint64_t offset, std::uint8_t *out, std::size_t size) const
{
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
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pwrite(fd_, data + done, size - done, off_t(offset + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail("cannot write", path_, n < 0 ? errno : EIO);
        done += std::size_t(n);
    }
}

void FileIo::sync()
{
    int r;
    do
        r = ::fdatasync(fd_);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        fail("cannot make durable", path_, errno);
}

void FileIo::resize(std::uint64_t size)
{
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
    struct stat st {};
    if (::fstat(fd_, &st) < 0)
        fail("cannot read the size of", path_, errno);
    return std::uint64_t(st.st_size);
}

}  // namespace pst::ndb
