// The IMAP store inside: the account's connection, its mailboxes as folders,
// their messages as items, and what this process did to them (moved away,
// expunged, rewritten). Every member that talks to the server holds the
// connection's lock.
//
// Identifiers: a folder's EntryID holds its mailbox name as the server
// spells it; an item's holds the mailbox, the mailbox's UIDVALIDITY and the
// message's UID, so that a mailbox whose UIDs were renumbered makes the
// identifier name nothing rather than another message.
#pragma once

#include "connection.h"
#include "messages.h"
#include "prefetch.h"

#include "store/backend.h"
#include "store/restriction.h"

#include <QElapsedTimer>

#include <map>
#include <set>
#include <tuple>
#include <unordered_map>

namespace store::imap {

class ImapStore;
using StorePtr = std::shared_ptr<ImapStore>;

/// A message of a mailbox as one UIDVALIDITY numbers it.
struct MessageKey {
    QByteArray mailbox;
    std::uint32_t uidValidity = 0;
    std::uint32_t uid = 0;
    bool operator<(const MessageKey &o) const
    {
        return std::tie(mailbox, uidValidity, uid) < std::tie(o.mailbox, o.uidValidity, o.uid);
    }
};

/// The messages of one listing, in UID order: what Items walks, and the
/// order in which contents are read ahead.
struct Listing {
    QByteArray mailbox;
    std::uint32_t uidValidity = 0;
    std::vector<Meta> items;
};
using ListingPtr = std::shared_ptr<const Listing>;

/// A mailbox as LIST gave it.
struct Mailbox {
    QByteArray raw;  // the name as the server spells it (modified UTF-7)
    char separator = 0;
    bool selectable = true;  // false for \Noselect and for levels LIST did not give
    bool listed = true;      // false for a level that only its children imply
};

class ImapStore : public Backend {
public:
    ImapStore(Account account);
    void open();

    // Backend
    QString storeId() const override { return storeId_; }
    QString location() const override { return connection_.account().location(); }
    FolderPtr root() override { return folder(QByteArray()); }
    bool ownsId(const QString &entryId) const override;
    ItemPtr itemById(const QString &entryId) override;
    FolderPtr folderById(const QString &entryId) override;
    /// Runs the expunges that wait (the server's OK to a write is its durability).
    void sync() override { flushExpunges(); }
    void close() override;
    std::vector<Notice> takeNotices() override;

    std::unique_lock<std::recursive_mutex> lock() { return std::unique_lock(connection_.mutex()); }
    Connection &connection() { return connection_; }
    const Account &account() const { return connection_.account(); }
    StorePtr self() { return std::static_pointer_cast<ImapStore>(shared_from_this()); }

    QString folderId(const QByteArray &mailbox) const;
    QString itemId(const MessageKey &key) const;

    // Folders (folders.cpp). The empty name is the store's top-level folder.
    FolderPtr folder(const QByteArray &mailbox);
    const std::vector<Mailbox> &mailboxes(bool fresh = false);
    std::optional<Mailbox> find(const QByteArray &mailbox);
    std::vector<QByteArray> children(const QByteArray &parent);
    QString nameOf(const QByteArray &mailbox);
    QByteArray parentOf(const QByteArray &mailbox);
    QString displayName() const { return displayName_; }
    void setDisplayName(const QString &name) { displayName_ = name; }
    QByteArray createFolder(const QByteArray &parent, const QString &name);
    void deleteFolder(const QByteArray &mailbox);
    QByteArray renameFolder(const QByteArray &mailbox, const QString &name);

    // Items (items.cpp, search.cpp)
    ListingPtr list(const QByteArray &mailbox, const std::optional<Restriction> &restriction);
    ItemPtr makeItem(const MessageKey &key, const Meta &meta, ListingPtr plan = nullptr, std::size_t position = 0);
    /// The content of a message whose listing announced `size` bytes.
    QByteArray body(const MessageKey &key, std::int64_t size, const Listing *plan, std::size_t position);
    ItemPtr append(const QByteArray &mailbox, const MessageRecord &record);
    /// APPENDs a record; gives where it went and fills `meta` with its
    /// properties. With `original` (the message it replaces) the new one
    /// takes its flags, keywords and INTERNALDATE.
    MessageKey appendRecord(const QByteArray &mailbox, const MessageRecord &record, Meta &meta,
                            const Meta *original = nullptr);
    MessageKey copyWithin(const MessageKey &from, const QByteArray &to);

    // Deletion (deletion.cpp)
    /// Marks the messages \Deleted and expunges exactly them (UIDPLUS).
    void expunge(const QByteArray &mailbox, std::uint32_t uidValidity, const std::vector<std::uint32_t> &uids);
    /// Marks the messages \Deleted at once; their UID EXPUNGE waits for
    /// more of the same mailbox (one commit on the server for many), and
    /// runs before the mailbox is left, at sync() and at close().
    void markDeleted(const QByteArray &mailbox, std::uint32_t uidValidity, const std::vector<std::uint32_t> &uids);
    /// Runs the UID EXPUNGE that waits; a mailbox renumbered meanwhile
    /// expunges nothing and fails with the reason.
    void flushExpunges();
    /// flushExpunges() where nobody waits for its failure: one that drops
    /// the deletions is told (takeNotices).
    void flushOrTell();
    /// Refuses (NotPossible, with the reason) when the server cannot expunge single messages.
    void requireUidExpunge();
    MessageKey moveWithin(const MessageKey &from, const QByteArray &to);
    /// The failure for a message whose mailbox was renumbered (UIDVALIDITY changed).
    Error renumbered(const QByteArray &mailbox);

