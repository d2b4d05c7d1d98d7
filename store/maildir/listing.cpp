// The listing of a Maildir folder: its messages in delivery order, the
// listing cache kept outside the tree, and finding a message again by its
// unique base name.
#include "internal.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <algorithm>

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <ctime>

namespace store::maildir {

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

struct MessageDirStamp {
    struct stat cur {}, newDir {};
    bool ok = false;
    bool operator==(const MessageDirStamp &o) const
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

MessageDirStamp stampOf(const std::string &dir)
{
    MessageDirStamp s;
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
std::optional<std::vector<Entry>> readCache(const std::string &dir, const MessageDirStamp &stamp)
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

void writeCache(const std::string &dir, const MessageDirStamp &stamp, const std::vector<Entry> &entries)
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
    recover(dir);
    const MessageDirStamp before = stampOf(dir);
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
                    const std::string path = sub + '/' + e->d_name;
                    if (e->d_type == DT_DIR || ::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
                        return;
                    if (!S_ISREG(st.st_mode)) {
                        skipFile(path, st.st_mode);  // said, not passed over in silence
                        return;
                    }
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

std::optional<Entry> MaildirStore::locate(const std::string &dir, std::string_view base, const Entry *hint,
                                          struct stat *status)
{
    if (hidden(dir, base))
        return std::nullopt;
    struct stat st;
    struct stat &out = status ? *status : st;
    const auto present = [&](const Entry &e) { return ::stat(pathOf(dir, e).c_str(), &out) == 0; };
    const auto same = [](const Entry &a, const Entry &b) { return a.inNew == b.inNew && a.name == b.name; };
    if (hint && present(*hint))
        return *hint;
    // Where the folder's index puts it (most messages live in cur/), then
    // new/, where a message carries no flags: its name is its base.
    auto known = index_.find(dir);
    const Entry *indexed = nullptr;
    if (known != index_.end()) {
        auto it = known->second.byBase.find(std::string(base));
        if (it != known->second.byBase.end()) {
            indexed = &it->second;
            if (!(hint && same(*hint, *indexed)) && present(*indexed))
                return *indexed;
        }
    }
    const Entry inNew(std::string(base), true);
    if (!((hint && same(*hint, inNew)) || (indexed && same(*indexed, inNew))) && present(inNew))
        return inNew;
    // Renamed by another program (a flag changed, new/ to cur/): read the folder again.
    FolderIndex &index = rescan(dir);
    auto it = index.byBase.find(std::string(base));
    if (it == index.byBase.end() || (status && !present(it->second)))
        return std::nullopt;
    return it->second;
}

}  // namespace store::maildir
