// The messages of a mailbox as items: listings (UID FETCH of the
// properties, or UID SEARCH and the properties of what it found), contents
// read ahead in batches along the listing, and new messages by APPEND.
#include "imapstore.h"

#include "store/maildir/maildir.h"

#include <algorithm>

namespace store::imap {

namespace {

// One read-ahead batch: at most this many messages and bytes (one message
// larger than the budget comes alone), so that memory stays flat (one batch
// being written, the next one being fetched) while a whole folder streams
// through in few round trips.
constexpr std::size_t kBatchMessages = 250;
// The byte budget is checked before a message is added. For example, three messages of 3 MiB each:
// the first two make 6 MiB, and the third would make 9 MiB, so the batch ends after two. A single
// 20 MiB message still makes a batch of one, because the check is skipped while the batch is
// empty.
constexpr std::int64_t kBatchBytes = 8 * 1024 * 1024;

// Maps a listing entry onto the values a Restriction tests. The server's internal date is the only
// date a listing carries, so received, created and modified all take it. The size is the size the
// server announced, not the size of any loaded content.
Restriction::Values valuesOf(const Meta &m)
{
    Restriction::Values v;
    v.received = m.internal;
    v.created = m.internal;
    v.modified = m.internal;
    v.size = m.size;
    return v;
}

// A view of one mailbox's messages with an optional restriction. The listing is made on first use
// and then kept, so Count and Item see the same snapshot. The listing is also handed to each item,
// so that reading its content can read ahead along it.
class ImapItems : public Items {
public:
    ImapItems(StorePtr store, QByteArray mailbox, std::optional<Restriction> restriction, ListingPtr listing)
        : store_(std::move(store)), mailbox_(std::move(mailbox)), restriction_(std::move(restriction)),
          listing_(std::move(listing))
    {
    }

    // Count is an int in the interface, so a larger listing is clamped to INT32_MAX. The first
    // call may make the listing and so talk to the server.
    int Count() override
    {
        auto held = store_->lock();
        return int(std::min<std::size_t>(listing().items.size(), std::size_t(INT32_MAX)));
    }

    // Indices are one-based: index 1 is items[0]. A message marked gone after the listing was made
    // is refused rather than returned stale. The item gets the shared listing and its zero-based
    // position, which body() later checks against the message's key.
    ItemPtr Item(int index) override
    {
        auto held = store_->lock();
        const Listing &l = listing();
        if (index < 1 || std::size_t(index) > l.items.size())
            throw Error(ErrorKind::NotFound, QStringLiteral("No item at index %1").arg(index));
        const Meta &meta = l.items[std::size_t(index - 1)];
        const MessageKey key{l.mailbox, l.uidValidity, meta.uid};
        if (store_->isGone(key))
            throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
        return store_->makeItem(key, meta, listing_, std::size_t(index - 1));
    }

    ItemsPtr Restrict(const QString &text) override
    {
        // Parsing needs no store state, so it runs before the lock is taken.
        const Restriction parsed = Restriction::parse(text);
        auto held = store_->lock();
        if (listing_) {
            // Listed already: the properties are at hand.
            auto narrowed = std::make_shared<Listing>();
            // The narrowed listing keeps the mailbox and UIDVALIDITY of its source, so keys made
            // from it name the same messages and read-ahead still matches.
            narrowed->mailbox = listing_->mailbox;
            narrowed->uidValidity = listing_->uidValidity;
            for (const Meta &m : listing_->items)
                if (parsed.matches(valuesOf(m)))
                    narrowed->items.push_back(m);
            return std::make_shared<ImapItems>(store_, mailbox_, parsed, std::move(narrowed));
        }
        // Not listed yet: the server answers the whole restriction in one search.
        return std::make_shared<ImapItems>(store_, mailbox_, restriction_ ? *restriction_ && parsed : parsed, nullptr);
    }

private:
    /// The listing, made on first use.
    const Listing &listing()
    {
        // Built under the caller's lock. Once set, the listing is reused for the life of this
        // object, so later server changes show up only in a new view.
        if (!listing_)
            listing_ = store_->list(mailbox_, restriction_);
        return *listing_;
    }

