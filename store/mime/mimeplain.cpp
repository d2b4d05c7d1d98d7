// Header values in the plain forms that most mail has, read without GMime:
// address lists of bare addresses and "Name <address>" (a name of atoms, of
// one quoted string or of encoded-words alone), and parameter lists of
// tokens and quoted strings. Each reader answers only for a value that it
// is sure GMime reads the same way, and leaves every other value (8-bit
// bytes, encoded-words mixed with other text, comments, groups, escapes,
// folds inside a name, RFC 2231 parameters, ...) to GMime: nothing outside
// its narrow grammar is guessed at.
#include "store/mime/mimetext.h"

namespace store::mime {

namespace {

/// RFC 5322 atext: the characters of an atom.
bool isAtext(char c)
{
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
        return true;
    switch (c) {
    case '!': case '#': case '$': case '%': case '&': case '\'': case '*': case '+': case '-':
    case '/': case '=': case '?': case '^': case '_': case '`': case '{': case '|': case '}': case '~':
        return true;
    default:
        return false;
    }
}

bool isBlank(char c)
{
    return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

/// local@domain, both dot-atoms; no punycode label (GMime may show it
/// decoded).
bool isPlainAddress(QByteArrayView a)
{
    if (a.indexOf("=?") >= 0)
        return false;
    const qsizetype at = a.indexOf('@');
    if (at <= 0 || at == a.size() - 1 || a.indexOf('@', at + 1) >= 0)
        return false;
    const auto dotAtom = [](QByteArrayView s) {
        if (s.isEmpty() || s.front() == '.' || s.back() == '.')
            return false;
        for (qsizetype i = 0; i < s.size(); ++i) {
            if (s[i] == '.') {
                if (s[i - 1] == '.')
                    return false;
            } else if (!isAtext(s[i])) {
                return false;
            }
        }
        return true;
    };
    const QByteArrayView domain = a.sliced(at + 1);
    if (!dotAtom(a.first(at)) || !dotAtom(domain))
        return false;
    for (qsizetype i = 0; i + 4 <= domain.size(); ++i)
        if ((i == 0 || domain[i - 1] == '.') && QByteArrayView(domain.sliced(i, 4)).compare("xn--", Qt::CaseInsensitive) == 0)
            return false;
    return true;
}

/// Whether a word is one encoded-word (RFC 2047) as a whole.
bool isEncodedWord(QByteArrayView word)
{
    if (word.size() < 8 || !word.startsWith("=?") || !word.endsWith("?="))
        return false;
    const qsizetype q1 = word.indexOf('?', 2);
    if (q1 <= 2 || q1 + 2 >= word.size() - 2 || word[q1 + 2] != '?')
        return false;
    const char encoding = word[q1 + 1];
    if (encoding != 'B' && encoding != 'b' && encoding != 'Q' && encoding != 'q')
        return false;
    return word.indexOf('?', q1 + 3) == word.size() - 2;
}

/// A display name: atoms that single blanks separate, one quoted string
/// of printable ASCII without escapes, tabs or runs of blanks, or a run of
/// encoded-words that single blanks separate (decoded as the header's
/// normalization and GMime decode it: the run as one text). The name as
/// parseAddresses() gives it; false for any other form.
bool plainName(QByteArrayView phrase, QString &name)
{
    if (phrase.isEmpty())
        return true;
    if (phrase.startsWith("=?")) {
        qsizetype from = 0;
        while (from < phrase.size()) {
            qsizetype blank = phrase.indexOf(' ', from);
            if (blank < 0)
                blank = phrase.size();
            if (!isEncodedWord(phrase.sliced(from, blank - from)))
                return false;
            from = blank + 1;
        }
        if (phrase.back() == ' ')
            return false;
        const QString text = decodeHeaderText(phrase.toByteArray());
        // GMime hands the name over as a C string: a NUL would cut it.
        if (text.contains(QChar(0)))
            return false;
        name = withoutControls(text).trimmed();
        return true;
    }
    if (phrase.indexOf("=?") >= 0)
        return false;  // encoded-words mixed with other text, or in quotes
    if (phrase.front() == '"') {
        if (phrase.size() < 2 || phrase.back() != '"')
            return false;
        const QByteArrayView inside = phrase.sliced(1, phrase.size() - 2);
        for (qsizetype i = 0; i < inside.size(); ++i) {
            const char c = inside[i];
            if (c < ' ' || c > '~' || c == '"' || c == '\\' || c == '<' || c == '>' ||
                (c == ' ' && i > 0 && inside[i - 1] == ' '))
                return false;
        }
        name = QString::fromLatin1(inside).trimmed();
        return true;
    }
    for (qsizetype i = 0; i < phrase.size(); ++i) {
        const char c = phrase[i];
        if (c == ' ') {
            if (i == 0 || i == phrase.size() - 1 || phrase[i - 1] == ' ')
                return false;
        } else if (!isAtext(c)) {
            return false;
        }
    }
    name = QString::fromLatin1(phrase);
    return true;
}

}  // namespace

std::optional<std::vector<Address>> parsePlainAddresses(QByteArrayView raw)
{
    // Only ASCII without the characters of the forms left to GMime.
    for (const char c : raw) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x7F || (u < ' ' && !isBlank(c)) || c == '\\' || c == '(' || c == ')' || c == ':' || c == ';' ||
            c == '[' || c == ']')
            return std::nullopt;
    }
    std::vector<Address> out;
    qsizetype pos = 0;
    const qsizetype n = raw.size();
    for (;;) {
        while (pos < n && isBlank(raw[pos]))
            ++pos;
        if (pos == n)
            return std::nullopt;  // nothing, or nothing after a comma
        // One element: up to the next comma outside a quoted string.
        qsizetype end = pos;
        bool quoted = false;
        while (end < n && (quoted || raw[end] != ',')) {
            if (raw[end] == '"')
                quoted = !quoted;
            ++end;
        }
        if (quoted)
            return std::nullopt;
        QByteArrayView element = raw.sliced(pos, end - pos);
        while (!element.isEmpty() && isBlank(element.back()))
            element.chop(1);
        if (element.isEmpty())
            return std::nullopt;
        Address a;
        if (element.back() == '>') {
            const qsizetype open = element.lastIndexOf('<');
            if (open < 0)
                return std::nullopt;
            const QByteArrayView address = element.sliced(open + 1, element.size() - open - 2);
            QByteArrayView phrase = element.first(open);
            while (!phrase.isEmpty() && phrase.back() == ' ')
                phrase.chop(1);
            if (!isPlainAddress(address) || !plainName(phrase, a.name))
                return std::nullopt;
            a.address = QString::fromLatin1(address);
        } else {
            if (!isPlainAddress(element))
                return std::nullopt;
            a.address = QString::fromLatin1(element);
        }
        out.push_back(std::move(a));
        if (end == n)
            return out;
        pos = end + 1;
    }
}

