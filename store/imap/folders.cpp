// The mailboxes of an account as folders: LIST, the hierarchy that the
// server's separator gives, modified UTF-7 names, and CREATE, DELETE and
// RENAME.
#include "imapstore.h"

#include "store/maildir/maildir.h"

#include <algorithm>

#include <strings.h>

namespace store::imap {

namespace {

// A listing of the mailboxes serves the folder collections made within
// this time (a tree that loads a subtree asks for many); changes made
// through this store drop it at once.
constexpr qint64 kListingMilliseconds = 2000;

// IMAP treats the name INBOX case-insensitively, so "inbox" and "Inbox" match here as well.
bool isInbox(const QByteArray &raw)
{
    return raw.compare("INBOX", Qt::CaseInsensitive) == 0;
}

// True when any flag that is not itself a list is \Noselect or \NonExistent, compared without
// regard to case; such a mailbox is listed but not selectable.
bool noSelect(const Value &flags)
{
    for (const Value &f : flags.items)
        if (!f.isList() && (f.text.compare("\\Noselect", Qt::CaseInsensitive) == 0 ||
                            f.text.compare("\\NonExistent", Qt::CaseInsensitive) == 0))
            return true;
    return false;
}

/// A folder name that an IMAP mailbox may carry; the reason otherwise.
std::optional<QString> refusedName(const QString &name, char separator)
{
    if (name.isEmpty())
        return QStringLiteral("a folder needs a name");
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        return QStringLiteral("it names a directory level");
    // Each character is checked in turn. A separator of 0 (a flat account) adds no rule, so with
    // separator '/' the name "a/b" is refused, while with 0 it passes.
    for (const QChar c : name) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return QStringLiteral("it holds a control character");
        if (c == QLatin1Char('*') || c == QLatin1Char('%'))
            return QStringLiteral("\"*\" and \"%\" are wildcards in IMAP");
        if (separator && c == QLatin1Char(separator))
            return QStringLiteral("\"%1\" separates the levels of this account").arg(QLatin1Char(separator));
    }
    return std::nullopt;
}

// The subfolders of `parent_` as a collection with indices starting at 1. The list is taken on
// first use and kept until Add.
class ImapFolders : public Folders {
public:
    ImapFolders(StorePtr store, QByteArray parent) : store_(std::move(store)), parent_(std::move(parent)) {}

    int Count() override
    {
        auto held = store_->lock();
        return int(kids().size());
    }
    FolderPtr Item(int index) override
    {
        auto held = store_->lock();
        const auto &all = kids();
        // Index 1 is all[0], and the last valid index is all.size(); 0, negatives and larger
        // values throw NotFound.
        if (index < 1 || std::size_t(index) > all.size())
            throw Error(ErrorKind::NotFound, QStringLiteral("No folder at index %1").arg(index));
        return std::make_shared<ImapFolder>(store_, all[std::size_t(index - 1)]);
    }
    FolderPtr Item(const QString &name) override
    {
        auto held = store_->lock();
        for (const QByteArray &kid : kids())
            if (store_->nameOf(kid) == name)
                return std::make_shared<ImapFolder>(store_, kid);
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder is named \"%1\"").arg(name));
    }
    FolderPtr Add(const QString &name, int folderType) override
    {
        // Called only for its check: an unknown type throws InvalidData before the mail-only rule
        // is applied.
        folderTypeInfo(folderType);  // InvalidData for an unknown type
        if (folderType != olFolderInbox)
            throw Error(ErrorKind::NotPossible, QStringLiteral("An IMAP account holds mail folders only"));
        auto held = store_->lock();
        const QByteArray made = store_->createFolder(parent_, name);
        // Dropping the kept list makes the next Count or Item ask again; createFolder has already
        // invalidated the store's listing, so the new folder shows up.
        kids_.reset();
        return store_->folder(made);
    }
    FolderPtr GetLast() override
    {
        auto held = store_->lock();
        const auto &all = kids();
        if (all.empty())
            throw Error(ErrorKind::NotFound, QStringLiteral("The folder has no subfolders"));
        return std::make_shared<ImapFolder>(store_, all.back());
    }

private:
    /// The subfolders as they were when first asked for.
    const std::vector<QByteArray> &kids()
    {
        // Filled once. Mailboxes created or deleted later by other means stay unseen by this
        // collection until Add resets it.
        if (!kids_)
            kids_ = store_->children(parent_);
        return *kids_;
    }

    StorePtr store_;
    QByteArray parent_;
    std::optional<std::vector<QByteArray>> kids_;
};

}  // namespace

