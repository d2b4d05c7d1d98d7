// What the files of the data-file store share: the store, folder and item
// classes. Private to store/datafile/.
#pragma once

#include "datafile.h"

#include "sqlite.h"
#include "store/restriction.h"

#include <QHash>
#include <QStringList>

#include <functional>
#include <unordered_map>
#include <unordered_set>

namespace store::datafile {

constexpr char kFolderKind = 'F';
constexpr char kItemKind = 'E';
// Writes that stay in one transaction before it is committed regardless.
constexpr int kMaxWritesPerTransaction = 20000;

inline std::int64_t toSecs(const QDateTime &t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

inline QDateTime fromSecs(std::int64_t secs)
{
    return QDateTime::fromSecsSinceEpoch(secs);
}

class DataFileStore;
class DataFolder;

/// The subfolders of one folder in their order, each with the name the tree
/// shows: a file written by another program may hold siblings of the same
/// name, which are then made unique (the first of them keeps the name).
struct Subfolders {
    std::vector<std::int64_t> ids;
    QStringList shown;
    QHash<QString, std::size_t> byName;               // shown name -> index
    std::unordered_map<std::int64_t, std::size_t> byId;  // folder id -> index
};
using SubfoldersPtr = std::shared_ptr<const Subfolders>;

using StorePtr = std::shared_ptr<DataFileStore>;

class DataFileStore : public Backend {
public:
    DataFileStore(const QString &path, bool create, const QString &displayName);
    ~DataFileStore() override { closeDb(); }

    QString storeId() const override { return storeId_; }
    QString location() const override { return path_; }
    FolderPtr root() override;
    bool ownsId(const QString &entryId) const override
    {
        return parseEntryId(entryId, storeId_, kItemKind) || parseEntryId(entryId, storeId_, kFolderKind);
    }
    ItemPtr itemById(const QString &entryId) override;
    FolderPtr folderById(const QString &entryId) override;
    void sync() override;
    void close() override;

    sql::Database &db()
    {
        if (!db_)
            throw Error(ErrorKind::NotPossible, QStringLiteral("The data file %1 is closed").arg(path_));
        return *db_;
    }
    StorePtr self() { return std::static_pointer_cast<DataFileStore>(shared_from_this()); }

    /// Runs one write operation (its statements all or none) in the open
    /// write transaction, opening one when none is open. `addition` marks
    /// the write as one that must be durable before anything is deleted.
    void write(bool addition, const std::function<void()> &operation);
    /// Passes the barrier unless the item was written in the open
    /// transaction (then nothing durable depends on deleting it first).
    void beforeDeleting(std::int64_t itemId);

    FolderPtr folder(std::int64_t id);
    ItemPtr item(std::int64_t id);
    std::int64_t rootId() const { return rootId_; }
    const QString &displayName() const { return displayName_; }
    void setDisplayName(const QString &name) override { displayName_ = name; }

    /// The subfolders of a folder, from one query; kept until the folders
    /// may have changed: a folder write of this store (foldersChanged) or a
    /// commit of another connection to the file.
    SubfoldersPtr subfolders(std::int64_t parentId);
    /// The folders were written, or may have been (a write that failed, a
    /// transaction that was lost): the kept subfolders are read again.
    void foldersChanged() { ++folderGeneration_; }
    /// Calls foldersChanged() when it goes, whichever way a write ends.
    struct FolderWrite {
        DataFileStore &store;
        ~FolderWrite() { store.foldersChanged(); }
    };

    /// The first of `count` new identifiers for rows of `items` (or of
    /// `folders`): above every identifier that the file holds or has held,
    /// and above every one handed out in this session, so that a
    /// transaction that was rolled back never gets its identifiers given to
    /// other rows (an EntryID kept from before the rollback names nothing).
    std::int64_t newIds(bool items, std::int64_t count = 1);
    std::int64_t insertItem(std::int64_t folderId, const MessageRecord &record);
    /// A new folder row below `parentId`; the caller has checked the name.
    std::int64_t insertFolder(std::int64_t parentId, const QString &name, std::int64_t itemType,
                              const QString &messageClass);
    /// Copies the items of `source` (of any store) into the folder `to`, and
    /// with `subfolders` its subfolders; inside one write operation.
    void copyContents(Folder &source, std::int64_t to, bool subfolders);
    /// Before the folder `replaced` goes for its new copy `copy` (in the same
    /// write operation): its items that have no counterpart in the copy (no
    /// item there with the same bytes, nor with the same Message-ID and
    /// received time) and its subfolders that hold any item
    /// move into the copy, so that a copy never removes the only copy of a
    /// message.
    void keepWithoutCounterpart(std::int64_t replaced, std::int64_t copy);
    void hide(std::int64_t itemId);
    void unhide(std::int64_t itemId);
    bool hidden(std::int64_t itemId) const { return hidden_.count(itemId) != 0; }

private:
    void closeDb();
    void beginWrite(bool addition);
    // The open transaction was rolled back by SQLite (disk full, I/O error):
    // what it held is gone, so nothing that waited on it may go ahead. With
    // the `cause`, the next sync() fails with it (once), since writes that
    // had succeeded were lost with it.
    void lostTransaction(const Error *cause = nullptr);

    QString path_;
    QString storeId_;
    QString displayName_;
    std::int64_t rootId_ = 0;
    // Whether the file keeps the read state of its items (the "unread"
    // column; a file of an earlier version that may not be changed has none).
    bool readState_ = true;
    std::int64_t itemsHandedOut_ = 0, foldersHandedOut_ = 0;  // the highest identifiers given in this session
    std::unique_ptr<sql::Database> db_;
    std::optional<Error> lost_;  // why writes reported done were rolled back since the last sync
    int writes_ = 0;
    int depth_ = 0;  // write operations open inside one another
    std::unordered_set<std::int64_t> fresh_;   // items written in the open transaction
    std::unordered_set<std::int64_t> hidden_;  // moved away, waiting for the barrier
    std::unordered_map<std::int64_t, SubfoldersPtr> subfolders_;
    std::uint64_t folderGeneration_ = 0;
    // What the kept subfolders were read at: this store's folder writes and
    // the file's data_version (which commits of other connections change).
    std::uint64_t listedGeneration_ = 0;
    std::int64_t listedDataVersion_ = -1;
};

// ---------------------------------------------------------------------------

class DataItem : public MimeItem {
public:
    DataItem(StorePtr store, std::int64_t id, MessageRecord meta)
        : MimeItem(std::move(meta)), store_(std::move(store)), id_(id)
    {
    }

    QString EntryID() override { return makeEntryId(store_->storeId(), kItemKind, id_); }
    std::int64_t Size() override;
    ItemPtr Copy() override;
    void Save() override;
    void Delete() override;

protected:
    mime::SourcePtr openSource() override;
    Backend &backend() const override { return *store_; }
    ItemPtr moveWithinStore(BackendFolder &folder, const MessageRecord &record) override;
    void removeAfterMove() override;
    void hide() override { store_->hide(id_); }
    void unhide() override { store_->unhide(id_); }

private:
    std::int64_t folderId();
    void checkAlive();

    StorePtr store_;
    std::int64_t id_;
    std::int64_t size_ = -1;
};

class DataItems : public Items {
public:
    DataItems(StorePtr store, std::int64_t folderId, std::optional<Restriction> restriction);
    int Count() override { return int(ids_.size()); }
    ItemPtr Item(int index) override;
    ItemsPtr Restrict(const QString &restriction) override;

private:
    StorePtr store_;
    std::int64_t folderId_;
    std::optional<Restriction> restriction_;
    std::vector<std::int64_t> ids_;
};

class DataFolders : public Folders {
public:
    DataFolders(StorePtr store, std::int64_t parentId) : store_(std::move(store)), parentId_(parentId) {}
    int Count() override;
    FolderPtr Item(int index) override;
    FolderPtr Item(const QString &name) override;
    FolderPtr Add(const QString &name, int folderType) override;
    FolderPtr GetLast() override;

private:
    StorePtr store_;
    std::int64_t parentId_;
};

class DataFolder : public BackendFolder {
public:
    DataFolder(StorePtr store, std::int64_t id) : store_(std::move(store)), id_(id) {}

    QString Name() const override;
    void SetName(const QString &name) override;
    QString EntryID() const override { return makeEntryId(store_->storeId(), kFolderKind, id_); }
    QString StoreID() const override { return store_->storeId(); }
    FoldersPtr Folders() override
    {
        row();
        return std::make_shared<DataFolders>(store_, id_);
    }
    ItemsPtr Items() override
    {
        row();
        return std::make_shared<DataItems>(store_, id_, std::nullopt);
    }
    int DefaultItemType() const override { return int(row().integer(1)); }
    QString DefaultMessageClass() const override { return row().text(2); }
    void Delete() override;

    Backend &backend() const override { return *store_; }
    ItemPtr deliver(const MessageRecord &record) override;
    FolderPtr receiveCopy(Folder &source, const QString &name, bool copySubfolders, Folder *replacing) override;
    std::int64_t id() const { return id_; }

protected:
    FolderPtr parentFolder() override;

private:
    // The folder's row: parent, item type, message class, name.
    sql::Query row() const;

    StorePtr store_;
    std::int64_t id_;
};

}  // namespace store::datafile
