#include "datafile.h"

#include "sqlite.h"
#include "store/mime.h"
#include "store/restriction.h"

#include <QFileInfo>

#include <functional>
#include <unordered_set>

namespace store {

QString defaultDataFileName()
{
    return QStringLiteral("Cartelle personali");
}

namespace {

const char *const kSchema = R"sql(
CREATE TABLE store(key TEXT PRIMARY KEY, value TEXT NOT NULL);
CREATE TABLE folders(
  id INTEGER PRIMARY KEY AUTOINCREMENT,
  parent INTEGER REFERENCES folders(id) ON DELETE CASCADE,
  name TEXT NOT NULL,
  item_type INTEGER NOT NULL,
  message_class TEXT NOT NULL);
CREATE INDEX folders_by_parent ON folders(parent, name);
CREATE TABLE items(
  id INTEGER PRIMARY KEY AUTOINCREMENT,  -- never reused: an old EntryID names nothing, not another item
  folder INTEGER NOT NULL REFERENCES folders(id) ON DELETE CASCADE,
  item_type INTEGER NOT NULL,
  message_class TEXT NOT NULL,
  subject TEXT NOT NULL,
  received INTEGER,
  created INTEGER NOT NULL,
  modified INTEGER NOT NULL,
  size INTEGER NOT NULL,
  flag_status INTEGER);
-- A time window and a size threshold are answered from one index alone.
CREATE INDEX items_by_received ON items(folder, received, size);
CREATE INDEX items_by_created ON items(folder, created, size);
CREATE INDEX items_by_modified ON items(folder, modified, size);
CREATE INDEX items_by_size ON items(folder, size);
CREATE TABLE messages(id INTEGER PRIMARY KEY REFERENCES items(id) ON DELETE CASCADE, mime BLOB NOT NULL);
)sql";

constexpr char kFolderKind = 'F';
constexpr char kItemKind = 'E';
// Writes that stay in one transaction before it is committed regardless.
constexpr int kMaxWritesPerTransaction = 20000;

std::int64_t toSecs(const QDateTime &t)
{
    return t.isValid() ? t.toSecsSinceEpoch() : 0;
}

QDateTime fromSecs(std::int64_t secs)
{
    return QDateTime::fromSecsSinceEpoch(secs);
}

class DataFileStore;
class DataFolder;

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

    std::int64_t insertItem(std::int64_t folderId, const MessageRecord &record);
    void hide(std::int64_t itemId);
    void unhide(std::int64_t itemId);
    bool hidden(std::int64_t itemId) const { return hidden_.count(itemId) != 0; }

private:
    void closeDb();
    void beginWrite(bool addition);
    // The open transaction was rolled back by SQLite (disk full, I/O error):
    // what it held is gone, so nothing that waited on it may go ahead.
    void lostTransaction();

    QString path_;
    QString storeId_;
    QString displayName_;
    std::int64_t rootId_ = 0;
    std::unique_ptr<sql::Database> db_;
    int writes_ = 0;
    std::unordered_set<std::int64_t> fresh_;   // items written in the open transaction
    std::unordered_set<std::int64_t> hidden_;  // moved away, waiting for the barrier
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
    QByteArray loadMime() override;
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
    std::int64_t id() const { return id_; }

protected:
    FolderPtr parentFolder() override;

private:
    // The folder's row: parent, item type, message class, name.
    sql::Query row() const;

    StorePtr store_;
    std::int64_t id_;
};

// ---------------------------------------------------------------------------
// The store