    StorePtr store_;
    QByteArray mailbox_;
    std::optional<Restriction> restriction_;
    ListingPtr listing_;
};

}  // namespace

// Starts unrestricted and unlisted, so nothing is asked of the server until Count, Item or a
// restriction needs the listing.
ItemsPtr itemsOf(const StorePtr &store, const QByteArray &mailbox)
{
    return std::make_shared<ImapItems>(store, mailbox, std::nullopt, nullptr);
}

// ---------------------------------------------------------------------------
// Listings

ListingPtr ImapStore::list(const QByteArray &mailbox, const std::optional<Restriction> &restriction)
{
    // Before a new listing, an existing prefetcher is told to retry.
    if (prefetcher_)
        prefetcher_->retry();
    return reopening([&] { return listItems(mailbox, restriction); });
}

ListingPtr ImapStore::listItems(const QByteArray &mailbox, const std::optional<Restriction> &restriction)
{
    auto out = std::make_shared<Listing>();
    out->mailbox = mailbox;
    // Such a listing has no UIDVALIDITY set, so no key made from it matches a real mailbox.
    if (mailbox.isEmpty())
        return out;  // the top-level folder holds no messages
    const auto known = find(mailbox);
    if (!known)
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    if (!known->selectable)
        return out;
    // UIDVALIDITY is recorded here, so every key made from this listing carries it. body() and
    // copyWithin compare it with a fresh SELECT and refuse when the mailbox was renumbered.
    const Connection::Selected selected = connection_.select(mailbox, true);
    out->uidValidity = selected.uidValidity;
    // An empty mailbox needs no FETCH or SEARCH at all.
    if (selected.exists == 0)
        return out;

    std::vector<Meta> metas;
    Skipped skipped;
    if (restriction) {
        bool none = false;
        // `none` is set when the restriction can match nothing, and then no command is sent. Empty
        // criteria mean the server cannot express any of it, so every message's properties are
        // fetched and filtered here.
        const std::optional<QByteArray> criteria = searchCriteriaFor(*restriction, none);
        if (none)
            return out;
        if (criteria) {
            // Only the properties of what the search found are fetched, and
            // no content at all: the rest of the refinement is local.
            const std::vector<std::uint32_t> found = searchUids(connection_, *criteria, &skipped);
            if (!found.empty())
                metas = fetchMeta(connection_, found, &skipped);
        } else {
            metas = fetchAllMeta(connection_, &skipped);
        }
        // The local match also runs after a server search, because the search may cover only part
        // of the restriction.
        std::erase_if(metas, [&](const Meta &m) { return !restriction->matches(valuesOf(m)); });
    } else {
        metas = fetchAllMeta(connection_, &skipped);
    }
    // The count comes from acceptUid during the search and the fetches, so the user is told once
    // per listing, with the total number left out.
    if (skipped.hugeUids)
        tell(account().problem(QStringLiteral("nella cartella %1 il server ha indicato %2 messaggi con un UID oltre "
                                              "4294967295, che IMAP non ammette: sono stati tralasciati")
                                   .arg(nameOf(mailbox))
                                   .arg(skipped.hugeUids)));
    // Messages already marked gone under this UIDVALIDITY are dropped, even when the server still
    // reports them.
    std::erase_if(metas, [&](const Meta &m) { return isGone({mailbox, selected.uidValidity, m.uid}); });
    out->items = std::move(metas);
    return out;
}

// The plan and position let the item's content be fetched together with the messages after it in
// the same listing.
ItemPtr ImapStore::makeItem(const MessageKey &key, const Meta &meta, ListingPtr plan, std::size_t position)
{
    return std::make_shared<ImapItem>(self(), key, meta, std::move(plan), position);
}

// ---------------------------------------------------------------------------
// Contents

namespace {

/// The batch of a listing that starts at `from`: the UIDs of the messages
/// not gone, within the budget (at least one), and where the batch ends.
template <class Gone>
std::pair<std::vector<Meta>, std::size_t> batchOf(const Listing &plan, std::size_t from, Gone &&gone)
{
    // Returns the messages to fetch and the index just past the last entry looked at; gone entries
    // inside that span are passed over. For example, from = 10 with 300 small entries, none gone,
    // gives 250 messages and an end of 260.
    std::vector<Meta> uids;
    std::int64_t bytes = 0;
    std::size_t i = from;
    for (; i < plan.items.size() && uids.size() < kBatchMessages; ++i) {
        const Meta &m = plan.items[i];
        // The check requires a non-empty batch first, so one message larger than the budget is
        // still taken.
        if (!uids.empty() && bytes + m.size > kBatchBytes)
            break;
        if (gone(m.uid))
            continue;
        uids.push_back(m);
        bytes += m.size;
    }
    return {std::move(uids), i};
}

}  // namespace

// Each cached content is moved out and erased, so it is handed out only once; asking again fetches
// it anew. A cache for another mailbox or UIDVALIDITY never answers.
std::optional<QByteArray> ImapStore::takeReadAhead(const MessageKey &key)
{
    if (readAhead_.mailbox != key.mailbox || readAhead_.uidValidity != key.uidValidity)
        return std::nullopt;
    auto it = readAhead_.bodies.find(key.uid);
    if (it == readAhead_.bodies.end())
        return std::nullopt;
    QByteArray content = std::move(it->second);
    readAhead_.bodies.erase(it);
    return content;
}

// Records which listing is being read ahead and where the next batch starts. plannedUpTo_ moves to
// the batch end even when every entry there was gone, so the next call continues after them. The
// worker is created on first need, with its own copy of the password.
void ImapStore::readAheadFrom(const Listing &plan, std::size_t from)
{
    plannedFor_ = &plan;
    plannedUpTo_ = from;
    if (from >= plan.items.size())
        return;
    auto [uids, end] = batchOf(plan, from, [&](std::uint32_t uid) { return isGone({plan.mailbox, plan.uidValidity, uid}); });
    plannedUpTo_ = end;
    if (uids.empty())
        return;
    if (!prefetcher_)
        prefetcher_ = std::make_unique<Prefetcher>(account(), connection_.passwordCopy());
    prefetcher_->request(plan.mailbox, plan.uidValidity, std::move(uids));
}

QByteArray ImapStore::body(const MessageKey &key, std::int64_t size, const Listing *plan, std::size_t position)
{
    // The lock is held for the whole call, so readAhead_, the plan bookkeeping and the connection
    // are used by one caller at a time.
    auto held = lock();
    if (isGone(key))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    if (auto hit = takeReadAhead(key))
        return *hit;
    // Read-ahead is used only when the item's plan still describes this message: same mailbox and
    // UIDVALIDITY, and this UID at the stored position.
    const bool planned = plan && plan->mailbox == key.mailbox && plan->uidValidity == key.uidValidity &&
                         position < plan->items.size() && plan->items[position].uid == key.uid;
    const auto keep = [&](std::vector<Body> &bodies) {
        readAhead_ = {};
        readAhead_.mailbox = key.mailbox;
        readAhead_.uidValidity = key.uidValidity;
        for (Body &b : bodies)
            readAhead_.bodies.emplace(b.uid, std::move(b.content));
    };

    // The batch the worker fetched meanwhile, when it holds this message;
    // the worker goes on with the next one.
    if (planned && prefetcher_ && plannedFor_ == plan) {
        if (auto bodies = prefetcher_->take(key.mailbox, key.uidValidity, key.uid)) {
            keep(*bodies);
            // When the worker's batch lacks this message after all, the code falls through to a
            // direct fetch, with the worker's batch already kept.
            if (auto hit = takeReadAhead(key)) {
                // The next request starts where the last one ended, so the worker stays one batch
                // ahead of the reader.
                readAheadFrom(*plan, plannedUpTo_);
                return *hit;
            }
        }
    }

    // Else this message and the ones after it in its listing, fetched here
    // in one UID FETCH, and the batch after them asked of the worker.
    Meta alone;
    // Without a plan, only this message is fetched; its announced size bounds the literal that
    // fetchBodies accepts.
    alone.uid = key.uid;
    alone.size = size;
    std::vector<Meta> batch{alone};
    std::size_t end = position + 1;
    if (planned) {
        // The message asked for is never skipped as gone, so it always leads its batch.
        auto [uids, stop] = batchOf(*plan, position, [&](std::uint32_t uid) {
            return uid != key.uid && isGone({key.mailbox, key.uidValidity, uid});
        });
        batch = std::move(uids);
        end = stop;
    }
    // The cache is emptied before the SELECT and FETCH, so a failure leaves no content from the
    // previous batch behind.
    readAhead_ = {};
    // A changed UIDVALIDITY means the UID now names another message, so nothing is fetched.
    if (connection_.select(key.mailbox).uidValidity != key.uidValidity)
        throw renumbered(key.mailbox);
    std::vector<Body> bodies = fetchBodies(connection_, batch);
    keep(bodies);
    if (planned)
        readAheadFrom(*plan, end);
    if (auto hit = takeReadAhead(key))
        return *hit;
    // Reached when the server answered without this message's content.
    throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
}

// Only this message's cached content is dropped; the rest of its batch stays.
void ImapStore::forgetBodies(const MessageKey &key)
{
    if (readAhead_.mailbox == key.mailbox && readAhead_.uidValidity == key.uidValidity)
        readAhead_.bodies.erase(key.uid);
}

// ---------------------------------------------------------------------------
// New messages

MessageKey ImapStore::appendRecord(const QByteArray &mailbox, const MessageRecord &record, Meta &meta, const Meta *original)
{
    if (mailbox.isEmpty())
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of an IMAP account holds no items"));
    if (record.type != olMailItem)
        throw Error(ErrorKind::NotPossible, QStringLiteral("An IMAP account holds mail only"));
    const auto known = find(mailbox);
    if (!known)
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    if (!known->selectable)
        throw Error(ErrorKind::NotPossible, QStringLiteral("This folder holds no items"));

    // IMAP literals need CRLF line ends; the converted text is also what meta.size reports.
    const QByteArray mime = withCrlf(record.mime);
    // The received date is used, else the modified date. An invalid date falls back to the current
    // time with a zero offset.
    const QDateTime when = record.received.value_or(record.modified);
    // The original's own flags, keywords, date and zone when the message
    // replaces one of this account (a rewritten message comes back as it was).
    std::int64_t seconds = when.isValid() ? when.toSecsSinceEpoch() : QDateTime::currentSecsSinceEpoch();
    int zone = when.isValid() ? when.offsetFromUtc() : 0;
    // A new message is read unless the record says otherwise.
    QByteArray flags = flagListFor(record.flagStatus.value_or(olNoFlag), record.unread ? QByteArrayList{} : QByteArrayList{"\\Seen"});
    // When replacing a message, its date, zone and flags are kept, except the flag-state ones. For
    // example, original flags (\Seen \Flagged $X) with the record's status olFlagComplete give
    // \Seen $X plus kCompletedKeyword.
    if (original) {
        seconds = original->internal;
        zone = original->zoneOffset;
        QByteArrayList kept;
        for (const QByteArray &f : original->flags)
            if (f.compare("\\Flagged", Qt::CaseInsensitive) != 0 && f.compare(kCompletedKeyword, Qt::CaseInsensitive) != 0)
                kept << f;
        const int status = record.flagStatus.value_or(original->flagStatus);
        if (status == olFlagMarked)
            kept << "\\Flagged";
        else if (status == olFlagComplete)
            kept << kCompletedKeyword;
        // The kept flags still pass through flagListFor, which drops what cannot be stored.
        flags = kept.isEmpty() ? QByteArray("()") : flagListFor(olNoFlag, kept);
    }
    Command append("APPEND");
    append.string(mailbox).add(flags).add(internalDateText(seconds, zone)).literal(mime);
    MessageKey made{mailbox, 0, 0};
    const bool uidplus = connection_.has("UIDPLUS");
    // Without UIDPLUS, UIDNEXT is read before the APPEND; it is the lowest UID the new message can
    // get.
    const std::uint32_t next = uidplus ? 0 : connection_.select(mailbox, true).uidNext;
    const Response r = connection_.run(append);
    // APPENDUID carries the UIDVALIDITY and the new UID. Both must parse, be non-zero and fit 32
    // bits, or the search below is used instead.
    if (uidplus && r.code == "APPENDUID") {
        const QList<QByteArray> words = r.codeArgs.simplified().split(' ');
        bool ok1 = false, ok2 = false;
        const qulonglong validity = words.value(0).toULongLong(&ok1), uid = words.value(1).toULongLong(&ok2);
        if (ok1 && ok2 && validity && uid && validity <= 0xffffffffULL && uid <= 0xffffffffULL)
            made = {mailbox, std::uint32_t(validity), std::uint32_t(uid)};
    }
    if (made.uid == 0) {
        // Without APPENDUID: the newest message at or above the UIDNEXT
        // that the mailbox had before the APPEND.
        const Connection::Selected after = connection_.select(mailbox, true);
        const std::vector<std::uint32_t> found =
            searchUids(connection_, "UID " + QByteArray::number(std::max<std::uint32_t>(next, 1)) + ":*");
        if (found.empty() || found.back() < next)
            throw Error::told(ErrorKind::NotPossible, account().problem(QStringLiteral("il messaggio aggiunto a %1 non si ritrova")
                                                                      .arg(nameOf(mailbox))));
        made.uidValidity = after.uidValidity;
        made.uid = found.back();
    }
    // The Meta is filled from what was sent rather than fetched back. The flag text is parsed
    // again by stripping its parentheses: "(\Seen $X)" gives \Seen and $X, and "()" gives none.
    meta.internal = seconds;
    meta.zoneOffset = zone;
    meta.flags.clear();
    for (const QByteArray &f : flags.mid(1, flags.size() - 2).split(' '))
        if (!f.isEmpty())
            meta.flags << f;
    meta.seen = meta.flags.contains("\\Seen");
    meta.uid = made.uid;
    meta.size = mime.size();
    meta.flagStatus = record.flagStatus.value_or(original ? original->flagStatus : olNoFlag);
    return made;
}

// No original is given, so the date and flags come from the record alone.
ItemPtr ImapStore::append(const QByteArray &mailbox, const MessageRecord &record)
{
    auto held = lock();
    Meta meta;
    const MessageKey made = appendRecord(mailbox, record, meta);
    return makeItem(made, meta);
}

// The caller holds the store lock. The source UIDVALIDITY is checked first, and the new key is
// known only from a COPYUID answer; without one the copy is reported as failed.
MessageKey ImapStore::copyWithin(const MessageKey &from, const QByteArray &to)
{
    if (connection_.select(from.mailbox).uidValidity != from.uidValidity)
        throw renumbered(from.mailbox);
    std::optional<MessageKey> made;
    const Response r = connection_.run(Command("UID COPY").add(QByteArray::number(from.uid)).string(to));
    if (r.code == "COPYUID")
        made = copyUidTarget(r.codeArgs, to);
    if (!made)
        throw Error::told(ErrorKind::NotPossible, account().problem(QStringLiteral("il server non ha detto dove ha copiato il messaggio")));
    return *made;
}

// ---------------------------------------------------------------------------
// Items

ImapItem::ImapItem(StorePtr store, MessageKey key, const Meta &meta, ListingPtr plan, std::size_t position)
    : MimeItem([&] {
          // Built from the listing's Meta alone, with no content: every date is the internal date,
          // and the MIME text is loaded on demand through loadMime.
          MessageRecord r;
          r.type = olMailItem;
          r.messageClass = messageClassOf(olMailItem);
          r.received = QDateTime::fromSecsSinceEpoch(meta.internal);
          r.created = *r.received;
          r.modified = *r.received;
          r.flagStatus = meta.flagStatus;
          r.unread = !meta.seen;
          return r;
      }()),
      store_(std::move(store)), key_(std::move(key)), size_(meta.size), seen_(meta.seen), flags_(meta.flags),
      zoneOffset_(meta.zoneOffset), plan_(std::move(plan)), position_(position)
{
}

// An unchanged item reports the announced size without loading its content.
std::int64_t ImapItem::Size()
{
    if (changed())
        return record().mime.size();
    return size_;
}

QByteArray ImapItem::loadMime()
{
    // The plan and position let this read be served from, or start, a read-ahead batch.
    return store_->body(key_, size_, plan_.get(), position_);
}

// Rebuilds a Meta from the item's current state. Save passes it as the original to keep, and Copy
// uses it for the server-side copy.
Meta ImapItem::currentMeta()
{
    Meta m;
    m.uid = key_.uid;
    m.internal = meta().received ? meta().received->toSecsSinceEpoch() : meta().modified.toSecsSinceEpoch();
    m.size = size_;
    m.flagStatus = meta().flagStatus.value_or(olNoFlag);
    m.seen = seen_;
    m.flags = flags_;
    m.zoneOffset = zoneOffset_;
    return m;
}

ItemPtr ImapItem::Copy()
{
    auto held = store_->lock();
    if (store_->isGone(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    // A server copy is used only for an unchanged message on a server with UIDPLUS, since
    // copyWithin needs COPYUID. Otherwise the record, changes included, is appended as a new
    // message.
    if (!changed() && store_->connection().has("UIDPLUS")) {
        // The server copies the message as it is, flags and date included.
        const MessageKey made = store_->copyWithin(key_, key_.mailbox);
        Meta m = currentMeta();
        m.uid = made.uid;
        return store_->makeItem(made, m);
    }
    return store_->append(key_.mailbox, record());
}

void ImapItem::Save()
{
    auto held = store_->lock();
    if (store_->isGone(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    if (!changed())
        return;
    // The changed message is appended, and the old one goes once the new
    // one is stored; a server that cannot expunge one message is refused
    // before anything is written.
    store_->requireUidExpunge();
    const MessageRecord r = record();
    const Meta original = currentMeta();
    Meta m;
    const MessageKey made = store_->appendRecord(key_.mailbox, r, m, &original);
    // The old message is expunged only after the APPEND has succeeded and returned the new key.
    store_->expunge(key_.mailbox, key_.uidValidity, {key_.uid});
    store_->alias(key_, made);
    key_ = made;
    size_ = m.size;
    flags_ = m.flags;
    seen_ = m.seen;
    // The new UID is not in the old listing, so later reads fetch this message on its own.
    plan_.reset();
    saved(r);
}

}  // namespace store::imap
