// What an open MessageDirectory shares with the message-file writer: its
// descriptor, the files written since its last sync, and the failures seen.
#pragma once

#include "tempfile.h"

#include <QString>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace store::msg {

/// Syncs files handed to it on a thread of its own, so that the next files
/// are written meanwhile; a few are waiting at most, so the descriptors held
/// open stay few.
class FileSyncer {
public:
    ~FileSyncer();
    /// Takes over `fd`; blocks while too many files are waiting.
    void add(int fd);
    /// Waits until every file given so far is synced and closed; the first
    /// system error since the last call, 0 when none.
    int drain();

private:
    void work();

    static constexpr std::size_t maxWaiting = 64;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::deque<int> waiting_;
    bool busy_ = false, stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

/// Starts the writeback of a file system's dirty pages while files are still
/// being written there, so that the sync at the end of a folder waits for the
/// last ones only. A hint, never a guarantee: durability comes from the
/// directory's own sync(), which also reports any failure seen here. Runs
/// syncfs() on a descriptor of its own, so that a write error it meets is
/// still reported to the directory's descriptor too.
class EarlyWriteback {
public:
    /// Opens its own descriptor of the directory `dirFd`; does nothing where
    /// that fails.
    explicit EarlyWriteback(int dirFd);
    ~EarlyWriteback();
    /// Asks for a writeback; returns at once (asks made while one runs are
    /// folded into the next).
    void start();
    /// The first system error a writeback met since the last call, 0 when none.
    int takeError();

private:
    void work();

    int fd_;
    std::mutex mutex_;
    std::condition_variable changed_;
    bool asked_ = false, stop_ = false;
    int error_ = 0;
    std::thread thread_;
};

class DirectoryState {
public:
    DirectoryState(int fd, QString path, std::vector<int> dirtyParents);
    ~DirectoryState();

    /// The open directory whose path is `dir` exactly, or nullptr.
    static std::shared_ptr<DirectoryState> find(const QString &dir);
    static void enroll(const std::shared_ptr<DirectoryState> &state);
    static void withdraw(const DirectoryState *state);

    int fd() const { return fd_; }
    const QString &path() const { return path_; }
    /// How message files made here get their names: unnamed files linked
    /// into place, or (None) named temporaries renamed into place. Decided
    /// on the first call, for the directory's lifetime.
    LinkWay linkWay();
    /// Whether each file written here is synced by itself: then written()
    /// wants a descriptor of every file.
    bool syncsEachFile() const { return !wholeFileSystem_; }
    /// A message file of `bytes` bytes given its final name: takes over its
    /// descriptor (-1 where the directory does not sync file by file).
    void written(int fd, qint64 bytes);
    void noteError(int error);
    int takeLastError();
    void sync();

private:
    void removeLeftTemporaries();

    int fd_;
    QString path_;
    std::vector<int> dirtyParents_;
    bool wholeFileSystem_;  // syncfs() covers the files
    bool written_ = false;
    std::once_flag linkWayDecided_;
    LinkWay linkWay_ = LinkWay::None;
    std::mutex mutex_;
    int lastError_ = 0;
    std::unique_ptr<FileSyncer> syncer_;
    qint64 unflushed_ = 0;  // bytes written since the last writeback was started
    std::unique_ptr<EarlyWriteback> early_;
};

}  // namespace store::msg
