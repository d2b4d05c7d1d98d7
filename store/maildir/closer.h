// Closing deleted message files off the caller's thread.
//
// A file that is unlinked while this process holds it open keeps its blocks
// until the last descriptor closes: the unlink itself only takes the name
// away. Freeing the blocks is most of an unlink's time on a file system
// that discards them at once (ext4 with "discard", common on virtual
// disks): a third of a millisecond for each message. Handing the descriptor
// to a few threads that close it lets those waits overlap with each other
// and with the caller's next deletion, while what the caller must know —
// that the name is gone, or why not — stays the unlink's own answer.
#pragma once

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace store::maildir {

class Closer {
public:
    Closer() = default;
    /// Closes whatever is still waiting, and stops the threads.
    ~Closer();
    Closer(const Closer &) = delete;
    Closer &operator=(const Closer &) = delete;

    /// Takes `fd` over and closes it soon, on another thread. Waits when
    /// many descriptors are waiting already, so that their number stays
    /// small whatever the process's limit.
    void close(int fd);

private:
    void work();

    std::mutex lock_;
    std::condition_variable ready_, room_;
    std::deque<int> waiting_;
    std::vector<std::thread> threads_;  // started at the first close
    bool stop_ = false;
};

}  // namespace store::maildir