DataFileStore::DataFileStore(const QString &path, bool create, const QString &displayName)
    : path_(path), displayName_(displayName)
{
    if (path.isEmpty())
        throw Error(ErrorKind::NotFound, QStringLiteral("No data file was named"));
    const QFileInfo info(path);
    const bool exists = info.exists();
    if (!exists && !create)
        throw Error(ErrorKind::NotFound, QStringLiteral("The data file %1 does not exist").arg(path));
    if (exists && !info.isFile())
        throw Error(ErrorKind::InvalidData, QStringLiteral("%1 is not a data file").arg(path));
    if (exists && info.size() > 0) {
        // Refuse anything that is not an SQLite file before SQLite touches it.
        QFile f(path);
        if (!f.open(QIODevice::ReadOnly))
            throw Error(ErrorKind::Permission, QStringLiteral("Cannot read %1: %2").arg(path, f.errorString()));
        if (f.read(16) != QByteArray("SQLite format 3\0", 16))
            throw Error(ErrorKind::InvalidData, QStringLiteral("%1 is not a Vestrano data file").arg(path));
    }
    db_ = std::make_unique<sql::Database>(path, create);
    sql::Database &d = *db_;
    d.exec("PRAGMA foreign_keys = ON");
    const auto pragmaValue = [&d](const char *pragma) {
        auto q = d.prepare(pragma);
        q.step();
        return q.integer(0);
    };
    const std::int64_t applicationId = pragmaValue("PRAGMA application_id");
    if (applicationId == 0 && (!exists || info.size() == 0)) {
        d.exec("PRAGMA journal_mode = WAL");
        d.exec("BEGIN IMMEDIATE");
        d.exec(kSchema);
        storeId_ = newStoreId();
        d.prepare("INSERT INTO store(key, value) VALUES ('store_id', ?)").bind(1, storeId_).run();
        d.prepare("INSERT INTO folders(parent, name, item_type, message_class) VALUES (NULL, ?, 0, 'IPM.Note')")
            .bind(1, defaultDataFileName())
            .run();
        d.exec("PRAGMA application_id = 1448301650");  // kDataFileApplicationId
        d.exec("PRAGMA user_version = 1");
        d.exec("COMMIT");
    } else if (applicationId != kDataFileApplicationId) {
        closeDb();
        throw Error(ErrorKind::InvalidData, QStringLiteral("%1 is not a Vestrano data file").arg(path));
    } else {
        const std::int64_t v = pragmaValue("PRAGMA user_version");
        if (v != kDataFileVersion) {
            closeDb();
            throw Error(ErrorKind::InvalidData,
                        QStringLiteral("%1 is a data file of another version (%2)").arg(path).arg(v));
        }
        d.exec("PRAGMA journal_mode = WAL");
        {
            auto id = d.prepare("SELECT value FROM store WHERE key = 'store_id'");
            if (id.step())
                storeId_ = id.text(0);
        }
    }
    d.exec("PRAGMA synchronous = FULL");
    // Restrictions read the indexes of a folder's items; keep them in memory.
    d.exec("PRAGMA cache_size = -32768");
    d.exec("CREATE TEMP TABLE hidden(id INTEGER PRIMARY KEY)");
    {
        auto root = d.prepare("SELECT id FROM folders WHERE parent IS NULL ORDER BY id LIMIT 1");
        if (root.step() && !storeId_.isEmpty())
            rootId_ = root.integer(0);
    }
    if (!rootId_) {
        closeDb();
        throw Error(ErrorKind::InvalidData, QStringLiteral("%1 is a damaged data file").arg(path));
    }
}

void DataFileStore::closeDb()
{
    db_.reset();
}

FolderPtr DataFileStore::root()
{
    return folder(rootId_);
}

FolderPtr DataFileStore::folder(std::int64_t id)
{
    auto q = db().prepare("SELECT 1 FROM folders WHERE id = ?");
    q.bind(1, id);
    const bool found = q.step();
    if (!found)
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    return std::make_shared<DataFolder>(self(), id);
}

ItemPtr DataFileStore::item(std::int64_t id)
{
    if (hidden(id))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    auto q = db().prepare(
        "SELECT item_type, message_class, subject, received, created, modified, flag_status, size "
        "FROM items WHERE id = ?");
    q.bind(1, id);
    if (!q.step()) {
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    }
    MessageRecord meta;
    meta.type = ItemType(q.integer(0));
    meta.messageClass = q.text(1);
    meta.subject = q.text(2);
    if (auto r = q.optionalInteger(3))
        meta.received = fromSecs(*r);
    meta.created = fromSecs(q.integer(4));
    meta.modified = fromSecs(q.integer(5));
    if (auto f = q.optionalInteger(6))
        meta.flagStatus = int(*f);
    return std::make_shared<DataItem>(self(), id, std::move(meta));
}

ItemPtr DataFileStore::itemById(const QString &entryId)
{
    const auto id = parseEntryId(entryId, storeId_, kItemKind);
    if (!id)
        throw Error(ErrorKind::NotFound, QStringLiteral("No item has the identifier %1").arg(entryId));
    return item(*id);
}

