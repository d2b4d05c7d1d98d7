// What the files of the Maildir store share: the folder lists, and the
// store, folder and item classes (the system-call helpers are in
// syscalls.h, names, folder references and the listing entry in names.h).
// Private to store/maildir/.
#pragma once

#include "closer.h"
#include "maildir.h"
#include "names.h"
#include "syscalls.h"

#include "store/restriction.h"

#include <QByteArray>
#include <QDateTime>
#include <QHash>
#include <QString>

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <dirent.h>
#include <unistd.h>
#include <sys/stat.h>

#include <cerrno>

namespace store::maildir {

constexpr char kFolderKind = 'F';
// Both kinds are hexadecimal digits, so that identifiers are hexadecimal throughout.
constexpr char kItemKind = 'E';
// How many times a message that another program renames meanwhile (a flag
// changed, new/ to cur/) is looked up again by its unique base name before
// an operation on it gives up, as Dovecot's maildir code retries.
constexpr int kRetries = 10;

// ---------------------------------------------------------------------------
// Folder lists (folderlist.cpp)

/// What one stat() of a directory says of its entries: making, removing or
/// renaming an entry changes the directory's modification and change times.
struct DirStamp {
    dev_t dev = 0;
    ino_t ino = 0;
    struct timespec mtime {}, ctime {};
    bool ok = false;  // the stat() succeeded

    static DirStamp of(const std::string &dir);
    bool operator==(const DirStamp &o) const;
    /// Whether any later change is bound to give the directory other
    /// times: its times are older than `before`, the clock that the file
    /// system stamps with, read before the stat(). A change within the
    /// same clock tick as the last one may leave the times as they were.
    bool settled(const struct timespec &before) const;
};

/// The subfolders of one folder in their order, each with the name the tree
/// shows (unique among them), and the look-ups that the collections need.
struct Subfolders {
    std::vector<std::pair<FolderRef, QString>> named;
    QHash<QString, std::size_t> byName;                        // shown name -> index
    std::unordered_map<std::string, std::size_t> byComponent;  // a subfolder's directory component -> index
};
using SubfoldersPtr = std::shared_ptr<const Subfolders>;

class MaildirStore;
class MaildirFolder;
using StorePtr = std::shared_ptr<MaildirStore>;

// ---------------------------------------------------------------------------
// The store

class MaildirStore : public Backend {
public:
    MaildirStore(const QString &path, const QString &displayName, MaildirLayout layout);

    QString storeId() const override { return storeId_; }
    QString location() const override { return path_; }
    FolderPtr root() override { return folder(FolderRef{}); }
    bool ownsId(const QString &entryId) const override
    {
        const auto id = parseKeyEntryId(entryId, storeId_);
        return id && (id->first == kItemKind || id->first == kFolderKind);
    }
    ItemPtr itemById(const QString &entryId) override;
    FolderPtr folderById(const QString &entryId) override;
    void sync() override;
    void close() override { sync(); }
    std::vector<Notice> takeNotices() override { return std::exchange(notices_, {}); }

    StorePtr self() { return std::static_pointer_cast<MaildirStore>(shared_from_this()); }
    MaildirLayout layout() const { return layout_; }
    const QString &displayName() const { return displayName_; }
    void setDisplayName(const QString &name) override { displayName_ = name; }

    // Identifiers: the prefix, the store, a kind letter and the key in hexadecimal.
    QString makeId(char kind, const std::string &key) const
    {
        return makeKeyEntryId(storeId_, kind, QByteArray::fromStdString(key));
    }
    std::optional<std::string> parseId(const QString &entryId, char kind) const;

    // Folders
    std::string dirOf(const FolderRef &ref) const;
    /// Whether a folder's subfolders are in a directory beside its own
    /// (Thunderbird's and KMail's layouts).
    bool sideDirectories() const
    {
        return layout_ == MaildirLayout::Thunderbird || layout_ == MaildirLayout::KMail;
    }
    /// The directory that holds a folder's subfolders.
    std::string kidsDirOf(const FolderRef &ref) const;
    /// The folder's name as the tree shows it: unique among its siblings.
    QString nameOf(const FolderRef &ref) const;
    /// The name that the folder's directory gives (decoded, not yet unique).
    QString decodedName(const FolderRef &ref) const;
    bool exists(const FolderRef &ref) const;
    /// The subfolders in their order, each with its name made unique: from
    /// the folder list kept while the directories it came from are
    /// unchanged (one stat() tells), read again when one changed.
    SubfoldersPtr subfolders(const FolderRef &ref) const;
    FolderPtr folder(const FolderRef &ref);
    /// The on-disk component for a new folder name; refuses names that the
    /// layout cannot hold.
    std::string componentFor(const QString &name) const;
    FolderRef addFolder(const FolderRef &parent, const QString &name);
    void renameFolder(FolderRef &ref, const QString &name);
    void deleteFolder(const FolderRef &ref);
    /// Makes the folder's directories where they are missing.
    void ensureMaildir(const FolderRef &ref);