// ---------------------------------------------------------------------------
// The store: the list of mailboxes

const std::vector<Mailbox> &ImapStore::mailboxes(bool fresh)
{
    // The kept listing is reused only when no fresh one is asked for, it is valid and it is
    // younger than kListingMilliseconds.
    if (!fresh && listValid_ && listedAt_.elapsed() < kListingMilliseconds)
        return mailboxes_;
    // reopening runs LIST a second time on a new session when the first one dropped the
    // connection.
    mailboxes_ = reopening([&] { return listMailboxes(); });
    listValid_ = true;
    // The timer starts after the LIST ends, so the listing's age counts from when it was complete.
    listedAt_.start();
    return mailboxes_;
}

std::vector<Mailbox> ImapStore::listMailboxes()
{
    std::vector<Mailbox> found;
    std::set<QByteArray> seen;
    // LIST with an empty reference and "*" gives the mailboxes of every level in one response
    // stream.
    connection_.run(Command("LIST").string("").string("*"), [&](Response &r) {
        // (flags) separator name: anything else is not a mailbox.
        if (r.word != "LIST" || r.values.size() < 3 || !r.values[0].isList() || r.values[2].isList())
            return;
        const Value &sep = r.values[1];
        char separator = 0;
        // The separator must be a one-character string. NIL gives 0 (no levels), and any other
        // shape drops the whole response.
        if (sep.type == Value::Type::String && sep.text.size() == 1)
            separator = sep.text.at(0);
        else if (sep.type != Value::Type::Nil)
            return;
        const QByteArray &name = r.values[2].text;
        // `seen` keeps the first response for a name; later duplicates, empty names and names
        // holding NUL are skipped.
        if (name.isEmpty() || name.contains('\0') || !seen.insert(name).second)
            return;
        // Listed by the server: selectable unless its flags say otherwise, and listed.
        found.push_back({name, separator, !noSelect(r.values[0]), true});
    });
    // Levels that only their children imply are shown, holding nothing.
    std::set<QByteArray> known;
    for (const Mailbox &m : found)
        known.insert(m.raw);
    // The loop walks only the entries the server gave, not the implied levels it appends.
    const std::size_t listed = found.size();
    for (std::size_t i = 0; i < listed; ++i) {
        const char sep = found[i].separator;
        if (!sep)
            continue;
        // Copied rather than referenced, because the push_back below may reallocate `found` and
        // move found[i].
        const QByteArray raw = found[i].raw;
        // at > 0 keeps a leading separator from making an empty level. For "A/B/C" with '/', this
        // yields "A" and "A/B", each added as unselectable and unlisted unless already known.
        for (qsizetype at = raw.indexOf(sep); at > 0; at = raw.indexOf(sep, at + 1)) {
            const QByteArray level = raw.left(at);
            if (known.insert(level).second)
                found.push_back({level, sep, false, false});
        }
    }
    return found;
}

std::optional<Mailbox> ImapStore::find(const QByteArray &mailbox)
{
    // A miss in a listing kept from before is checked against a new one.
    const bool kept = listValid_ && listedAt_.elapsed() < kListingMilliseconds;
    // The first pass may use the kept listing. Only when it did is a miss checked against a fresh
    // LIST; a listing just fetched is not fetched again.
    for (const Mailbox &m : mailboxes())
        if (m.raw == mailbox)
            return m;
    if (kept)
        for (const Mailbox &m : mailboxes(true))
            if (m.raw == mailbox)
                return m;
    return std::nullopt;
}

std::vector<QByteArray> ImapStore::children(const QByteArray &parent)
{
    std::vector<const Mailbox *> kids;
    // At the top level, a kid is a mailbox with no separator in its name. Under "A" with '/',
    // "A/B" is a kid, while "A/B/C" and "AB" are not.
    for (const Mailbox &m : mailboxes()) {
        const char sep = m.separator;
        if (parent.isEmpty()) {
            if (!sep || !m.raw.contains(sep))
                kids.push_back(&m);
        } else if (sep && m.raw.size() > parent.size() + 1 && m.raw.startsWith(parent) && m.raw[parent.size()] == sep &&
                   m.raw.indexOf(sep, parent.size() + 1) < 0) {
            kids.push_back(&m);
        }
    }
    std::vector<std::pair<QString, const Mailbox *>> named;
    // The pointers point into mailboxes_. nameOf reads mailboxes_ without relisting, so they stay
    // valid while the names are taken.
    for (const Mailbox *m : kids)
        named.emplace_back(nameOf(m->raw), m);
    // At the top level INBOX comes first, then display names compared without regard to case. Ties
    // are broken by raw bytes, so the order is total.
    std::sort(named.begin(), named.end(), [&](const auto &a, const auto &b) {
        const bool ia = parent.isEmpty() && isInbox(a.second->raw), ib = parent.isEmpty() && isInbox(b.second->raw);
        if (ia != ib)
            return ia;
        const int c = a.first.compare(b.first, Qt::CaseInsensitive);
        return c != 0 ? c < 0 : a.second->raw < b.second->raw;
    });
    std::vector<QByteArray> out;
    for (const auto &[name, m] : named)
        out.push_back(m->raw);
    return out;
}

