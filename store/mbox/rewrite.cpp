// Changing mbox files: appends, and the durable rewrite that removes and
// replaces messages (the new file written beside the old one, synced and
// renamed over it), under the locks that other mail programs honour.
#include "internal.h"

#include "store/syserror.h"

#include <QFile>
#include <QThread>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace store::mbox {

namespace {

// Every failure in this file ends here, as the store's system error carrying the action, the path
// and the errno; it never returns.
[[noreturn]] void fail(const QString &what, const std::string &path, int err)
{
    throw systemError(what, path, err);
}

// Loops because pwrite may write fewer bytes than asked; each pass moves the data pointer, the
// remaining count and the file offset together, and a call interrupted by a signal is simply
// retried.
void writeAll(int fd, const char *data, std::size_t size, std::int64_t at, const std::string &path)
{
    while (size > 0) {
        const ssize_t n = ::pwrite(fd, data, size, off_t(at));
        if (n < 0 && errno == EINTR)
            continue;
        // A write of zero bytes is turned into EIO so that the loop cannot spin forever without
        // making progress.
        if (n <= 0)
            fail(QStringLiteral("Cannot write the mbox file"), path, n < 0 ? errno : EIO);
        data += n;
        size -= std::size_t(n);
        at += n;
    }
}

// Reads exactly the bytes [from, to), or throws. Reaching the end of the file before `to` counts
// as an error (EIO), not as a short result.
QByteArray readRange(int fd, std::int64_t from, std::int64_t to, const std::string &path)
{
    QByteArray bytes(qsizetype(to - from), Qt::Uninitialized);
    qsizetype done = 0;
    while (done < bytes.size()) {
        const ssize_t n = ::pread(fd, bytes.data() + done, std::size_t(bytes.size() - done), off_t(from + done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            fail(QStringLiteral("Cannot read the mbox file"), path, n < 0 ? errno : EIO);
        done += n;
    }
    return bytes;
}

// Copies bytes between files, by the kernel where it can.
void copyRange(int from, std::int64_t start, std::int64_t end, int to, std::int64_t at, const std::string &path)
{
    // copy_file_range advances `in` and `out` itself, so after any mix of partial copies both
    // always point at the next byte to move.
    loff_t in = start, out = at;
    while (in < end) {
        // A positive count only means progress; the loop asks again for whatever is left up to
        // `end`.
        const ssize_t n = ::copy_file_range(from, &in, to, &out, std::size_t(end - in), 0);
        if (n > 0)
            continue;
        if (n < 0 && errno == EINTR)
            continue;
        // These errno values mean the kernel cannot copy between these two files (different file
        // systems, or no support). Any other error is a real failure. A return of 0 before `end`
        // also falls through to the copy through memory, where readRange reports the short file.
        if (n < 0 && errno != EXDEV && errno != ENOSYS && errno != EINVAL && errno != EOPNOTSUPP)
            fail(QStringLiteral("Cannot write the mbox file"), path, errno);
        // Not supported here: through memory, a piece at a time.
        while (in < end) {
            // Pieces are at most one LineReader chunk, so memory use stays bounded however large
            // the message is.
            const std::int64_t piece = std::min<std::int64_t>(end - in, std::int64_t(LineReader::kChunk));
            const QByteArray bytes = readRange(from, in, in + piece, path);
            writeAll(to, bytes.constData(), std::size_t(bytes.size()), out, path);
            in += piece;
            out += piece;
        }
        return;
    }
}

/// The locks that mail programs take on an mbox while they change it: a
/// fcntl() write lock on the file and the file "<mbox>.lock" made
/// exclusively. A lock file whose process is gone (a run that was killed)
/// is taken over.
class MboxLock {
public:
    // Takes the fcntl lock first and the dot lock second. Each is retried 50 times with 100 ms
    // between tries, about five seconds, before the constructor gives up with busy().
    MboxLock(int fd, const std::string &path) : dotLock_(path + ".lock")
    {
        // Zeroed l_start and l_len cover the whole file, however long it grows.
        struct flock fl {};
        fl.l_type = F_WRLCK;
        fl.l_whence = SEEK_SET;
        for (int attempt = 0;; ++attempt) {
            if (::fcntl(fd, F_SETLK, &fl) == 0)
                break;
            // EAGAIN and EACCES are the replies when another process holds the lock; any other
            // error is not worth retrying.
            if ((errno != EAGAIN && errno != EACCES) || attempt >= 50)
                throw busy(path);
            QThread::msleep(100);
        }
        for (int attempt = 0;; ++attempt) {
            // O_EXCL makes creating the file the lock itself: only one process can create it.
            const int lockFd = ::open(dotLock_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (lockFd >= 0) {
                // Writing the pid lets another run tell, through stale(), whether the holder is
                // still alive.
                const std::string pid = std::to_string(::getpid()) + '\n';
                if (::write(lockFd, pid.data(), pid.size()) < 0) {
                    // an empty lock file still locks
                }
                ::close(lockFd);
                break;
            }
            if (errno != EEXIST)
                fail(QStringLiteral("Cannot lock the mbox file"), dotLock_, errno);
            // A stale lock file is removed and creation is tried again at once. A live one is
            // waited on until the attempts run out.
            if (stale() || attempt >= 50) {
                if (!stale())
                    throw busy(path);
                ::unlink(dotLock_.c_str());
                continue;
            }
            QThread::msleep(100);
        }
    }
    // Only the dot lock file is removed here. The fcntl lock is dropped when the descriptor
    // closes, and in append and rewrite that happens after this destructor runs, because `lock` is
    // declared after `fd`.
    ~MboxLock() { ::unlink(dotLock_.c_str()); }
    MboxLock(const MboxLock &) = delete;
    MboxLock &operator=(const MboxLock &) = delete;

private:
    // A lock file that names a process of this machine that is gone.
    bool stale() const
    {
        // A lock file that cannot be opened, for example because it vanished meanwhile, is not
        // stale; the next creation attempt settles the question.
        QFile f(QFile::decodeName(dotLock_.c_str()));
        if (!f.open(QIODevice::ReadOnly))
            return false;
        bool ok = false;
        // kill with signal 0 only checks that the process exists. Only ESRCH proves it is gone;
        // EPERM means it is alive under another user.
        const qint64 pid = f.read(32).trimmed().toLongLong(&ok);
        return ok && pid > 0 && ::kill(pid_t(pid), 0) != 0 && errno == ESRCH;
    }
    // A told error of kind InUse, whose text is meant to be shown to the user as it stands.
    static Error busy(const std::string &path)
    {
        return Error::told(ErrorKind::InUse, QStringLiteral("il file mbox %1 è bloccato da un altro programma di posta; "
                                                            "riprovare quando ha finito")
                                                 .arg(QFile::decodeName(path.c_str())));
    }
    std::string dotLock_;
};

// Splits at the last '/', e.g. "/m/Local/Inbox" gives {"/m/Local", "Inbox"}.
std::pair<std::string, std::string> splitPath(const std::string &path)
{
    const auto slash = path.rfind('/');
    return {path.substr(0, slash), path.substr(slash + 1)};
}

}  // namespace

MessageKey MboxStore::append(const FolderRef &ref, const QByteArray &mime, const QDateTime &received)
{
    // Refused before anything is touched when the store cannot be changed; the store mutex then
    // serializes this append with remove, replace, sync and rewrite.
    checkWritable();
    std::lock_guard guard(lock_);
    const std::string path = mboxPath(ref);
    const std::string dir = splitPath(path).first;
    // Only the last directory level is created, the one that holds the mbox file.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
        fail(QStringLiteral("Cannot create the directory"), dir, errno);
    std::int64_t offset = 0;
    {
        Fd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
        if (!fd)
            fail(QStringLiteral("Cannot write the mbox file"), path, errno);
        // The lock is held from here until the block ends, so the size read below and the write
        // cannot interleave with another program's append.
        MboxLock lock(fd.get(), path);
        struct stat st;
        if (::fstat(fd.get(), &st) != 0)
            fail(QStringLiteral("Cannot write the mbox file"), path, errno);
        // A message is separated from the one before by a blank line.
        QByteArray bytes;
        // Examines the last two bytes of the file. With no final newline, "\n\n" closes the last
        // line and adds the blank separator. If the file ends "x\n", one "\n" is added. If it
        // already ends "\n\n", nothing is added. A one-byte file "\n" also gets nothing.
        if (st.st_size > 0) {
            const QByteArray tail = readRange(fd.get(), std::max<std::int64_t>(0, st.st_size - 2), st.st_size, path);
            if (!tail.endsWith('\n'))
                bytes = "\n\n";
            else if (tail != "\n\n" && st.st_size > 1)
                bytes = "\n";
        }
        // The new "From " line lands after the separator. For a 100-byte file ending "x\n", offset
        // is 101.
        offset = st.st_size + bytes.size();
        bytes += quoteMessage(makeFromLine(received), mime);
        try {
            // Written at the old end of the file instead of with O_APPEND, so that the truncation
            // on failure knows exactly where to cut back to.
            writeAll(fd.get(), bytes.constData(), std::size_t(bytes.size()), st.st_size, path);
        } catch (const Error &) {
            // No half message stays behind.
            if (::ftruncate(fd.get(), st.st_size) != 0) {
                // the next scan reads what is there; nothing of the old is lost
            }
            throw;
        }
    }
    // Both the file and its directory are recorded, so that sync() fsyncs the file's data and its
    // directory entry.
    unsynced_.insert(path);
    unsynced_.insert(dir);
    durability().pendingWrite(this);
    // The file is read back to find the span that starts at `offset`; its hash completes the key,
    // just as a scan computes it for every message.
    for (const Span &s : spans(ref))
        if (s.start == offset)
            return MessageKey{ref, offset, s.hash};
    throw Error(ErrorKind::InvalidData, QStringLiteral("The message appended to %1 cannot be read back").arg(QFile::decodeName(path.c_str())));
}

// Deletion only records (offset, hash) for the folder. The file changes at the next rewrite.
void MboxStore::remove(MessageKey &key)
{
    checkWritable();
    std::lock_guard guard(lock_);
    if (!locate(key))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    pending_[key.ref.key()].removed.insert({key.offset, key.hash});
}

// Records the new content of one message. The rewrite runs at once only when the content held for
// the folder exceeds kPendingBytes.
void MboxStore::replace(MessageKey &key, const QByteArray &mime)
{
    checkWritable();
    std::lock_guard guard(lock_);
    if (!locate(key))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    Pending &p = pending_[key.ref.key()];
    // A message replaced twice keeps a single slot. The second content overwrites the first.
    QByteArray &slot = p.replaced[{key.offset, key.hash}];
    // Keeps `bytes` as the total of all held content. If a slot held 100 bytes and gets 150, the
    // total grows by 50.
    p.bytes += mime.size() - slot.size();
    slot = mime;
    if (p.bytes > kPendingBytes)
        rewrite(key.ref);
}

// Makes every change made so far durable: first the appended files, then one rewrite per folder
// with pending changes.
void MboxStore::sync()
{
    std::lock_guard guard(lock_);
    // Appended copies first: a message moved within the store leaves its
    // old place only once its new one is durable.
    for (const std::string &path : unsynced_) {
        // Opened read-only, which is enough for fsync to flush both a file and a directory.
        Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
        if (!fd)
            continue;  // removed since
        if (::fsync(fd.get()) != 0)
            fail(QStringLiteral("Cannot write to disk"), path, errno);
    }
    unsynced_.clear();
    std::optional<Error> first;
    // The keys are copied first because each rewrite erases its own entry from pending_ while the
    // loop is running.
    const auto keys = [&] {
        std::vector<std::string> k;
        for (const auto &[key, p] : pending_)
            k.push_back(key);
        return k;
    }();
    for (const std::string &key : keys) {
        // A folder key is not a full message key. Adding "|0|0" lets MessageKey::parse accept it
        // and hand back the folder's ref.
        const auto parsed = MessageKey::parse(key + "|0|0");
        try {
            if (parsed)
                rewrite(parsed->ref);
        } catch (const Error &e) {
            // The messages stay where they are, and show again.
            pending_.erase(key);
            // Every folder is tried even after a failure, and only the first error is thrown.
            if (!first)
                first = e;
        }
    }
    if (first)
        throw *first;
}

// Writes the folder's mbox again without its removed messages and with its replaced ones, then
// renames the new file over the old one.
void MboxStore::rewrite(const FolderRef &ref)
{
    const std::string folderKey = ref.key();
    auto found = pending_.find(folderKey);
    // Nothing pending, or only an empty entry: the entry is dropped and the file is left
    // untouched.
    if (found == pending_.end() || found->second.empty()) {
        pending_.erase(folderKey);
        return;
    }
    checkWritable();
    const Pending &pending = found->second;
    const std::string path = mboxPath(ref);
    const QString name = QFile::decodeName(path.c_str());
    const auto [dir, base] = splitPath(path);
    Fd fd(::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        fail(QStringLiteral("Cannot change the mbox file"), path, errno);
    MboxLock lock(fd.get(), path);
    struct stat st;
    if (::fstat(fd.get(), &st) != 0)
        fail(QStringLiteral("Cannot change the mbox file"), path, errno);
    // The file as it is now, under the lock: another program may have
    // appended to it since it was last read.
    const std::vector<Span> all = st.st_size ? scan(fd.get(), st.st_mtime, name) : std::vector<Span>{};
    // Finds a pending message in the fresh scan. An exact (offset, hash) match wins. Otherwise a
    // single span with the same hash is taken, for a message that another program shifted. If the
    // hash matches at indices 3 and 7 but neither offset fits, byHash goes 3, then -2, and the
    // result is -1.
    const auto indexOf = [&](const std::pair<std::int64_t, std::uint64_t> &id) -> std::ptrdiff_t {
        std::ptrdiff_t byHash = -1;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (all[i].hash != id.second)
                continue;
            if (all[i].start == id.first)
                return std::ptrdiff_t(i);
            byHash = byHash == -1 ? std::ptrdiff_t(i) : -2;
        }
        return byHash >= 0 ? byHash : -1;
    };
    // drop and changed run parallel to `all`. A message that is both removed and replaced is only
    // dropped.
    std::vector<char> drop(all.size(), 0);
    std::vector<const QByteArray *> changed(all.size(), nullptr);
    std::size_t missing = 0;
    for (const auto &id : pending.removed) {
        const auto i = indexOf(id);
        if (i < 0)
            ++missing;
        else
            drop[std::size_t(i)] = 1;
    }
    for (const auto &[id, mime] : pending.replaced) {
        const auto i = indexOf(id);
        if (i < 0)
            ++missing;
        else if (!drop[std::size_t(i)])
            changed[std::size_t(i)] = &mime;
    }
    // Nothing is written when even one pending message cannot be found; the exception leaves the
    // pending entry to the caller.
    if (missing > 0)
        throw Error(ErrorKind::NotFound, QStringLiteral("%1 messages of %2 were changed by another program meanwhile; "
                                                        "the file was left as it is")
                                             .arg(missing)
                                             .arg(name));

    // Temporary files of a rewrite that was killed: no other rewrite of
    // this file runs while the locks are held.
    const std::string tempPrefix = "." + base + ".vestrano-";
    // Any file whose name starts with the prefix, whichever pid wrote it, is left over from an
    // earlier run.
    if (DIR *d = ::opendir(dir.c_str())) {
        while (struct dirent *e = ::readdir(d))
            if (std::string_view(e->d_name).substr(0, tempPrefix.size()) == tempPrefix)
                ::unlinkat(::dirfd(d), e->d_name, 0);
        ::closedir(d);
    }
    const std::string temp = dir + '/' + tempPrefix + std::to_string(::getpid()) + ".tmp";
    // Created only readable and writable by the owner. The original mode is set only once the
    // content is complete.
    Fd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, st.st_mode & 0600));
    if (!out)
        fail(QStringLiteral("Cannot change the mbox file"), temp, errno);
    // newOffset records where each kept message starts in the new file; it is used below to match
    // items to their new places.
    std::vector<std::int64_t> newOffset(all.size(), -1);
    try {
        std::int64_t at = 0;
        for (std::size_t i = 0; i < all.size(); ++i) {
            if (drop[i])
                continue;
            // A kept message runs up to the next span's start, even when that span is dropped, so
            // its separator is copied too. The last message runs to the file's end.
            const std::int64_t end = i + 1 < all.size() ? all[i + 1].start : std::int64_t(st.st_size);
            newOffset[i] = at;
            if (changed[i]) {
                // A changed message keeps its original "From " line; quoteMessage quotes the new
                // content and adds the blank separator.
                const QByteArray bytes = quoteMessage(readRange(fd.get(), all[i].start, all[i].body, path), *changed[i]);
                writeAll(out.get(), bytes.constData(), std::size_t(bytes.size()), at, temp);
                at += bytes.size();
            } else {
                copyRange(fd.get(), all[i].start, end, out.get(), at, temp);
                at += end - all[i].start;
            }
        }
        // Restoring the original owner needs privileges; without them the temporary file keeps the
        // current user as owner.
        if (::fchown(out.get(), st.st_uid, st.st_gid) != 0) {
            // another owner cannot be given: the file stays the user's own
        }
        // The content must reach the disk before the rename. Otherwise a crash could leave the new
        // name pointing at incomplete data.
        if (::fchmod(out.get(), st.st_mode & 07777) != 0 || ::fsync(out.get()) != 0)
            fail(QStringLiteral("Cannot write to disk"), temp, errno);
        struct stat now;
        // An unchanged size and modification time, to the nanosecond, show that no program
        // ignoring the locks wrote to the file while it was copied. Otherwise the told InUse error
        // is thrown and the old file stays.
        if (::fstat(fd.get(), &now) != 0 || now.st_size != st.st_size || now.st_mtim.tv_sec != st.st_mtim.tv_sec ||
            now.st_mtim.tv_nsec != st.st_mtim.tv_nsec)
            throw Error::told(ErrorKind::InUse, QStringLiteral("il file mbox %1 è stato cambiato da un altro programma "
                                                               "durante la riscrittura; è rimasto com'era")
                                                    .arg(name));
        // rename replaces the file atomically: readers see either the whole old file or the whole
        // new one.
        if (::rename(temp.c_str(), path.c_str()) != 0)
            fail(QStringLiteral("Cannot change the mbox file"), path, errno);
    } catch (...) {
        ::unlink(temp.c_str());
        throw;
    }
    // Syncing the directory makes the rename itself survive a crash.
    Fd dirFd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dirFd || ::fsync(dirFd.get()) != 0)
        fail(QStringLiteral("Cannot write to disk"), dir, errno);
    // Thunderbird's index no longer matches: it rebuilds it when it is gone.
    ::unlink((path + ".msf").c_str());

