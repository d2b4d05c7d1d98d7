// The messages of a mailbox as items: listings (UID FETCH of the
// properties, or UID SEARCH and the properties of what it found), contents
// read ahead in batches along the listing, and new messages by APPEND.
#include "imapstore.h"

#include <libetpan/libetpan.h>

#include <algorithm>

namespace store::imap {

namespace {

// One read-ahead batch: at most this many messages and bytes (one message
// larger than the budget comes alone), so that memory stays flat (one batch
// being written, the next one being fetched) while a whole folder streams
// through in few round trips.
constexpr std::size_t kBatchMessages = 250;
constexpr std::int64_t kBatchBytes = 8 * 1024 * 1024;

Restriction::Values valuesOf(const Meta &m)
{
    Restriction::Values v;
    v.received = m.internal;
    v.created = m.internal;
    v.modified = m.internal;
    v.size = m.size;
    return v;
}

class ImapItems : public Items {
public:
    ImapItems(StorePtr store, QByteArray mailbox, std::optional<Restriction> restriction, ListingPtr listing)
        : store_(std::move(store)), mailbox_(std::move(mailbox)), restriction_(std::move(restriction)),
          listing_(std::move(listing))
    {
    }

    int Count() override
    {
        auto held = store_->lock();
        return int(std::min<std::size_t>(listing().items.size(), std::size_t(INT32_MAX)));
    }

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
        const Restriction parsed = Restriction::parse(text);
        auto held = store_->lock();
        if (listing_) {
            // Listed already: the properties are at hand.
            auto narrowed = std::make_shared<Listing>();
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

ItemsPtr itemsOf(const StorePtr &store, const QByteArray &mailbox)
{
    return std::make_shared<ImapItems>(store, mailbox, std::nullopt, nullptr);
}

// ---------------------------------------------------------------------------
// Listings

ListingPtr ImapStore::list(const QByteArray &mailbox, const std::optional<Restriction> &restriction)
{
    if (prefetcher_)
        prefetcher_->retry();
    return reopening([&] { return listItems(mailbox, restriction); });
}

ListingPtr ImapStore::listItems(const QByteArray &mailbox, const std::optional<Restriction> &restriction)
{
    auto out = std::make_shared<Listing>();
    out->mailbox = mailbox;
    if (mailbox.isEmpty())
        return out;  // the top-level folder holds no messages
    const auto known = find(mailbox);
    if (!known)
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    if (!known->selectable)
        return out;
    const Connection::Selected selected = connection_.select(mailbox, true);
    out->uidValidity = selected.uidValidity;
    if (selected.exists == 0)
        return out;

    std::vector<Meta> metas;
    if (restriction) {
        bool none = false;
        const SearchKeyPtr key = searchKeyFor(*restriction, none);
        if (none)
            return out;
        if (key) {
            // Only the properties of what the search found are fetched, and
            // no content at all: the rest of the refinement is local.
            const std::vector<std::uint32_t> found = searchUids(connection_, key);
            if (!found.empty())
                metas = fetchMeta(connection_, found);
        } else {
            metas = fetchAllMeta(connection_);
        }
        std::erase_if(metas, [&](const Meta &m) { return !restriction->matches(valuesOf(m)); });
    } else {
        metas = fetchAllMeta(connection_);
    }
    std::erase_if(metas, [&](const Meta &m) { return isGone({mailbox, selected.uidValidity, m.uid}); });
    out->items = std::move(metas);
    return out;
}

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
std::pair<std::vector<std::uint32_t>, std::size_t> batchOf(const Listing &plan, std::size_t from, Gone &&gone)
{
    std::vector<std::uint32_t> uids;
    std::int64_t bytes = 0;
    std::size_t i = from;
    for (; i < plan.items.size() && uids.size() < kBatchMessages; ++i) {
        const Meta &m = plan.items[i];
        if (!uids.empty() && bytes + m.size > kBatchBytes)
            break;
        if (gone(m.uid))
            continue;
        uids.push_back(m.uid);
        bytes += m.size;
    }
    return {std::move(uids), i};
}

}  // namespace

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

QByteArray ImapStore::body(const MessageKey &key, const Listing *plan, std::size_t position)
{
    auto held = lock();
    if (isGone(key))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    if (auto hit = takeReadAhead(key))
        return *hit;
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
            if (auto hit = takeReadAhead(key)) {
                readAheadFrom(*plan, plannedUpTo_);
                return *hit;
            }
        }
    }

    // Else this message and the ones after it in its listing, fetched here
    // in one UID FETCH, and the batch after them asked of the worker.
    std::vector<std::uint32_t> batch{key.uid};
    std::size_t end = position + 1;
    if (planned) {
        auto [uids, stop] = batchOf(*plan, position, [&](std::uint32_t uid) {
            return uid != key.uid && isGone({key.mailbox, key.uidValidity, uid});
        });
        batch = std::move(uids);
        end = stop;
    }
    readAhead_ = {};
    if (connection_.select(key.mailbox).uidValidity != key.uidValidity)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone (the mailbox was renumbered)"));
    std::vector<Body> bodies = fetchBodies(connection_, batch);
    keep(bodies);
    if (planned)
        readAheadFrom(*plan, end);
    if (auto hit = takeReadAhead(key))
        return *hit;
    throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
}

void ImapStore::forgetBodies(const MessageKey &key)
{
    if (readAhead_.mailbox == key.mailbox && readAhead_.uidValidity == key.uidValidity)
        readAhead_.bodies.erase(key.uid);
}

// ---------------------------------------------------------------------------
// New messages

MessageKey ImapStore::appendRecord(const QByteArray &mailbox, const MessageRecord &record, Meta &meta)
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