QString ImapStore::nameOf(const QByteArray &mailbox)
{
    if (mailbox.isEmpty())
        return displayName_;
    char sep = connection_.separator();
    // The listed separator of this mailbox wins over the connection's. mailboxes_ is read as kept,
    // so no LIST is sent.
    for (const Mailbox &m : mailboxes_)
        if (m.raw == mailbox)
            sep = m.separator;
    const qsizetype at = sep ? mailbox.lastIndexOf(sep) : -1;
    const QByteArray last = mailbox.mid(at + 1);
    // Only a top-level INBOX, in any case, is shown as "Inbox". A name that is not valid modified
    // UTF-7 is shown as its bytes read as UTF-8.
    if (at < 0 && isInbox(last))
        return QStringLiteral("Inbox");
    if (auto decoded = maildir::decodeMutf7(std::string_view(last.constData(), std::size_t(last.size()))))
        return *decoded;
    return QString::fromUtf8(last);
}

QByteArray ImapStore::parentOf(const QByteArray &mailbox)
{
    char sep = connection_.separator();
    for (const Mailbox &m : mailboxes_)
        if (m.raw == mailbox)
            sep = m.separator;
    const qsizetype at = sep ? mailbox.lastIndexOf(sep) : -1;
    // Everything before the last separator. A top-level mailbox gives the empty name, the store's
    // top-level folder.
    return at < 0 ? QByteArray() : mailbox.left(at);
}

FolderPtr ImapStore::folder(const QByteArray &mailbox)
{
    // The top-level folder is never looked up. Any other mailbox must appear in a listing, which
    // may send LIST.
    if (!mailbox.isEmpty()) {
        auto held = lock();
        if (!find(mailbox))
            throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    }
    return std::make_shared<ImapFolder>(self(), mailbox);
}

// ---------------------------------------------------------------------------
// The store: changes to mailboxes

QByteArray ImapStore::createFolder(const QByteArray &parent, const QString &name)
{
    char sep = connection_.separator();
    if (!parent.isEmpty()) {
        const auto p = find(parent);
        if (!p)
            throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
        // A parent whose account has no separator cannot hold levels below it.
        if (!p->separator)
            throw Error(ErrorKind::NotPossible, QStringLiteral("This account has no folder levels"));
        sep = p->separator;
    }
    if (auto why = refusedName(name, sep))
        throw Error(ErrorKind::InvalidData, QStringLiteral("The folder name \"%1\" cannot be used: %2").arg(name, *why));
    const auto exists = [&] {
        return Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    };
    // INBOX is reserved at the top level in any case, even when the listing lacks it.
    if (parent.isEmpty() && name.compare(QLatin1String("INBOX"), Qt::CaseInsensitive) == 0)
        throw exists();
    // Names are compared exactly, after decoding, against the siblings' display names.
    for (const QByteArray &kid : children(parent))
        if (nameOf(kid) == name)
            throw exists();
    // For parent "Work", separator '.' and name "Archivio", this gives "Work." followed by the
    // encoded name; at the top level, the encoded name alone.
    const QByteArray raw = (parent.isEmpty() ? QByteArray() : parent + sep) + maildir::encodeMutf7(name);
    try {
        connection_.run(Command("CREATE").string(raw));
    } catch (const Error &e) {
        // The listing is invalidated on failure too. A NotPossible refusal after which the mailbox
        // does exist is reported as Exists.
        listValid_ = false;
        if (e.kind() == ErrorKind::NotPossible && find(raw))
            throw exists();
        throw;
    }
    listValid_ = false;
    return raw;
}

