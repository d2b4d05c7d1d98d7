// Reading IMAP responses: lines with their literals, each bounded, then a
// parse that checks every index it uses. A server that sends something
// that is not IMAP ends the session with Broken; nothing it sends can make
// the parse read outside what was received or allocate more than the
// limits allow.
#include "protocol.h"

#include <algorithm>
#include <cstring>

namespace store::imap {

namespace {

constexpr std::size_t kDefaultLiteral = 1u << 20;
// Bounds on list nesting (the depth of recursion in parseValue), on the values in one response,
// and on how many bytes fill() asks the stream for at a time.
constexpr int kMaxDepth = 64;
constexpr std::size_t kMaxValues = 1u << 20;
constexpr qsizetype kChunk = 64 * 1024;

[[noreturn]] void malformed(const char *what)
{
    throw Broken{QStringLiteral("il server ha inviato una risposta non conforme al protocollo IMAP (%1)")
                     .arg(QLatin1String(what))};
}

// At most 19 digits, so the largest accepted value, 9999999999999999999, still fits in 64 bits and
// the multiplication cannot wrap. Empty text, signs or any non-digit give nullopt.
std::optional<std::uint64_t> numberOf(const QByteArray &text)
{
    if (text.isEmpty() || text.size() > 19)
        return std::nullopt;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return std::nullopt;
        v = v * 10 + std::uint64_t(c - '0');
    }
    return v;
}

bool isStatusWord(const QByteArray &w)
{
    return w == "OK" || w == "NO" || w == "BAD" || w == "BYE" || w == "PREAUTH";
}

/// Walks the lines and literals of one response.
class Cursor {
public:
    // seg_ is the current line and pos_ the offset within it. Literal seg_ follows line seg_, so
    // at a line's end literalNext() tells whether a literal or the end of the response comes next.
    Cursor(const std::vector<QByteArray> &lines, const std::vector<QByteArray> &literals)
        : lines_(lines), literals_(literals)
    {
    }

    bool lineEnd() const { return pos_ >= lines_[seg_].size(); }
    bool atEnd() const { return lineEnd() && seg_ >= literals_.size(); }
    bool literalNext() const { return lineEnd() && seg_ < literals_.size(); }
    // Gives '\0' at a line's end, which matches none of the characters its callers test for.
    char peek() const { return lineEnd() ? '\0' : lines_[seg_].at(pos_); }
    void skip() { ++pos_; }
    void spaces()
    {
        while (!lineEnd() && peek() == ' ')
            ++pos_;
    }

    /// An atom: up to a space, a parenthesis or the end of the line; a
    /// "[...]" inside it (BODY[...]) is taken whole.
    QByteArray atom()
    {
        const QByteArray &l = lines_[seg_];
        const qsizetype from = pos_;
        while (pos_ < l.size()) {
            const char c = l.at(pos_);
            if (c == ' ' || c == '(' || c == ')' || c == '"' || c == '{')
                break;
            // Brackets are skipped whole, so BODY[HEADER.FIELDS (FROM)] comes out as one atom
            // despite the space and parentheses inside them.
            if (c == '[') {
                const qsizetype close = l.indexOf(']', pos_);
                if (close < 0)
                    malformed("parentesi quadra non chiusa");
                pos_ = close + 1;
                continue;
            }
            ++pos_;
        }
        return l.mid(from, pos_ - from);
    }

    QByteArray quoted()
    {
        const QByteArray &l = lines_[seg_];
        ++pos_;  // the opening quote
        QByteArray out;
        while (true) {
            if (pos_ >= l.size())
                malformed("stringa non chiusa");
            const char c = l.at(pos_++);
            if (c == '"')
                return out;
            if (c == '\\') {
                if (pos_ >= l.size())
                    malformed("stringa non chiusa");
                out += l.at(pos_++);
            } else {
                out += c;
            }
        }
    }

    // Moves to the line after the literal, at its first byte.
    QByteArray literal()
    {
        QByteArray out = literals_[seg_];
        ++seg_;
        pos_ = 0;
        return out;
    }