    bool isGone(const MessageKey &key) const { return removed_.count(key) != 0 || hidden_.count(key) != 0; }
    void hide(const MessageKey &key) { hidden_.insert(key); }
    void unhide(const MessageKey &key) { hidden_.erase(key); }
    /// Where a message went within this process (Save, Move).
    void alias(const MessageKey &from, const MessageKey &to);
    MessageKey follow(MessageKey key) const;

private:
    /// Runs a listing; when the session it started on broke (a server
    /// that closed an idle connection), runs it once more on a new one.
    template <class Step>
    auto reopening(Step &&step)
    {
        for (int attempt = 0;; ++attempt) {
            connection_.allowReconnect();
            const int drops = connection_.drops();
            try {
                return step();
            } catch (const Error &) {
                if (attempt > 0 || connection_.drops() == drops)
                    throw;
            }
        }
    }
    std::vector<Mailbox> listMailboxes();
    ListingPtr listItems(const QByteArray &mailbox, const std::optional<Restriction> &restriction);
    std::optional<std::pair<char, QByteArray>> parseId(const QString &entryId) const;
    void forgetBodies(const MessageKey &key);
    /// Records what the user is told once (takeNotices).
    void tell(const QString &text);
    std::optional<QByteArray> takeReadAhead(const MessageKey &key);
    /// Asks the worker for the batch of `plan` that starts at `from`.
    void readAheadFrom(const Listing &plan, std::size_t from);

    Connection connection_;
    QString storeId_;
    QString displayName_;
    std::vector<Mailbox> mailboxes_;
    QElapsedTimer listedAt_;
    bool listValid_ = false;
    std::set<MessageKey> removed_;  // expunged (or marked for it) by this process
    struct Expunges {
        QByteArray mailbox;
        std::uint32_t uidValidity = 0;
        std::vector<std::uint32_t> uids;
    } expunges_;  // marked \Deleted, waiting for their UID EXPUNGE
    bool flushing_ = false;
    std::set<MessageKey> hidden_;   // moved to another store, waiting for the barrier
    std::map<MessageKey, MessageKey> aliases_;
    std::vector<Notice> notices_;
    // Contents read ahead for the listing being walked.
    struct ReadAhead {
        QByteArray mailbox;
        std::uint32_t uidValidity = 0;
        std::unordered_map<std::uint32_t, QByteArray> bodies;
    } readAhead_;
    // The worker that fetches the next batch, and where that batch ends.
    std::unique_ptr<Prefetcher> prefetcher_;
    const Listing *plannedFor_ = nullptr;
    std::size_t plannedUpTo_ = 0;
};

/// A mailbox, or the store's top-level folder (empty name).
class ImapFolder : public BackendFolder {
public:
    ImapFolder(StorePtr store, QByteArray mailbox) : store_(std::move(store)), mailbox_(std::move(mailbox)) {}

    QString Name() const override;
    void SetName(const QString &name) override;
    QString EntryID() const override { return store_->folderId(mailbox_); }
    QString StoreID() const override { return store_->storeId(); }
    FoldersPtr Folders() override;
    ItemsPtr Items() override;
    int DefaultItemType() const override { return olMailItem; }
    QString DefaultMessageClass() const override { return messageClassOf(olMailItem); }
    void Delete() override;

    Backend &backend() const override { return *store_; }
    ItemPtr deliver(const MessageRecord &record) override;
    const QByteArray &mailbox() const { return mailbox_; }

protected:
    FolderPtr parentFolder() override;

private:
    void check() const;

    StorePtr store_;
    QByteArray mailbox_;
};

class ImapItem : public MimeItem {
public:
    ImapItem(StorePtr store, MessageKey key, const Meta &meta, ListingPtr plan, std::size_t position);

    QString EntryID() override { return store_->itemId(key_); }
    /// Whether the server has the message as read (\Seen).
    bool isSeen() const { return seen_; }
    std::int64_t Size() override;
    ItemPtr Copy() override;
    void Save() override;
    void Delete() override;

protected:
    QByteArray loadMime() override;
    Backend &backend() const override { return *store_; }
    ItemPtr moveWithinStore(BackendFolder &folder, const MessageRecord &record) override;
    void removeAfterMove() override;
    void hide() override { store_->hide(key_); }
    void unhide() override { store_->unhide(key_); }

private:
    /// The properties as this item knows them.
    Meta currentMeta();

    StorePtr store_;
    MessageKey key_;
    std::int64_t size_;
    bool seen_;             // \Seen on the server
    QByteArrayList flags_;  // every flag and keyword on the server
    int zoneOffset_;        // the INTERNALDATE's zone
    ListingPtr plan_;
    std::size_t position_;
};

/// Where a COPYUID response code ("validity source destination") says a
/// single message went; std::nullopt when it says nothing usable.
std::optional<MessageKey> copyUidTarget(const QByteArray &args, const QByteArray &mailbox);

/// The items of a mailbox (none for the top-level folder or a level that
/// holds no messages), listed when first used.
ItemsPtr itemsOf(const StorePtr &store, const QByteArray &mailbox);

/// Turns a restriction into UID SEARCH criteria that select at least every
/// matching message (the caller refines the result to the second). Returns
/// std::nullopt when nothing can be asked of the server, and sets `none`
/// when no message can match.
std::optional<QByteArray> searchCriteriaFor(const Restriction &restriction, bool &none);

}  // namespace store::imap
