/*
 * Speaks the IMAP side of message listings and contents through a Connection: it builds UID sets,
 * sends UID FETCH and UID SEARCH, and reads the untagged FETCH answers into Meta records or
 * message contents. Property fetches collect answers in a map keyed by UID and keep only those
 * that carried both an internal date and a size. Content fetches are split into commands of a few
 * UIDs each and sent as one pipeline, with each literal's size limited by the size the listing
 * announced. UIDs above 32 bits are dropped and counted in Skipped. Helpers convert IMAP date text
 * to and from seconds plus zone offset, build flag lists for APPEND, and turn bare LF into CRLF.
 */
#include "messages.h"

#include "store/maildir/maildir.h"

#include <algorithm>
#include <limits>
#include <map>
#include <unordered_map>

#include <strings.h>

namespace store::imap {

namespace {

// Ranges per command: keeps a command line well below the few tens of
// kilobytes that servers accept.
constexpr std::size_t kRangesPerCommand = 400;
// Contents per UID FETCH, and how many such commands are in flight at once:
// the server always has the next command at hand while one is read.
constexpr std::size_t kBodiesPerCommand = 8;
// A content may exceed the size its listing announced by this much (servers
// count line ends differently), and no more.
constexpr std::int64_t kSizeSlack = 64 * 1024;
// The largest UID IMAP allows, 4294967295.
constexpr std::uint64_t kMaxUid = std::numeric_limits<std::uint32_t>::max();

// Used both to parse month names, case-insensitively, and to write them.
const char *const kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

/// Sorted, distinct UIDs cut into runs of at most kRangesPerCommand ranges.
std::vector<std::vector<std::uint32_t>> chunksOf(std::vector<std::uint32_t> uids)
{
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<std::vector<std::uint32_t>> chunks;
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        const bool newRange = i == 0 || uids[i] != uids[i - 1] + 1;
        if (newRange && (chunks.empty() || ranges == kRangesPerCommand)) {
            chunks.emplace_back();
            ranges = 0;
        }
        if (newRange)
            ++ranges;
        chunks.back().push_back(uids[i]);
    }
    return chunks;
}

/// The fields of one FETCH answer.
struct Answer {
    // Kept 64-bit so that a UID above 32 bits is noticed before it is narrowed.
    std::uint64_t uid = 0;
    Meta meta;
    // A Meta counts only when both of these arrived; see collect.
    bool hasDate = false, hasSize = false;
    std::optional<QByteArray> body;
};

// \Recent is left out of the kept flags. The completed keyword outranks \Flagged, so a message
// carrying both reads as olFlagComplete. \Seen sets seen and also stays in the list.
void readFlags(const Value &list, Meta &m)
{
    bool flagged = false, completed = false;
    for (const Value &f : list.items) {
        if (f.isList() || f.type == Value::Type::Nil)
            continue;
        if (f.text.compare("\\Flagged", Qt::CaseInsensitive) == 0)
            flagged = true;
        else if (f.text.compare(kCompletedKeyword, Qt::CaseInsensitive) == 0)
            completed = true;
        else if (f.text.compare("\\Seen", Qt::CaseInsensitive) == 0)
            m.seen = true;
        if (f.text.compare("\\Recent", Qt::CaseInsensitive) != 0)
            m.flags << f.text;
    }
    m.flagStatus = completed ? olFlagComplete : flagged ? olFlagMarked : olNoFlag;
}

/// Reads a FETCH response; false when it is not one or names no UID.
bool readFetch(const Response &r, Answer &a)
{
    // FETCH data is a list of name/value pairs: a trailing name without a value is ignored, and so
    // is any pair whose name is not an atom.
    if (r.word != "FETCH" || r.values.empty() || !r.values.front().isList())
        return false;
    const std::vector<Value> &items = r.values.front().items;
    for (std::size_t i = 0; i + 1 < items.size(); i += 2) {
        const Value &key = items[i];
        const Value &value = items[i + 1];
        if (key.type != Value::Type::Atom)
            continue;
        const QByteArray name = key.text.toUpper();
        if (name == "UID") {
            // A UID that is not a number counts as 0, and such an answer is rejected.
            a.uid = value.number().value_or(0);
        } else if (name == "FLAGS" && value.isList()) {
            readFlags(value, a.meta);
        } else if (name == "INTERNALDATE" && value.type == Value::Type::String) {
            if (auto d = parseInternalDate(value.text)) {
                a.meta.internal = d->first;
                a.meta.zoneOffset = d->second;
                a.hasDate = true;
            }
        } else if (name == "RFC822.SIZE") {
            if (auto n = value.number()) {
                // Clamped so a huge announced size cannot overflow the signed field.
                a.meta.size = std::int64_t(std::min<std::uint64_t>(*n, std::uint64_t(std::numeric_limits<std::int64_t>::max())));
                a.hasSize = true;
            }
        } else if (name == "BODY[]" && value.type != Value::Type::List) {
            a.body = value.text;
        }
    }
    return a.uid != 0;
}

/// Keeps a UID that IMAP allows; counts one above 2^32-1.
bool acceptUid(std::uint64_t uid, Skipped *skipped)
{
    if (uid <= kMaxUid)
        return true;
    if (skipped)
        ++skipped->hugeUids;
    return false;
}

// The map is ordered, so the result is sorted by UID. Answers missing the date or the size are
// dropped.
std::vector<Meta> collect(std::map<std::uint32_t, Answer> &answers)
{
    std::vector<Meta> metas;
    metas.reserve(answers.size());
    for (auto &[uid, a] : answers)
        if (a.hasDate && a.hasSize)
            metas.push_back(a.meta);
    return metas;
}

const QByteArray kMetaItems = "(UID FLAGS INTERNALDATE RFC822.SIZE)";

}  // namespace

