// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "mimetext.h"

#include <QRegularExpression>
#include <QStringList>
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

struct EncodedWord {
    qsizetype start, end;  // [start, end) in the raw value
    QByteArray charset;    // lower case, RFC 2231 language removed
    QByteArray bytes;      // decoded payload
};

QByteArray decodeQ(QByteArrayView payload)
{
    QByteArray out;
    out.reserve(payload.size());
    for (qsizetype i = 0; i < payload.size(); ++i) {
        const char c = payload[i];
        if (c == '_') {
            out += ' ';
        } else if (c == '=' && i + 2 < payload.size() && isxdigit(static_cast<unsigned char>(payload[i + 1])) &&
                   isxdigit(static_cast<unsigned char>(payload[i + 2]))) {
            out += char(QByteArray(payload.sliced(i + 1, 2).data(), 2).toInt(nullptr, 16));
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

/// The encoded-word that starts at `from`, if one does.
bool encodedWordAt(const QByteArray &raw, qsizetype from, EncodedWord &word)
{
    const qsizetype q1 = raw.indexOf('?', from + 2);
    if (q1 < 0 || q1 == from + 2 || q1 + 3 >= raw.size() || raw[q1 + 2] != '?')
        return false;
    const char encoding = raw[q1 + 1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q')
        return false;
    const qsizetype q3 = raw.indexOf("?=", q1 + 3);
    if (q3 < 0)
        return false;
    for (qsizetype i = from + 2; i < q3; ++i)
        if (raw[i] == ' ' || raw[i] == '\t' || raw[i] == '\r' || raw[i] == '\n')
            return false;
    QByteArray charset = raw.mid(from + 2, q1 - from - 2).toLower();
    if (const qsizetype star = charset.indexOf('*'); star >= 0)
        charset.truncate(star);
    const QByteArrayView payload = QByteArrayView(raw).sliced(q1 + 3, q3 - q1 - 3);
    word.start = from;
    word.end = q3 + 2;
    word.charset = charset;
    word.bytes = (encoding == 'B' || encoding == 'b') ? QByteArray::fromBase64(payload.toByteArray()) : decodeQ(payload);
    return true;
}

/// Raw text outside encoded-words, as UTF-8.
QByteArray asUtf8(QByteArrayView text)
{
    if (g_utf8_validate(text.data(), text.size(), nullptr))
        return text.toByteArray();
    return textOfBytes(text.data(), text.size()).toUtf8();
}

}  // namespace

QString textOfBytes(const char *data, qsizetype size)
{
    if (g_utf8_validate(data, size, nullptr))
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
    const char *canon = g_mime_charset_canon_name(lower.constData());
    const QByteArray name = QByteArray(canon ? canon : lower.constData()).toLower();
    if (name == "utf-8" || name == "utf8" || name == "us-ascii" || name == "ascii" || name.isEmpty())
        return textOfBytes(bytes);
    const bool utf8 = g_utf8_validate(bytes.constData(), bytes.size(), nullptr);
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

namespace {

/// Walks a header value: `rawText` gets the text outside encoded-words (as
/// it stands), `decoded` the text of each run of encoded-words that nothing
/// but blanks separate. The blanks between the words of a run are no text
/// (RFC 2047), and the words of one charset within a run are decoded
/// together, since a character may be split between two of them; a run may
/// change charset from word to word.
template <class RawText, class Decoded>
void walkEncodedWords(const QByteArray &raw, RawText &&rawText, Decoded &&decoded)
{
    qsizetype pos = 0;
    while (pos < raw.size()) {
        const qsizetype at = raw.indexOf("=?", pos);
        EncodedWord word;
        if (at < 0 || !encodedWordAt(raw, at, word)) {
            const qsizetype stop = at < 0 ? raw.size() : at + 2;
            rawText(QByteArrayView(raw).sliced(pos, stop - pos));
            pos = stop;
            continue;
        }
        if (at > pos)
            rawText(QByteArrayView(raw).sliced(pos, at - pos));
        QString text;
        QByteArray bytes = word.bytes;
        QByteArray charset = word.charset;
        qsizetype end = word.end;
        for (;;) {
            qsizetype next = end;
            while (next < raw.size() && (raw[next] == ' ' || raw[next] == '\t' || raw[next] == '\r' || raw[next] == '\n'))
                ++next;
            EncodedWord following;
            if (next >= raw.size() || !QByteArrayView(raw).sliced(next).startsWith("=?") ||
                !encodedWordAt(raw, next, following))
                break;
            if (following.charset == charset) {
                bytes += following.bytes;
            } else {
                text += decodeCharset(bytes, charset);
                bytes = following.bytes;
                charset = following.charset;
            }
            end = following.end;
        }
        text += decodeCharset(bytes, charset);
        decoded(text);
        pos = end;
    }
}

}  // namespace

QByteArray normalizeHeaderValue(const QByteArray &raw)
{
    const bool utf8 = g_utf8_validate(raw.constData(), raw.size(), nullptr);
    if (utf8 && !raw.contains("=?"))
        return raw;
    QByteArray out;
    out.reserve(raw.size() + 16);
    walkEncodedWords(
        raw, [&](QByteArrayView text) { out += asUtf8(text); },
        [&](const QString &text) { out += "=?UTF-8?B?" + text.toUtf8().toBase64() + "?="; });
    return out;
}

QString decodeHeaderText(const QByteArray &raw)
{
    // Decoded here, word by word: GMime 3.2's decoder cuts a run of words
    // whose first is padded base64.
    char *unfolded = g_mime_utils_header_unfold(raw.constData());
    const QByteArray value(unfolded);
    g_free(unfolded);
    QString text;
    walkEncodedWords(
        value, [&](QByteArrayView raw) { text += textOfBytes(raw.data(), raw.size()); },
        [&](const QString &decoded) { text += decoded; });
    return text.trimmed();
}

namespace {

void collect(InternetAddressList *list, std::vector<Address> &out)
{
    const int count = list ? internet_address_list_length(list) : 0;
    for (int i = 0; i < count; ++i) {
        InternetAddress *ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            collect(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            const char *name = internet_address_get_name(ia);
            // A tab that folding left inside a quoted name is a blank.
            Address a{name ? withoutControls(QString::fromUtf8(name)).trimmed() : QString(),
                      addr ? QString::fromUtf8(addr).trimmed() : QString()};
            // A quoted text alone ("Mario Rossi") is a name without an
            // address, not an address in quotes.
            if (a.name.isEmpty() && a.address.size() >= 2 && a.address.startsWith(QLatin1Char('"')) &&
                a.address.endsWith(QLatin1Char('"')) && !a.address.contains(QLatin1Char('@'))) {
                a.name = a.address.mid(1, a.address.size() - 2).trimmed();
                a.address.clear();
            }
            if (!a.address.isEmpty() || !a.name.isEmpty())
                out.push_back(std::move(a));
        }
    }
}

/// What a value that GMime cannot parse still says: each comma-separated
/// piece is one mailbox, its word with "@" the address.
std::vector<Address> readableAddresses(const QString &text)
{
    std::vector<Address> out;
    for (const QString &piece : text.split(QLatin1Char(','), Qt::SkipEmptyParts)) {
        if (!std::any_of(piece.begin(), piece.end(), [](QChar c) { return c.isLetterOrNumber(); }))
            continue;  // punctuation only (an empty list ";")
        QStringList words = piece.simplified().split(QLatin1Char(' '), Qt::SkipEmptyParts);
        Address a;
        for (qsizetype i = words.size() - 1; i >= 0; --i) {
            if (words[i].contains(QLatin1Char('@'))) {
                a.address = words[i];
                words.removeAt(i);
                break;
            }
        }
        static const QString trim = QStringLiteral("<>\"'()[];:");
        while (!a.address.isEmpty() && trim.contains(a.address.front()))
            a.address.remove(0, 1);
        while (!a.address.isEmpty() && trim.contains(a.address.back()))
            a.address.chop(1);
        a.name = words.join(QLatin1Char(' '));
        if (a.name.size() >= 2 && a.name.front() == QLatin1Char('"') && a.name.back() == QLatin1Char('"'))
            a.name = a.name.mid(1, a.name.size() - 2);
        if (!a.name.isEmpty() || !a.address.isEmpty())
            out.push_back(std::move(a));
    }
    return out;
}

}  // namespace

std::vector<Address> parseAddresses(const QByteArray &raw)
{
    std::vector<Address> out;
    if (raw.trimmed().isEmpty())
        return out;
    // Unfolded first: a line break inside a quoted name is no part of it.
    char *unfolded = g_mime_utils_header_unfold(raw.constData());
    const QByteArray normalized = normalizeHeaderValue(QByteArray(unfolded));
    g_free(unfolded);
    bool parsed = false;  // GMime found mailboxes or groups (an empty group is no failure)
    if (InternetAddressList *list = internet_address_list_parse(nullptr, normalized.constData())) {
        collect(list, out);
        parsed = internet_address_list_length(list) > 0;
        g_object_unref(list);
    }
    const bool anyAddress = std::any_of(out.begin(), out.end(), [](const Address &a) { return !a.address.isEmpty(); });
    if (!parsed || (!anyAddress && raw.contains('@')))
        out = readableAddresses(decodeHeaderText(raw));
    return out;
}

QString withoutMimeStructure(const QString &text, bool *encoded)
{
    if (encoded)
        *encoded = false;
    const QStringList lines = text.split(QLatin1Char('\n'));
    const auto isHeader = [](QStringView line) {
        qsizetype colon = 0;
        while (colon < line.size() && line[colon] > QLatin1Char(' ') && line[colon] < QChar(0x7F) &&
               line[colon] != QLatin1Char(':'))
            ++colon;
        return colon > 0 && colon < line.size() && line[colon] == QLatin1Char(':');
    };
    const auto isDelimiter = [](QStringView line) {
        line = line.trimmed();
        return line.size() > 2 && line.startsWith(u"--") &&
               std::none_of(line.begin(), line.end(), [](QChar c) { return c.isSpace(); });
    };
    QStringList kept;
    for (qsizetype i = 0; i < lines.size(); ++i) {
        const QStringView line = QStringView(lines[i]);
        const bool headersFollow = i + 1 < lines.size() && isHeader(lines[i + 1]);
        if (!isDelimiter(line) || (!headersFollow && !line.trimmed().endsWith(u"--")))
        {
            kept << lines[i];
            continue;
        }
        // A delimiter line and the header block of its part.
        for (++i; i < lines.size() && !QStringView(lines[i]).trimmed().isEmpty(); ++i) {
            static const QRegularExpression encoding(
                QStringLiteral("^content-transfer-encoding:\\s*(base64|quoted-printable|x-uue|uue)"),
                QRegularExpression::CaseInsensitiveOption);
            if (encoded && encoding.match(lines[i]).hasMatch())
                *encoded = true;
        }
    }
    return kept.join(QLatin1Char('\n'));
}

QString withCrLf(const QString &text)
{
    // Line by line, with the string's own (vectorised) searches: text that
    // has CR LF throughout is given back as it is, other text is copied a
    // line at a time.
    const QStringView v(text);
    const qsizetype n = v.size();
    QString out;
    bool changed = false;
    qsizetype copied = 0;  // input before this is in `out`
    const auto breakAt = [&](qsizetype pos, qsizetype resume) {
        if (!changed) {
            out.reserve(n + n / 16 + 2);
            changed = true;
        }
        out.append(v.sliced(copied, pos - copied));
        out.append(u"\r\n");
        copied = resume;
    };
    for (qsizetype at = 0; at < n;) {
        qsizetype lf = v.indexOf(u'\n', at);
        if (lf < 0)
            lf = n;
        // A CR right before the LF makes a CR LF; any other CR stands alone.
        const qsizetype crlf = lf < n && lf > at && v[lf - 1] == u'\r' ? lf - 1 : -1;
        const qsizetype end = crlf >= 0 ? crlf : lf;
        for (qsizetype cr = v.sliced(at, end - at).indexOf(u'\r'); cr >= 0;) {
            const qsizetype pos = at + cr;
            breakAt(pos, pos + 1);
            const qsizetype next = v.sliced(pos + 1, end - pos - 1).indexOf(u'\r');
            cr = next < 0 ? -1 : pos + 1 + next - at;
        }
        if (lf < n && crlf < 0)
            breakAt(lf, lf + 1);
        at = lf + 1;
    }
    if (!changed)
        return text;
    out.append(v.sliced(copied));
    return out;
}

QString withoutControls(QString text)
{
    for (QChar &c : text) {
        const char16_t u = c.unicode();
        if (u < 0x20 || u == 0x7F || (u >= 0x80 && u < 0xA0))
            c = QLatin1Char(' ');
    }
    return text;
}

}  // namespace store::mime
