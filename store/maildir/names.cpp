// Names in a Maildir tree: modified UTF-7 folder names, folder keys and
// directory components, unique file names with their flags and delivery
// time, and the order of file names.
#include "internal.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <sys/time.h>
#include <unistd.h>

namespace store::maildir {

namespace {

const char kBase64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+,";

// Inverse of kBase64, whose alphabet has ',' in place of '/'; -1 marks any other byte, which makes
// decodeMutf7 reject the whole name.
int base64Value(char c)
{
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == ',')
        return 63;
    return -1;
}

// Only these code units pass through encoded names as themselves; control characters and every
// non-ASCII unit go into a base64 run.
bool isPrintable(char16_t c)
{
    return c >= 0x20 && c <= 0x7e;
}

bool isDigit(char c)
{
    return c >= '0' && c <= '9';
}

}  // namespace

QByteArray encodeMutf7(const QString &name)
{
    QByteArray out;
    const auto *units = reinterpret_cast<const char16_t *>(name.utf16());
    const qsizetype n = name.size();
    for (qsizetype i = 0; i < n;) {
        const char16_t c = units[i];
        if (isPrintable(c)) {
            // '&' opens a base64 run, so a literal '&' is written as "&-": "A&B" becomes "A&-B".
            out += char(c);
            if (c == u'&')
                out += '-';
            ++i;
            continue;
        }
        // A run of other characters: their UTF-16 (big-endian) in base64
        // with "," for "/" and no padding, between "&" and "-".
        out += '&';
        std::uint32_t bits = 0;
        int nbits = 0;
        for (; i < n && !isPrintable(units[i]); ++i) {
            // Each UTF-16 unit adds 16 bits and every full 6-bit group is emitted at once, so at
            // most 5 bits stay pending and the 32-bit accumulator never holds more than 21 that
            // matter; a surrogate pair goes in as its two units.
            bits = (bits << 16) | units[i];
            nbits += 16;
            while (nbits >= 6) {
                nbits -= 6;
                out += kBase64[(bits >> nbits) & 0x3f];
            }
        }
        // The last partial group is padded with zero bits: "é" (0x00E9) gives groups 0, 14 and 4
        // bits shifted left by 2, so the run is "&AOk-".
        if (nbits > 0)
            out += kBase64[(bits << (6 - nbits)) & 0x3f];
        out += '-';
    }
    return out;
}

std::optional<QString> decodeMutf7(std::string_view text)
{
    QString out;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        // Any byte outside printable ASCII, raw UTF-8 included, makes the whole name invalid
        // rather than being passed through.
        if (!isPrintable(char16_t(static_cast<unsigned char>(c))))
            return std::nullopt;
        if (c != '&') {
            out += QLatin1Char(c);
            ++i;
            continue;
        }
        const std::size_t end = text.find('-', i + 1);
        if (end == std::string_view::npos)
            return std::nullopt;
        // The empty run "&-" stands for a literal '&'.
        if (end == i + 1) {
            out += QLatin1Char('&');
            i = end + 1;
            continue;
        }
        // A run must end with fewer than 6 leftover bits, all zero, and yield at least one unit:
        // "&AOk-" leaves 2 zero bits after one unit, while "&AOl-" fails because its last bit is
        // set.
        std::uint32_t bits = 0;
        int nbits = 0;
        QString run;
        for (std::size_t j = i + 1; j < end; ++j) {
            const int v = base64Value(text[j]);
            if (v < 0)
                return std::nullopt;
            bits = (bits << 6) | std::uint32_t(v);
            nbits += 6;
            // Every 16 bits gathered become one UTF-16 unit; the bits still owed stay as the low
            // nbits of the accumulator.
            if (nbits >= 16) {
                nbits -= 16;
                const char16_t unit = char16_t((bits >> nbits) & 0xffff);
                // Printable ASCII is always written as itself: an encoded
                // "/", "." or "&" is no valid name, and must not hide one.
                if (unit >= 0x20 && unit <= 0x7e)
                    return std::nullopt;
                run += QChar(unit);
            }
        }
        // What is left must be padding bits of zero, fewer than one unit.
        if (nbits >= 6 || (bits & ((1u << nbits) - 1)) != 0 || run.isEmpty())
            return std::nullopt;
        out += run;
        i = end + 1;
    }
    return out;
}

std::optional<std::int64_t> deliverySeconds(std::string_view fileName)
{
    std::int64_t secs = 0;
    std::size_t i = 0;
    for (; i < fileName.size() && isDigit(fileName[i]); ++i) {
        // At most 11 digits are read, which keeps secs far from overflowing; "123.abc" gives 123,
        // while "0.x", "123" with no dot, or ".x" give nothing.
        if (i >= 11)
            return std::nullopt;
        secs = secs * 10 + (fileName[i] - '0');
    }
    if (i == 0 || i >= fileName.size() || fileName[i] != '.' || secs <= 0)
        return std::nullopt;
    return secs;
}