// Sorts, then writes each run as first:last. For example, {7,3,4,5,9} gives "3:5,7,9". The <= test
// lets duplicates join a run, so {3,3,4} gives "3:4". An empty input gives an empty string.
QByteArray uidSet(std::vector<std::uint32_t> uids)
{
    std::sort(uids.begin(), uids.end());
    QByteArray out;
    for (std::size_t i = 0; i < uids.size();) {
        std::size_t j = i;
        while (j + 1 < uids.size() && uids[j + 1] <= uids[j] + 1)
            ++j;
        if (!out.isEmpty())
            out += ',';
        out += QByteArray::number(uids[i]);
        if (uids[j] != uids[i])
            out += ':' + QByteArray::number(uids[j]);
        i = j + 1;
    }
    return out;
}

std::vector<Meta> fetchMeta(Connection &c, std::vector<std::uint32_t> uids, Skipped *skipped)
{
    std::map<std::uint32_t, Answer> answers;
    for (const auto &chunk : chunksOf(std::move(uids))) {
        c.run(Command("UID FETCH").add(uidSet(chunk)).add(kMetaItems), [&](Response &r) {
            Answer a;
            if (!readFetch(r, a) || !acceptUid(a.uid, skipped))
                return;
            a.meta.uid = std::uint32_t(a.uid);
            // The server may send FETCH data for messages not asked for; only UIDs in this chunk
            // are kept. A repeated UID keeps its last answer.
            if (std::binary_search(chunk.begin(), chunk.end(), a.meta.uid))
                answers[a.meta.uid] = std::move(a);
        });
    }
    return collect(answers);
}

std::vector<Meta> fetchAllMeta(Connection &c, Skipped *skipped)
{
    std::map<std::uint32_t, Answer> answers;
    // 1:* asks for every message in the selected mailbox.
    c.run(Command("UID FETCH").add("1:*").add(kMetaItems), [&](Response &r) {
        Answer a;
        if (!readFetch(r, a) || !acceptUid(a.uid, skipped))
            return;
        a.meta.uid = std::uint32_t(a.uid);
        answers[a.meta.uid] = std::move(a);
    });
    return collect(answers);
}

