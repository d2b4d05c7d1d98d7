// The folder list of a Maildir store, read once and kept while the
// directories it came from are unchanged: the root directory of a Maildir++
// tree (every ".A.B" folder is an entry of it), or each directory level of a
// nested tree. One stat() of the directory tells whether a kept list is
// still true, so that loading a tree of thousands of folders reads each
// directory once, not once per folder.
#include "internal.h"

#include <algorithm>
#include <ctime>

namespace store::maildir {

namespace {

bool operator<(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

/// The clock that file systems stamp times with (the kernel's coarse
/// wall clock), read before a directory is looked at.
struct timespec stampClock()
{
    struct timespec now {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return now;
}

}  // namespace

DirStamp DirStamp::of(const std::string &dir)
{
    DirStamp s;
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0)
        return s;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.mtime = st.st_mtim;
    s.ctime = st.st_ctim;
    s.ok = true;
    return s;
}

bool DirStamp::operator==(const DirStamp &o) const
{
    return ok && o.ok && dev == o.dev && ino == o.ino && sameTime(mtime, o.mtime) && sameTime(ctime, o.ctime);
}

bool DirStamp::settled(const struct timespec &before) const
{
    if (!ok)
        return false;
    const struct timespec newest = mtime < ctime ? ctime : mtime;
    // Times in whole seconds (FAT keeps two-second ones, some network file
    // systems whole seconds): a change up to two seconds later may keep them.
    if (mtime.tv_nsec == 0 && ctime.tv_nsec == 0)
        return newest.tv_sec + 2 < before.tv_sec;
    return newest < before;
}

bool MaildirStore::Listing::stillTrue() const
{
    if (!trusted || !(DirStamp::of(stampedDir) == stamp))
        return false;
    return std::all_of(watched.begin(), watched.end(),
                       [](const auto &w) { return DirStamp::of(w.first) == w.second; });
}

MaildirStore::PlusPlusListing &MaildirStore::plusPlusListing(bool fresh) const
{
    if (!fresh && plusPlus_ && plusPlus_->stillTrue())
        return *plusPlus_;
    PlusPlusListing l;
    const struct timespec before = stampClock();
    l.stampedDir = root_;
    l.stamp = DirStamp::of(root_);
    bool settled = l.stamp.settled(before);
    forEachEntry(root_, [&](const struct dirent *e) {
        if (std::string_view(e->d_name) == "cur") {
            l.inbox = entryIsDir(root_, e);
            return;
        }
        if (e->d_name[0] != '.' || !entryIsDir(root_, e))
            return;
        std::vector<std::string> comps;
        std::string_view rest(e->d_name + 1);
        while (true) {
            const auto dot = rest.find('.');
            const std::string_view c = rest.substr(0, dot);
            if (!validComponent(c, MaildirLayout::MaildirPlusPlus))
                return;
            comps.emplace_back(c);
            if (dot == std::string_view::npos)
                break;
            rest = rest.substr(dot + 1);
        }
        // A folder whose directory cannot be read is still a folder (its
        // name says so): reading it then fails with the cause. A directory
        // without cur/ is no folder yet; it is watched, since making its
        // cur/ leaves the root as it is.
        const std::string dir = root_ + '/' + e->d_name;
        const auto noMaildir = [](int state) { return state == ENOENT || state == ENOTDIR; };
        if (noMaildir(maildirState(dir))) {
            // Stamped, then looked at again: a cur/ made in between is
            // seen now, or changes the stamp.
            const DirStamp stamp = DirStamp::of(dir);
            if (noMaildir(maildirState(dir))) {
                if (stamp.ok) {
                    settled = settled && stamp.settled(before);
                    l.watched.emplace_back(dir, stamp);
                }
                return;
            }
        }
        l.folders.push_back(std::move(comps));
    });
    l.trusted = settled;
    // Every folder is a child of its parent, and so is every level above
    // it: ".A.B" alone shows A (without a directory of its own) holding B.
    for (const auto &comps : l.folders) {
        FolderRef parent;
        for (const std::string &c : comps) {
            l.kidsOf[parent.key()].insert(c);
            parent.kind = FolderRef::Sub;
            parent.comps.push_back(c);
        }
    }
    plusPlus_ = std::move(l);
    return *plusPlus_;
}

std::vector<std::vector<std::string>> MaildirStore::plusPlusFolders() const
{
    std::lock_guard<std::mutex> held(folderLock_);
    return plusPlusListing(true).folders;
}

bool MaildirStore::holdsMail(const std::string &dir, int depth, Listing &listing) const
{
    if (maildirState(dir) == 0)
        return true;
    // Stamped, then looked at again: a cur/ made in between is seen now,
    // or changes the stamp.
    const DirStamp stamp = DirStamp::of(dir);
    const int state = maildirState(dir);
    if (state == 0)
        return true;
    bool holds = false;
    if (state != ENOENT && state != ENOTDIR) {
        // Nothing tells whether it holds mail (lost+found, another user's
        // directory): it is left out, and the rest of the tree is shown.
        skip(dir, state);
    } else if (depth > 0) {
        const int err = readEntries(dir, [&](const struct dirent *e) {
            if (!holds && validComponent(e->d_name, MaildirLayout::Nested) && entryIsDir(dir, e))
                holds = holdsMail(dir + '/' + e->d_name, depth - 1, listing);
        });
        if (err)
            skip(dir, err);
    }
    // One that holds no mail now may later (a sync tool making a folder
    // one directory at a time): its own stamp tells.
    if (!holds && stamp.ok)
        listing.watched.emplace_back(dir, stamp);
    return holds;
}

SubfoldersPtr MaildirStore::makeSubfolders(const FolderRef &ref, const std::set<std::string> &components, bool inbox) const
{
    std::vector<FolderRef> kids;
    std::vector<QString> display;
    for (const std::string &n : components) {
        FolderRef kid{FolderRef::Sub, ref.comps};
        kid.comps.push_back(n);
        display.push_back(decodedName(kid));
        kids.push_back(std::move(kid));
    }
    std::vector<std::size_t> order(kids.size());
    for (std::size_t i = 0; i < order.size(); ++i)
        order[i] = i;
    std::sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        const int c = display[a].compare(display[b], Qt::CaseInsensitive);
        if (c != 0)
            return c < 0;
        return kids[a].comps.back() < kids[b].comps.back();
    });
    std::vector<FolderRef> sorted;
    QStringList shown;
    if (ref.kind == FolderRef::Root && inbox) {
        sorted.push_back(FolderRef{FolderRef::Inbox, {}});
        shown << QStringLiteral("Inbox");
    }
    for (std::size_t i : order) {
        sorted.push_back(std::move(kids[i]));
        shown << display[i];
    }
    shown = uniqueNames(shown);
    auto made = std::make_shared<Subfolders>();
    made->named.reserve(sorted.size());
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const QString &name = shown[qsizetype(i)];
        if (!made->byName.contains(name))
            made->byName.insert(name, i);
        made->byComponent.emplace(sorted[i].kind == FolderRef::Sub ? sorted[i].comps.back() : std::string(), i);
        made->named.emplace_back(std::move(sorted[i]), name);
    }
    return made;
}