void ImapStore::deleteFolder(const QByteArray &mailbox)
{
    if (mailbox.isEmpty())
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of a store cannot be deleted"));
    if (isInbox(mailbox))
        throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of an IMAP account cannot be deleted"));
    // Copies of its messages made elsewhere must be durable first.
    durability().barrier();
    std::vector<Mailbox> doomed;
    // A fresh listing, so that subfolders made elsewhere are deleted too.
    for (const Mailbox &m : mailboxes(true))
        if (m.raw == mailbox || (m.separator && m.raw.startsWith(mailbox + m.separator)))
            doomed.push_back(m);
    if (doomed.empty())
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    // Deepest first: a server keeps a mailbox that still has children.
    std::sort(doomed.begin(), doomed.end(), [](const Mailbox &a, const Mailbox &b) { return a.raw.size() > b.raw.size(); });
    for (const Mailbox &m : doomed) {
        // Implied levels do not exist on the server, so no DELETE is sent for them.
        if (!m.listed)
            continue;
        // The connection leaves the mailbox before deleting it, so it is not selected while it
        // goes.
        connection_.leave(m.raw);
        try {
            connection_.run(Command("DELETE").string(m.raw));
            listValid_ = false;
        } catch (const Error &e) {
            listValid_ = false;
            if (e.kind() == ErrorKind::NotPossible && !find(m.raw))
                continue;  // gone meanwhile
            throw;
        }
        // Contents read ahead for a deleted mailbox are dropped.
        if (readAhead_.mailbox == m.raw)
            readAhead_ = {};
    }
}

QByteArray ImapStore::renameFolder(const QByteArray &mailbox, const QString &name)
{
    if (isInbox(mailbox))
        throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of an IMAP account cannot be renamed"));
    const auto me = find(mailbox);
    if (!me)
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    const char sep = me->separator ? me->separator : connection_.separator();
    if (auto why = refusedName(name, sep))
        throw Error(ErrorKind::InvalidData, QStringLiteral("The folder name \"%1\" cannot be used: %2").arg(name, *why));
    // A rename keeps the folder at its level; only the last part of the name changes.
    const QByteArray parent = parentOf(mailbox);
    for (const QByteArray &kid : children(parent))
        if (kid != mailbox && nameOf(kid) == name)
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    const QByteArray raw = (parent.isEmpty() ? QByteArray() : parent + sep) + maildir::encodeMutf7(name);
    // The same raw name sends no RENAME.
    if (raw == mailbox)
        return raw;
    connection_.leave(mailbox);
    // Invalidated before the command, so a failed RENAME also leads to a fresh listing.
    listValid_ = false;
    connection_.run(Command("RENAME").string(mailbox).string(raw));
    readAhead_ = {};
    return raw;
}

// ---------------------------------------------------------------------------
// Folders

QString ImapFolder::Name() const
{
    auto held = store_->lock();
    return store_->nameOf(mailbox_);
}

void ImapFolder::SetName(const QString &name)
{
    auto held = store_->lock();
    if (mailbox_.isEmpty()) {
        if (name.isEmpty())
            throw Error(ErrorKind::InvalidData, QStringLiteral("A folder needs a name"));
        // The top-level folder's name is kept by the store only; nothing is sent to the server.
        store_->setDisplayName(name);
        return;
    }
    // The folder takes the new raw name, so this object goes on naming the renamed mailbox.
    mailbox_ = store_->renameFolder(mailbox_, name);
}

void ImapFolder::check() const
{
    // Opening a folder may reopen a connection that dropped, and fails
    // (saying why) when the server cannot be reached.
    store_->connection().allowReconnect();
    store_->connection().ensure();
    // The top-level folder always exists. Any other mailbox must still be listed.
    if (!mailbox_.isEmpty() && !store_->find(mailbox_))
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
}

FoldersPtr ImapFolder::Folders()
{
    auto held = store_->lock();
    check();
    return std::make_shared<ImapFolders>(store_, mailbox_);
}

ItemsPtr ImapFolder::Items()
{
    auto held = store_->lock();
    check();
    return itemsOf(store_, mailbox_);
}

void ImapFolder::Delete()
{
    auto held = store_->lock();
    store_->deleteFolder(mailbox_);
}

FolderPtr ImapFolder::parentFolder()
{
    // Only the top-level folder has no parent; a top-level mailbox's parent is the top-level
    // folder.
    if (mailbox_.isEmpty())
        return nullptr;
    auto held = store_->lock();
    check();
    return std::make_shared<ImapFolder>(store_, store_->parentOf(mailbox_));
}

ItemPtr ImapFolder::deliver(const MessageRecord &record)
{
    auto held = store_->lock();
    // The whole APPEND runs under the connection's lock.
    return store_->append(mailbox_, record);
}

}  // namespace store::imap
