// The IMAP values the store exchanges: UID sets, the properties and the
// content of messages fetched in batches (several UID FETCH commands in
// flight at once), searches, and the conversion of dates and flags.
#pragma once

#include "connection.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QDateTime>

#include <cstdint>
#include <optional>
#include <vector>

namespace store::imap {

/// What a listing knows of a message without its content.
struct Meta {
    std::uint32_t uid = 0;
    std::int64_t internal = 0;  // INTERNALDATE, seconds since the epoch
    std::int64_t size = 0;      // RFC822.SIZE
    int flagStatus = 0;         // 2 for \Flagged, 1 for the $Completed keyword
    bool seen = false;          // \Seen: the message was read
    QByteArrayList flags;       // every flag and keyword as the server gave them (\Recent left out)
    int zoneOffset = 0;         // the INTERNALDATE's zone, seconds east of UTC
};

/// What a listing or a fetch left out, to be said.
struct Skipped {
    std::size_t hugeUids = 0;  // UIDs above 2^32-1, which no IMAP server may give
};

/// A UID set of the given UIDs (any order), in ranges: "1:5,9".
QByteArray uidSet(std::vector<std::uint32_t> uids);

/// The properties of the messages with these UIDs in the selected mailbox;
/// messages that are gone are missing from the result, which is in UID order.
std::vector<Meta> fetchMeta(Connection &c, std::vector<std::uint32_t> uids, Skipped *skipped = nullptr);
/// The properties of every message of the selected mailbox.
std::vector<Meta> fetchAllMeta(Connection &c, Skipped *skipped = nullptr);

struct Body {
    std::uint32_t uid = 0;
    QByteArray content;
};
/// The whole content of these messages (BODY.PEEK[], which leaves \Seen
/// alone), fetched by several UID FETCH commands in flight at once. Each
/// content may be only a little larger than the size the listing announced.
std::vector<Body> fetchBodies(Connection &c, const std::vector<Meta> &wanted);

/// UID SEARCH in the selected mailbox with these criteria (already in
/// IMAP's syntax); the UIDs found, ascending.
std::vector<std::uint32_t> searchUids(Connection &c, const QByteArray &criteria, Skipped *skipped = nullptr);

/// An INTERNALDATE ("17-Jul-1996 02:44:25 -0700") as seconds since the
/// epoch and its zone; std::nullopt when it is not of that form.
std::optional<std::pair<std::int64_t, int>> parseInternalDate(const QByteArray &text);
/// A time as an INTERNALDATE in the given zone (seconds east of UTC), quoted.
QByteArray internalDateText(std::int64_t seconds, int zoneOffset);
/// A date as SEARCH takes it: 1-Feb-1994.
QByteArray searchDate(const QDate &day);

/// The flag list of an appended message: those of `flags` that can be set
/// (system flags but \Recent, keywords that are atoms), and the flag or
/// keyword of the flag status when they lack it.
QByteArray flagListFor(int flagStatus, const QByteArrayList &flags = {});

/// A message with CRLF line ends, as IMAP carries it.
QByteArray withCrlf(const QByteArray &mime);

}  // namespace store::imap