    /// The rest of the current line as it is.
    QByteArray rest()
    {
        const QByteArray &l = lines_[seg_];
        QByteArray out = l.mid(pos_);
        pos_ = l.size();
        return out;
    }

private:
    const std::vector<QByteArray> &lines_;
    const std::vector<QByteArray> &literals_;
    std::size_t seg_ = 0;
    qsizetype pos_ = 0;
};

Value parseValue(Cursor &c, int depth, std::size_t &count)
{
    // count is shared across the whole response, so the bound also covers values inside nested
    // lists.
    if (++count > kMaxValues)
        malformed("troppi valori");
    Value v;
    // A literal standing where a value is expected is a string.
    if (c.literalNext()) {
        v.type = Value::Type::String;
        v.text = c.literal();
        return v;
    }
    const char ch = c.peek();
    if (ch == '(') {
        if (depth >= kMaxDepth)
            malformed("liste annidate troppo a fondo");
        c.skip();
        v.type = Value::Type::List;
        while (true) {
            c.spaces();
            // Running out of lines and literals before ')' means the list was never closed.
            if (c.atEnd())
                malformed("lista non chiusa");
            if (!c.literalNext() && c.peek() == ')') {
                c.skip();
                return v;
            }
            v.items.push_back(parseValue(c, depth + 1, count));
        }
    }
    if (ch == '"') {
        v.type = Value::Type::String;
        v.text = c.quoted();
        return v;
    }
    // Neither can start a value. A '{' can only remain here when it is not at the end of its line,
    // because next() cuts announced literals off.
    if (ch == ')' || ch == '{')
        malformed("carattere inatteso");
    v.text = c.atom();
    if (v.text.isEmpty())
        malformed("valore vuoto");
    // NIL in any letter case becomes Nil with empty text, as str() promises.
    v.type = v.text.compare("NIL", Qt::CaseInsensitive) == 0 ? Value::Type::Nil : Value::Type::Atom;
    if (v.type == Value::Type::Nil)
        v.text.clear();
    return v;
}

void parseStatus(Cursor &c, Response &r)
{
    c.spaces();
    // For "[UIDNEXT 4392] Predicted next UID": the first ']' is at 13, so code becomes "UIDNEXT",
    // codeArgs becomes "4392" and text becomes "Predicted next UID". Without a ']', text stays
    // empty.
    if (!c.lineEnd() && c.peek() == '[') {
        QByteArray inside = c.rest();
        const qsizetype close = inside.indexOf(']');
        // A code without its closing bracket is taken to the end of the line.
        QByteArray code = close < 0 ? inside.mid(1) : inside.mid(1, close - 1);
        r.text = close < 0 ? QByteArray() : inside.mid(close + 1).trimmed();
        const qsizetype space = code.indexOf(' ');
        r.code = (space < 0 ? code : code.left(space)).toUpper();
        r.codeArgs = space < 0 ? QByteArray() : code.mid(space + 1).trimmed();
    } else {
        r.text = c.rest().trimmed();
    }
    // Literals after a status text belong to no IMAP response; they were
    // read (within their limit) and are left unused.
}

}  // namespace

std::optional<std::uint64_t> Value::number() const
{
    if (type != Type::Atom)
        return std::nullopt;
    return numberOf(text);
}

bool Response::isStatus() const
{
    return isStatusWord(word);
}

QString Response::shown() const
{
    QByteArray all = code.isEmpty() ? text : "[" + code + (codeArgs.isEmpty() ? "" : " " + codeArgs) + "] " + text;
    all = all.trimmed();
    // Cut to 300 bytes before decoding, so a UTF-8 sequence may be split at the cut.
    if (all.size() > 300)
        all = all.left(300) + "...";
    QString out = QString::fromUtf8(all);
    // Control characters and DEL become spaces, so the shown text stays on one line.
    for (QChar &ch : out)
        if (ch.unicode() < 0x20 || ch.unicode() == 0x7f)
            ch = QLatin1Char(' ');
    return out;
}

Response parseResponse(const std::vector<QByteArray> &lines, const std::vector<QByteArray> &literals)
{
    // Each line but the last is followed by a literal, so there must be exactly one more line than
    // literals. The empty case is rejected before Cursor reads lines_[0].
    if (lines.empty() || lines.size() != literals.size() + 1)
        malformed("struttura");
    Cursor c(lines, literals);
    Response r;
    if (c.literalNext())
        malformed("risposta senza etichetta");
    const char first = c.peek();
    if (first == '+') {
        r.kind = Response::Kind::Continuation;
        c.skip();
        parseStatus(c, r);
        return r;
    }
    // "*" marks an untagged response; any other first atom is a tag.
    const QByteArray head = c.atom();
    if (head.isEmpty())
        malformed("risposta senza etichetta");
    if (head == "*") {
        r.kind = Response::Kind::Untagged;
    } else {
        r.kind = Response::Kind::Tagged;
        r.tag = head;
    }
    c.spaces();
    if (c.literalNext())
        malformed("risposta senza nome");
    QByteArray word = c.atom();
    // Only untagged responses may carry a number before the word: "* 3 FETCH (...)" gives number 3
    // and word FETCH.
    if (r.kind == Response::Kind::Untagged) {
        if (auto n = numberOf(word)) {
            r.number = n;
            c.spaces();
            if (c.literalNext())
                malformed("risposta senza nome");
            word = c.atom();
        }
    }
    r.word = word.toUpper();
    if (r.word.isEmpty())
        malformed("risposta senza nome");
    if (r.isStatus()) {
        parseStatus(c, r);
        return r;
    }
    // A tagged line is always a completion, so anything but OK, NO or BAD there is malformed.
    if (r.kind == Response::Kind::Tagged)
        malformed("completamento senza OK, NO o BAD");
    // "* SEARCH 2 84 882" gives numbers 2, 84 and 882; a non-numeric atom is malformed.
    if (r.word == "SEARCH") {
        while (true) {
            c.spaces();
            if (c.atEnd())
                break;
            if (c.literalNext() || c.peek() == '(') {
                // "(MODSEQ n)" and the like at the end: not used.
                break;
            }
            const auto n = numberOf(c.atom());
            if (!n)
                malformed("numero non valido in SEARCH");
            r.numbers.push_back(*n);
        }
        return r;
    }
    // Only these words get their values parsed. Others, such as EXISTS or EXPUNGE, keep just their
    // number and word.
    if (r.word == "CAPABILITY" || r.word == "LIST" || r.word == "LSUB" || r.word == "FLAGS" || r.word == "FETCH" ||
        r.word == "ENABLED") {
        std::size_t count = 0;
        while (true) {
            c.spaces();
            if (c.atEnd())
                break;
            r.values.push_back(parseValue(c, 0, count));
        }
    }
    return r;
}