std::vector<Body> fetchBodies(Connection &c, const std::vector<Meta> &wanted)
{
    std::unordered_map<std::uint32_t, std::int64_t> sizes;
    std::int64_t largest = 0;
    for (const Meta &m : wanted) {
        sizes[m.uid] = m.size;
        largest = std::max(largest, m.size);
    }
    // Allows an eighth more plus kSizeSlack. For example, an announced 1,000,000 bytes allows
    // 1,000,000 + 125,000 + 65,536 = 1,190,536.
    const auto allowed = [](std::int64_t size) { return std::uint64_t(size + size / 8 + kSizeSlack); };
    Limits limits;
    // The literal's limit comes from the size announced for the UID that
    // the response names before it (servers send UID first when asked
    // first); else from the largest of the batch.
    limits.literal = [&](const QByteArray &before) {
        // The last "UID " before the literal is taken, and the digits after it are read as the
        // UID.
        const qsizetype at = before.lastIndexOf("UID ");
        if (at >= 0) {
            qsizetype end = at + 4;
            while (end < before.size() && before.at(end) >= '0' && before.at(end) <= '9')
                ++end;
            bool ok = false;
            const qulonglong uid = before.mid(at + 4, end - at - 4).toULongLong(&ok);
            if (ok && uid <= kMaxUid)
                if (auto it = sizes.find(std::uint32_t(uid)); it != sizes.end())
                    return allowed(it->second);
        }
        return allowed(largest);
    };

    std::vector<std::uint32_t> uids;
    for (const Meta &m : wanted)
        uids.push_back(m.uid);
    std::sort(uids.begin(), uids.end());
    std::vector<Command> commands;
    for (std::size_t i = 0; i < uids.size(); i += kBodiesPerCommand) {
        const std::vector<std::uint32_t> part(uids.begin() + qsizetype(i),
                                              uids.begin() + qsizetype(std::min(uids.size(), i + kBodiesPerCommand)));
        // BODY.PEEK[] fetches the content without setting \Seen on the server.
        commands.push_back(std::move(Command("UID FETCH").add(uidSet(part)).add("(UID BODY.PEEK[])")));
    }
    std::vector<Body> bodies;
    c.pipeline(commands, [&](Response &r) {
        Answer a;
        if (!readFetch(r, a) || !a.body || a.uid > kMaxUid)
            return;
        const auto uid = std::uint32_t(a.uid);
        // Only asked-for UIDs are kept. The bodies come in the order the server answered, not the
        // order of `wanted`.
        if (std::binary_search(uids.begin(), uids.end(), uid))
            bodies.push_back({uid, std::move(*a.body)});
    }, ErrorKind::NotPossible, limits);
    return bodies;
}