FolderPtr DataFileStore::folderById(const QString &entryId)
{
    const auto id = parseEntryId(entryId, storeId_, kFolderKind);
    if (!id)
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder has the identifier %1").arg(entryId));
    return folder(*id);
}

void DataFileStore::beginWrite(bool addition)
{
    sql::Database &d = db();
    // A long transaction is committed between operations, never inside one.
    if (writes_ >= kMaxWritesPerTransaction) {
        durability().barrier();
        sync();
    }
    if (!d.inTransaction()) {
        d.exec("BEGIN IMMEDIATE");
        writes_ = 0;
    }
    if (addition)
        durability().pendingWrite(this);
    ++writes_;
}

void DataFileStore::write(bool addition, const std::function<void()> &operation)
{
    beginWrite(addition);
    sql::Database &d = db();
    d.exec("SAVEPOINT operation");
    try {
        operation();
        d.exec("RELEASE operation");
    } catch (const Error &) {
        if (d.inTransaction()) {
            d.exec("ROLLBACK TO operation");
            d.exec("RELEASE operation");
        } else {
            lostTransaction();
        }
        throw;
    }
}

void DataFileStore::lostTransaction()
{
    fresh_.clear();
    writes_ = 0;
    durability().abandon();
}

void DataFileStore::beforeDeleting(std::int64_t itemId)
{
    if (!fresh_.count(itemId))
        durability().barrier();
}

void DataFileStore::sync()
{
    if (db_ && db_->inTransaction()) {
        try {
            db_->exec("COMMIT");
        } catch (const Error &) {
            if (!db_->inTransaction())
                lostTransaction();
            throw;
        }
    }
    fresh_.clear();
    writes_ = 0;
}

void DataFileStore::close()
{
    if (!db_)
        return;
    sync();
    closeDb();
}

std::int64_t DataFileStore::insertItem(std::int64_t folderId, const MessageRecord &r)
{
    std::int64_t id = 0;
    write(true, [&] {
        sql::Database &d = db();
        d.prepare("INSERT INTO items(folder, item_type, message_class, subject, received, created, modified, size, "
                  "flag_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?)")
            .bind(1, folderId)
            .bind(2, std::int64_t(r.type))
            .bind(3, r.messageClass)
            .bind(4, r.subject.isNull() ? QStringLiteral("") : r.subject)
            .bind(5, r.received ? std::optional<std::int64_t>(toSecs(*r.received)) : std::nullopt)
            .bind(6, toSecs(r.created))
            .bind(7, toSecs(r.modified))
            .bind(8, std::int64_t(r.mime.size()))
            .bind(9, r.flagStatus ? std::optional<std::int64_t>(*r.flagStatus) : std::nullopt)
            .run();
        id = d.lastInsertId();
        d.prepare("INSERT INTO messages(id, mime) VALUES (?, ?)").bind(1, id).bind(2, r.mime).run();
    });
    fresh_.insert(id);
    return id;
}

void DataFileStore::hide(std::int64_t itemId)
{
    hidden_.insert(itemId);
    db().prepare("INSERT OR IGNORE INTO temp.hidden(id) VALUES (?)").bind(1, itemId).run();
}

void DataFileStore::unhide(std::int64_t itemId)
{
    hidden_.erase(itemId);
    db().prepare("DELETE FROM temp.hidden WHERE id = ?").bind(1, itemId).run();
}

// ---------------------------------------------------------------------------
// Folders

sql::Query DataFolder::row() const
{
    auto q = store_->db().prepare("SELECT parent, item_type, message_class, name FROM folders WHERE id = ?");
    q.bind(1, id_);
    if (!q.step())
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    return q;
}

QString DataFolder::Name() const
{
    if (id_ == store_->rootId() && !store_->displayName().isEmpty()) {
        row();
        return store_->displayName();
    }
    return row().text(3);
}

void DataFolder::SetName(const QString &name)
{
    if (name.isEmpty())
        throw Error(ErrorKind::InvalidData, QStringLiteral("A folder needs a name"));
    row();
    if (id_ != store_->rootId()) {
        auto q = store_->db().prepare("SELECT 1 FROM folders WHERE parent = (SELECT parent FROM folders WHERE id = ?) "
                                       "AND name = ? AND id <> ?");
        q.bind(1, id_).bind(2, name).bind(3, id_);
        const bool taken = q.step();
        if (taken)
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    }
    store_->write(true, [&] { store_->db().prepare("UPDATE folders SET name = ? WHERE id = ?").bind(1, name).bind(2, id_).run(); });
    if (id_ == store_->rootId()) {
        // The file keeps the name; the session shows it unique among the stores.
        const QString shown = store_->shownName(name);
        store_->setDisplayName(shown == name ? QString() : shown);
    }
}

