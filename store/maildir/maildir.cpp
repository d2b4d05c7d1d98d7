#include "maildir.h"

#include "store/mime.h"
#include "store/restriction.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <array>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace store {

const char *const kCompletedKeyword = "$Completed";

namespace {

using maildir::decodeMutf7;
using maildir::encodeMutf7;

constexpr char kFolderKind = 'F';
// Both kinds are hexadecimal digits, so that identifiers are hexadecimal throughout.
constexpr char kItemKind = 'E';
const QString kIdPrefix = QStringLiteral("00000000");
// Past this many files written since the last sync, one syncfs() is cheaper
// than an fsync() per file.
constexpr std::size_t kSyncfsThreshold = 256;

// ---------------------------------------------------------------------------
// System calls

[[noreturn]] void fail(const QString &what, const std::string &path, int err)
{
    ErrorKind kind = ErrorKind::Temporary;
    switch (err) {
    case ENOENT:
    case ENOTDIR: kind = ErrorKind::NotFound; break;
    case EEXIST:
    case ENOTEMPTY: kind = ErrorKind::Exists; break;
    case EACCES:
    case EPERM:
    case EROFS: kind = ErrorKind::Permission; break;
    case ENAMETOOLONG:
    case EINVAL: kind = ErrorKind::InvalidData; break;
    case EBUSY: kind = ErrorKind::InUse; break;
    default: break;
    }
    throw Error(kind, QStringLiteral("%1 %2: %3").arg(what, QFile::decodeName(path.c_str()), QString::fromLocal8Bit(std::strerror(err))));
}

class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    explicit operator bool() const { return fd_ >= 0; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

bool isDir(const std::string &path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

bool isMaildir(const std::string &dir)
{
    return isDir(dir + "/cur");
}

void makeDir(const std::string &path)
{
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST)
        fail(QStringLiteral("Cannot create the directory"), path, errno);
}

void fsyncPath(const std::string &path, bool directory)
{
    Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | (directory ? O_DIRECTORY : 0)));
    if (!fd)
        fail(QStringLiteral("Cannot open"), path, errno);
    if (::fsync(fd.get()) != 0)
        fail(QStringLiteral("Cannot write to disk"), path, errno);
}

/// Renames without ever replacing an existing file.
int renameNoReplace(const std::string &from, const std::string &to)
{
    return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
}

template <class F>
void forEachEntry(const std::string &dir, F &&f)
{
    DIR *d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT || errno == ENOTDIR)
            return;
        fail(QStringLiteral("Cannot read the directory"), dir, errno);
    }
    while (struct dirent *e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0)))
            continue;
        f(e);
    }
    ::closedir(d);
}

bool entryIsDir(const std::string &dir, const struct dirent *e)
{
    if (e->d_type == DT_DIR)
        return true;
    if (e->d_type != DT_UNKNOWN && e->d_type != DT_LNK)
        return false;
    return isDir(dir + '/' + e->d_name);
}

// ---------------------------------------------------------------------------
// Message file names: "<unique base>" in new/, "<unique base>:2,<flags>" in cur/

std::string_view baseOf(std::string_view name)
{
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(0, colon);
}

std::string_view flagsOf(std::string_view name)
{
    const auto info = name.find(":2,");
    return info == std::string_view::npos ? std::string_view() : name.substr(info + 3);
}

/// Flags in the order Maildir asks for (ASCII), each once.
std::string sortedFlags(std::string flags)
{
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

std::string hostName()
{
    char buf[256] = {};
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
        return "localhost";
    std::string host;
    for (const char *p = buf; *p; ++p) {
        if (*p == '/')
            host += "\\057";
        else if (*p == ':')
            host += "\\072";
        else if (*p == ',')
            host += "\\054";
        else
            host += *p;
    }
    return host;
}

/// The size of a message with CRLF line ends (what IMAP reports), given
/// here so that readers need not count it.
std::int64_t virtualSize(const QByteArray &bytes)
{
    std::int64_t size = bytes.size();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            ++size;
    return size;
}

/// A new unique base name: delivery time, microseconds, process, a counter
/// and random bits, the host, and the sizes as Dovecot writes them.
std::string newBaseName(const QByteArray &mime)
{
    static const std::string host = hostName();
    static unsigned counter = 0;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    char head[128];
    std::snprintf(head, sizeof head, "%lld.M%ldP%dQ%uR%08x.", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec), int(::getpid()), ++counter, unsigned(std::rand()) ^ unsigned(tv.tv_usec << 12));
    char sizes[64];
    std::snprintf(sizes, sizeof sizes, ",S=%lld,W=%lld", static_cast<long long>(mime.size()),
                  static_cast<long long>(virtualSize(mime)));
    return head + host + sizes;
}

QDateTime fromSecs(std::int64_t secs)
{
    return QDateTime::fromSecsSinceEpoch(secs);
}

// ---------------------------------------------------------------------------
// Folder references

/// Where a folder is, by the components of its directory as they are on
/// disk (never decoded): the store's top-level folder, the Inbox (the
/// root's own maildir) or a folder below.
struct FolderRef {
    enum Kind { Root, Inbox, Sub };
    Kind kind = Root;
    std::vector<std::string> comps;

    bool operator==(const FolderRef &o) const { return kind == o.kind && comps == o.comps; }

    /// "R", "I" or "P" followed by the components joined by "/".
    std::string key() const
    {
        if (kind == Root)
            return "R";
        if (kind == Inbox)
            return "I";
        std::string k = "P";
        for (std::size_t i = 0; i < comps.size(); ++i)
            k += (i ? "/" : "") + comps[i];
        return k;
    }

    FolderRef parent() const
    {
        if (kind != Sub || comps.size() == 1)
            return FolderRef{};
        FolderRef p = *this;
        p.comps.pop_back();
        return p;
    }
};

/// Whether a directory component may name a folder: nothing that could
/// lead outside the tree or be mistaken for a maildir's own directories.
bool validComponent(std::string_view c, MaildirLayout layout)
{
    if (c.empty() || c == "." || c == ".." || c.size() > 255)
        return false;
    if (c.find('/') != std::string_view::npos || c.find('\0') != std::string_view::npos)
        return false;
    if (layout == MaildirLayout::MaildirPlusPlus)
        return c.find('.') == std::string_view::npos;
    return c[0] != '.' && c != "cur" && c != "new" && c != "tmp";
}

