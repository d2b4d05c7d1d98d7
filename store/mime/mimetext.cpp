// Text in header values: encoded-words (RFC 2047) decoded here, address
// lists that may not parse, and text made ready for MAPI.
//
// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "store/mime/mimetext.h"

#include "store/mime/mimefast.h"

#include <QRegularExpression>
#include <QStringList>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace store::mime {

namespace {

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
    if (isValidUtf8(text))
        return text.toByteArray();
    return textOfBytes(text.data(), text.size()).toUtf8();
}

}  // namespace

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
    const bool utf8 = isValidUtf8(raw);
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
    if (fastParsing()) {
        if (std::optional<std::vector<Address>> plain = parsePlainAddresses(raw))
            return std::move(*plain);
    }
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

namespace {

/// The first unit at or after `from` that is a CR or an LF that withCrLf
/// changes (an LF without a CR before it, a CR without an LF after it), or
/// `n`. Units that are neither are passed over eight at a time.
qsizetype nextLoneBreak(const char16_t *in, qsizetype from, qsizetype n)
{
    const auto lone = [&](qsizetype i) {
        const char16_t c = in[i];
        return (c == u'\n' && (i == 0 || in[i - 1] != u'\r')) || (c == u'\r' && (i + 1 == n || in[i + 1] != u'\n'));
    };
    qsizetype i = from;
#if defined(__SSE2__)
    const __m128i lf = _mm_set1_epi16('\n'), cr = _mm_set1_epi16('\r');
    while (n - i >= 8) {
        const __m128i units = _mm_loadu_si128(reinterpret_cast<const __m128i *>(in + i));
        unsigned mask = unsigned(_mm_movemask_epi8(_mm_or_si128(_mm_cmpeq_epi16(units, lf), _mm_cmpeq_epi16(units, cr))));
        while (mask != 0) {
            const qsizetype at = i + std::countr_zero(mask) / 2;
            if (lone(at))
                return at;
            mask &= mask - 1;  // the two bits of one unit
            mask &= mask - 1;
        }
        i += 8;
    }
#endif
    for (; i < n; ++i)
        if ((in[i] == u'\n' || in[i] == u'\r') && lone(i))
            return i;
    return n;
}

}  // namespace

QString withCrLf(const QString &text)
{
    // The breaks to change are counted first (text that has CR LF throughout
    // is given back as it is), then the runs between them are copied once
    // into a string of its final size. A CR right before an LF makes a CR
    // LF; any other CR, and any other LF, becomes one.
    const char16_t *const in = reinterpret_cast<const char16_t *>(text.utf16());
    const qsizetype n = text.size();
    qsizetype added = 0;
    for (qsizetype at = nextLoneBreak(in, 0, n); at < n; at = nextLoneBreak(in, at + 1, n))
        ++added;
    if (added == 0)
        return text;
    QString out(n + added, Qt::Uninitialized);
    char16_t *o = reinterpret_cast<char16_t *>(out.data());
    for (qsizetype copied = 0;;) {
        const qsizetype at = nextLoneBreak(in, copied, n);
        std::memcpy(o, in + copied, std::size_t(at - copied) * sizeof(char16_t));
        o += at - copied;
        if (at == n)
            break;
        *o++ = u'\r';
        *o++ = u'\n';
        copied = at + 1;
    }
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