FolderPtr DataFolder::parentFolder()
{
    const auto parent = row().optionalInteger(0);
    if (!parent)
        return nullptr;
    return store_->folder(*parent);
}

void DataFolder::Delete()
{
    if (id_ == store_->rootId())
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of a store cannot be deleted"));
    row();
    store_->durability().barrier();
    store_->write(false, [&] { store_->db().prepare("DELETE FROM folders WHERE id = ?").bind(1, id_).run(); });
}

ItemPtr DataFolder::deliver(const MessageRecord &record)
{
    row();
    return store_->item(store_->insertItem(id_, record));
}

int DataFolders::Count()
{
    auto q = store_->db().prepare("SELECT COUNT(*) FROM folders WHERE parent = ?");
    q.bind(1, parentId_);
    q.step();
    return int(q.integer(0));
}

FolderPtr DataFolders::Item(int index)
{
    if (index < 1)
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder at index %1").arg(index));
    auto q = store_->db().prepare("SELECT id FROM folders WHERE parent = ? ORDER BY id LIMIT 1 OFFSET ?");
    q.bind(1, parentId_).bind(2, std::int64_t(index - 1));
    if (!q.step())
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder at index %1").arg(index));
    const std::int64_t id = q.integer(0);
    return std::make_shared<DataFolder>(store_, id);
}

FolderPtr DataFolders::Item(const QString &name)
{
    auto q = store_->db().prepare("SELECT id FROM folders WHERE parent = ? AND name = ? ORDER BY id LIMIT 1");
    q.bind(1, parentId_).bind(2, name);
    if (!q.step())
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder is named \"%1\"").arg(name));
    const std::int64_t id = q.integer(0);
    return std::make_shared<DataFolder>(store_, id);
}

FolderPtr DataFolders::Add(const QString &name, int folderType)
{
    const auto [itemType, messageClass] = folderTypeInfo(folderType);
    if (name.isEmpty())
        throw Error(ErrorKind::InvalidData, QStringLiteral("A folder needs a name"));
    auto q = store_->db().prepare("SELECT 1 FROM folders WHERE parent = ? AND name = ?");
    q.bind(1, parentId_).bind(2, name);
    const bool taken = q.step();
    if (taken)
        throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    std::int64_t id = 0;
    store_->write(true, [&] {
        store_->db()
            .prepare("INSERT INTO folders(parent, name, item_type, message_class) VALUES (?, ?, ?, ?)")
            .bind(1, parentId_)
            .bind(2, name)
            .bind(3, std::int64_t(itemType))
            .bind(4, messageClass)
            .run();
        id = store_->db().lastInsertId();
    });
    return std::make_shared<DataFolder>(store_, id);
}

FolderPtr DataFolders::GetLast()
{
    auto q = store_->db().prepare("SELECT id FROM folders WHERE parent = ? ORDER BY id DESC LIMIT 1");
    q.bind(1, parentId_);
    if (!q.step())
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder has no subfolders"));
    const std::int64_t id = q.integer(0);
    return std::make_shared<DataFolder>(store_, id);
}

// ---------------------------------------------------------------------------
// Items

const char *columnOf(Restriction::Property p)
{
    switch (p) {
    case Restriction::Property::ReceivedTime: return "received";
    case Restriction::Property::CreationTime: return "created";
    case Restriction::Property::LastModificationTime: return "modified";
    case Restriction::Property::Size: return "size";
    }
    return "size";
}

