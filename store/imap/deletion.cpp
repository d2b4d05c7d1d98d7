// Removing messages: UID STORE +FLAGS.SILENT (\Deleted) and UID EXPUNGE of
// exactly those UIDs (UIDPLUS), so that messages the user marked \Deleted
// elsewhere stay; moves within the account (UID MOVE, or COPY and expunge).
// A deletion of an item passes the durability barrier first: nothing goes
// before the copies made of it elsewhere are durable.
#include "imapstore.h"

#include <libetpan/libetpan.h>

namespace store::imap {

void ImapStore::requireUidExpunge()
{
    if (!connection_.has("UIDPLUS"))
        throw Error::told(ErrorKind::NotPossible,
                    account().problem(QStringLiteral(
                        "il server non offre UIDPLUS, quindi non può cancellare un solo messaggio: i messaggi "
                        "archiviati restano sul server (un EXPUNGE cancellerebbe anche i messaggi già segnati "
                        "come eliminati)")));
}

namespace {

// Deletions waiting for one UID EXPUNGE: few enough that a run stopped in
// the middle leaves few messages marked \Deleted and not yet expunged.
constexpr std::size_t kExpungeBatch = 200;

}  // namespace

void ImapStore::markDeleted(const QByteArray &mailbox, std::uint32_t uidValidity, const std::vector<std::uint32_t> &uids)
{
    requireUidExpunge();
    if (!expunges_.uids.empty() && (expunges_.mailbox != mailbox || expunges_.uidValidity != uidValidity))
        flushExpunges();
    const Connection::Selected selected = connection_.select(mailbox);
    if (selected.uidValidity != uidValidity)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone (the mailbox was renumbered)"));
    if (selected.readOnly)
        throw Error::told(ErrorKind::Permission,
                    account().problem(QStringLiteral("la cartella %1 è di sola lettura").arg(nameOf(mailbox))));
    SetPtr set = uidSet(uids);
    mailimap_flag_list *flags = mailimap_flag_list_new_empty();
    mailimap_flag_list_add(flags, mailimap_flag_new_deleted());
    mailimap_store_att_flags *deleted = mailimap_store_att_flags_new_add_flags_silent(flags);
    const int stored = mailimap_uid_store(connection_.session(), set.get(), deleted);
    mailimap_store_att_flags_free(deleted);
    connection_.check(stored, "UID STORE", ErrorKind::Permission);
    expunges_.mailbox = mailbox;
    expunges_.uidValidity = uidValidity;
    for (std::uint32_t uid : uids) {
        const MessageKey key{mailbox, uidValidity, uid};
        expunges_.uids.push_back(uid);
        removed_.insert(key);
        forgetBodies(key);
    }
    if (expunges_.uids.size() >= kExpungeBatch)
        flushExpunges();
}

void ImapStore::flushExpunges()
{
    if (expunges_.uids.empty() || flushing_)
        return;
    flushing_ = true;
    struct Reset {
        bool &flag;
        ~Reset() { flag = false; }
    } reset{flushing_};
    // Exactly the UIDs marked here, in the mailbox they were marked in. A
    // failure keeps them waiting for the next try.
    if (connection_.select(expunges_.mailbox).uidValidity != expunges_.uidValidity) {
        expunges_ = {};  // renumbered: those UIDs name other messages now
        return;
    }
    SetPtr set = uidSet(expunges_.uids);
    connection_.check(mailimap_uid_expunge(connection_.session(), set.get()), "UID EXPUNGE", ErrorKind::Permission);
    expunges_ = {};
}

void ImapStore::expunge(const QByteArray &mailbox, std::uint32_t uidValidity, const std::vector<std::uint32_t> &uids)
{
    markDeleted(mailbox, uidValidity, uids);
    flushExpunges();
}

MessageKey ImapStore::moveWithin(const MessageKey &from, const QByteArray &to)
{
    requireUidExpunge();
    if (!connection_.has("MOVE")) {
        const MessageKey made = copyWithin(from, to);
        expunge(from.mailbox, from.uidValidity, {from.uid});
        return made;
    }
    if (connection_.select(from.mailbox).uidValidity != from.uidValidity)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone (the mailbox was renumbered)"));
    SetPtr set = uidSet({from.uid});
    std::uint32_t validity = 0;
    mailimap_set *source = nullptr, *dest = nullptr;
    const int r = mailimap_uidplus_uid_move(connection_.session(), set.get(), to.constData(), &validity, &source, &dest);
    SetPtr sourceGuard(source), destGuard(dest);
    connection_.check(r, "UID MOVE");
    removed_.insert(from);
    forgetBodies(from);
    if (!dest || !clist_begin(dest->set_list))
        throw Error::told(ErrorKind::NotPossible, account().problem(QStringLiteral("il server non ha detto dove ha spostato il messaggio")));
    const auto *first = static_cast<struct mailimap_set_item *>(clist_content(clist_begin(dest->set_list)));
    return MessageKey{to, validity, first->set_first};
}

void ImapItem::Delete()
{
    auto held = store_->lock();
    if (store_->isGone(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    store_->requireUidExpunge();
    store_->durability().barrier();
    store_->markDeleted(key_.mailbox, key_.uidValidity, {key_.uid});
}

ItemPtr ImapItem::moveWithinStore(BackendFolder &folder, const MessageRecord &record)
{
    const QByteArray to = dynamic_cast<ImapFolder &>(folder).mailbox();
    auto held = store_->lock();
    if (store_->isGone(key_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    if (to.isEmpty())
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of an IMAP account holds no items"));
    const auto target = store_->find(to);
    if (!target)
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    if (!target->selectable)
        throw Error(ErrorKind::NotPossible, QStringLiteral("This folder holds no items"));
    if (to == key_.mailbox && !changed())
        return store_->makeItem(key_, currentMeta());
    MessageKey made;
    Meta m = currentMeta();
    if (changed()) {
        store_->requireUidExpunge();
        made = store_->appendRecord(to, record, m);
        store_->expunge(key_.mailbox, key_.uidValidity, {key_.uid});
    } else {
        made = store_->moveWithin(key_, to);
        m.uid = made.uid;
    }
    store_->alias(key_, made);
    key_ = made;
    size_ = m.size;
    plan_.reset();
    return store_->makeItem(made, m);
}

void ImapItem::removeAfterMove()
{
    auto held = store_->lock();
    // Shown again should the removal fail: the message then stays where it was.
    store_->unhide(key_);
    store_->markDeleted(key_.mailbox, key_.uidValidity, {key_.uid});
}

}  // namespace store::imap