// ---------------------------------------------------------------------------
// Reading

void ResponseReader::fill()
{
    // Compacts once half the buffer is consumed. For example, with start_ at 60 of 100 bytes, the
    // first 60 are dropped and 40 unread bytes remain. This avoids both endless growth and moving
    // the data on every read.
    if (start_ > 0 && start_ >= buffer_.size() / 2) {
        buffer_.remove(0, start_);
        start_ = 0;
    }
    const qsizetype had = buffer_.size();
    // Grows by kChunk for readSome to write into, then shrinks to what actually arrived. On an
    // exception the old size is restored, so buffer_ only ever holds received bytes.
    buffer_.resize(had + kChunk);
    std::size_t got = 0;
    try {
        got = stream_.readSome(buffer_.data() + had, std::size_t(kChunk));
    } catch (...) {
        buffer_.resize(had);
        throw;
    }
    buffer_.resize(had + qsizetype(got));
}

QByteArray ResponseReader::line(std::size_t limit)
{
    // Counts bytes after start_ already searched for '\n', so each pass searches only new bytes.
    // It is kept relative to start_ because fill() may remove the bytes before it.
    qsizetype scanned = 0;  // from start_, which fill() may move
    while (true) {
        const qsizetype nl = buffer_.indexOf('\n', start_ + scanned);
        if (nl >= 0) {
            qsizetype end = nl;
            // The CR is dropped only when it directly precedes the LF; a bare LF ends a line too.
            if (end > start_ && buffer_.at(end - 1) == '\r')
                --end;
            QByteArray out = buffer_.mid(start_, end - start_);
            start_ = nl + 1;
            return out;
        }
        scanned = buffer_.size() - start_;
        // Checked only while no LF has been found, so a line found whole in the buffer may exceed
        // the limit; next() catches that with its total.
        if (std::size_t(scanned) > limit)
            throw Broken{QStringLiteral("il server ha inviato una riga più lunga di %1 byte").arg(limit)};
        fill();
    }
}

Response ResponseReader::next(const Limits &limits)
{
    std::vector<QByteArray> lines;
    std::vector<QByteArray> literals;
    QByteArray before;  // the response's text so far, for the literal limit
    std::size_t total = 0;
    while (true) {
        QByteArray l = line(limits.line);
        // total sums every line of one response, literals excluded.
        total += std::size_t(l.size());
        if (total > limits.line)
            throw Broken{QStringLiteral("il server ha inviato una risposta più lunga di %1 byte").arg(limits.line)};
        // A literal is announced by {n} (or {n+}, or ~{n} for binary) at the end of a line.
        std::optional<std::uint64_t> size;
        // For "* 1 FETCH (BODY[] {42}", digits is "42", so size is 42 and the line is kept as "* 1
        // FETCH (BODY[] ". With "{42+}", the '+' is chopped first.
        if (l.endsWith('}')) {
            const qsizetype open = l.lastIndexOf('{');
            if (open >= 0) {
                QByteArray digits = l.mid(open + 1, l.size() - open - 2);
                if (digits.endsWith('+'))
                    digits.chop(1);
                size = numberOf(digits);
                if (!size)
                    malformed("dimensione di un literal non valida");
                // A '~' before the brace is cut off as well.
                l.truncate(open > 0 && l.at(open - 1) == '~' ? open - 1 : open);
            }
        }
        // before holds the lines so far, with one space per literal, so limits.literal sees the
        // text that announced this literal.
        before += l;
        lines.push_back(std::move(l));
        if (!size)
            break;
        const std::uint64_t limit = limits.literal ? limits.literal(before) : kDefaultLiteral;
        // The announced size is checked before data is allocated for it.
        if (*size > limit)
            throw Broken{QStringLiteral("il server ha annunciato un dato di %1 byte, più dei %2 attesi")
                             .arg(*size)
                             .arg(limit)};
        // Read in place: what is buffered first, then straight from the stream.
        QByteArray data;
        data.resize(qsizetype(*size));
        // Bytes already buffered past start_ go first; the rest are read from the stream straight
        // into data, without passing through buffer_.
        qsizetype have = std::min<qsizetype>(qsizetype(*size), buffer_.size() - start_);
        std::memcpy(data.data(), buffer_.constData() + start_, std::size_t(have));
        start_ += have;
        while (have < data.size())
            have += qsizetype(stream_.readSome(data.data() + have, std::size_t(data.size() - have)));
        literals.push_back(std::move(data));
        before += ' ';
    }
    return parseResponse(lines, literals);
}

}  // namespace store::imap