    // Messages
    /// The messages of a folder in delivery order; from the listing cache
    /// when `mayUseCache` and the cache is still true.
    std::vector<Entry> list(const std::string &dir, bool mayUseCache = true);
    /// Where the message `base` of `dir` is now: at `hint` when it is still
    /// there, else in new/ or where the folder's index or a new listing puts
    /// it; nothing when it is gone (or hidden). With `status`, the file's
    /// status comes back there too, so that the caller needs no stat of its
    /// own.
    std::optional<Entry> locate(const std::string &dir, std::string_view base, const Entry *hint,
                                struct stat *status = nullptr);
    std::string pathOf(const std::string &dir, const Entry &e) const
    {
        return dir + (e.inNew ? "/new/" : "/cur/") + e.name;
    }
    Keywords keywords(const std::string &dir);
    /// Adds a keyword to a folder's dovecot-keywords; its letter, or 0 when
    /// all 26 are taken.
    char addKeyword(const std::string &dir, const QString &keyword);
    /// Translates the flags of a file name from one folder's keywords to another's.
    std::string translateFlags(std::string_view flags, const std::string &fromDir, const std::string &toDir);

    /// Writes a message into the folder's tmp/ and renames it into cur/.
    /// With `durable`, the file and the directory are on disk on return;
    /// otherwise the store records them for the next sync.
    /// `base`, when given, is the unique base name to take (a name taken
    /// meanwhile then fails with Exists).
    Entry write(const std::string &dir, const QByteArray &mime, const QDateTime &received, const std::string &flags,
                bool durable, const std::string &base = {});
    /// Replaces the message `old` of `dir` by a new one holding `mime`,
    /// under a fresh unique name with the same flags; the old file goes once
    /// the new one is in cur/ (on disk first, with `durable`). Until then a
    /// note in tmp/ names both, so that a process killed in between leaves
    /// the message once: recover() finishes or undoes the replacement.
    Entry replace(const std::string &dir, const Entry &old, const QByteArray &mime, const QDateTime &received,
                  bool durable);
    /// Once per folder and session, before its messages are listed: ends
    /// the replacements that a killed process left half done (the old file
    /// goes when the new one is in place, else the new one's temporary
    /// file), and removes the temporary files in tmp/ that a process of
    /// this program on this host left when it died.
    void recover(const std::string &dir);
    /// Deletes the message whose unique base name is `base` (at `hint`
    /// when it is still there). A message that another program renames
    /// meanwhile is looked up again, up to kRetries times; one that is gone
    /// fails with NotFound, and one that cannot be deleted fails with the
    /// cause: a deletion never passes unless the file is gone by it.
    void removeMessage(const std::string &dir, std::string_view base, const Entry *hint);
    void renamed(const std::string &fromDir, const Entry &from, const std::string &toDir, const Entry &to);

    /// `known`: the file's status when the caller has just read it.
    ItemPtr makeItem(const FolderRef &ref, const Entry &entry, const std::string &idKey, char completed,
                     const struct stat *known = nullptr);
    ItemPtr makeItem(const FolderRef &ref, const Entry &entry, const std::string &idKey,
                     const struct stat *known = nullptr)
    {
        return makeItem(ref, entry, idKey, keywords(dirOf(ref)).completed(), known);
    }

    static std::string itemKey(const FolderRef &ref, std::string_view base) { return ref.key() + '/' + std::string(base); }
    static std::string fileKey(const std::string &dir, std::string_view base) { return dir + '/' + std::string(base); }

