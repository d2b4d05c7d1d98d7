// A directory that message files are written into, and the durability of
// what was written there.
#pragma once

#include <QString>

#include <memory>
#include <vector>

namespace store {

namespace msg {
class DirectoryState;
}

/// A directory opened by its caller (without following links, as the caller
/// sees fit) for message files. While it is open, writeMessageFile() with a
/// path directly in it creates the file relative to the directory's
/// descriptor, so that a link put in place of a level meanwhile cannot send
/// the file elsewhere, and keeps track of the file for sync().
///
/// Opening it removes the named temporary files that a run killed while
/// writing here left behind, unless another process is writing here at the
/// same time. (Where the file system makes unnamed files, message files are
/// written unnamed and a killed run leaves none of them: the kernel frees an
/// unnamed file with its last descriptor.)
class MessageDirectory {
public:
    /// Takes over `fd` (a directory opened with O_DIRECTORY) known as `path`,
    /// and `dirtyParents`: descriptors of the directories above whose
    /// entries changed for it (a level that was made), synced with it.
    MessageDirectory(int fd, const QString &path, std::vector<int> dirtyParents = {});
    ~MessageDirectory();
    MessageDirectory(const MessageDirectory &) = delete;
    MessageDirectory &operator=(const MessageDirectory &) = delete;

    int fd() const;
    const QString &path() const;

    /// Makes every message file written here since the directory was opened
    /// durable, with the directory entries that name them, in a way that the
    /// directory's file system honours: one syncfs() where it is known to
    /// cover the files (local file systems), else fdatasync() of every file
    /// (done while the next files are written) and fsync() of the
    /// directories. Throws store::Error on failure; its system error is also
    /// kept for takeLastError().
    void sync();

    /// The system error of the last write or sync here that failed (0 when
    /// none failed), cleared by the call.
    int takeLastError();

    /// Whether syncfs() of a file system is known to make every file on it
    /// durable (ext2/3/4, XFS, Btrfs, F2FS, tmpfs), given a descriptor on it.
    static bool syncfsCoversFiles(int fd);

private:
    std::shared_ptr<msg::DirectoryState> state_;
};

}  // namespace store