SubfoldersPtr MaildirStore::subfolders(const FolderRef &ref) const
{
    if (ref.kind == FolderRef::Inbox)
        return std::make_shared<Subfolders>();
    std::lock_guard<std::mutex> held(folderLock_);
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        PlusPlusListing &l = plusPlusListing(false);
        const std::string key = ref.key();
        SubfoldersPtr &made = l.made[key];
        if (!made) {
            const auto kids = l.kidsOf.find(key);
            made = makeSubfolders(ref, kids == l.kidsOf.end() ? std::set<std::string>() : kids->second, l.inbox);
        }
        return made;
    }
    const std::string dir = sideDirectories() ? kidsDirOf(ref) : dirOf(ref);
    const auto kept = levels_.find(dir);
    if (kept != levels_.end() && kept->second.stillTrue())
        return kept->second.kids;
    LevelListing l;
    const struct timespec before = stampClock();
    l.stampedDir = dir;
    l.stamp = DirStamp::of(dir);
    std::set<std::string> names;
    const auto readLevel = [&](const struct dirent *e) {
        const std::string_view name = e->d_name;
        if (name == "cur") {
            l.inbox = ref.kind == FolderRef::Root && entryIsDir(dir, e);
        } else if (sideDirectories()) {
            // A folder is a maildir, or the directory of subfolders of one
            // that has no messages of its own.
            const std::string_view tail = layout_ == MaildirLayout::Thunderbird ? ".sbd" : ".directory";
            const bool side = name.size() > tail.size() && name.substr(name.size() - tail.size()) == tail &&
                              (layout_ == MaildirLayout::Thunderbird || name[0] == '.');
            if (side) {
                const std::string base(name.substr(layout_ == MaildirLayout::KMail ? 1 : 0,
                                                   name.size() - tail.size() - (layout_ == MaildirLayout::KMail ? 1 : 0)));
                if (validComponent(base, layout_) && entryIsDir(dir, e))
                    names.insert(base);
            } else if (validComponent(name, layout_) && entryIsDir(dir, e) && holdsMail(dir + '/' + e->d_name, 0, l)) {
                names.insert(e->d_name);
            }
        } else if (validComponent(name, MaildirLayout::Nested) && entryIsDir(dir, e) && holdsMail(dir + '/' + e->d_name, 6, l)) {
            names.insert(e->d_name);
        }
    };
    forEachEntry(dir, readLevel);  // a folder without subfolders may have no directory for them
    l.trusted = l.stamp.settled(before) &&
                std::all_of(l.watched.begin(), l.watched.end(), [&](const auto &w) { return w.second.settled(before); });
    l.kids = makeSubfolders(ref, names, l.inbox);
    SubfoldersPtr kids = l.kids;
    levels_[dir] = std::move(l);
    return kids;
}

bool MaildirStore::exists(const FolderRef &ref) const
{
    switch (ref.kind) {
    case FolderRef::Root: return isDir(root_);
    case FolderRef::Inbox: return isMaildir(root_);
    case FolderRef::Sub: break;
    }
    if (isDir(dirOf(ref)))
        return true;
    if (sideDirectories())
        return isDir(kidsDirOf(ref));
    if (layout_ == MaildirLayout::Nested)
        return false;
    // A Maildir++ parent of deeper folders may have no directory of its own.
    std::lock_guard<std::mutex> held(folderLock_);
    return plusPlusListing(false).kidsOf.count(ref.key()) != 0;
}

void MaildirStore::forgetFolderLists()
{
    std::lock_guard<std::mutex> held(folderLock_);
    plusPlus_.reset();
    levels_.clear();
}

}  // namespace store::maildir