bool naturalLess(std::string_view a, std::string_view b)
{
    std::size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        if (isDigit(a[i]) && isDigit(b[j])) {
            std::size_t ie = i, je = j;
            // Leading zeros are skipped so a digit run compares by value: "a9" sorts before "a10"
            // because 10 has more significant digits, and "a007" against "a7" goes on past the run
            // as equal.
            while (ie < a.size() && a[ie] == '0')
                ++ie;
            while (je < b.size() && b[je] == '0')
                ++je;
            std::size_t ia = ie, jb = je;
            while (ia < a.size() && isDigit(a[ia]))
                ++ia;
            while (jb < b.size() && isDigit(b[jb]))
                ++jb;
            // More significant digits is the larger number; else compare digit by digit.
            if (ia - ie != jb - je)
                return ia - ie < jb - je;
            const int c = a.substr(ie, ia - ie).compare(b.substr(je, jb - je));
            if (c != 0)
                return c < 0;
            i = ia;
            j = jb;
            continue;
        }
        if (a[i] != b[j])
            return static_cast<unsigned char>(a[i]) < static_cast<unsigned char>(b[j]);
        ++i;
        ++j;
    }
    // When one string ran out first, the one with less left over is smaller.
    if (a.size() - i != b.size() - j)
        return a.size() - i < b.size() - j;
    return a < b;  // equal as numbers ("01" and "1"): still a fixed order
}


std::string hostName()
{
    char buf[256] = {};
    // On failure or an empty name "localhost" is used; the zeroed buffer keeps one byte spare, so
    // a truncated name still ends in a NUL.
    if (::gethostname(buf, sizeof buf - 1) != 0 || !buf[0])
        return "localhost";
    std::string host;
    for (const char *p = buf; *p; ++p) {
        // '/', ':' and ',' would split a path, the flag part after ':' or the ",S=" fields of a
        // name, so each becomes a backslash escape.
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

namespace {

/// The size of a message with CRLF line ends (what IMAP reports), given
/// here so that readers need not count it.
std::int64_t virtualSize(const QByteArray &bytes)
{
    // Each LF not preceded by CR adds one byte: "a\nb\r\n" is 5 bytes and counts 6.
    std::int64_t size = bytes.size();
    for (qsizetype i = 0; i < bytes.size(); ++i)
        if (bytes[i] == '\n' && (i == 0 || bytes[i - 1] != '\r'))
            ++size;
    return size;
}

}  // namespace

std::string_view baseOf(std::string_view name)
{
    // Everything before the first ':', so "123.x:2,S" in cur/ and "123.x" in new/ share the base
    // "123.x".
    const auto colon = name.find(':');
    return colon == std::string_view::npos ? name : name.substr(0, colon);
}

std::string_view flagsOf(std::string_view name)
{
    // Only the ":2," info form carries flags; any other name has none.
    const auto info = name.find(":2,");
    return info == std::string_view::npos ? std::string_view() : name.substr(info + 3);
}

std::string sortedFlags(std::string flags)
{
    // Sort, then drop repeats: "SFS" becomes "FS".
    std::sort(flags.begin(), flags.end());
    flags.erase(std::unique(flags.begin(), flags.end()), flags.end());
    return flags;
}

std::string newBaseName(const QByteArray &mime)
{
    // Host and counter are static, shared by every store of the process; time, microseconds,
    // process id, counter and random bits together tell apart names made on one host.
    static const std::string host = hostName();
    static unsigned counter = 0;
    struct timeval tv;
    ::gettimeofday(&tv, nullptr);
    char head[128];
    std::snprintf(head, sizeof head, "%lld.M%ldP%dQ%uR%08x.", static_cast<long long>(tv.tv_sec),
                  static_cast<long>(tv.tv_usec), int(::getpid()), ++counter, unsigned(std::rand()) ^ unsigned(tv.tv_usec << 12));
    char sizes[64];
    // S= is the message's byte count as given and W= its size with CRLF line ends, so the name
    // itself states both.
    std::snprintf(sizes, sizeof sizes, ",S=%lld,W=%lld", static_cast<long long>(mime.size()),
                  static_cast<long long>(virtualSize(mime)));
    return head + host + sizes;
}

bool validComponent(std::string_view c, MaildirLayout layout)
{
    // ".", "..", a slash or a NUL could lead outside the tree or cut the path short, so none may
    // name a folder.
    if (c.empty() || c == "." || c == ".." || c.size() > 255)
        return false;
    if (c.find('/') != std::string_view::npos || c.find('\0') != std::string_view::npos)
        return false;
    // In Maildir++ a '.' separates levels inside one directory name, so a component may hold none.
    if (layout == MaildirLayout::MaildirPlusPlus)
        return c.find('.') == std::string_view::npos;
    if (layout == MaildirLayout::Thunderbird) {
        // Beside a folder: its subfolders' directory and Thunderbird's index.
        for (std::string_view suffix : {".sbd", ".msf"})
            if (c.size() > suffix.size() && c.substr(c.size() - suffix.size()) == suffix)
                return false;
    }
    // A leading dot or the names cur, new and tmp could be taken for hidden directories or a
    // maildir's own ones.
    return c[0] != '.' && c != "cur" && c != "new" && c != "tmp";
}

std::optional<FolderRef> parseFolderKey(std::string_view key, MaildirLayout layout)
{
    // Inverse of FolderRef::key(): "PA/B" gives a Sub reference with components A and B, each
    // checked for the layout; an empty component, as in "PA//B" or "PA/", rejects the key.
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

// A base may hold no ':', which starts the flag part, no '/' or NUL, and no leading dot, which the
// listing skips.
bool validBaseName(std::string_view base)
{
    return !base.empty() && base[0] != '.' && base.size() <= 255 && base.find('/') == std::string_view::npos &&
           base.find(':') == std::string_view::npos && base.find('\0') == std::string_view::npos;
}

}  // namespace store::maildir