std::optional<QString> plainParameter(QByteArrayView params, QByteArrayView name)
{
    // RFC 2045 token characters.
    const auto isToken = [](char c) {
        return c > ' ' && c < 0x7F && !QByteArrayView("()<>@,;:\\\"/[]?=").contains(c);
    };
    for (const char c : params) {
        const auto u = static_cast<unsigned char>(c);
        if (u >= 0x7F || (u < ' ' && !isBlank(c)) || c == '\\')
            return std::nullopt;
    }
    if (params.indexOf("=?") >= 0)
        return std::nullopt;
    QString found;  // null while the parameter is not found
    const qsizetype n = params.size();
    qsizetype pos = 0;
    for (;;) {
        while (pos < n && (isBlank(params[pos]) || params[pos] == ';'))
            ++pos;
        if (pos == n)
            return found;
        const qsizetype nameStart = pos;
        while (pos < n && isToken(params[pos]))
            ++pos;
        const QByteArrayView paramName = params.sliced(nameStart, pos - nameStart);
        if (paramName.isEmpty() || paramName.contains('*') || pos == n || params[pos] != '=')
            return std::nullopt;
        ++pos;
        QByteArrayView value;
        if (pos < n && params[pos] == '"') {
            const qsizetype close = params.indexOf('"', pos + 1);
            if (close < 0)
                return std::nullopt;
            value = params.sliced(pos + 1, close - pos - 1);
            if (value.isEmpty())
                return std::nullopt;
            for (qsizetype i = 0; i < value.size(); ++i)
                if (value[i] < ' ' || (value[i] == ' ' && (i == 0 || i == value.size() - 1 || value[i - 1] == ' ')))
                    return std::nullopt;
            pos = close + 1;
        } else {
            const qsizetype valueStart = pos;
            while (pos < n && isToken(params[pos]))
                ++pos;
            value = params.sliced(valueStart, pos - valueStart);
            if (value.isEmpty())
                return std::nullopt;
        }
        while (pos < n && isBlank(params[pos]))
            ++pos;
        if (pos < n && params[pos] != ';')
            return std::nullopt;
        if (paramName.compare(name, Qt::CaseInsensitive) == 0) {
            if (!found.isNull())
                return std::nullopt;  // named twice
            found = QString::fromLatin1(value);
        }
    }
}

}  // namespace store::mime