    // Items handed out before the rewrite follow their messages.
    std::vector<std::size_t> keptIndex;
    // The kept messages in their old order, which is also their order in the new file.
    for (std::size_t i = 0; i < all.size(); ++i)
        if (!drop[i])
            keptIndex.push_back(i);
    pending_.erase(folderKey);
    scanned_.erase(folderKey);
    // The scan cache was dropped just above, so spans() reads the new file afresh.
    const std::vector<Span> &after = spans(ref);
    const bool sameCount = after.size() == keptIndex.size();
    for (std::size_t k = 0; k < keptIndex.size(); ++k) {
        const std::size_t i = keptIndex[k];
        std::uint64_t hash = all[i].hash;
        // With the same count and the expected offset, the k-th new span is this message, and its
        // hash is taken: a changed message gets new headers and so a new hash. Otherwise an
        // unchanged message keeps its old hash, and a changed one cannot be matched.
        if (sameCount && after[k].start == newOffset[i])
            hash = after[k].hash;
        else if (changed[i])
            continue;  // cannot be told apart: found again by nothing
        // The old and new key texts. An alias is needed only when the offset or the hash moved.
        const std::string from = MessageKey{ref, all[i].start, all[i].hash}.text();
        const std::string to = MessageKey{ref, newOffset[i], hash}.text();
        if (from == to)
            continue;
        // The alias maps an old key to its new one, and a hidden old key stays hidden under its
        // new key.
        aliases_[from] = to;
        if (hidden_.erase(from))
            hidden_.insert(to);
    }
}

// A "lock" entry checked with lstat counts even as a dangling symlink. Otherwise the open profile
// is detected by a write lock held on ".parentlock".
bool thunderbirdRunningAt(const std::string &profile)
{
    struct stat st;
    if (::lstat((profile + "/lock").c_str(), &st) == 0)
        return true;
    Fd fd(::open((profile + "/.parentlock").c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (!fd)
        return false;
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    // F_GETLK sets l_type to F_UNLCK only when no other process holds a conflicting lock.
    return ::fcntl(fd.get(), F_GETLK, &fl) == 0 && fl.l_type != F_UNLCK;
}

}  // namespace store::mbox

namespace store {

// The path is encoded as the file system expects before it is checked.
bool thunderbirdRunning(const QString &profileDir)
{
    return mbox::thunderbirdRunningAt(QFile::encodeName(profileDir).toStdString());
}

}  // namespace store
