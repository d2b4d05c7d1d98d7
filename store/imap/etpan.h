// The IMAP values the store exchanges through libetpan: UID sets, the
// properties and the content of messages fetched in batches, searches, and
// the conversion of dates and flags.
#pragma once

#include "connection.h"

#include <QByteArray>
#include <QDateTime>

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

struct mailimap_set;
struct mailimap_search_key;
struct mailimap_date_time;
struct mailimap_flag_list;

namespace store::imap {

/// What a listing knows of a message without its content.
struct Meta {
    std::uint32_t uid = 0;
    std::int64_t internal = 0;  // INTERNALDATE, seconds since the epoch
    std::int64_t size = 0;      // RFC822.SIZE
    int flagStatus = 0;         // 2 for \Flagged, 1 for the $Completed keyword
};

struct SetFree {
    void operator()(mailimap_set *set) const;
};
using SetPtr = std::unique_ptr<mailimap_set, SetFree>;
struct SearchKeyFree {
    void operator()(mailimap_search_key *key) const;
};
using SearchKeyPtr = std::unique_ptr<mailimap_search_key, SearchKeyFree>;

/// A UID set of the given UIDs (any order), in ranges.
SetPtr uidSet(const std::vector<std::uint32_t> &uids);

/// The properties of the messages with these UIDs in the selected mailbox
/// (one UID FETCH per some hundred ranges); messages that are gone are
/// missing from the result, which is in UID order.
std::vector<Meta> fetchMeta(Connection &c, std::vector<std::uint32_t> uids);
/// The properties of every message of the selected mailbox.
std::vector<Meta> fetchAllMeta(Connection &c);

struct Body {
    std::uint32_t uid = 0;
    QByteArray content;
};
/// The whole content of the messages with these UIDs (BODY.PEEK[], which
/// leaves \Seen alone), in one UID FETCH.
std::vector<Body> fetchBodies(Connection &c, const std::vector<std::uint32_t> &uids);

/// UID SEARCH in the selected mailbox; the UIDs found, ascending.
std::vector<std::uint32_t> searchUids(Connection &c, const SearchKeyPtr &key);

/// An INTERNALDATE as seconds since the epoch.
std::int64_t secondsOf(const mailimap_date_time &dt);
/// A time as an INTERNALDATE (with the offset it has); the caller frees it.
mailimap_date_time *dateTimeOf(const QDateTime &time);

/// The flags for an appended message of that flag status; the caller frees them.
mailimap_flag_list *flagsFor(int flagStatus);

/// A message with CRLF line ends, as IMAP carries it.
QByteArray withCrlf(const QByteArray &mime);

}  // namespace store::imap
