// The one door to the mail store while a run works on its own thread: the
// run holds it and lets the window in between two steps (a tree click that
// loads folders, a data file being chosen), so that the store is never used
// by two threads at once.
#pragma once

#include <atomic>
#include <mutex>
#include <thread>

namespace app {

class StoreGate {
public:
    /// The run's side: holds the store from enter() to leave().
    void enter()
    {
        mutex_.lock();
        owner_.store(std::this_thread::get_id());
    }
    void leave()
    {
        owner_.store(std::thread::id());
        mutex_.unlock();
    }
    /// The run lets a waiting window in, then takes the store back. Called
    /// on any other thread (a writer compressing attachments), it does
    /// nothing: only the thread that holds the store can let go of it.
    void yield();
    /// Whether the run holds the store at this moment (any thread may ask).
    bool heldByRun() const { return owner_.load() != std::thread::id(); }
    /// Whether the calling thread is the one holding the store.
    bool heldHere() const { return owner_.load() == std::this_thread::get_id(); }
    /// The window's side: waits for the store, serving the run's calls into
    /// the window meanwhile (a run that asks the window something while it
    /// holds the store, such as a password, is answered, not deadlocked).
    std::unique_lock<std::timed_mutex> enterFromWindow();

private:
    std::timed_mutex mutex_;
    std::atomic<int> waiting_{0};
    std::atomic<std::thread::id> owner_{};
};

}  // namespace app