DataItems::DataItems(StorePtr store, std::int64_t folderId, std::optional<Restriction> restriction)
    : store_(std::move(store)), folderId_(folderId), restriction_(std::move(restriction))
{
    // The SQL is assembled from fixed column names and operators; every value
    // is bound.
    QByteArray sql = "SELECT id FROM items WHERE folder = ?";
    if (restriction_) {
        for (const auto &c : restriction_->clauses())
            sql += QByteArray(" AND ") + columnOf(c.property) + ' ' + Restriction::sqlOperator(c.op) + " ?";
    }
    sql += " AND NOT EXISTS (SELECT 1 FROM temp.hidden h WHERE h.id = items.id) ORDER BY id";
    auto q = store_->db().prepareOnce(sql);
    q->bind(1, folderId_);
    if (restriction_) {
        int i = 2;
        for (const auto &c : restriction_->clauses())
            q->bind(i++, c.value);
    }
    while (q->step())
        ids_.push_back(q->integer(0));
}

ItemPtr DataItems::Item(int index)
{
    if (index < 1 || index > Count())
        throw Error(ErrorKind::NotFound, QStringLiteral("No item at index %1").arg(index));
    return store_->item(ids_[std::size_t(index - 1)]);
}

ItemsPtr DataItems::Restrict(const QString &restriction)
{
    Restriction parsed = Restriction::parse(restriction);
    if (restriction_)
        parsed = *restriction_ && parsed;
    return std::make_shared<DataItems>(store_, folderId_, std::move(parsed));
}

void DataItem::checkAlive()
{
    folderId();
}

std::int64_t DataItem::folderId()
{
    if (store_->hidden(id_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    auto q = store_->db().prepare("SELECT folder FROM items WHERE id = ?");
    q.bind(1, id_);
    if (!q.step())
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    return q.integer(0);
}

QByteArray DataItem::loadMime()
{
    auto q = store_->db().prepare("SELECT mime FROM messages WHERE id = ?");
    q.bind(1, id_);
    if (!q.step())
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    return q.blob(0);
}

std::int64_t DataItem::Size()
{
    if (changed())
        return record().mime.size();
    if (size_ < 0) {
        auto q = store_->db().prepare("SELECT size FROM items WHERE id = ?");
        q.bind(1, id_);
        if (!q.step())
            throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
        size_ = q.integer(0);
    }
    return size_;
}

ItemPtr DataItem::Copy()
{
    MessageRecord r = record();
    r.created = r.modified = QDateTime::currentDateTime();
    return store_->item(store_->insertItem(folderId(), r));
}

void DataItem::Save()
{
    checkAlive();
    if (!changed())
        return;
    MessageRecord r = record();
    r.modified = QDateTime::currentDateTime();
    store_->write(true, [&] {
        store_->db()
            .prepare("UPDATE items SET subject = ?, modified = ?, size = ? WHERE id = ?")
            .bind(1, r.subject)
            .bind(2, toSecs(r.modified))
            .bind(3, std::int64_t(r.mime.size()))
            .bind(4, id_)
            .run();
        store_->db().prepare("UPDATE messages SET mime = ? WHERE id = ?").bind(1, r.mime).bind(2, id_).run();
    });
    size_ = r.mime.size();
    saved(r);
}

void DataItem::Delete()
{
    checkAlive();
    store_->beforeDeleting(id_);
    store_->write(false, [&] { store_->db().prepare("DELETE FROM items WHERE id = ?").bind(1, id_).run(); });
}

ItemPtr DataItem::moveWithinStore(BackendFolder &folder, const MessageRecord &record)
{
    checkAlive();
    auto &target = dynamic_cast<DataFolder &>(folder);
    target.DefaultItemType();  // fails when the folder is gone
    store_->write(true, [&] {
        store_->db().prepare("UPDATE items SET folder = ? WHERE id = ?").bind(1, target.id()).bind(2, id_).run();
        if (changed()) {
            store_->db().prepare("UPDATE items SET subject = ?, size = ? WHERE id = ?")
                .bind(1, record.subject)
                .bind(2, std::int64_t(record.mime.size()))
                .bind(3, id_)
                .run();
            store_->db().prepare("UPDATE messages SET mime = ? WHERE id = ?").bind(1, record.mime).bind(2, id_).run();
        }
    });
    return store_->item(id_);
}

void DataItem::removeAfterMove()
{
    store_->write(false, [&] { store_->db().prepare("DELETE FROM items WHERE id = ?").bind(1, id_).run(); });
    store_->unhide(id_);
}

}  // namespace

BackendPtr openDataFile(const QString &path, bool create, const QString &displayName)
{
    initMime();
    return std::make_shared<DataFileStore>(path, create, displayName);
}

}  // namespace store