std::optional<FolderRef> parseFolderKey(std::string_view key, MaildirLayout layout)
{
    if (key == "R")
        return FolderRef{FolderRef::Root, {}};
    if (key == "I")
        return FolderRef{FolderRef::Inbox, {}};
    if (key.size() < 2 || key[0] != 'P')
        return std::nullopt;
    FolderRef ref{FolderRef::Sub, {}};
    std::string_view rest = key.substr(1);
    while (true) {
        const auto slash = rest.find('/');
        const std::string_view c = rest.substr(0, slash);
        if (!validComponent(c, layout))
            return std::nullopt;
        ref.comps.emplace_back(c);
        if (slash == std::string_view::npos)
            break;
        rest = rest.substr(slash + 1);
    }
    return ref;
}

bool validBaseName(std::string_view base)
{
    return !base.empty() && base[0] != '.' && base.size() <= 255 && base.find('/') == std::string_view::npos &&
           base.find(':') == std::string_view::npos && base.find('\0') == std::string_view::npos;
}

/// One message file of a folder: its name in cur/ or new/, with what the
/// listing needs of it worked out once.
struct Entry {
    std::string name;
    bool inNew = false;
    std::uint32_t baseLength = 0;
    std::int64_t delivered = -1;  // the delivery time in the name, or -1
    // The file's stat() values when the listing came with them, else -1.
    std::int64_t mtime = -1, ctime = -1, size = -1;

    Entry() = default;
    Entry(std::string fileName, bool inNewDir) : name(std::move(fileName)), inNew(inNewDir)
    {
        baseLength = std::uint32_t(baseOf(name).size());
        delivered = maildir::deliverySeconds(base()).value_or(-1);
    }
    std::string_view base() const { return std::string_view(name).substr(0, baseLength); }
    /// The size that the name states (",S=<bytes>", as Dovecot writes it), or -1.
    std::int64_t statedSize() const
    {
        const std::string_view b = base();
        const auto at = b.find(",S=");
        if (at == std::string_view::npos)
            return -1;
        std::int64_t size = 0;
        std::size_t i = at + 3;
        for (; i < b.size() && b[i] >= '0' && b[i] <= '9' && i < at + 3 + 15; ++i)
            size = size * 10 + (b[i] - '0');
        return i > at + 3 && (i == b.size() || b[i] == ',') ? size : -1;
    }
    /// Delivery order: the time in the name, then the name with its numbers compared as numbers.
    bool operator<(const Entry &o) const
    {
        if (delivered != o.delivered)
            return std::uint64_t(delivered) < std::uint64_t(o.delivered);  // names without a time last
        const std::string_view a = base(), b = o.base();
        if (a != b)
            return maildir::naturalLess(a, b);
        return !inNew && o.inNew;  // cur/ first
    }
};

/// The keywords of a folder's dovecot-keywords file: letter a + i is
/// names[i].
struct Keywords {
    std::array<QString, 26> names;
    char letterOf(const QString &keyword) const
    {
        for (int i = 0; i < 26; ++i)
            if (!names[i].isEmpty() && names[i].compare(keyword, Qt::CaseInsensitive) == 0)
                return char('a' + i);
        return 0;
    }
    char completed() const { return letterOf(QLatin1String(kCompletedKeyword)); }
};


int flagStatusOf(std::string_view name, char completedLetter)
{
    const std::string_view flags = flagsOf(name);
    if (completedLetter && flags.find(completedLetter) != std::string_view::npos)
        return olFlagComplete;
    if (flags.find('F') != std::string_view::npos)
        return olFlagMarked;
    return olNoFlag;
}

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
        return entryId.startsWith(kIdPrefix + storeId_) && entryId.size() > kIdPrefix.size() + storeId_.size() &&
               (entryId.at(kIdPrefix.size() + storeId_.size()) == QLatin1Char(kItemKind) ||
                entryId.at(kIdPrefix.size() + storeId_.size()) == QLatin1Char(kFolderKind));
    }
    ItemPtr itemById(const QString &entryId) override;
    FolderPtr folderById(const QString &entryId) override;
    void sync() override;
    void close() override { sync(); }

    StorePtr self() { return std::static_pointer_cast<MaildirStore>(shared_from_this()); }
    MaildirLayout layout() const { return layout_; }
    const QString &displayName() const { return displayName_; }
    void setDisplayName(const QString &name) { displayName_ = name; }

    // Identifiers: the prefix, the store, a kind letter and the key in hexadecimal.
    QString makeId(char kind, const std::string &key) const
    {
        return kIdPrefix + storeId_ + QLatin1Char(kind) + QString::fromLatin1(QByteArray::fromStdString(key).toHex().toUpper());
    }
    std::optional<std::string> parseId(const QString &entryId, char kind) const;

    // Folders
    std::string dirOf(const FolderRef &ref) const;
    QString nameOf(const FolderRef &ref) const;
    bool exists(const FolderRef &ref) const;
    std::vector<FolderRef> children(const FolderRef &ref) const;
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
    std::optional<Entry> locate(const std::string &dir, std::string_view base, const Entry *hint);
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
    Entry write(const std::string &dir, const QByteArray &mime, const QDateTime &received, const std::string &flags,
                bool durable);
    void unlinkEntry(const std::string &dir, const Entry &e);
    void renamed(const std::string &fromDir, const Entry &from, const std::string &toDir, const Entry &to);

    ItemPtr makeItem(const FolderRef &ref, const Entry &entry, const std::string &idKey, char completed);
    ItemPtr makeItem(const FolderRef &ref, const Entry &entry, const std::string &idKey)
    {
        return makeItem(ref, entry, idKey, keywords(dirOf(ref)).completed());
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
    FolderIndex &rescan(const std::string &dir);
    void pending(const std::string &file, const std::string &dir);
    std::vector<std::vector<std::string>> plusPlusFolders() const;
    bool holdsMail(const std::string &dir, int depth) const;

    QString path_;
    std::string root_;
    QString storeId_;
    QString displayName_;
    MaildirLayout layout_;
    std::unordered_map<std::string, FolderIndex> index_;
    std::unordered_map<std::string, KeywordCache> keywordCache_;
    std::unordered_set<std::string> fresh_;   // written since the last sync
    std::unordered_set<std::string> hidden_;  // moved to another store, waiting for the barrier
    std::unordered_map<std::string, std::string> aliases_;
    std::set<std::string> pendingFiles_, pendingDirs_;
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
    QByteArray loadMime() override;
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
    int Count() override { return int(kids().size()); }
    FolderPtr Item(int index) override
    {
        const auto &all = kids();
        if (index < 1 || std::size_t(index) > all.size())
            throw Error(ErrorKind::NotFound, QStringLiteral("No folder at index %1").arg(index));
        return store_->folder(all[std::size_t(index - 1)]);
    }
    FolderPtr Item(const QString &name) override
    {
        for (const FolderRef &kid : kids())
            if (store_->nameOf(kid) == name)
                return store_->folder(kid);
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder is named \"%1\"").arg(name));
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
        const auto &all = kids();
        if (all.empty())
            throw Error(ErrorKind::NotFound, QStringLiteral("The folder has no subfolders"));
        return store_->folder(all.back());
    }

