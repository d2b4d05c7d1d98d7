// Passwords in memory: pages of their own, locked (never written to swap),
// left out of core dumps, wiped before they are let go; and the process
// not dumpable while it holds any.
#include "account.h"

#include <mutex>

#include <sys/mman.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cstring>

namespace store::imap {

namespace {

std::mutex liveMutex;
int liveCount = 0;
int dumpableBefore = 1;

/// Counts a Secret that holds a password; the first makes the process
/// not dumpable, the last gives back what it was.
void hold()
{
    std::lock_guard lock(liveMutex);
    if (liveCount++ == 0) {
        const int was = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
        dumpableBefore = was < 0 ? 1 : was;
        ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    }
}

void release()
{
    std::lock_guard lock(liveMutex);
    if (--liveCount == 0)
        ::prctl(PR_SET_DUMPABLE, dumpableBefore, 0, 0, 0);
}

}  // namespace

Secret::Secret(const char *data, std::size_t size)
{
    if (size == 0)
        return;
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    const std::size_t length = (size + 1 + page - 1) / page * page;
    void *p = ::mmap(nullptr, length, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
        throw std::bad_alloc();
    // Locking may be refused (a small RLIMIT_MEMLOCK): the pages are then
    // still private, wiped and out of core dumps.
    ::mlock(p, length);
    ::madvise(p, length, MADV_DONTDUMP);
    hold();
    data_ = static_cast<char *>(p);
    mapped_ = length;
    size_ = size;
    std::memcpy(data_, data, size);
    data_[size] = '\0';
}

Secret::Secret(QByteArray &&bytes) : Secret(bytes.constData(), std::size_t(bytes.size()))
{
    if (!bytes.isEmpty())
        ::explicit_bzero(bytes.data(), std::size_t(bytes.size()));
    bytes.clear();
}

Secret::Secret(Secret &&other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)),
      mapped_(std::exchange(other.mapped_, 0))
{
}

Secret &Secret::operator=(Secret &&other) noexcept
{
    if (this != &other) {
        wipe();
        data_ = std::exchange(other.data_, nullptr);
        size_ = std::exchange(other.size_, 0);
        mapped_ = std::exchange(other.mapped_, 0);
    }
    return *this;
}

void Secret::wipe()
{
    if (!data_)
        return;
    ::explicit_bzero(data_, mapped_);
    ::munlock(data_, mapped_);
    ::munmap(data_, mapped_);
    data_ = nullptr;
    size_ = 0;
    mapped_ = 0;
    release();
}

int Secret::live()
{
    std::lock_guard lock(liveMutex);
    return liveCount;
}

}  // namespace store::imap
