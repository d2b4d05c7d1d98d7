// The items of a Maildir folder: item lists and Restrict answered from file
// metadata, reading, copying, saving, deleting and moving one message.
#include "internal.h"

#include <QFile>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

namespace store::maildir {

ItemPtr MaildirStore::makeItem(const FolderRef &ref, const Entry &entry, const std::string &idKey, char completed,
                               const struct stat *known)
{
    struct stat st;
    if (known)
        st = *known;
    else if (::stat(pathOf(dirOf(ref), entry).c_str(), &st) != 0)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    MessageRecord meta;
    meta.type = olMailItem;
    meta.messageClass = messageClassOf(olMailItem);
    meta.received = fromSecs(st.st_mtime);
    meta.created = fromSecs(entry.delivered >= 0 ? entry.delivered : st.st_mtime);
    meta.modified = fromSecs(std::max(st.st_mtime, st.st_ctime));
    meta.flagStatus = flagStatusOf(entry.name, completed);
    meta.unread = flagsOf(entry.name).find('S') == std::string_view::npos;  // "S": seen
    return std::make_shared<MaildirItem>(self(), ref, entry, idKey, std::move(meta), std::int64_t(st.st_size));
}

// ---------------------------------------------------------------------------
// Folders: delivery

ItemPtr MaildirFolder::deliver(const MessageRecord &record)
{
    check();
    if (ref_.kind == FolderRef::Root)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of a Maildir holds no items"));
    if (record.type != olMailItem)
        throw Error(ErrorKind::NotPossible, QStringLiteral("A Maildir holds mail only"));
    store_->ensureMaildir(ref_);
    const std::string dir = store_->dirOf(ref_);
    std::string flags;
    if (record.flagStatus == olFlagMarked)
        flags = "F";
    else if (record.flagStatus == olFlagComplete)
        if (char letter = store_->addKeyword(dir, QLatin1String(kCompletedKeyword)))
            flags = std::string(1, letter);
    if (!record.unread)
        flags = sortedFlags(flags + 'S');
    const Entry entry = store_->write(dir, record.mime, record.received.value_or(record.modified), flags, false);
    return store_->makeItem(ref_, entry, MaildirStore::itemKey(ref_, entry.base()));
}

// ---------------------------------------------------------------------------
// Items

ItemPtr MaildirItems::Item(int index)
{
    if (index < 1 || std::size_t(index) > entries_.size())
        throw Error(ErrorKind::NotFound, QStringLiteral("No item at index %1").arg(index));
    Entry &e = entries_[std::size_t(index - 1)];
    struct stat st;
    const auto found = store_->locate(dir_, e.base(), &e, &st);
    if (!found)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    e = *found;
    return store_->makeItem(ref_, e, MaildirStore::itemKey(ref_, e.base()), completed_, &st);
}

ItemsPtr MaildirItems::Restrict(const QString &text)
{
    Restriction parsed = Restriction::parse(text);
    if (restriction_)
        parsed = *restriction_ && parsed;
    std::vector<Entry> kept;
    if (entries_.empty())
        return std::make_shared<MaildirItems>(store_, ref_, std::move(kept), std::move(parsed));

    // File metadata only. The name gives the delivery time and, where the
    // writer put it there, the size: clauses on those are tried first, and
    // only the entries that pass them are looked at with stat().
    // The size in the name can be larger than the file (compressed
    // maildirs give the message's own size there), so it may only rule out
    // items for a lower bound on the size.
    std::vector<Restriction::Clause> byName;
    for (const Restriction::Clause &c : parsed.clauses()) {
        const bool lowerBound = c.op == Restriction::Op::Greater || c.op == Restriction::Op::GreaterEqual;
        if ((c.property == Restriction::Property::Size && lowerBound) || c.property == Restriction::Property::CreationTime)
            byName.push_back(c);
    }
    const auto passesName = [&](const Entry &e) {
        for (const Restriction::Clause &c : byName) {
            const std::int64_t v = c.property == Restriction::Property::Size ? e.statedSize() : e.delivered;
            if (v >= 0 && !Restriction::holds(c.op, v, c.value))
                return false;
        }
        return true;
    };
    Fd newDir(::open((dir_ + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    Fd curDir(::open((dir_ + "/cur").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    const auto matches = [&](const Entry &e, const struct stat &st) {
        Restriction::Values v;
        v.received = st.st_mtime;
        v.created = e.delivered >= 0 ? e.delivered : st.st_mtime;
        v.modified = std::max(st.st_mtime, st.st_ctime);
        v.size = st.st_size;
        return parsed.matches(v);
    };
    std::vector<std::size_t> missing;
    std::vector<std::pair<std::size_t, Entry>> order;  // (position, entry) kept
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        const Entry &e = entries_[i];
        if (!passesName(e))
            continue;
        if (e.mtime >= 0) {
            // Listed from the cache, which holds the stat() values.
            struct stat st {};
            st.st_mode = S_IFREG;
            st.st_mtime = time_t(e.mtime);
            st.st_ctime = time_t(e.ctime);
            st.st_size = off_t(e.size);
            if (matches(e, st))
                order.emplace_back(i, e);
            continue;
        }
        struct stat st;
        const int dirFd = e.inNew ? newDir.get() : curDir.get();
        if (dirFd < 0 || ::fstatat(dirFd, e.name.c_str(), &st, 0) != 0) {
            missing.push_back(i);
            continue;
        }
        if (S_ISREG(st.st_mode) && matches(e, st))
            order.emplace_back(i, e);
    }
    if (!missing.empty()) {
        // Renamed by another program since the listing: one more look at the folder.
        for (std::size_t i : missing) {
            const auto found = store_->locate(dir_, entries_[i].base(), nullptr);
            struct stat st;
            if (found && ::stat(store_->pathOf(dir_, *found).c_str(), &st) == 0 && matches(*found, st))
                order.emplace_back(i, *found);
        }
        std::sort(order.begin(), order.end(), [](const auto &a, const auto &b) { return a.first < b.first; });
    }
    kept.reserve(order.size());
    for (auto &[i, e] : order)
        kept.push_back(std::move(e));
    return std::make_shared<MaildirItems>(store_, ref_, std::move(kept), std::move(parsed));
}

const Entry &MaildirItem::locate()
{
    const auto found = store_->locate(dir_, base_, &entry_);
    if (!found)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    entry_ = *found;
    return entry_;
}

void MaildirItem::movedTo(const FolderRef &ref, const Entry &entry)
{
    const std::string oldKey = MaildirStore::itemKey(ref_, base_);
    ref_ = ref;
    dir_ = store_->dirOf(ref_);
    entry_ = entry;
    base_ = std::string(entry.base());
    store_->alias(oldKey, MaildirStore::itemKey(ref_, base_));
    store_->alias(idKey_, MaildirStore::itemKey(ref_, base_));
}

mime::SourcePtr MaildirItem::openSource()
{
    // The file is opened once and read by its descriptor from then on: a
    // rename by another program (a flag changed) no longer matters, and the
    // store's index is not needed again. A large file stays on disk.
    if (store_->hidden(dir_, base_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    for (int attempt = 0; attempt < kRetries; ++attempt) {
        // Where the item was last seen (just now, by the walk that made
        // it), then wherever the folder says it went.
        const std::string path = store_->pathOf(dir_, attempt == 0 ? entry_ : locate());
        // A message file is never a link: one put in a Maildir could lead
        // the archive to any file this user may read (and its deletion
        // would remove the link only). Such an item fails with ELOOP.
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) {
            if (errno == ENOENT)
                continue;  // renamed between the look-up and the open
            fail(QStringLiteral("Cannot read the message"), path, errno);
        }
        return mime::Source::fromFile(fd, QString::fromStdString(path));
    }
    throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
}

ItemPtr MaildirItem::Copy()
{
    const Entry &e = locate();
    MessageRecord r = record();
    const std::string flags(flagsOf(e.name));  // same folder: the same keywords
    const Entry copy = store_->write(dir_, r.mime, r.received.value_or(r.modified), flags, false);
    return store_->makeItem(ref_, copy, MaildirStore::itemKey(ref_, copy.base()));
}

void MaildirItem::Save()
{
    const Entry old = locate();
    if (!changed())
        return;
    MessageRecord r = record();
    // A rewritten message gets a fresh unique name (readers may cache a
    // message by its name). The old file goes only once the new one is on
    // disk, unless nothing durable depended on it.
    const bool durable = !store_->fresh(dir_, base_);
    const Entry written = store_->replace(dir_, old, r.mime, r.received.value_or(r.modified), durable);
    movedTo(ref_, written);
    struct stat st;
    if (::stat(store_->pathOf(dir_, written).c_str(), &st) == 0) {
        size_ = st.st_size;
        r.modified = fromSecs(std::max(st.st_mtime, st.st_ctime));
    }
    saved(r);
}

void MaildirItem::Delete()
{
    // removeMessage looks the file up (from where it was last seen) and
    // says when it is gone.
    if (store_->hidden(dir_, base_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    store_->beforeDeleting(dir_, base_);
    store_->removeMessage(dir_, base_, &entry_);
}

ItemPtr MaildirItem::moveWithinStore(BackendFolder &folder, const MessageRecord &record)
{
    const Entry old = locate();
    auto &target = dynamic_cast<MaildirFolder &>(folder);
    const FolderRef to = target.ref();
    target.DefaultItemType();  // fails when the folder is gone
    if (to.kind == FolderRef::Root)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of a Maildir holds no items"));
    if (to == ref_ && !changed())
        return store_->makeItem(ref_, old, idKey_);
    store_->ensureMaildir(to);
    const std::string toDir = store_->dirOf(to);
    Entry current = old;
    Entry moved;
    bool done = false;
    if (!changed()) {
        // A rename keeps the file: atomic, so either folder holds it at any time.
        for (int attempt = 0; !done; ++attempt) {
            moved = Entry(base_ + ":2," + store_->translateFlags(flagsOf(current.name), dir_, toDir), false);
            if (renameNoReplace(store_->pathOf(dir_, current), store_->pathOf(toDir, moved)) == 0) {
                store_->renamed(dir_, current, toDir, moved);
                done = true;
            } else if (errno == EXDEV || errno == EEXIST) {
                break;
            } else if (errno != ENOENT) {
                fail(QStringLiteral("Cannot move the message"), store_->pathOf(dir_, current), errno);
            } else if (attempt + 1 >= kRetries) {
                throw Error(ErrorKind::InUse, QStringLiteral("The message %1 was renamed by another program at every "
                                                             "attempt to move it")
                                                  .arg(QFile::decodeName(store_->pathOf(dir_, current).c_str())));
            } else {
                current = locate();  // renamed by another program meanwhile (a flag changed)
            }
        }
    }
    if (!done) {
        // Changed, or on another file system: a new file, on disk before the old one goes.
        const bool durable = !store_->fresh(dir_, base_);
        const std::string flags = store_->translateFlags(flagsOf(current.name), dir_, toDir);
        moved = store_->write(toDir, record.mime, record.received.value_or(record.modified), flags, durable);
        store_->removeMessage(dir_, base_, &current);
    }
    movedTo(to, moved);
    const std::string newKey = MaildirStore::itemKey(to, moved.base());
    return store_->makeItem(to, moved, newKey);
}

void MaildirItem::removeAfterMove()
{
    store_->unhide(dir_, base_);
    try {
        store_->removeMessage(dir_, base_, &entry_);
    } catch (const Error &e) {
        if (e.kind() != ErrorKind::NotFound)
            throw;  // gone already is what was wanted
    }
}

}  // namespace store::maildir
