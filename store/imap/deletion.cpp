// Removing messages: UID STORE +FLAGS.SILENT (\Deleted) and UID EXPUNGE of
// exactly those UIDs (UIDPLUS), so that messages the user marked \Deleted
// elsewhere stay; moves within the account (UID MOVE, or COPY and expunge).
// A deletion of an item passes the durability barrier first: nothing goes
// before the copies made of it elsewhere are durable.
#include "imapstore.h"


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

Error ImapStore::renumbered(const QByteArray &mailbox)
{
    return Error::told(ErrorKind::NotFound,
                       account().problem(QStringLiteral("la cartella %1 è stata rinumerata dal server (UIDVALIDITY "
                                                        "cambiata): il messaggio non si ritrova e nulla è stato cancellato")
                                             .arg(nameOf(mailbox))));
}

std::optional<MessageKey> copyUidTarget(const QByteArray &args, const QByteArray &mailbox)
{
    // "validity source-set destination-set"; one message, so one UID each.
    const QList<QByteArray> words = args.simplified().split(' ');
    if (words.size() != 3)
        return std::nullopt;
    bool ok1 = false, ok2 = false;
    const qulonglong validity = words[0].toULongLong(&ok1);
    const qulonglong uid = words[2].split(':').first().split(',').first().toULongLong(&ok2);
    if (!ok1 || !ok2 || validity == 0 || uid == 0 || validity > 0xffffffffULL || uid > 0xffffffffULL)
        return std::nullopt;
    return MessageKey{mailbox, std::uint32_t(validity), std::uint32_t(uid)};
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
        throw renumbered(mailbox);
    if (selected.readOnly)
        throw Error::told(ErrorKind::Permission,
                    account().problem(QStringLiteral("la cartella %1 è di sola lettura").arg(nameOf(mailbox))));
    connection_.run(Command("UID STORE").add(uidSet(uids)).add("+FLAGS.SILENT (\\Deleted)"), {}, ErrorKind::Permission);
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
    // Selected afresh: a mailbox the server renumbered since the messages
    // were marked (a session that was reopened) shows it here.
    if (connection_.select(expunges_.mailbox, true).uidValidity != expunges_.uidValidity) {
        // Renumbered: those UIDs may name other messages now, so nothing is
        // expunged; the archived ones stay, marked \Deleted, and the
        // deletion fails with the reason.
        const QString why = account().problem(
            QStringLiteral("la cartella %1 è stata rinumerata dal server (UIDVALIDITY cambiata) prima della "
                           "cancellazione: nessun messaggio è stato cancellato; %2 messaggi archiviati restano sul "
                           "server segnati come eliminati")
                .arg(nameOf(expunges_.mailbox))
                .arg(expunges_.uids.size()));
        expunges_ = {};
        throw Error::told(ErrorKind::NotPossible, why);
    }
    connection_.run(Command("UID EXPUNGE").add(uidSet(expunges_.uids)), {}, ErrorKind::Permission);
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
        throw renumbered(from.mailbox);
    std::optional<MessageKey> made;
    const auto copied = [&](const Response &r) {
        if (r.word == "OK" && r.code == "COPYUID")
            made = copyUidTarget(r.codeArgs, to);
    };
    copied(connection_.run(Command("UID MOVE").add(QByteArray::number(from.uid)).string(to), [&](Response &r) { copied(r); }));
    removed_.insert(from);
    forgetBodies(from);
    if (!made)
        throw Error::told(ErrorKind::NotPossible, account().problem(QStringLiteral("il server non ha detto dove ha spostato il messaggio")));
    return *made;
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
