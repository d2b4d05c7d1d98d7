/*
 * Wraps libetpan for UID work on the selected mailbox: building UID sets, fetching metadata in
 * chunks, fetching whole messages, searching UIDs, and converting dates, flags and line endings.
 * Metadata flows from the requested UIDs through chunksOf() and uidSet() into uidFetch(), which
 * hands each response parsed by read() to a callback; answers are keyed by UID, so a repeated
 * answer replaces the earlier one, and collect() keeps only complete ones. The unique_ptr deleters
 * free the libetpan structures when each call ends.
 */
#include "etpan.h"

#include "store/maildir/maildir.h"

#include <libetpan/libetpan.h>

#include <algorithm>
#include <map>

#include <cstring>

namespace store::imap {

namespace {

// Ranges per command: keeps a command line well below the few tens of
// kilobytes that servers accept.
constexpr std::size_t kRangesPerCommand = 400;

struct FetchTypeFree {
    void operator()(mailimap_fetch_type *t) const { mailimap_fetch_type_free(t); }
};
using FetchTypePtr = std::unique_ptr<mailimap_fetch_type, FetchTypeFree>;

struct FetchListFree {
    void operator()(clist *l) const { mailimap_fetch_list_free(l); }
};
using FetchListPtr = std::unique_ptr<clist, FetchListFree>;

/// Sorted, distinct UIDs cut into runs of at most kRangesPerCommand ranges.
std::vector<std::vector<std::uint32_t>> chunksOf(std::vector<std::uint32_t> uids)
{
    // Sorting and removing duplicates lets a range be found by checking whether each UID follows
    // the one before it.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    std::vector<std::vector<std::uint32_t>> chunks;
    std::size_t ranges = 0;
    for (std::size_t i = 0; i < uids.size(); ++i) {
        const bool newRange = i == 0 || uids[i] != uids[i - 1] + 1;
        // A new chunk starts only at the start of a range, so a range is never split: with the
        // limit at 400, the 401st range begins the second chunk.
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

FetchTypePtr metaFetchType()
{
    // Asks for UID, FLAGS, INTERNALDATE and RFC822.SIZE of each message.
    FetchTypePtr type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.get(), mailimap_fetch_att_new_uid());
    mailimap_fetch_type_new_fetch_att_list_add(type.get(), mailimap_fetch_att_new_flags());
    mailimap_fetch_type_new_fetch_att_list_add(type.get(), mailimap_fetch_att_new_internaldate());
    mailimap_fetch_type_new_fetch_att_list_add(type.get(), mailimap_fetch_att_new_rfc822_size());
    return type;
}

int flagStatusOf(const clist *flags)
{
    bool flagged = false, completed = false;
    for (clistiter *it = flags ? clist_begin(flags) : nullptr; it; it = clist_next(it)) {
        auto *ff = static_cast<struct mailimap_flag_fetch *>(clist_content(it));
        // Only fetched flags of the non-recent kind that carry a flag are examined.
        if (ff->fl_type != MAILIMAP_FLAG_FETCH_OTHER || !ff->fl_flag)
            continue;
        const struct mailimap_flag *f = ff->fl_flag;
        if (f->fl_type == MAILIMAP_FLAG_FLAGGED)
            flagged = true;
        else if (f->fl_type == MAILIMAP_FLAG_KEYWORD && f->fl_data.fl_keyword &&
                 ::strcasecmp(f->fl_data.fl_keyword, kCompletedKeyword) == 0)
            completed = true;
    }
    // The completed keyword wins over \Flagged when a message has both.
    return completed ? olFlagComplete : flagged ? olFlagMarked : olNoFlag;
}

/// The fields of one FETCH answer.
struct Answer {
    Meta meta;
    bool hasDate = false, hasSize = false;
    // Points into libetpan's result list and is valid only inside the uidFetch() callback;
    // fetchBodies copies it there.
    const char *body = nullptr;
    std::size_t bodyLength = 0;
    bool hasBody = false;
};

Answer read(const struct mailimap_msg_att *att)
{
    Answer a;
    for (clistiter *it = clist_begin(att->att_list); it; it = clist_next(it)) {
        auto *item = static_cast<struct mailimap_msg_att_item *>(clist_content(it));
        if (item->att_type == MAILIMAP_MSG_ATT_ITEM_DYNAMIC) {
            if (item->att_data.att_dyn)
                a.meta.flagStatus = flagStatusOf(item->att_data.att_dyn->att_list);
            continue;
        }
        if (item->att_type != MAILIMAP_MSG_ATT_ITEM_STATIC || !item->att_data.att_static)
            continue;
        const struct mailimap_msg_att_static *s = item->att_data.att_static;
        switch (s->att_type) {
        case MAILIMAP_MSG_ATT_UID: a.meta.uid = s->att_data.att_uid; break;
        case MAILIMAP_MSG_ATT_INTERNALDATE:
            if (s->att_data.att_internal_date) {
                a.meta.internal = secondsOf(*s->att_data.att_internal_date);
                a.hasDate = true;
            }
            break;
        case MAILIMAP_MSG_ATT_RFC822_SIZE:
            a.meta.size = s->att_data.att_rfc822_size;
            a.hasSize = true;
            break;
        case MAILIMAP_MSG_ATT_BODY_SECTION:
            if (s->att_data.att_body_section) {
                a.body = s->att_data.att_body_section->sec_body_part;
                a.bodyLength = s->att_data.att_body_section->sec_length;
                a.hasBody = true;
            }
            break;
        default: break;
        }
    }
    return a;
}

/// Runs one UID FETCH and hands every answer to `take`.
template <class Take>
void uidFetch(Connection &c, mailimap_set *set, mailimap_fetch_type *type, Take &&take)
{
    clist *result = nullptr;
    c.check(mailimap_uid_fetch(c.session(), set, type, &result), "UID FETCH");
    // The result is freed after every answer has been handed over, so `take` must copy what it
    // keeps.
    FetchListPtr guard(result);
    for (clistiter *it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
        take(read(static_cast<struct mailimap_msg_att *>(clist_content(it))));
}

std::vector<Meta> collect(std::map<std::uint32_t, Answer> &answers)
{
    std::vector<Meta> metas;
    metas.reserve(answers.size());
    // Only answers that carried both a date and a size become Meta, in ascending UID order from
    // the map.
    for (auto &[uid, a] : answers)
        if (a.hasDate && a.hasSize)
            metas.push_back(a.meta);
    return metas;
}

}  // namespace

void SetFree::operator()(mailimap_set *set) const
{
    mailimap_set_free(set);
}

void SearchKeyFree::operator()(mailimap_search_key *key) const
{
    mailimap_search_key_free(key);
}

SetPtr uidSet(const std::vector<std::uint32_t> &uids)
{
    std::vector<std::uint32_t> sorted = uids;
    std::sort(sorted.begin(), sorted.end());
    SetPtr set(mailimap_set_new_empty());
    for (std::size_t i = 0; i < sorted.size();) {
        std::size_t j = i;
        while (j + 1 < sorted.size() && sorted[j + 1] <= sorted[j] + 1)
            ++j;
        mailimap_set_add_interval(set.get(), sorted[i], sorted[j]);
        i = j + 1;
    }
    return set;
}

std::vector<Meta> fetchMeta(Connection &c, std::vector<std::uint32_t> uids)
{
    std::map<std::uint32_t, Answer> answers;
    const FetchTypePtr type = metaFetchType();
    for (const auto &chunk : chunksOf(std::move(uids))) {
        SetPtr set = uidSet(chunk);
        uidFetch(c, set.get(), type.get(), [&](const Answer &a) {
            // Answers for UIDs outside this chunk are dropped.
            if (std::binary_search(chunk.begin(), chunk.end(), a.meta.uid))
                answers[a.meta.uid] = a;
        });
    }
    return collect(answers);
}

std::vector<Meta> fetchAllMeta(Connection &c)
{
    std::map<std::uint32_t, Answer> answers;
    SetPtr all(mailimap_set_new_interval(1, 0));  // 1:*
    uidFetch(c, all.get(), metaFetchType().get(), [&](const Answer &a) {
        // Responses without a UID are skipped.
        if (a.meta.uid != 0)
            answers[a.meta.uid] = a;
    });
    return collect(answers);
}

std::vector<Body> fetchBodies(Connection &c, const std::vector<std::uint32_t> &uids)
{
    std::vector<std::uint32_t> wanted = uids;
    std::sort(wanted.begin(), wanted.end());
    FetchTypePtr type(mailimap_fetch_type_new_fetch_att_list_empty());
    mailimap_fetch_type_new_fetch_att_list_add(type.get(), mailimap_fetch_att_new_uid());
    // BODY.PEEK[] fetches the whole message without setting \Seen; all UIDs go in one command, not
    // chunked.
    mailimap_fetch_type_new_fetch_att_list_add(type.get(), mailimap_fetch_att_new_body_peek_section(mailimap_section_new(nullptr)));
    std::vector<Body> bodies;
    SetPtr set = uidSet(wanted);
    uidFetch(c, set.get(), type.get(), [&](const Answer &a) {
        if (a.hasBody && std::binary_search(wanted.begin(), wanted.end(), a.meta.uid))
            bodies.push_back({a.meta.uid, QByteArray(a.body ? a.body : "", qsizetype(a.bodyLength))});
    });
    return bodies;
}

std::vector<std::uint32_t> searchUids(Connection &c, const SearchKeyPtr &key)
{
    clist *result = nullptr;
    c.check(mailimap_uid_search(c.session(), nullptr, key.get(), &result), "UID SEARCH");
    std::vector<std::uint32_t> uids;
    for (clistiter *it = result ? clist_begin(result) : nullptr; it; it = clist_next(it))
        uids.push_back(*static_cast<std::uint32_t *>(clist_content(it)));
    if (result)
        mailimap_search_result_free(result);
    // The UIDs are returned sorted and distinct.
    std::sort(uids.begin(), uids.end());
    uids.erase(std::unique(uids.begin(), uids.end()), uids.end());
    return uids;
}

std::int64_t secondsOf(const mailimap_date_time &dt)
{
    // The zone is written as +hhmm / -hhmm and read as a number.
    const int zone = dt.dt_zone < 0 ? -dt.dt_zone : dt.dt_zone;
    // For zone -0530, dt_zone is -530 and the offset is -19800 s, so local 12:00 becomes 17:30
    // UTC.
    const int offset = (dt.dt_zone < 0 ? -1 : 1) * ((zone / 100) * 3600 + (zone % 100) * 60);
    const QDateTime t(QDate(dt.dt_year, dt.dt_month, dt.dt_day), QTime(dt.dt_hour, dt.dt_min, dt.dt_sec), Qt::UTC);
    // An impossible date gives 0.
    return t.isValid() ? t.toSecsSinceEpoch() - offset : 0;
}

mailimap_date_time *dateTimeOf(const QDateTime &time)
{
    const int offset = time.offsetFromUtc();
    const QDateTime shown = time.toOffsetFromUtc(offset);
    const int a = offset < 0 ? -offset : offset;
    // Offset 19800 s becomes 5*100 + 30 = 530, written +0530.
    const int zone = (offset < 0 ? -1 : 1) * ((a / 3600) * 100 + (a % 3600) / 60);
    return mailimap_date_time_new(shown.date().day(), shown.date().month(), shown.date().year(), shown.time().hour(),
                                  shown.time().minute(), shown.time().second(), zone);
}

mailimap_flag_list *flagsFor(int flagStatus)
{
    mailimap_flag_list *flags = mailimap_flag_list_new_empty();
    if (flagStatus == olFlagMarked)
        mailimap_flag_list_add(flags, mailimap_flag_new_flagged());
    else if (flagStatus == olFlagComplete)
        mailimap_flag_list_add(flags, mailimap_flag_new_flag_keyword(::strdup(kCompletedKeyword)));
    return flags;
}

QByteArray withCrlf(const QByteArray &mime)
{
    // Counts lone LF bytes; if there are none, the input is returned unchanged.
    qsizetype bare = 0;
    for (qsizetype i = 0; i < mime.size(); ++i)
        if (mime[i] == '\n' && (i == 0 || mime[i - 1] != '\r'))
            ++bare;
    if (bare == 0)
        return mime;
    QByteArray out;
    out.reserve(mime.size() + bare);
    for (qsizetype i = 0; i < mime.size(); ++i) {
        // "a\nb\r\n" becomes "a\r\nb\r\n"; an existing CRLF is left as it is.
        if (mime[i] == '\n' && (i == 0 || mime[i - 1] != '\r'))
            out += '\r';
        out += mime[i];
    }
    return out;
}

}  // namespace store::imap