std::vector<std::uint32_t> searchUids(Connection &c, const QByteArray &criteria, Skipped *skipped)
{
    std::vector<std::uint32_t> uids;
    c.run(Command("UID SEARCH").add(criteria), [&](Response &r) {
        if (r.word != "SEARCH")
            return;
        // UID 0 is never valid and is skipped. The result is sorted and distinct, whatever order
        // or repeats the server sent.
        for (std::uint64_t n : r.numbers)
            if (n != 0 && acceptUid(n, skipped))
                uids.push_back(std::uint32_t(n));
    });
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

std::optional<std::pair<std::int64_t, int>> parseInternalDate(const QByteArray &text)
{
    // dd-Mon-yyyy hh:mm:ss +zzzz, the day perhaps padded with a space.
    const QByteArray t = text.trimmed();
    const QList<QByteArray> parts = t.split(' ');
    if (parts.size() != 3)
        return std::nullopt;
    const QList<QByteArray> d = parts[0].split('-');
    const QList<QByteArray> h = parts[1].split(':');
    // Date, time and zone must each have three or five parts as shown, and the zone must carry a
    // sign.
    if (d.size() != 3 || h.size() != 3 || parts[2].size() != 5 || (parts[2][0] != '+' && parts[2][0] != '-'))
        return std::nullopt;
    int month = 0;
    for (int i = 0; i < 12; ++i)
        if (::strcasecmp(d[1].constData(), kMonths[i]) == 0)
            month = i + 1;
    bool ok[6] = {};
    const int day = d[0].toInt(&ok[0]), year = d[2].toInt(&ok[1]);
    const int hour = h[0].toInt(&ok[2]), minute = h[1].toInt(&ok[3]), second = h[2].toInt(&ok[4]);
    const int zone = parts[2].mid(1).toInt(&ok[5]);
    if (!month || !std::all_of(std::begin(ok), std::end(ok), [](bool b) { return b; }))
        return std::nullopt;
    const QDate date(year, month, day);
    // A leap second of 60 is read as 59, since QTime rejects 60.
    const QTime time(hour, minute, std::min(second, 59));
    // The zone is read as hhmm: "+0130" gives 130, which is 1*3600 + 30*60 = 5400 seconds. Minutes
    // of 60 or more, or a zone above 2359, are refused.
    if (!date.isValid() || !time.isValid() || zone % 100 >= 60 || zone > 2359)
        return std::nullopt;
    const int offset = (parts[2][0] == '-' ? -1 : 1) * ((zone / 100) * 3600 + (zone % 100) * 60);
    // The written time is local to the zone, so the offset is subtracted to get UTC seconds. The
    // offset is returned as well, so the date can be written back unchanged.
    return std::make_pair(QDateTime(date, time, Qt::UTC).toSecsSinceEpoch() - offset, offset);
}

QByteArray internalDateText(std::int64_t seconds, int zoneOffset)
{
    const QDateTime shown = QDateTime::fromSecsSinceEpoch(seconds, Qt::OffsetFromUTC, zoneOffset);
    const int a = zoneOffset < 0 ? -zoneOffset : zoneOffset;
    char zone[8];
    // An offset of -5400 seconds gives "-0130".
    std::snprintf(zone, sizeof zone, "%c%02d%02d", zoneOffset < 0 ? '-' : '+', (a / 3600) % 100, (a % 3600) / 60);
    char out[64];
    std::snprintf(out, sizeof out, "\"%02d-%s-%04d %02d:%02d:%02d %s\"", shown.date().day(), kMonths[shown.date().month() - 1],
                  shown.date().year(), shown.time().hour(), shown.time().minute(), shown.time().second(), zone);
    return QByteArray(out);
}

QByteArray searchDate(const QDate &day)
{
    // The day is not zero-padded here, unlike in internalDateText.
    return QByteArray::number(day.day()) + '-' + kMonths[day.month() - 1] + '-' + QByteArray::number(day.year());
}

QByteArray flagListFor(int flagStatus, const QByteArrayList &flags)
{
    QByteArrayList out;
    if (!flags.isEmpty()) {
        // Only what can go back: system flags but \Recent, and keywords that are atoms.
        for (const QByteArray &f : flags) {
            // A system flag is a backslash followed by an atom; \* and \Recent cannot be stored,
            // so both are dropped.
            const bool system = f.startsWith('\\') && isAtom(f.mid(1));
            if ((system || isAtom(f)) && f.compare("\\Recent", Qt::CaseInsensitive) != 0 && f != "\\*")
                out << f;
        }
    }
    // The contains test is case-sensitive. For example, {\Seen, \Recent} with olFlagMarked gives
    // "(\Seen \Flagged)", and no flags with olNoFlag gives "()".
    if (flagStatus == olFlagMarked && !out.contains("\\Flagged"))
        out << "\\Flagged";
    else if (flagStatus == olFlagComplete && !out.contains(kCompletedKeyword))
        out << kCompletedKeyword;
    return '(' + out.join(' ') + ')';
}

QByteArray withCrlf(const QByteArray &mime)
{
    // Bare LFs are counted first, so text that has none is returned as it is and the output is
    // reserved at its exact size. For example, "a\nb\r\n" has one bare LF and becomes
    // "a\r\nb\r\n".
    qsizetype bare = 0;
    for (qsizetype i = 0; i < mime.size(); ++i)
        if (mime[i] == '\n' && (i == 0 || mime[i - 1] != '\r'))
            ++bare;
    if (bare == 0)
        return mime;
    QByteArray out;
    out.reserve(mime.size() + bare);
    for (qsizetype i = 0; i < mime.size(); ++i) {
        if (mime[i] == '\n' && (i == 0 || mime[i - 1] != '\r'))
            out += '\r';
        out += mime[i];
    }
    return out;
}

}  // namespace store::imap
