// The items of an mbox folder: item lists and Restrict answered from what
// the scan found, copies, saves, deletions and moves of one message.
#include "internal.h"

namespace store::mbox {

ItemPtr MboxItems::Item(int index)
{
    if (index < 1 || std::size_t(index) > spans_.size())
        throw Error(ErrorKind::NotFound, QStringLiteral("No item at index %1").arg(index));
    const Span &listed = spans_[std::size_t(index - 1)];
    MessageKey key{ref_, listed.start, listed.hash};
    const auto span = store_->locate(key);
    if (!span)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    return store_->makeItem(key, *span);
}

ItemsPtr MboxItems::Restrict(const QString &text)
{
    Restriction parsed = Restriction::parse(text);
    if (restriction_)
        parsed = *restriction_ && parsed;
    std::vector<Span> kept;
    for (const Span &s : spans_) {
        Restriction::Values v;
        v.received = s.received;
        v.created = s.received;
        v.modified = s.received;
        v.size = s.size();
        if (parsed.matches(v))
            kept.push_back(s);
    }
    return std::make_shared<MboxItems>(store_, ref_, std::move(kept), std::move(parsed));
}

std::int64_t MboxItem::Size()
{
    if (changed())
        return record().mime.size();
    if (!store_->locate(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    return size_;
}

ItemPtr MboxItem::Copy()
{
    MessageRecord r = record();
    const FolderPtr folder = store_->folder(key_.ref);
    return dynamic_cast<MboxFolder &>(*folder).deliver(r);
}

void MboxItem::Save()
{
    if (!store_->locate(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    if (!changed())
        return;
    MessageRecord r = record();
    store_->replace(key_, r.mime);
    size_ = r.mime.size();
    saved(r);
}

void MboxItem::Delete()
{
    if (!store_->locate(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    // Nothing is removed before the copies made so far are durable.
    store_->durability().barrier();
    store_->remove(key_);
}

ItemPtr MboxItem::moveWithinStore(BackendFolder &folder, const MessageRecord &record)
{
    if (!store_->locate(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    auto &target = dynamic_cast<MboxFolder &>(folder);
    if (target.ref() == key_.ref && !changed())
        return store_->itemById(EntryID());
    // The copy is appended first; the original goes with the next rewrite,
    // after the copy is synced.
    ItemPtr moved = target.deliver(record);
    store_->remove(key_);
    return moved;
}

void MboxItem::removeAfterMove()
{
    store_->unhide(key_);
    if (store_->locate(key_))
        store_->remove(key_);
}

}  // namespace store::mbox