    bool fresh(const std::string &dir, std::string_view base) const { return fresh_.count(fileKey(dir, base)) != 0; }
    bool hidden(const std::string &dir, std::string_view base) const { return hidden_.count(fileKey(dir, base)) != 0; }
    void hide(const std::string &dir, std::string_view base) { hidden_.insert(fileKey(dir, base)); }
    void unhide(const std::string &dir, std::string_view base) { hidden_.erase(fileKey(dir, base)); }
    /// Where an item moved within this process (by Save or Move).
    void alias(const std::string &from, const std::string &to)
    {
        if (from != to)
            aliases_[from] = to;
    }
    /// Passes the barrier unless nothing durable depends on the file.
    void beforeDeleting(const std::string &dir, std::string_view base)
    {
        if (!fresh(dir, base))
            durability().barrier();
    }

private:
    struct FolderIndex {
        std::unordered_map<std::string, Entry> byBase;
    };
    struct KeywordCache {
        struct timespec mtime {};
        off_t size = -1;
        ino_t ino = 0;
        Keywords keywords;
    };
    /// A folder list read from the disk, and what tells that it is still
    /// true: the stamp of the directory listed, and of the directories
    /// met that held no mail (yet): one of those that becomes a maildir
    /// changes its own stamp, not the listed one.
    struct Listing {
        std::string stampedDir;
        DirStamp stamp;
        std::vector<std::pair<std::string, DirStamp>> watched;
        bool trusted = false;  // every stamp was settled when it was taken
        bool inbox = false;    // the root's own maildir is there (listings of the root)
        bool stillTrue() const;
    };
    /// Maildir++: the root's ".A.B" directories, as each folder's children
    /// (by the parent's key); the subfolders made from them on demand.
    struct PlusPlusListing : Listing {
        std::vector<std::vector<std::string>> folders;  // those with a directory of their own
        std::unordered_map<std::string, std::set<std::string>> kidsOf;
        std::unordered_map<std::string, SubfoldersPtr> made;
    };
    /// Nested: the subfolders of one directory level.
    struct LevelListing : Listing {
        SubfoldersPtr kids;
    };
    FolderIndex &rescan(const std::string &dir);
    void pending(const std::string &file, const std::string &dir);
    /// Drops what the store knows of a message file that is gone.
    void forget(const std::string &dir, const Entry &e);
    /// The root's Maildir++ listing; read again unless the kept one is
    /// still true and `fresh` is false. Called with folderLock_ held.
    PlusPlusListing &plusPlusListing(bool fresh) const;
    /// The components of every folder of a Maildir++ tree that has a
    /// directory of its own, read afresh.
    std::vector<std::vector<std::string>> plusPlusFolders() const;
    SubfoldersPtr makeSubfolders(const FolderRef &ref, const std::set<std::string> &components, bool inbox) const;
    bool holdsMail(const std::string &dir, int depth, Listing &listing) const;
    /// Drops the folder lists after a change of this store's own (even one
    /// that failed half-way): the next look-up reads them again.
    void forgetFolderLists();
    struct ForgetFolderLists {
        MaildirStore &store;
        ~ForgetFolderLists() { store.forgetFolderLists(); }
    };
    /// Leaves out a directory that cannot be read, and tells the user once.
    void skip(const std::string &dir, int err) const;
    /// Notes (once) a file of a folder's cur/ or new/ that is no regular
    /// file, and so no message: a FIFO, a socket, a device.
    void skipFile(const std::string &path, mode_t mode) const;

    QString path_;
    std::string root_;
    QString storeId_;
    QString displayName_;
    MaildirLayout layout_;
    std::unordered_map<std::string, FolderIndex> index_;
    std::unordered_map<std::string, KeywordCache> keywordCache_;
    std::unordered_set<std::string> fresh_;   // written since the last sync
    std::unordered_set<std::string> recovered_;  // folders that recover() has seen
    std::unordered_set<std::string> hidden_;  // moved to another store, waiting for the barrier
    std::unordered_map<std::string, std::string> aliases_;
    std::set<std::string> pendingFiles_, pendingDirs_;
    mutable std::set<std::string> skipped_;
    mutable std::vector<Notice> notices_;
    // The folder lists; the tree and a run may ask from two threads.
    mutable std::mutex folderLock_;
    mutable std::optional<PlusPlusListing> plusPlus_;
    mutable std::unordered_map<std::string, LevelListing> levels_;
    Closer closer_;  // deleted messages' files, held open across the unlink
};

// ---------------------------------------------------------------------------
// Items

class MaildirItem : public MimeItem {
public:
    MaildirItem(StorePtr store, FolderRef ref, Entry entry, std::string idKey, MessageRecord meta, std::int64_t size)
        : MimeItem(std::move(meta)), store_(std::move(store)), ref_(std::move(ref)), dir_(store_->dirOf(ref_)),
          base_(entry.base()), entry_(std::move(entry)), idKey_(std::move(idKey)), size_(size)
    {
    }

    QString EntryID() override { return store_->makeId(kItemKind, idKey_); }
    std::int64_t Size() override
    {
        if (changed())
            return record().mime.size();
        locate();
        return size_;
    }
    ItemPtr Copy() override;
    void Save() override;
    void Delete() override;

protected:
    mime::SourcePtr openSource() override;
    Backend &backend() const override { return *store_; }
    ItemPtr moveWithinStore(BackendFolder &folder, const MessageRecord &record) override;
    void removeAfterMove() override;
    void hide() override { store_->hide(dir_, base_); }
    void unhide() override { store_->unhide(dir_, base_); }

private:
    /// The file as it is now named; NotFound when it is gone.
    const Entry &locate();
    /// Follows the file to `entry` in `ref` (after Save or Move).
    void movedTo(const FolderRef &ref, const Entry &entry);