private:
    /// The subfolders as they were when first asked for (the directory is
    /// read once per collection, not once per call).
    const std::vector<FolderRef> &kids()
    {
        if (!kids_)
            kids_ = store_->children(parent_);
        return *kids_;
    }

    StorePtr store_;
    FolderRef parent_;
    std::optional<std::vector<FolderRef>> kids_;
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
            store_->setDisplayName(name);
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

// ---------------------------------------------------------------------------
// The store: opening, identifiers, durability

QString storeIdFor(const QString &path)
{
    // Stable across runs: the same tree keeps its identifiers.
    return QString::fromLatin1(
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Md5).toHex().toUpper());
}

MaildirStore::MaildirStore(const QString &path, const QString &displayName, MaildirLayout layout)
    : displayName_(displayName), layout_(layout)
{
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        throw Error(ErrorKind::NotFound, QStringLiteral("The Maildir %1 does not exist").arg(path));
    if (!info.isDir())
        throw Error(ErrorKind::InvalidData, QStringLiteral("%1 is not a directory").arg(path));
    if (!info.isReadable() || !info.isExecutable())
        throw Error(ErrorKind::Permission, QStringLiteral("The Maildir %1 cannot be read").arg(path));
    path_ = info.canonicalFilePath();
    root_ = QFile::encodeName(path_).toStdString();
    storeId_ = storeIdFor(path_);
    if (displayName_.isEmpty())
        displayName_ = info.fileName();
}

std::optional<std::string> MaildirStore::parseId(const QString &entryId, char kind) const
{
    const qsizetype head = kIdPrefix.size() + storeId_.size() + 1;
    if (entryId.size() <= head || entryId.size() % 2 != head % 2 || !entryId.startsWith(kIdPrefix) ||
        QStringView(entryId).mid(kIdPrefix.size(), storeId_.size()) != storeId_ || entryId.at(head - 1) != QLatin1Char(kind))
        return std::nullopt;
    const QByteArray hex = entryId.mid(head).toLatin1();
    for (char c : hex)
        if (!std::isxdigit(static_cast<unsigned char>(c)))
            return std::nullopt;
    return QByteArray::fromHex(hex).toStdString();
}

void MaildirStore::pending(const std::string &file, const std::string &dir)
{
    if (!file.empty())
        pendingFiles_.insert(file);
    pendingDirs_.insert(dir);
    durability().pendingWrite(this);
}

void MaildirStore::sync()
{
    bool whole = pendingFiles_.size() > kSyncfsThreshold;
    if (!whole) {
        for (const std::string &f : pendingFiles_) {
            Fd fd(::open(f.c_str(), O_RDONLY | O_CLOEXEC));
            if (!fd) {
                // Renamed by another program since: sync the whole file system.
                whole = true;
                break;
            }
            if (::fsync(fd.get()) != 0)
                fail(QStringLiteral("Cannot write to disk"), f, errno);
        }
    }
    if (whole) {
        Fd fd(::open(root_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!fd || ::syncfs(fd.get()) != 0)
            fail(QStringLiteral("Cannot write to disk"), root_, errno);
    } else {
        for (const std::string &d : pendingDirs_) {
            Fd fd(::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!fd)
                continue;  // deleted since
            if (::fsync(fd.get()) != 0)
                fail(QStringLiteral("Cannot write to disk"), d, errno);
        }
    }
    pendingFiles_.clear();
    pendingDirs_.clear();
    fresh_.clear();
}

// ---------------------------------------------------------------------------
// The store: folders

std::string MaildirStore::dirOf(const FolderRef &ref) const
{
    switch (ref.kind) {
    case FolderRef::Root:
    case FolderRef::Inbox: return root_;
    case FolderRef::Sub: break;
    }
    std::string dir = root_;
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        dir += '/';
        for (const std::string &c : ref.comps)
            dir += '.' + c;
    } else {
        for (const std::string &c : ref.comps)
            dir += '/' + c;
    }
    return dir;
}

QString MaildirStore::nameOf(const FolderRef &ref) const
{
    if (ref.kind == FolderRef::Root)
        return displayName_;
    if (ref.kind == FolderRef::Inbox)
        return QStringLiteral("Inbox");
    const std::string &raw = ref.comps.back();
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        if (auto name = decodeMutf7(raw))
            return *name;
        return QString::fromUtf8(raw);
    }
    // Nested trees hold names as they are (UTF-8); a name of ASCII only that
    // holds an encoded run is modified UTF-7, as older sync tools wrote it.
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return c > 0 && c < 0x7f; });
    if (ascii) {
        for (std::size_t amp = raw.find('&'); amp != std::string::npos; amp = raw.find('&', amp + 1)) {
            if (amp + 1 < raw.size() && raw[amp + 1] != '-') {
                if (auto name = decodeMutf7(raw))
                    return *name;
                break;
            }
        }
    }
    return QString::fromUtf8(raw);
}

