// Bytes in a charset as text: undeclared bytes (UTF-8, else Windows-1252),
// declared charsets through iconv, ISO-2022-JP with its Microsoft rows,
// and declarations that are plainly wrong read as UTF-8.
//
// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "store/mime/mimetext.h"

#include "store/mime/mimereader.h"

#include <QSysInfo>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iconv.h>

namespace store::mime {

namespace {

// Windows-1252 at 0x80 to 0x9F; the five unassigned bytes keep their C1 code.
constexpr char16_t cp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

QString fromWindows1252(const char *data, qsizetype size)
{
    QString out(size, Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype i = 0; i < size; ++i) {
        const unsigned char c = static_cast<unsigned char>(data[i]);
        o[i] = c >= 0x80 && c < 0xA0 ? cp1252High[c - 0x80] : char16_t(c);
    }
    return out;
}

const char *utf16Name()
{
    return QSysInfo::ByteOrder == QSysInfo::LittleEndian ? "UTF-16LE" : "UTF-16BE";
}

/// Converts with iconv straight to UTF-16; a byte that does not convert
/// becomes U+FFFD and the conversion goes on after it. `failures` counts
/// those bytes.
QString convert(iconv_t cd, const char *data, qsizetype size, qsizetype &failures)
{
    QString out(size + 16, Qt::Uninitialized);
    char *in = const_cast<char *>(data);
    size_t inLeft = size_t(size);
    qsizetype used = 0;  // UTF-16 units written
    bool flushed = false;
    for (;;) {
        char *base = reinterpret_cast<char *>(out.data());
        char *o = base + used * 2;
        size_t outLeft = size_t(out.size() - used) * 2;
        const size_t result = inLeft ? iconv(cd, &in, &inLeft, &o, &outLeft) : iconv(cd, nullptr, nullptr, &o, &outLeft);
        used = (o - base) / 2;
        if (result != size_t(-1)) {
            if (inLeft == 0 && flushed)
                break;
            flushed = inLeft == 0;  // the next call writes what the shift state holds
            continue;
        }
        if (errno == E2BIG) {
            out.resize(out.size() * 2 + 64);
            continue;
        }
        // EILSEQ or EINVAL: the byte that does not convert becomes U+FFFD.
        if (used >= out.size())
            out.resize(out.size() + 64);
        out[used++] = QChar(0xFFFD);
        ++failures;
        ++in;
        --inLeft;
        iconv(cd, nullptr, nullptr, nullptr, nullptr);
    }
    out.truncate(used);
    return out;
}

/// ISO-2022-JP (with the katakana and JIS X 0212 sets of its Microsoft
/// variants) rewritten as EUC-JP, which iconv reads with Microsoft's rows as
/// "EUC-JP-MS". Plain ISO-2022-JP in iconv refuses those rows.
QByteArray iso2022jpAsEucJp(const QByteArray &in)
{
    enum Mode { Ascii, Jis0208, Jis0212, Katakana } mode = Ascii;
    bool shifted = false;  // SO ... SI: katakana
    QByteArray out;
    out.reserve(in.size());
    const qsizetype n = in.size();
    for (qsizetype i = 0; i < n; ++i) {
        const unsigned char c = static_cast<unsigned char>(in[i]);
        if (c == 0x1B && i + 2 < n) {
            const char a = in[i + 1], b = in[i + 2];
            if (a == '(' && (b == 'B' || b == 'J' || b == 'H')) {
                mode = Ascii;
                i += 2;
                continue;
            }
            if (a == '(' && b == 'I') {
                mode = Katakana;
                i += 2;
                continue;
            }
            if (a == '$' && (b == 'B' || b == '@')) {
                mode = Jis0208;
                i += 2;
                continue;
            }
            if (a == '$' && b == '(' && i + 3 < n && in[i + 3] == 'D') {
                mode = Jis0212;
                i += 3;
                continue;
            }
            if (a == '$' && b == '(' && i + 3 < n && in[i + 3] == 'B') {
                mode = Jis0208;
                i += 3;
                continue;
            }
        }
        if (c == 0x0E) {
            shifted = true;
            continue;
        }
        if (c == 0x0F) {
            shifted = false;
            continue;
        }
        if (c >= 0xA1 && c <= 0xDF) {  // 8-bit half-width katakana
            out += char(0x8E);
            out += char(c);
            continue;
        }
        if (c < 0x21 || c > 0x7E) {  // controls and line ends pass through
            out += char(c);
            continue;
        }
        if (shifted || mode == Katakana) {
            if (c <= 0x5F) {
                out += char(0x8E);
                out += char(c | 0x80);
            } else {
                out += char(c);
            }
            continue;
        }
        if ((mode == Jis0208 || mode == Jis0212) && i + 1 < n) {
            const unsigned char d = static_cast<unsigned char>(in[i + 1]);
            if (d >= 0x21 && d <= 0x7E) {
                if (mode == Jis0212)
                    out += char(0x8F);
                out += char(c | 0x80);
                out += char(d | 0x80);
                ++i;
                continue;
            }
        }
        out += char(c);
    }
    return out;
}

bool isAscii(const QByteArray &bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

/// Charsets of one byte per character, and the GB family: what mail
/// clients most often declare for text that is in fact UTF-8.
bool isLegacySingleByte(const QByteArray &name)
{
    // Code pages of two bytes per character that are no GB charset.
    if (name == "cp932" || name == "cp949" || name == "cp950" || name == "windows-31j" || name == "cp50220" ||
        name == "cp50221" || name == "cp50222")
        return false;
    for (const char *prefix : {"iso-8859", "iso8859", "iso_8859", "latin", "windows-", "cp", "ibm", "koi8", "x-mac",
                               "mac", "tis-620", "gb", "euc-cn", "x-gbk", "x-euc-cn"})
        if (name.startsWith(prefix))
            return true;
    return false;
}

bool isIso2022Jp(const QByteArray &lower)
{
    return lower == "iso-2022-jp" || lower == "csiso2022jp" || lower == "iso-2022-jp-ms" || lower == "cp50220" ||
           lower == "cp50221" || lower == "cp50222" || lower == "iso2022jp";
}


}  // namespace

bool isValidUtf8(QByteArrayView bytes)
{
    const auto *p = reinterpret_cast<const unsigned char *>(bytes.data());
    const auto *const end = p + bytes.size();
    constexpr std::uint64_t lows = 0x0101010101010101ULL, highs = 0x8080808080808080ULL;
    while (p < end) {
        // Eight bytes of ASCII without a NUL at a time: most mail text.
        if (end - p >= 8) {
            std::uint64_t word;
            std::memcpy(&word, p, sizeof word);
            if ((word & highs) == 0 && ((word - lows) & ~word & highs) == 0) {
                p += 8;
                continue;
            }
        }
        const unsigned char c = *p;
        if (c < 0x80) {
            if (c == 0)
                return false;
            ++p;
            continue;
        }
        int more;
        std::uint32_t value, least;
        if ((c & 0xE0) == 0xC0) {
            more = 1;
            value = c & 0x1F;
            least = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            more = 2;
            value = c & 0x0F;
            least = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            more = 3;
            value = c & 0x07;
            least = 0x10000;
        } else {
            return false;
        }
        if (end - p <= more)
            return false;
        for (int i = 1; i <= more; ++i) {
            if ((p[i] & 0xC0) != 0x80)
                return false;
            value = (value << 6) | (p[i] & 0x3F);
        }
        // No overlong form, no surrogate, nothing past U+10FFFF.
        if (value < least || value > 0x10FFFF || (value & 0xFFFFF800) == 0xD800)
            return false;
        p += more + 1;
    }
    return true;
}

QString textOfBytes(const char *data, qsizetype size)
{
    if (isValidUtf8(QByteArrayView(data, size)))
        return QString::fromUtf8(data, size);
    return fromWindows1252(data, size);
}

QString decodeCharset(const QByteArray &bytes, const QByteArray &charset, bool *clean)
{
    if (clean)
        *clean = true;
    if (charset.isEmpty())
        return textOfBytes(bytes);
    const QByteArray lower = charset.trimmed().toLower();
    // GMime's charset tables exist only once it is started: text read
    // before any message is parsed (an RTF body of a data file's item)
    // starts it here.
    init();
    const char *canon = g_mime_charset_canon_name(lower.constData());
    const QByteArray name = QByteArray(canon ? canon : lower.constData()).toLower();
    if (name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii" || name.isEmpty())
        return textOfBytes(bytes);
    const bool utf8 = isValidUtf8(bytes);
    // Multi-byte UTF-8 is next to never also sensible text in a legacy
    // single-byte or GB charset: mail clients declare those for UTF-8 text.
    if (utf8 && (isLegacySingleByte(name) || isLegacySingleByte(lower)) && !isAscii(bytes))
        return QString::fromUtf8(bytes);
    QByteArray input = bytes;
    const char *from = name.constData();
    if (isIso2022Jp(lower) || isIso2022Jp(name)) {
        input = iso2022jpAsEucJp(bytes);
        from = "EUC-JP-MS";
    }
    qsizetype failures = 0;
    QString text;
    if (iconv_t cd = iconv_open(utf16Name(), from); cd != iconv_t(-1)) {
        text = convert(cd, input.constData(), input.size(), failures);
        iconv_close(cd);
    } else if (iconv_t gcd = g_mime_iconv_open(utf16Name(), from); gcd != iconv_t(-1)) {
        text = convert(gcd, input.constData(), input.size(), failures);
        g_mime_iconv_close(gcd);
    } else {
        // A charset nobody knows: UTF-8 when the bytes are UTF-8, else a
        // guess that may be wrong.
        if (clean)
            *clean = utf8 || isAscii(bytes);
        return textOfBytes(bytes);
    }
    if (failures == 0)
        return text;
    // Bytes that the declared charset does not read: UTF-8 when they are
    // that, else the declared reading with its gaps.
    if (utf8)
        return QString::fromUtf8(bytes);
    if (clean)
        *clean = false;
    return text;
}

}  // namespace store::mime
