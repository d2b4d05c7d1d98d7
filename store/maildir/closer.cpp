#include "closer.h"

#include <unistd.h>

namespace store::maildir {

namespace {

// Enough threads for the device to see several frees at once; they wait on
// the device, not on a core.
constexpr std::size_t kThreads = 4;
constexpr std::size_t kMostWaiting = 64;

}  // namespace

Closer::~Closer()
{
    {
        std::lock_guard<std::mutex> guard(lock_);
        stop_ = true;
    }
    ready_.notify_all();
    for (std::thread &t : threads_)
        t.join();
    for (int fd : waiting_)  // none, unless a thread could not be started
        ::close(fd);
}

void Closer::close(int fd)
{
    std::unique_lock<std::mutex> lock(lock_);
    if (threads_.empty()) {
        try {
            for (std::size_t i = 0; i < kThreads; ++i)
                threads_.emplace_back([this] { work(); });
        } catch (const std::system_error &) {
            if (threads_.empty()) {
                lock.unlock();
                ::close(fd);  // no thread to be had: closed here, as any file
                return;
            }
        }
    }
    room_.wait(lock, [this] { return waiting_.size() < kMostWaiting; });
    waiting_.push_back(fd);
    lock.unlock();
    ready_.notify_one();
}

void Closer::work()
{
    std::unique_lock<std::mutex> lock(lock_);
    for (;;) {
        ready_.wait(lock, [this] { return stop_ || !waiting_.empty(); });
        if (waiting_.empty())
            return;  // stopping, and nothing left
        const int fd = waiting_.front();
        waiting_.pop_front();
        lock.unlock();
        room_.notify_one();
        ::close(fd);
        lock.lock();
    }
}

}  // namespace store::maildir