std::vector<std::vector<std::string>> MaildirStore::plusPlusFolders() const
{
    std::vector<std::vector<std::string>> found;
    forEachEntry(root_, [&](const struct dirent *e) {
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
        if (isMaildir(root_ + '/' + e->d_name))
            found.push_back(std::move(comps));
    });
    return found;
}

bool MaildirStore::holdsMail(const std::string &dir, int depth) const
{
    if (isMaildir(dir))
        return true;
    if (depth <= 0)
        return false;
    bool holds = false;
    forEachEntry(dir, [&](const struct dirent *e) {
        if (!holds && validComponent(e->d_name, MaildirLayout::Nested) && entryIsDir(dir, e))
            holds = holdsMail(dir + '/' + e->d_name, depth - 1);
    });
    return holds;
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
    if (layout_ == MaildirLayout::Nested)
        return false;
    // A Maildir++ parent of deeper folders may have no directory of its own.
    for (const auto &comps : plusPlusFolders())
        if (comps.size() > ref.comps.size() && std::equal(ref.comps.begin(), ref.comps.end(), comps.begin()))
            return true;
    return false;
}

std::vector<FolderRef> MaildirStore::children(const FolderRef &ref) const
{
    std::vector<FolderRef> kids;
    if (ref.kind == FolderRef::Inbox)
        return kids;
    const std::vector<std::string> &prefix = ref.comps;
    std::set<std::string> names;
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        for (const auto &comps : plusPlusFolders())
            if (comps.size() > prefix.size() && std::equal(prefix.begin(), prefix.end(), comps.begin()))
                names.insert(comps[prefix.size()]);
    } else {
        const std::string dir = dirOf(ref);
        forEachEntry(dir, [&](const struct dirent *e) {
            if (validComponent(e->d_name, MaildirLayout::Nested) && entryIsDir(dir, e) &&
                holdsMail(dir + '/' + e->d_name, 6))
                names.insert(e->d_name);
        });
    }
    for (const std::string &n : names) {
        FolderRef kid{FolderRef::Sub, prefix};
        kid.comps.push_back(n);
        kids.push_back(std::move(kid));
    }
    std::vector<QString> display;
    for (const FolderRef &k : kids)
        display.push_back(nameOf(k));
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
    if (ref.kind == FolderRef::Root && isMaildir(root_))
        sorted.push_back(FolderRef{FolderRef::Inbox, {}});
    for (std::size_t i : order)
        sorted.push_back(kids[i]);
    return sorted;
}

FolderPtr MaildirStore::folder(const FolderRef &ref)
{
    if (!exists(ref))
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    return std::make_shared<MaildirFolder>(self(), ref);
}

std::string MaildirStore::componentFor(const QString &name) const
{
    const auto refuse = [&](const QString &why) {
        return Error(ErrorKind::InvalidData, QStringLiteral("The folder name \"%1\" cannot be used in this Maildir: %2").arg(name, why));
    };
    if (name.isEmpty())
        throw Error(ErrorKind::InvalidData, QStringLiteral("A folder needs a name"));
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        throw refuse(QStringLiteral("it holds \"/\" or a NUL character"));
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        throw refuse(QStringLiteral("it names a directory level"));
    std::string raw;
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        if (name.contains(QLatin1Char('.')))
            throw refuse(QStringLiteral("\".\" separates the levels of a Maildir++ tree"));
        raw = encodeMutf7(name).toStdString();
    } else {
        if (name.startsWith(QLatin1Char('.')))
            throw refuse(QStringLiteral("a name starting with \".\" would be hidden"));
        raw = name.toUtf8().toStdString();
    }
    if (!validComponent(raw, layout_))
        throw refuse(QStringLiteral("the file system refuses it"));
    return raw;
}

