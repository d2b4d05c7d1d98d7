// Message file names and folder references (names.cpp): "<unique base>" in
// new/, "<unique base>:2,<flags>" in cur/; where a folder's directory is; one
// listed message file; a folder's keywords. Private to store/maildir/.
#pragma once

#include "maildir.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace store::maildir {

std::string_view baseOf(std::string_view name);
std::string_view flagsOf(std::string_view name);
/// Flags in the order Maildir asks for (ASCII), each once.
std::string sortedFlags(std::string flags);
/// A new unique base name: delivery time, microseconds, process, a counter
/// and random bits, the host, and the sizes as Dovecot writes them.
std::string newBaseName(const QByteArray &mime);

inline QDateTime fromSecs(std::int64_t secs)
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
bool validComponent(std::string_view c, MaildirLayout layout);
std::optional<FolderRef> parseFolderKey(std::string_view key, MaildirLayout layout);
bool validBaseName(std::string_view base);

/// One message file of a folder: its name in cur/ or new/, with what the
/// listing needs of it worked out once.
/// This host's name as unique Maildir base names carry it ("/", ":" and ","
/// escaped).
std::string hostName();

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

int flagStatusOf(std::string_view name, char completedLetter);

}  // namespace store::maildir