    StorePtr store_;
    FolderRef ref_;
    std::string dir_;
    std::string base_;
    Entry entry_;
    std::string idKey_;
    std::int64_t size_;
};

class MaildirItems : public Items {
public:
    MaildirItems(StorePtr store, FolderRef ref, std::vector<Entry> entries, std::optional<Restriction> restriction)
        : store_(std::move(store)), ref_(std::move(ref)), dir_(store_->dirOf(ref_)), entries_(std::move(entries)),
          restriction_(std::move(restriction)), completed_(store_->keywords(dir_).completed())
    {
    }
    int Count() override { return int(std::min<std::size_t>(entries_.size(), std::size_t(INT32_MAX))); }
    ItemPtr Item(int index) override;
    ItemsPtr Restrict(const QString &restriction) override;

private:
    StorePtr store_;
    FolderRef ref_;
    std::string dir_;
    std::vector<Entry> entries_;
    std::optional<Restriction> restriction_;
    char completed_;
};

// ---------------------------------------------------------------------------
// Folders

class MaildirFolders : public Folders {
public:
    MaildirFolders(StorePtr store, FolderRef parent) : store_(std::move(store)), parent_(std::move(parent)) {}
    int Count() override { return int(kids().named.size()); }
    FolderPtr Item(int index) override
    {
        const auto &all = kids().named;
        if (index < 1 || std::size_t(index) > all.size())
            throw Error(ErrorKind::NotFound, QStringLiteral("No folder at index %1").arg(index));
        return store_->folder(all[std::size_t(index - 1)].first);
    }
    FolderPtr Item(const QString &name) override
    {
        const Subfolders &all = kids();
        const auto it = all.byName.constFind(name);
        if (it == all.byName.cend())
            throw Error(ErrorKind::NotFound, QStringLiteral("No folder is named \"%1\"").arg(name));
        return store_->folder(all.named[*it].first);
    }
    FolderPtr Add(const QString &name, int folderType) override
    {
        folderTypeInfo(folderType);  // InvalidData for an unknown type
        if (folderType != olFolderInbox)
            throw Error(ErrorKind::NotPossible, QStringLiteral("A Maildir holds mail folders only"));
        FolderPtr made = store_->folder(store_->addFolder(parent_, name));
        kids_.reset();
        return made;
    }
    FolderPtr GetLast() override
    {
        const auto &all = kids().named;
        if (all.empty())
            throw Error(ErrorKind::NotFound, QStringLiteral("The folder has no subfolders"));
        return store_->folder(all.back().first);
    }

private:
    /// The subfolders and their names as they were when first asked for.
    const Subfolders &kids()
    {
        if (!kids_)
            kids_ = store_->subfolders(parent_);
        return *kids_;
    }

    StorePtr store_;
    FolderRef parent_;
    SubfoldersPtr kids_;
};

class MaildirFolder : public BackendFolder {
public:
    MaildirFolder(StorePtr store, FolderRef ref) : store_(std::move(store)), ref_(std::move(ref)) {}

    QString Name() const override
    {
        check();
        return store_->nameOf(ref_);
    }
    void SetName(const QString &name) override
    {
        check();
        if (name.isEmpty())
            throw Error(ErrorKind::InvalidData, QStringLiteral("A folder needs a name"));
        if (ref_.kind == FolderRef::Root)
            store_->setDisplayName(store_->shownName(name));
        else if (ref_.kind == FolderRef::Inbox)
            throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of a Maildir cannot be renamed"));
        else
            store_->renameFolder(ref_, name);
    }
    QString EntryID() const override { return store_->makeId(kFolderKind, ref_.key()); }
    QString StoreID() const override { return store_->storeId(); }
    FoldersPtr Folders() override
    {
        check();
        return std::make_shared<MaildirFolders>(store_, ref_);
    }
    ItemsPtr Items() override
    {
        check();
        std::vector<Entry> entries;
        if (ref_.kind != FolderRef::Root)
            entries = store_->list(store_->dirOf(ref_));
        return std::make_shared<MaildirItems>(store_, ref_, std::move(entries), std::nullopt);
    }
    int DefaultItemType() const override
    {
        check();
        return olMailItem;
    }
    QString DefaultMessageClass() const override
    {
        check();
        return messageClassOf(olMailItem);
    }
    void Delete() override
    {
        check();
        store_->deleteFolder(ref_);
    }

    Backend &backend() const override { return *store_; }
    ItemPtr deliver(const MessageRecord &record) override;
    const FolderRef &ref() const { return ref_; }

protected:
    FolderPtr parentFolder() override
    {
        check();
        if (ref_.kind == FolderRef::Root)
            return nullptr;
        return store_->folder(ref_.parent());
    }

private:
    void check() const
    {
        if (!store_->exists(ref_))
            throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    }

    StorePtr store_;
    FolderRef ref_;
};

}  // namespace store::maildir