void MaildirStore::ensureMaildir(const FolderRef &ref)
{
    const std::string dir = dirOf(ref);
    if (isMaildir(dir) && isDir(dir + "/new") && isDir(dir + "/tmp"))
        return;
    makeDir(dir);
    for (const char *sub : {"/tmp", "/new", "/cur"})
        makeDir(dir + sub);
    if (ref.kind == FolderRef::Sub && layout_ == MaildirLayout::MaildirPlusPlus) {
        // The marker that Maildir++ readers expect in every subfolder.
        Fd fd(::open((dir + "/maildirfolder").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    pending(std::string(), dir);
    pending(std::string(), dir.substr(0, dir.rfind('/')));
}

FolderRef MaildirStore::addFolder(const FolderRef &parent, const QString &name)
{
    if (!exists(parent))
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    if (parent.kind == FolderRef::Inbox)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of a Maildir holds no subfolders"));
    if (parent.kind == FolderRef::Root && name.compare(QLatin1String("Inbox"), Qt::CaseInsensitive) == 0) {
        // The root's own maildir is the Inbox.
        const FolderRef inbox{FolderRef::Inbox, {}};
        if (isMaildir(root_))
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
        ensureMaildir(inbox);
        return inbox;
    }
    const std::string raw = componentFor(name);
    for (const FolderRef &kid : children(parent))
        if (nameOf(kid) == name || (kid.kind == FolderRef::Sub && kid.comps.back() == raw))
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    FolderRef ref{FolderRef::Sub, parent.comps};
    ref.comps.push_back(raw);
    const std::string dir = dirOf(ref);
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
        fail(QStringLiteral("Cannot create the folder"), dir, errno);
    }
    ensureMaildir(ref);
    return ref;
}

void MaildirStore::renameFolder(FolderRef &ref, const QString &name)
{
    const std::string raw = componentFor(name);
    if (raw == ref.comps.back())
        return;
    const FolderRef parent = ref.parent();
    for (const FolderRef &kid : children(parent))
        if (!(kid == ref) && (nameOf(kid) == name || (kid.kind == FolderRef::Sub && kid.comps.back() == raw)))
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    FolderRef renamed = ref;
    renamed.comps.back() = raw;
    if (layout_ == MaildirLayout::Nested) {
        if (renameNoReplace(dirOf(ref), dirOf(renamed)) != 0)
            fail(QStringLiteral("Cannot rename the folder"), dirOf(ref), errno);
    } else {
        // The folder and every folder below it: ".A", ".A.B", ...
        const std::size_t depth = ref.comps.size();
        std::vector<std::vector<std::string>> moving;
        for (const auto &comps : plusPlusFolders())
            if (comps.size() >= depth && std::equal(ref.comps.begin(), ref.comps.end(), comps.begin()))
                moving.push_back(comps);
        if (isDir(dirOf(ref)) && std::none_of(moving.begin(), moving.end(), [&](const auto &c) { return c == ref.comps; }))
            moving.push_back(ref.comps);
        for (const auto &comps : moving) {
            FolderRef from{FolderRef::Sub, comps}, to{FolderRef::Sub, comps};
            to.comps[depth - 1] = raw;
            if (renameNoReplace(dirOf(from), dirOf(to)) != 0)
                fail(QStringLiteral("Cannot rename the folder"), dirOf(from), errno);
        }
    }
    pending(std::string(), dirOf(parent));
    index_.clear();
    ref = renamed;
}

void MaildirStore::deleteFolder(const FolderRef &ref)
{
    if (ref.kind == FolderRef::Root)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of a store cannot be deleted"));
    if (ref.kind == FolderRef::Inbox)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of a Maildir cannot be deleted"));
    durability().barrier();
    std::vector<std::string> dirs;
    if (layout_ == MaildirLayout::Nested) {
        dirs.push_back(dirOf(ref));
    } else {
        for (const auto &comps : plusPlusFolders())
            if (comps.size() >= ref.comps.size() && std::equal(ref.comps.begin(), ref.comps.end(), comps.begin()))
                dirs.push_back(dirOf(FolderRef{FolderRef::Sub, comps}));
        if (isDir(dirOf(ref)) && std::find(dirs.begin(), dirs.end(), dirOf(ref)) == dirs.end())
            dirs.push_back(dirOf(ref));
    }
    for (const std::string &dir : dirs) {
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
        if (ec)
            fail(QStringLiteral("Cannot delete the folder"), dir, ec.value());
    }
    index_.clear();
    keywordCache_.clear();
}

// ---------------------------------------------------------------------------
// The store: messages

namespace {

// The listing cache: for a large folder, the names and the stat() values of
// its messages, kept outside the tree (in the user's cache directory) and
// trusted only while cur/ and new/ keep the modification times they had
// when it was written. Every Maildir change (a delivery, a flag, a move, an
// expunge) is a create, rename or unlink in one of them, which changes that
// time. Like a mail server's index, it spares a cold start the reading of a
// large directory and of every inode.
constexpr std::size_t kCacheMinEntries = 1000;
constexpr char kCacheMagic[] = "vestrano-maildir-listing 1\n";

struct DirStamp {
    struct stat cur {}, newDir {};
    bool ok = false;
    bool operator==(const DirStamp &o) const
    {
        const auto same = [](const struct stat &a, const struct stat &b) {
            return a.st_ino == b.st_ino && a.st_dev == b.st_dev && a.st_mtim.tv_sec == b.st_mtim.tv_sec &&
                   a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
        };
        return ok && o.ok && same(cur, o.cur) && same(newDir, o.newDir);
    }
    std::string text() const
    {
        char buf[160];
        std::snprintf(buf, sizeof buf, "%llu %llu %lld.%09ld %llu %lld.%09ld\n", static_cast<unsigned long long>(cur.st_dev),
                      static_cast<unsigned long long>(cur.st_ino), static_cast<long long>(cur.st_mtim.tv_sec), cur.st_mtim.tv_nsec,
                      static_cast<unsigned long long>(newDir.st_ino), static_cast<long long>(newDir.st_mtim.tv_sec),
                      newDir.st_mtim.tv_nsec);
        return buf;
    }
};

DirStamp stampOf(const std::string &dir)
{
    DirStamp s;
    s.ok = ::stat((dir + "/cur").c_str(), &s.cur) == 0 && ::stat((dir + "/new").c_str(), &s.newDir) == 0;
    return s;
}

std::string cachePathFor(const std::string &dir)
{
    QString home = qEnvironmentVariable("XDG_CACHE_HOME");
    if (home.isEmpty() || !QDir::isAbsolutePath(home))
        home = QDir::homePath() + QStringLiteral("/.cache");
    const QString base = home + QStringLiteral("/vestrano/maildir/");
    const QByteArray hash = QCryptographicHash::hash(QByteArray::fromStdString(dir), QCryptographicHash::Md5).toHex();
    return QFile::encodeName(base + QString::fromLatin1(hash)).toStdString();
}

bool parseNumber(std::string_view &text, std::int64_t &value)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && text[i] == '-') {
        negative = true;
        ++i;
    }
    std::int64_t v = 0;
    const std::size_t start = i;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i)
        v = v * 10 + (text[i] - '0');
    if (i == start || i >= text.size() || text[i] != ' ')
        return false;
    value = negative ? -v : v;
    text.remove_prefix(i + 1);
    return true;
}

