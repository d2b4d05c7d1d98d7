// Reading mbox files: where each message starts and ends, what its "From "
// line and headers say of it, and its bytes with the quoting undone.
#include "internal.h"

#include "store/syserror.h"

#include <QTimeZone>

#include <algorithm>
#include <cstring>

#include <sys/stat.h>
#include <unistd.h>

namespace store::mbox {

// ---------------------------------------------------------------------------
// Lines

LineReader::LineReader(int fd, std::int64_t from, std::int64_t to, QString name)
    : fd_(fd), offset_(from), limit_(to), name_(std::move(name))
{
    // The buffer starts at one chunk and is doubled by fill() only when a single line does not
    // fit.
    buffer_.resize(kChunk);
}

// Moves reading to `offset` and discards what is buffered, so the next line starts exactly there.
// Used after a framed message to skip its body.
void LineReader::seek(std::int64_t offset)
{
    offset_ = offset;
    begin_ = end_ = 0;
    eof_ = false;
}

// Appends more bytes to the buffer, reading no further than `limit_` when it is set. Returns false
// at the limit, at the end of the file, or once either has been reached.
bool LineReader::fill()
{
    if (eof_)
        return false;
    // The bytes already handed out are dropped and the unread tail moved to the front, so the
    // buffer never grows because of lines already returned.
    if (begin_ > 0) {
        std::memmove(buffer_.data(), buffer_.data() + begin_, end_ - begin_);
        end_ -= begin_;
        begin_ = 0;
    }
    // A buffer that is full with no newline in it holds one long line, so it is doubled. A 64 KiB
    // line in a 16 KiB buffer takes two doublings.
    if (end_ == buffer_.size())
        buffer_.resize(buffer_.size() * 2);  // a line longer than the buffer
    // offset_ is the file position of buffer_[begin_], and begin_ is 0 here, so `at` is where the
    // bytes being read go in the file.
    const std::int64_t at = offset_ + std::int64_t(end_);
    std::size_t want = buffer_.size() - end_;
    // With a limit, only the bytes left before it are asked for; past the limit that is zero.
    if (limit_ >= 0)
        want = std::size_t(std::min<std::int64_t>(std::int64_t(want), std::max<std::int64_t>(0, limit_ - at)));
    if (want == 0) {
        eof_ = true;
        return false;
    }
    ssize_t n;
    do
        n = ::pread(fd_, buffer_.data() + end_, want, off_t(at));
    while (n < 0 && errno == EINTR);
    if (n < 0)
        throw systemError(QStringLiteral("Cannot read the mbox file"), name_, errno);
    // A read of zero bytes is the end of the file. eof_ keeps later calls from reading again.
    if (n == 0) {
        eof_ = true;
        return false;
    }
    end_ += std::size_t(n);
    return true;
}

// Hands out the next line, ending '\n' included, as a view into the buffer that stays valid only
// until the next call. lineOffset receives the line's position in the file.
bool LineReader::next(std::string_view &line, std::int64_t &lineOffset)
{
    // `searched` marks how far a newline has been looked for, so bytes already scanned are not
    // searched again after each fill.
    std::size_t searched = begin_;
    while (true) {
        const char *nl = static_cast<const char *>(std::memchr(buffer_.data() + searched, '\n', end_ - searched));
        if (nl) {
            const std::size_t len = std::size_t(nl - (buffer_.data() + begin_)) + 1;
            line = std::string_view(buffer_.data() + begin_, len);
            lineOffset = offset_;
            offset_ += std::int64_t(len);
            begin_ += len;
            return true;
        }
        const std::size_t pending = end_ - begin_;
        if (!fill()) {
            // Nothing left at all ends the reading. Otherwise what remains is the last line,
            // without a newline.
            if (pending == 0 && end_ == begin_)
                return false;
            line = std::string_view(buffer_.data() + begin_, end_ - begin_);  // the last line, without its end
            lineOffset = offset_;
            offset_ += std::int64_t(line.size());
            begin_ = end_;
            return true;
        }
        // fill() moved the unread bytes to the front, so the search resumes after the `pending`
        // bytes already searched.
        searched = begin_ + pending;
    }
}

namespace {

bool startsWith(std::string_view s, std::string_view prefix)
{
    return s.size() >= prefix.size() && s.compare(0, prefix.size(), prefix) == 0;
}

bool isBlank(std::string_view line)
{
    // An empty view counts too; it never comes from LineReader but can come from callers.
    return line == "\n" || line == "\r\n" || line.empty();
}

// A line ">From ", ">>From ", ...: quoted once more than the message holds it.
bool isQuotedFrom(std::string_view line)
{
    // Counts the leading '>' characters. At least one must come before "From ", so a plain "From "
    // line is not quoted.
    std::size_t i = 0;
    while (i < line.size() && line[i] == '>')
        ++i;
    return i > 0 && startsWith(line.substr(i), "From ");
}

// A line that a writer quotes: "From ", ">From ", ">>From ", ...
bool needsQuote(std::string_view line)
{
    // Unlike isQuotedFrom, zero '>' also matches. Quoting every such line once makes unquoting
    // exactly reverse it: "From x" is written ">From x" and ">From x" is written ">>From x".
    std::size_t i = 0;
    while (i < line.size() && line[i] == '>')
        ++i;
    return startsWith(line.substr(i), "From ");
}

// A header's value when `line` is that header (name matched without case).
std::optional<std::string_view> headerValue(std::string_view line, std::string_view name)
{
    // `name` must be lower case, and the colon must follow the name at once, so "Status :" is not
    // matched.
    if (line.size() <= name.size() || line[name.size()] != ':')
        return std::nullopt;
    for (std::size_t i = 0; i < name.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(line[i])) != name[i])
            return std::nullopt;
    std::string_view v = line.substr(name.size() + 1);
    // Leading blanks are dropped, and so are trailing line ends and spaces, e.g. "Status:  RO\r\n"
    // gives "RO".
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t'))
        v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
        v.remove_suffix(1);
    return v;
}

constexpr std::uint64_t kFnvBasis = 1469598103934665603ULL;
// Each byte is folded in FNV-1a style: xor into the hash, then multiply. The same lines in the
// same order always give the same hash.
void hashBytes(std::uint64_t &h, std::string_view bytes)
{
    for (unsigned char c : bytes) {
        h ^= c;
        h *= 1099511628211ULL;
    }
}

const char *const kMonths[] = {"jan", "feb", "mar", "apr", "may", "jun", "jul", "aug", "sep", "oct", "nov", "dec"};
const char *const kDays[] = {"mon", "tue", "wed", "thu", "fri", "sat", "sun"};

// Matches the first three letters without case, and only a token of exactly three letters or three
// letters and a comma: "Mon" and "mon," match, "Monday" does not.
int nameIndex(std::string_view token, const char *const *names, int count)
{
    if (token.size() < 3)
        return -1;
    for (int i = 0; i < count; ++i) {
        bool same = true;
        for (int k = 0; k < 3 && same; ++k)
            same = std::tolower(static_cast<unsigned char>(token[std::size_t(k)])) == names[i][k];
        if (same && (token.size() == 3 || (token.size() == 4 && token[3] == ',')))
            return i;
    }
    return -1;
}

bool allDigits(std::string_view t)
{
    return !t.empty() && std::all_of(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Callers only pass checked digit strings of at most four characters, so the value stays small.
int number(std::string_view t)
{
    int n = 0;
    for (char c : t)
        n = n * 10 + (c - '0');
    return n;
}

}  // namespace

// Reads the date fields from the tokens after "From " in whatever order they come.
std::optional<std::int64_t> fromLineTime(std::string_view line)
{
    if (!startsWith(line, "From "))
        return std::nullopt;
    line.remove_prefix(5);
    // The tokens are split at spaces, tabs and line ends. Doubled spaces, as in "Jan  1", give no
    // empty tokens.
    std::vector<std::string_view> tokens;
    for (std::size_t i = 0; i < line.size();) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t' || line[i] == '\r' || line[i] == '\n'))
            ++i;
        std::size_t j = i;
        while (j < line.size() && line[j] != ' ' && line[j] != '\t' && line[j] != '\r' && line[j] != '\n')
            ++j;
        if (j > i)
            tokens.push_back(line.substr(i, j - i));
        i = j;
    }
    if (tokens.empty())
        return std::nullopt;
    // The first token is the sender, unless the sender is missing.
    std::size_t i = nameIndex(tokens[0], kDays, 7) >= 0 || nameIndex(tokens[0], kMonths, 12) >= 0 ? 0 : 1;
    // For "From sender Mon Jan  1 12:00:00 2001", i starts at 1: "Mon" is skipped, "Jan" sets
    // month 1, "1" sets day 1, "12:00:00" sets the time, and "2001" sets the year. second defaults
    // to 0 because a time may lack seconds.
    int month = -1, day = -1, year = -1, hour = -1, minute = -1, second = 0;
    std::optional<int> zone;
    for (; i < tokens.size(); ++i) {
        std::string_view t = tokens[i];
        // A trailing comma is dropped, as in "Mon,".
        if (!t.empty() && t.back() == ',')
            t.remove_suffix(1);
        if (nameIndex(t, kDays, 7) >= 0)
            continue;
        // Each field is taken only the first time it appears; later tokens of the same kind fall
        // through to the next branches.
        if (month < 0 && nameIndex(t, kMonths, 12) >= 0) {
            month = nameIndex(t, kMonths, 12) + 1;
        } else if (hour < 0 && t.find(':') != std::string_view::npos) {
            const auto c1 = t.find(':'), c2 = t.find(':', c1 + 1);
            const std::string_view h = t.substr(0, c1);
            const std::string_view m = t.substr(c1 + 1, c2 == std::string_view::npos ? std::string_view::npos : c2 - c1 - 1);
            const std::string_view s = c2 == std::string_view::npos ? std::string_view("0") : t.substr(c2 + 1);
            // Hours take one or two digits, minutes exactly two, and seconds up to two. "9:05" is
            // accepted with 0 seconds; "12:5" makes the whole line undated.
            if (!allDigits(h) || !allDigits(m) || !allDigits(s) || h.size() > 2 || m.size() != 2 || s.size() > 2)
                return std::nullopt;
            hour = number(h);
            minute = number(m);
            second = number(s);
        } else if (allDigits(t) && t.size() == 4 && year < 0) {
            year = number(t);
        } else if (allDigits(t) && t.size() <= 2 && day < 0) {
            day = number(t);
        } else if (t.size() == 5 && (t[0] == '+' || t[0] == '-') && allDigits(t.substr(1))) {
            // "+0130" gives hhmm 130, so 1 × 3600 + 30 × 60 = 5400 seconds, and "-0130" gives
            // -5400.
            const int hhmm = number(t.substr(1));
            zone = (t[0] == '-' ? -1 : 1) * ((hhmm / 100) * 3600 + (hhmm % 100) * 60);
        } else if (t == "UTC" || t == "GMT" || t == "UT" || t == "Z") {
            zone = 0;
        }
    }
    const QDate date(year, month, day);
    // A second of 60 or more is clamped to 59, so a leap second does not make the time invalid.
    const QTime time(hour, minute, second > 59 ? 59 : second);
    // Missing fields stay at -1, so QDate and QTime become invalid. Any year before 1970 is also
    // refused.
    if (year < 1970 || !date.isValid() || !time.isValid())
        return std::nullopt;
    if (zone)
        return QDateTime(date, time, Qt::UTC).toSecsSinceEpoch() - *zone;
    // Without a zone, the time is read in the machine's local time zone.
    return QDateTime(date, time).toSecsSinceEpoch();
}

std::vector<Span> scan(int fd, std::int64_t fallbackTime, const QString &name)
{
    struct stat st;
    if (::fstat(fd, &st) != 0)
        throw systemError(QStringLiteral("Cannot read the mbox file"), name, errno);
    // The size is needed to check the end that a Content-Length gives.
    const std::int64_t fileSize = st.st_size;
    std::vector<Span> spans;
    // -1 lets the reader run to the end of the file.
    LineReader reader(fd, 0, -1, name);
    std::string_view line;
    std::int64_t at = 0;

    Span cur;
    bool open = false;        // a message is being read
    bool inHeaders = false;
    bool lastBlank = false;   // the line before was blank
    // lastStart is the offset of the line before the current one; close() uses it to leave out a
    // blank separator line.
    std::int64_t lastStart = -1;
    std::int64_t contentLength = -1;  // none
    QByteArray dateHeader;
    // Ends the open message at `end`. If the line just before was blank and lies inside the body,
    // that line is the separator and the message ends before it: for "...text\n\nFrom ", end
    // becomes the offset of the "\n" line.
    const auto close = [&](std::int64_t end) {
        cur.end = end;
        if (lastBlank && lastStart >= cur.body && lastStart + 1 <= end)
            cur.end = lastStart;  // the blank line that separates it from the next
        spans.push_back(cur);
        open = false;
    };
    const auto headersDone = [&] {
        inHeaders = false;
        // A date from the "From " line wins. Only without one is the Date header used, and without
        // a readable Date header, fallbackTime.
        if (cur.received == 0) {
            const QDateTime date = QDateTime::fromString(QString::fromLatin1(dateHeader).trimmed(), Qt::RFC2822Date);
            cur.received = date.isValid() ? date.toSecsSinceEpoch() : fallbackTime;
        }
    };
    bool first = true;
    while (reader.next(line, at)) {
        if (first) {
            first = false;
            // Only the first line decides whether the file is an mbox. An empty file yields no
            // lines and no spans.
            if (!startsWith(line, "From "))
                throw Error(ErrorKind::InvalidData, QStringLiteral("%1 is not an mbox file: it does not begin with a \"From \" line").arg(name));
        }
        if (startsWith(line, "From ")) {
            // A "From " line starts a message when it carries a date, or
            // when no message is open (the first line, after a framed one).
            const std::optional<std::int64_t> time = fromLineTime(line);
            // A "From " line without a date inside an open message is body text and does not split
            // it.
            if (!open || time) {
                if (open)
                    close(at);
                cur = Span{};
                cur.start = at;
                cur.body = at + std::int64_t(line.size());
                cur.received = time.value_or(0);
                // The hash covers the "From " line and every header line, but not the blank line
                // that ends the headers.
                cur.hash = kFnvBasis;
                hashBytes(cur.hash, line);
                open = inHeaders = true;
                contentLength = -1;
                dateHeader.clear();
                lastBlank = false;
                // Each field is reset here, because a message ended by a dated "From " line is
                // closed without passing through the headers' end.
                lastStart = at;
                continue;
            }
        }
        if (open && inHeaders) {
            if (isBlank(line)) {
                headersDone();
                // A Content-Length that ends the body at the end of the file
                // or right before the next "From " line frames it exactly.
                if (contentLength >= 0) {
                    // The body starts after the blank line; Content-Length counts its bytes.
                    const std::int64_t bodyStart = at + std::int64_t(line.size());
                    const std::int64_t end = bodyStart + contentLength;
                    char next[7] = {};
                    // Up to six bytes after the claimed end are enough to recognise "\nFrom ". An
                    // end past the file's size leaves n at -1, and the header is then ignored.
                    const ssize_t n = end <= fileSize ? ::pread(fd, next, 6, off_t(end)) : -1;
                    const std::string_view after(next, n > 0 ? std::size_t(n) : 0);
                    // The frame is accepted only when the claimed end is the file's end, or is
                    // followed by a lone final newline or by the next "From " line, with or
                    // without one newline before it. Anything else is treated as a body that is
                    // scanned line by line.
                    if (n >= 0 && (end == fileSize || after == "\n" || startsWith(after, "\nFrom ") ||
                                   startsWith(after, "From ") || after == "\r\n")) {
                        cur.end = end;
                        cur.framed = true;
                        spans.push_back(cur);
                        open = false;
                        lastBlank = false;
                        // The reader jumps over the framed body, so "From " lines inside it never
                        // start a message.
                        reader.seek(end);
                        continue;
                    }
                }
            } else {
                hashBytes(cur.hash, line);
                if (const auto v = headerValue(line, "x-mozilla-status")) {
                    bool ok = false;
                    // The value is hex. An unparsable value changes nothing, and a later Status
                    // header can still set `unread`.
                    const uint flags = QByteArray(v->data(), qsizetype(v->size())).toUInt(&ok, 16);
                    if (ok) {
                        if (flags & kMozillaMarked)
                            cur.flagStatus = olFlagMarked;
                        if (flags & kMozillaExpunged)
                            cur.deleted = true;
                        // When several of these headers are present, whichever comes last decides
                        // `unread`.
                        cur.unread = !(flags & kMozillaRead);
                    }
                } else if (const auto v = headerValue(line, "x-status")) {
                    if (v->find('F') != std::string_view::npos)
                        cur.flagStatus = olFlagMarked;
                } else if (const auto v = headerValue(line, "status")) {
                    // As mutt and pine keep it: "R" once read, "O" once seen as old.
                    cur.unread = v->find('R') == std::string_view::npos;
                } else if (const auto v = headerValue(line, "date")) {
                    dateHeader = QByteArray(v->data(), qsizetype(v->size()));
                } else if (const auto v = headerValue(line, "content-length")) {
                    // At most 15 digits, so the conversion cannot overflow.
                    if (allDigits(*v) && v->size() < 16)
                        contentLength = QByteArray(v->data(), qsizetype(v->size())).toLongLong();
                }
            }
        } else if (open && !line.empty() && line[0] == '>' && isQuotedFrom(line)) {
            // Counting these lines lets Span::size() subtract the one '>' that each loses when
            // unquoted.
            ++cur.quoted;
        }
        // These two lines describe the current line for the next pass and for close().
        lastBlank = isBlank(line) && !line.empty();
        lastStart = at;
    }
    // At the end of the file, a message whose headers never ended still gets its received time.
    if (open) {
        if (inHeaders)
            headersDone();
        // reader.offset() is the end of the file here, since everything has been read.
        close(reader.offset());
    }
    return spans;
}

QByteArray unquote(const QByteArray &raw, bool framed)
{
    // Framed messages are taken as they stand. Without any line that starts with '>', nothing can
    // need unquoting and the input is returned as it is.
    if (framed || (!raw.startsWith('>') && !raw.contains("\n>")))
        return raw;
    QByteArray out;
    out.reserve(raw.size());
    qsizetype i = 0;
    while (i < raw.size()) {
        qsizetype nl = raw.indexOf('\n', i);
        const qsizetype end = nl < 0 ? raw.size() : nl + 1;
        const std::string_view line(raw.constData() + i, std::size_t(end - i));
        // ">>From x" becomes ">From x". Only the first '>' is dropped, mirroring the single '>'
        // that quoteMessage adds.
        if (!line.empty() && line[0] == '>' && isQuotedFrom(line))
            out.append(line.data() + 1, qsizetype(line.size() - 1));
        else
            out.append(line.data(), qsizetype(line.size()));
        i = end;
    }
    return out;
}

// Streams a message to `sink` piece by piece without holding it whole in memory, with the same
// unquoting as unquote().
void copyUnquoted(int fd, const Span &span, const QString &name, const mime::Sink &sink)
{
    // With nothing to unquote, the bytes go out in raw chunks with no line splitting.
    if (span.framed || span.quoted == 0) {
        std::vector<char> buffer(LineReader::kChunk);
        for (std::int64_t at = span.body; at < span.end;) {
            const std::size_t want = std::size_t(std::min<std::int64_t>(std::int64_t(buffer.size()), span.end - at));
            ssize_t n;
            do
                n = ::pread(fd, buffer.data(), want, off_t(at));
            while (n < 0 && errno == EINTR);
            // A read of zero bytes before span.end means the file is shorter than the scan found;
            // it is reported as EIO.
            if (n <= 0)
                throw systemError(QStringLiteral("Cannot read the mbox file"), name, n < 0 ? errno : EIO);
            sink(buffer.data(), std::size_t(n));
            at += n;
        }
        return;
    }
    // The reader is limited to the span, so the last line may lack its newline but never runs into
    // the next message.
    LineReader reader(fd, span.body, span.end, name);
    std::string_view line;
    std::int64_t at = 0;
    while (reader.next(line, at)) {
        if (!line.empty() && line[0] == '>' && isQuotedFrom(line))
            sink(line.data() + 1, line.size() - 1);
        else
            sink(line.data(), line.size());
    }
}

// For a message "a\nFrom b" this produces fromLine, "a\n", ">From b\n", and then "\n".
QByteArray quoteMessage(const QByteArray &fromLine, const QByteArray &mime)
{
    QByteArray out;
    // The reserve guesses room for some added '>' characters and the added line ends; the
    // QByteArray grows past it if needed.
    out.reserve(fromLine.size() + mime.size() + mime.size() / 64 + 4);
    out += fromLine;
    if (!out.endsWith('\n'))
        out += '\n';
    qsizetype i = 0;
    while (i < mime.size()) {
        const qsizetype nl = mime.indexOf('\n', i);
        const qsizetype end = nl < 0 ? mime.size() : nl + 1;
        const std::string_view line(mime.constData() + i, std::size_t(end - i));
        // Every line that could be read as a "From " line or a quoted one gets exactly one more
        // '>'.
        if (needsQuote(line))
            out += '>';
        out.append(line.data(), qsizetype(line.size()));
        i = end;
    }
    // The final line always gets its newline before the blank separator line is added.
    if (!out.endsWith('\n'))
        out += '\n';
    out += '\n';
    return out;
}

// Produces e.g. "From - Mon Jan 01 12:00:00 2001\n", which fromLineTime reads back, with "-" as
// the sender and "01" as day 1.
QByteArray makeFromLine(const QDateTime &received)
{
    static const char *const days[] = {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"};
    static const char *const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // An invalid time is replaced by the current time. Local time is used because a "From " line
    // without a zone is read back as local time.
    const QDateTime local = (received.isValid() ? received : QDateTime::currentDateTime()).toLocalTime();
    const QDate d = local.date();
    const QTime t = local.time();
    // dayOfWeek runs from 1 for Monday to 7, and month from 1 to 12, hence the -1 for both array
    // indexes.
    return QByteArray("From - ") + days[d.dayOfWeek() - 1] + ' ' + months[d.month() - 1] + ' ' +
           QByteArray::number(d.day()).rightJustified(2, '0') + ' ' + t.toString(QStringLiteral("HH:mm:ss")).toLatin1() +
           ' ' + QByteArray::number(d.year()) + '\n';
}

}  // namespace store::mbox