    const QByteArray mime = withCrlf(record.mime);
    const QDateTime when = record.received.value_or(record.modified);
    std::unique_ptr<mailimap_flag_list, void (*)(mailimap_flag_list *)> flags(flagsFor(record.flagStatus.value_or(olNoFlag)),
                                                                             mailimap_flag_list_free);
    std::unique_ptr<mailimap_date_time, void (*)(mailimap_date_time *)> date(when.isValid() ? dateTimeOf(when) : nullptr,
                                                                            mailimap_date_time_free);
    MessageKey made{mailbox, 0, 0};
    if (connection_.has("UIDPLUS")) {
        connection_.check(mailimap_uidplus_append(connection_.session(), mailbox.constData(), flags.get(), date.get(),
                                                  mime.constData(), std::size_t(mime.size()), &made.uidValidity, &made.uid),
                          "APPEND");
    }
    if (made.uid == 0) {
        // Without APPENDUID: the newest message at or above the UIDNEXT
        // that the mailbox had before the APPEND.
        const std::uint32_t next = connection_.select(mailbox, true).uidNext;
        if (!connection_.has("UIDPLUS"))
            connection_.check(mailimap_append(connection_.session(), mailbox.constData(), flags.get(), date.get(),
                                              mime.constData(), std::size_t(mime.size())),
                              "APPEND");
        const Connection::Selected after = connection_.select(mailbox, true);
        SetPtr range(mailimap_set_new_interval(std::max<std::uint32_t>(next, 1), 0));
        const SearchKeyPtr key(mailimap_search_key_new_uid(range.release()));
        const std::vector<std::uint32_t> found = searchUids(connection_, key);
        if (found.empty() || found.back() < next)
            throw Error::told(ErrorKind::NotPossible, account().problem(QStringLiteral("il messaggio aggiunto a %1 non si ritrova")
                                                                      .arg(nameOf(mailbox))));
        made.uidValidity = after.uidValidity;
        made.uid = found.back();
    }
    meta.uid = made.uid;
    meta.internal = when.isValid() ? when.toSecsSinceEpoch() : QDateTime::currentSecsSinceEpoch();
    meta.size = mime.size();
    meta.flagStatus = record.flagStatus.value_or(olNoFlag);
    return made;
}

ItemPtr ImapStore::append(const QByteArray &mailbox, const MessageRecord &record)
{
    auto held = lock();
    Meta meta;
    const MessageKey made = appendRecord(mailbox, record, meta);
    return makeItem(made, meta);
}

MessageKey ImapStore::copyWithin(const MessageKey &from, const QByteArray &to)
{
    if (connection_.select(from.mailbox).uidValidity != from.uidValidity)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone (the mailbox was renumbered)"));
    SetPtr set = uidSet({from.uid});
    std::uint32_t validity = 0;
    mailimap_set *source = nullptr, *dest = nullptr;
    const int r = mailimap_uidplus_uid_copy(connection_.session(), set.get(), to.constData(), &validity, &source, &dest);
    SetPtr sourceGuard(source), destGuard(dest);
    connection_.check(r, "UID COPY");
    if (!dest || !clist_begin(dest->set_list))
        throw Error::told(ErrorKind::NotPossible, account().problem(QStringLiteral("il server non ha detto dove ha copiato il messaggio")));
    const auto *first = static_cast<struct mailimap_set_item *>(clist_content(clist_begin(dest->set_list)));
    return MessageKey{to, validity, first->set_first};
}

// ---------------------------------------------------------------------------
// Items

ImapItem::ImapItem(StorePtr store, MessageKey key, const Meta &meta, ListingPtr plan, std::size_t position)
    : MimeItem([&] {
          MessageRecord r;
          r.type = olMailItem;
          r.messageClass = messageClassOf(olMailItem);
          r.received = QDateTime::fromSecsSinceEpoch(meta.internal);
          r.created = *r.received;
          r.modified = *r.received;
          r.flagStatus = meta.flagStatus;
          return r;
      }()),
      store_(std::move(store)), key_(std::move(key)), size_(meta.size), plan_(std::move(plan)), position_(position)
{
}

std::int64_t ImapItem::Size()
{
    if (changed())
        return record().mime.size();
    return size_;
}

QByteArray ImapItem::loadMime()
{
    return store_->body(key_, plan_.get(), position_);
}

Meta ImapItem::currentMeta()
{
    Meta m;
    m.uid = key_.uid;
    m.internal = meta().received ? meta().received->toSecsSinceEpoch() : meta().modified.toSecsSinceEpoch();
    m.size = size_;
    m.flagStatus = meta().flagStatus.value_or(olNoFlag);
    return m;
}

ItemPtr ImapItem::Copy()
{
    auto held = store_->lock();
    if (store_->isGone(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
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
    Meta m;
    const MessageKey made = store_->appendRecord(key_.mailbox, r, m);
    store_->expunge(key_.mailbox, key_.uidValidity, {key_.uid});
    store_->alias(key_, made);
    key_ = made;
    size_ = m.size;
    plan_.reset();
    saved(r);
}

}  // namespace store::imap