/// The cached listing of `dir`, when it is still true for `stamp`.
std::optional<std::vector<Entry>> readCache(const std::string &dir, const DirStamp &stamp)
{
    QFile f(QFile::decodeName(cachePathFor(dir).c_str()));
    if (!stamp.ok || !f.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray all = f.readAll();
    std::string_view text(all.constData(), std::size_t(all.size()));
    const std::string head = std::string(kCacheMagic) + dir + '\n' + stamp.text();
    if (text.substr(0, head.size()) != head)
        return std::nullopt;
    text.remove_prefix(head.size());
    std::vector<Entry> entries;
    // Lines of "<n|c> <mtime> <ctime> <size> <name>".
    while (!text.empty()) {
        const auto eol = text.find('\n');
        if (eol == std::string_view::npos || text.size() < 2 || (text[0] != 'n' && text[0] != 'c') || text[1] != ' ')
            return std::nullopt;
        std::string_view line = text.substr(2, eol - 2);
        Entry e;
        std::int64_t mtime, ctime, size;
        if (!parseNumber(line, mtime) || !parseNumber(line, ctime) || !parseNumber(line, size) || line.empty())
            return std::nullopt;
        e = Entry(std::string(line), text[0] == 'n');
        e.mtime = mtime;
        e.ctime = ctime;
        e.size = size;
        entries.push_back(std::move(e));
        text.remove_prefix(eol + 1);
    }
    return entries;
}

void writeCache(const std::string &dir, const DirStamp &stamp, const std::vector<Entry> &entries)
{
    std::string text = std::string(kCacheMagic) + dir + '\n' + stamp.text();
    text.reserve(text.size() + entries.size() * (entries.empty() ? 0 : entries.front().name.size() + 40));
    char nums[80];
    for (const Entry &e : entries) {
        if (e.mtime < 0 || e.name.find('\n') != std::string::npos)
            return;
        std::snprintf(nums, sizeof nums, "%c %lld %lld %lld ", e.inNew ? 'n' : 'c', static_cast<long long>(e.mtime),
                      static_cast<long long>(e.ctime), static_cast<long long>(e.size));
        text += nums;
        text += e.name;
        text += '\n';
    }
    // Replaced whole by a rename; a cache that cannot be written is no failure.
    const std::string path = cachePathFor(dir);
    QDir().mkpath(QFileInfo(QFile::decodeName(path.c_str())).absolutePath());
    const std::string tmp = path + ".tmp" + std::to_string(::getpid());
    Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
    if (!fd)
        return;
    const bool written = ::write(fd.get(), text.data(), text.size()) == ssize_t(text.size());
    fd.reset();
    if (!written || ::rename(tmp.c_str(), path.c_str()) != 0)
        ::unlink(tmp.c_str());
}

}  // namespace

