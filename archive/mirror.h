// The directory tree below the destination that mirrors a folder's path,
// made and opened level by level relative to the level above.
#pragma once

#include "store/msg/messagedir.h"

#include <QString>

#include <memory>
#include <vector>

namespace archive {

/// Walks down from the destination, one level per folder. No symbolic link
/// is followed below the destination: a level that is a link is refused,
/// so nothing is ever written outside it. The destination itself may be a
/// link that the user chose. Levels that are made are private to the user
/// (0700), since file names carry subjects.
class MirrorWalk {
public:
    /// Opens the destination; failed() when it cannot be opened.
    explicit MirrorWalk(const QString &destination);
    ~MirrorWalk();
    MirrorWalk(const MirrorWalk &) = delete;
    MirrorWalk &operator=(const MirrorWalk &) = delete;

    /// Makes the level `name` below the current one when it is missing and
    /// goes down into it. False, with the failure kept, when it cannot be
    /// made or opened or is a link; every later step then fails too.
    bool descend(const QString &name);
    /// Refuses a level whose name no directory may carry.
    void refuse(const QString &name);

    bool failed() const { return error_ != 0; }
    /// The system error of the failure (EINVAL for a refused name).
    int error() const { return error_; }
    /// The level that failed, as a path.
    const QString &failedPath() const { return failedPath_; }
    /// The path of the level reached.
    const QString &path() const { return path_; }

    /// The level reached, ready for message files (nullptr after a
    /// failure); the walk is over.
    std::unique_ptr<store::MessageDirectory> finish();

private:
    void fail(const QString &path, int error);
    void closeAll();

    QString path_, failedPath_;
    int fd_ = -1;
    int error_ = 0;
    std::vector<int> dirtyParents_;  // levels in which a level was made
};

}  // namespace archive