std::vector<Entry> MaildirStore::list(const std::string &dir, bool mayUseCache)
{
    const DirStamp before = stampOf(dir);
    std::vector<Entry> unique;
    if (mayUseCache) {
        if (auto cached = readCache(dir, before))
            unique = std::move(*cached);
    }
    if (unique.empty()) {
        const std::int64_t started = std::int64_t(::time(nullptr));
        // new/ before cur/: a message that another program moves from new/ to
        // cur/ meanwhile is then seen at least once.
        std::vector<Entry> entries;
        for (const bool inNew : {true, false}) {
            const std::string sub = dir + (inNew ? "/new" : "/cur");
            forEachEntry(sub, [&](const struct dirent *e) {
                if (e->d_name[0] == '.')
                    return;
                if (e->d_type != DT_REG) {
                    struct stat st;
                    if (e->d_type == DT_DIR || ::stat((sub + '/' + e->d_name).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
                        return;
                }
                entries.emplace_back(e->d_name, inNew);
            });
        }
        std::sort(entries.begin(), entries.end());
        // One entry per message: the copy in cur/ wins.
        unique.reserve(entries.size());
        for (Entry &e : entries)
            if (unique.empty() || unique.back().base() != e.base())
                unique.push_back(std::move(e));
        // A large folder that nobody changed in the last seconds (a change
        // within the same clock tick would leave the times as they were)
        // gets its listing cached, with every file's stat() values.
        if (unique.size() >= kCacheMinEntries && before.ok && before.cur.st_mtim.tv_sec < started - 2 &&
            before.newDir.st_mtim.tv_sec < started - 2) {
            Fd newDir(::open((dir + "/new").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            Fd curDir(::open((dir + "/cur").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            bool complete = newDir && curDir;
            for (Entry &e : unique) {
                struct stat st;
                if (!complete || ::fstatat(e.inNew ? newDir.get() : curDir.get(), e.name.c_str(), &st, 0) != 0) {
                    complete = false;
                    break;
                }
                e.mtime = st.st_mtime;
                e.ctime = st.st_ctime;
                e.size = st.st_size;
            }
            if (complete && stampOf(dir) == before)
                writeCache(dir, before, unique);
        }
    }
    // Items moved to another store wait for the barrier out of sight.
    if (!hidden_.empty())
        unique.erase(std::remove_if(unique.begin(), unique.end(), [&](const Entry &e) { return hidden(dir, e.base()); }),
                     unique.end());
    return unique;
}

MaildirStore::FolderIndex &MaildirStore::rescan(const std::string &dir)
{
    FolderIndex &index = index_[dir];
    index.byBase.clear();
    for (Entry &e : list(dir, false)) {
        std::string base(e.base());
        index.byBase.emplace(std::move(base), std::move(e));
    }
    return index;
}

std::optional<Entry> MaildirStore::locate(const std::string &dir, std::string_view base, const Entry *hint)
{
    if (hidden(dir, base))
        return std::nullopt;
    struct stat st;
    const auto present = [&](const Entry &e) { return ::stat(pathOf(dir, e).c_str(), &st) == 0; };
    if (hint && present(*hint))
        return *hint;
    // A message in new/ carries no flags: its name is its base.
    const Entry inNew(std::string(base), true);
    if (present(inNew))
        return inNew;
    auto known = index_.find(dir);
    if (known != index_.end()) {
        auto it = known->second.byBase.find(std::string(base));
        if (it != known->second.byBase.end() && present(it->second))
            return it->second;
    }
    // Renamed by another program (a flag changed, new/ to cur/): read the folder again.
    FolderIndex &index = rescan(dir);
    auto it = index.byBase.find(std::string(base));
    if (it == index.byBase.end())
        return std::nullopt;
    return it->second;
}

Keywords MaildirStore::keywords(const std::string &dir)
{
    const std::string path = dir + "/dovecot-keywords";
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) {
        keywordCache_.erase(dir);
        return {};
    }
    KeywordCache &cache = keywordCache_[dir];
    if (cache.size == st.st_size && cache.ino == st.st_ino && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
        cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return cache.keywords;
    Keywords k;
    QFile f(QFile::decodeName(path.c_str()));
    if (f.open(QIODevice::ReadOnly)) {
        // Lines of "<number> <keyword>"; the number is the letter (0 is a).
        for (const QByteArray &line : f.readAll().split('\n')) {
            const int space = line.indexOf(' ');
            if (space <= 0)
                continue;
            bool ok = false;
            const int n = line.left(space).toInt(&ok);
            if (ok && n >= 0 && n < 26)
                k.names[std::size_t(n)] = QString::fromUtf8(line.mid(space + 1).trimmed());
        }
    }
    cache.size = st.st_size;
    cache.ino = st.st_ino;
    cache.mtime = st.st_mtim;
    cache.keywords = k;
    return k;
}

char MaildirStore::addKeyword(const std::string &dir, const QString &keyword)
{
    Keywords k = keywords(dir);
    if (char letter = k.letterOf(keyword))
        return letter;
    int free = -1;
    for (int i = 0; i < 26 && free < 0; ++i)
        if (k.names[std::size_t(i)].isEmpty())
            free = i;
    if (free < 0)
        return 0;
    k.names[std::size_t(free)] = keyword;
    QByteArray text;
    for (int i = 0; i < 26; ++i)
        if (!k.names[std::size_t(i)].isEmpty())
            text += QByteArray::number(i) + ' ' + k.names[std::size_t(i)].toUtf8() + '\n';
    // Replaced whole by a rename, as Dovecot does: readers see the old or the new list.
    const std::string tmp = dir + "/tmp/" + newBaseName(text) + ".keywords";
    const std::string path = dir + "/dovecot-keywords";
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd)
            fail(QStringLiteral("Cannot write"), tmp, errno);
        if (::write(fd.get(), text.constData(), std::size_t(text.size())) != text.size() || ::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            fail(QStringLiteral("Cannot write"), tmp, err);
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail(QStringLiteral("Cannot write"), path, err);
    }
    pending(std::string(), dir);
    return char('a' + free);
}

std::string MaildirStore::translateFlags(std::string_view flags, const std::string &fromDir, const std::string &toDir)
{
    if (fromDir == toDir)
        return std::string(flags);
    std::string out;
    const Keywords from = keywords(fromDir);
    for (char c : flags) {
        if (c >= 'a' && c <= 'z') {
            const QString &name = from.names[std::size_t(c - 'a')];
            if (!name.isEmpty())
                if (char letter = addKeyword(toDir, name))
                    out += letter;
        } else {
            out += c;
        }
    }
    return sortedFlags(out);
}

Entry MaildirStore::write(const std::string &dir, const QByteArray &mime, const QDateTime &received, const std::string &flags,
                          bool durable)
{
    for (int attempt = 0;; ++attempt) {
        const std::string base = newBaseName(mime);
        const std::string tmp = dir + "/tmp/" + base;
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd) {
            if (errno == EEXIST && attempt < 3)
                continue;
            fail(QStringLiteral("Cannot write the message"), tmp, errno);
        }
        const auto abandon = [&](int err) {
            ::unlink(tmp.c_str());
            fail(QStringLiteral("Cannot write the message"), tmp, err);
        };
        for (qsizetype done = 0; done < mime.size();) {
            const ssize_t n = ::write(fd.get(), mime.constData() + done, std::size_t(mime.size() - done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                abandon(n < 0 ? errno : EIO);
            done += n;
        }
        // The received time is the file's modification time.
        const QDateTime when = received.isValid() ? received : QDateTime::currentDateTime();
        const std::int64_t ms = when.toMSecsSinceEpoch();
        struct timespec times[2];
        times[0].tv_sec = times[1].tv_sec = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
        times[0].tv_nsec = times[1].tv_nsec = long((ms - times[0].tv_sec * 1000) * 1000000);
        if (::futimens(fd.get(), times) != 0)
            abandon(errno);
        if (durable && ::fsync(fd.get()) != 0)
            abandon(errno);
        fd.reset();
        const Entry entry(base + ":2," + sortedFlags(flags), false);
        const std::string target = pathOf(dir, entry);
        if (renameNoReplace(tmp, target) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            if (err == EEXIST && attempt < 3)
                continue;
            fail(QStringLiteral("Cannot deliver the message"), target, err);
        }
        if (durable) {
            fsyncPath(dir + "/cur", true);
        } else {
            pending(target, dir + "/cur");
            fresh_.insert(fileKey(dir, base));
        }
        auto known = index_.find(dir);
        if (known != index_.end())
            known->second.byBase[base] = entry;
        return entry;
    }
}

void MaildirStore::unlinkEntry(const std::string &dir, const Entry &e)
{
    const std::string path = pathOf(dir, e);
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        fail(QStringLiteral("Cannot delete the message"), path, errno);
    const std::string base(e.base());
    auto known = index_.find(dir);
    if (known != index_.end())
        known->second.byBase.erase(base);
    const std::string key = fileKey(dir, base);
    fresh_.erase(key);
    pendingFiles_.erase(path);
}

void MaildirStore::renamed(const std::string &fromDir, const Entry &from, const std::string &toDir, const Entry &to)
{
    const std::string fromBase(from.base()), toBase(to.base());
    auto known = index_.find(fromDir);
    if (known != index_.end())
        known->second.byBase.erase(fromBase);
    known = index_.find(toDir);
    if (known != index_.end())
        known->second.byBase[toBase] = to;
    const bool wasFresh = fresh_.erase(fileKey(fromDir, fromBase)) != 0;
    pendingFiles_.erase(pathOf(fromDir, from));
    if (wasFresh) {
        fresh_.insert(fileKey(toDir, toBase));
        pendingFiles_.insert(pathOf(toDir, to));
    }
    pending(std::string(), fromDir + (from.inNew ? "/new" : "/cur"));
    pending(std::string(), toDir + "/cur");
}

ItemPtr MaildirStore::makeItem(const FolderRef &ref, const Entry &entry, const std::string &idKey, char completed)
{
    const std::string dir = dirOf(ref);
    struct stat st;
    if (::stat(pathOf(dir, entry).c_str(), &st) != 0)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    MessageRecord meta;
    meta.type = olMailItem;
    meta.messageClass = messageClassOf(olMailItem);
    meta.received = fromSecs(st.st_mtime);
    meta.created = fromSecs(entry.delivered >= 0 ? entry.delivered : st.st_mtime);
    meta.modified = fromSecs(std::max(st.st_mtime, st.st_ctime));
    meta.flagStatus = flagStatusOf(entry.name, completed);
    return std::make_shared<MaildirItem>(self(), ref, entry, idKey, std::move(meta), std::int64_t(st.st_size));
}

ItemPtr MaildirStore::itemById(const QString &entryId)
{
    const auto notFound = [&] {
        return Error(ErrorKind::NotFound, QStringLiteral("No item has the identifier %1").arg(entryId));
    };
    const auto key = parseId(entryId, kItemKind);
    if (!key)
        throw notFound();
    // Follow the item through this process's own renames.
    std::string current = *key;
    for (int hops = 0; hops < 64; ++hops) {
        auto it = aliases_.find(current);
        if (it == aliases_.end())
            break;
        current = it->second;
    }
    const auto slash = current.rfind('/');
    if (slash == std::string::npos)
        throw notFound();
    const auto ref = parseFolderKey(std::string_view(current).substr(0, slash), layout_);
    const std::string_view base = std::string_view(current).substr(slash + 1);
    if (!ref || ref->kind == FolderRef::Root || !validBaseName(base))
        throw notFound();
    const auto entry = locate(dirOf(*ref), base, nullptr);
    if (!entry)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    return makeItem(*ref, *entry, *key);
}

FolderPtr MaildirStore::folderById(const QString &entryId)
{
    const auto key = parseId(entryId, kFolderKind);
    const auto ref = key ? parseFolderKey(*key, layout_) : std::nullopt;
    if (!ref)
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder has the identifier %1").arg(entryId));
    return folder(*ref);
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
    const auto found = store_->locate(dir_, e.base(), &e);
    if (!found)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    e = *found;
    return store_->makeItem(ref_, e, MaildirStore::itemKey(ref_, e.base()), completed_);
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

QByteArray MaildirItem::loadMime()
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        const std::string path = store_->pathOf(dir_, locate());
        QFile f(QFile::decodeName(path.c_str()));
        if (!f.open(QIODevice::ReadOnly)) {
            if (f.error() == QFileDevice::OpenError && !QFile::exists(f.fileName()))
                continue;  // renamed between the look-up and the open
            throw Error(ErrorKind::Permission, QStringLiteral("Cannot read %1: %2").arg(f.fileName(), f.errorString()));
        }
        QByteArray bytes = f.readAll();
        if (f.error() != QFile::NoError)
            throw Error(ErrorKind::Temporary, QStringLiteral("Cannot read %1: %2").arg(f.fileName(), f.errorString()));
        return bytes;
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
    const Entry written = store_->write(dir_, r.mime, r.received.value_or(r.modified), std::string(flagsOf(old.name)), durable);
    store_->unlinkEntry(dir_, old);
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
    locate();
    store_->beforeDeleting(dir_, base_);
    store_->unlinkEntry(dir_, locate());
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
    const std::string flags = store_->translateFlags(flagsOf(old.name), dir_, toDir);
    Entry moved;
    bool done = false;
    if (!changed()) {
        // A rename keeps the file: atomic, so either folder holds it at any time.
        moved = Entry(base_ + ":2," + flags, false);
        if (renameNoReplace(store_->pathOf(dir_, old), store_->pathOf(toDir, moved)) == 0) {
            store_->renamed(dir_, old, toDir, moved);
            done = true;
        } else if (errno != EXDEV && errno != EEXIST) {
            fail(QStringLiteral("Cannot move the message"), store_->pathOf(dir_, old), errno);
        }
    }
    if (!done) {
        // Changed, or on another file system: a new file, on disk before the old one goes.
        const bool durable = !store_->fresh(dir_, base_);
        moved = store_->write(toDir, record.mime, record.received.value_or(record.modified), flags, durable);
        store_->unlinkEntry(dir_, old);
    }
    movedTo(to, moved);
    const std::string newKey = MaildirStore::itemKey(to, moved.base());
    return store_->makeItem(to, moved, newKey);
}

void MaildirItem::removeAfterMove()
{
    store_->unhide(dir_, base_);
    if (const auto found = store_->locate(dir_, base_, &entry_))
        store_->unlinkEntry(dir_, *found);
}

// ---------------------------------------------------------------------------

MaildirLayout parseLayout(const QString &layout, const QString &path)
{
    const QString l = layout.trimmed().toLower();
    if (l.isEmpty())
        return detectMaildirLayout(path);
    if (l == QLatin1String("maildir++") || l == QLatin1String("maildirplusplus"))
        return MaildirLayout::MaildirPlusPlus;
    if (l == QLatin1String("nested") || l == QLatin1String("fs"))
        return MaildirLayout::Nested;
    throw Error(ErrorKind::InvalidData,
                QStringLiteral("Unknown Maildir layout \"%1\" (use maildir++ or nested)").arg(layout));
}

}  // namespace

MaildirLayout detectMaildirLayout(const QString &path)
{
    const std::string root = QFile::encodeName(path).toStdString();
    bool plusPlus = false, nested = false;
    forEachEntry(root, [&](const struct dirent *e) {
        const std::string name = e->d_name;
        if (name == "cur" || name == "new" || name == "tmp" || !entryIsDir(root, e))
            return;
        const std::string dir = root + '/' + name;
        if (name[0] == '.') {
            if (validComponent(name.substr(1, name.find('.', 1) - 1), MaildirLayout::MaildirPlusPlus) && isMaildir(dir))
                plusPlus = true;
        } else if (validComponent(name, MaildirLayout::Nested)) {
            bool deeper = isMaildir(dir);
            if (!deeper)
                forEachEntry(dir, [&](const struct dirent *s) {
                    deeper = deeper || (validComponent(s->d_name, MaildirLayout::Nested) && isMaildir(dir + '/' + s->d_name));
                });
            nested = nested || deeper;
        }
    });
    if (plusPlus || !nested)
        return MaildirLayout::MaildirPlusPlus;
    return MaildirLayout::Nested;
}

BackendPtr openMaildir(const QString &path, const QString &displayName, const QString &layout)
{
    initMime();
    return std::make_shared<MaildirStore>(path, displayName, parseLayout(layout, path));
}

}  // namespace store
