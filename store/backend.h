// What a store backend implements, and the code that every backend shares:
// the item record that travels between stores, the durability barrier, the
// MIME-backed item and its attachments, and folder copies across stores.
//
// A backend provides one store: a top-level folder, lookups by identifier,
// and a way to make its pending writes durable. Backends are listed once, in
// backends.cpp, by the kind name that the profile uses.
#pragma once

#include "store.h"

#include "store/mime/mimesource.h"

#include <QByteArray>
#include <QStringList>

#include <functional>
#include <optional>
#include <utility>
#include <vector>

namespace store {

class MimeMessage;
class Restriction;

/// Everything an item is, independent of where it is kept: what a move into
/// another store carries, and what a message file is written from.
struct MessageRecord {
    ItemType type = olMailItem;
    QString messageClass = QStringLiteral("IPM.Note");
    QString subject;
    std::optional<QDateTime> received;  // mail only
    QDateTime created;
    QDateTime modified;
    std::optional<int> flagStatus;  // mail only
    bool unread = false;            // the read state; stores that keep none leave it read
    QByteArray mime;                // the whole message, RFC 5322
};

/// What a copy must hold to stand for its original: the size and the
/// SHA-256 of the message's bytes.
struct Fingerprint {
    std::int64_t size = -1;
    QByteArray sha256;
    bool operator==(const Fingerprint &) const = default;
};

/// The SHA-256 of data (32 bytes), with the processor's SHA instructions
/// where it has them (several times faster than QCryptographicHash).
QByteArray sha256Of(QByteArrayView data);

/// The fingerprint of an item's message as it stands now, unsaved changes
/// included; NotPossible for an item that no backend holds.
Fingerprint fingerprintOf(Item &item);

/// The raw header block of an item's stored message (MimeItem::headerBlock);
/// NotPossible for an item that no backend holds.
QByteArray headerBlockOf(Item &item);

/// The proof that an archived copy may justify deleting its original: the
/// item `copyId` is looked up afresh in whichever store of `ns` holds it,
/// its message is read back from that store and must have the fingerprint
/// `expected` (taken from what was handed to the store). Throws
/// store::Error, written for the user, when the copy is gone or holds other
/// bytes (a transaction that was rolled back, a copy changed since). Every
/// backend answers it through GetItemFromID and its items' messages.
void proveCopy(Namespace &ns, const QString &copyId, const Fingerprint &expected);

class Durability;

/// One store of the profile.
class Backend : public std::enable_shared_from_this<Backend> {
public:
    virtual ~Backend() = default;
    /// The store's identifier: a long hexadecimal text.
    virtual QString storeId() const = 0;
    /// Where the store lives (a directory or a file).
    virtual QString location() const = 0;
    /// The store's top-level folder.
    virtual FolderPtr root() = 0;
    /// Whether an EntryID (of an item or a folder) was made by this store.
    virtual bool ownsId(const QString &entryId) const = 0;
    /// The item with that EntryID; NotFound when it is gone.
    virtual ItemPtr itemById(const QString &entryId) = 0;
    /// The folder with that EntryID; NotFound when it is gone.
    virtual FolderPtr folderById(const QString &entryId) = 0;
    /// Makes every write of this store durable (commit, fsync). Fails when
    /// it cannot, and also (once) when writes that had been reported done
    /// were lost since the last sync (a transaction rolled back by a full
    /// disk): what is durable then is proven copy by copy (proveCopy).
    virtual void sync() = 0;
    /// Lets go of the store: syncs and closes what it holds open.
    virtual void close() = 0;
    /// What the user has to be told since the last call (Namespace::takeNotices).
    virtual std::vector<Notice> takeNotices() { return {}; }
    /// Shows the store's top-level folder under `name` for this session;
    /// the store keeps its own name.
    virtual void setDisplayName(const QString &name) = 0;
    /// Why the store cannot be the data file that archives go into (a file
    /// that can only be read), as the error to give the user; none when it
    /// can.
    virtual std::optional<Error> refusalAsDataFile() const { return std::nullopt; }

    /// The name that the top-level folder takes when asked for `wanted`:
    /// the namespace keeps store names unique ("Posta (2)").
    QString shownName(const QString &wanted) const { return nameRule_ ? nameRule_(*this, wanted) : wanted; }
    using NameRule = std::function<QString(const Backend &, const QString &wanted)>;
    void setNameRule(NameRule rule) { nameRule_ = std::move(rule); }

    void setDurability(std::shared_ptr<Durability> d) { durability_ = std::move(d); }
    Durability &durability() const;

private:
    std::shared_ptr<Durability> durability_;
    NameRule nameRule_;
};
using BackendPtr = std::shared_ptr<Backend>;

/// The rule that nothing is deleted before the copies made so far are
/// durable, kept without one synchronous commit per item: stores record the
/// writes that are not durable yet, and any deletion of a durable item first
/// passes the barrier, which syncs every store that has such writes. A move
/// between stores does not delete its source at once: the deletion waits for
/// the next barrier, and the source hides the item meanwhile.
class Durability {
public:
    /// A store has written something that is not durable yet.
    void pendingWrite(Backend *backend);
    /// Runs `deletion` after the next barrier; passes the barrier at once
    /// when many deletions are waiting. `restore` undoes what waiting needed
    /// (the source shows the item again) when the deletion is abandoned.
    void deferDeletion(std::function<void()> deletion, std::function<void()> restore);
    /// A store lost writes that were not durable yet (its transaction was
    /// rolled back): no waiting deletion may run, since its copy may be
    /// among the lost. Every waiting deletion is dropped and restored.
    void abandon();
    /// Syncs every store with pending writes, then runs waiting deletions.
    void barrier();
    /// Forgets a store that is being closed (after syncing it).
    void forget(Backend *backend);
    /// The failures of waiting deletions since the last call: each left
    /// its item where it was (the copy is durable all the same).
    std::vector<Error> takeFailures() { return std::exchange(failures_, {}); }

    static constexpr std::size_t maxWaiting = 2000;

private:
    std::vector<Backend *> pending_;
    struct Waiting {
        std::function<void()> deletion;
        std::function<void()> restore;
    };
    std::vector<Waiting> deletions_;
    std::vector<Error> failures_;
    bool inBarrier_ = false;
};

/// What every backend's folder offers beyond the interface: the backend
/// that holds it, delivery of a record as a new item, and whole-folder
/// copies received from any store.
class BackendFolder : public Folder {
public:
    virtual Backend &backend() const = 0;
    /// Stores a record as a new item of this folder; returns the new item.
    virtual ItemPtr deliver(const MessageRecord &record) = 0;
    /// Makes a copy of `source` (any store's folder) with all its items, and
    /// with `copySubfolders` its subfolders, as a new subfolder of this
    /// folder named `name` (" (2)", " (3)", ... added when a subfolder has
    /// that name already). With `replacing`, a subfolder of this folder, the
    /// copy takes its name and place once it is complete, and the replaced
    /// folder goes. Backends whose store has transactions do both in one, so
    /// that the store never holds neither; this generic form copies item by
    /// item through deliver(), then deletes the replaced folder and renames
    /// the copy into its place. The data file keeps the replaced folder's
    /// items that have no counterpart in the copy, and its subfolders that
    /// hold items, by moving them into the copy.
    virtual FolderPtr receiveCopy(Folder &source, const QString &name, bool copySubfolders, Folder *replacing);
    std::shared_ptr<store::Parent> Parent() override;

protected:
    /// The parent folder, or nullptr for a store's top-level folder.
    virtual FolderPtr parentFolder() = 0;
};

/// The backend folder behind a folder of the namespace; NotPossible for a
/// folder that no backend holds.
BackendFolder &backendFolder(Folder &folder);

/// The record of any store's item, with its unsaved changes; NotPossible
/// for an item that no backend holds.
MessageRecord recordOf(Item &item);

/// A name for a new subfolder of `parent`: `name` itself when no subfolder
/// has it, else `name` with " (2)", " (3)", ... The folder `except`, when
/// given, does not count.
QString freeFolderName(Folder &parent, const QString &name, const Folder *except = nullptr);

/// An item whose content is one MIME message: the attachments, the subject,
/// copies, moves and message files are shared; a backend says where the
/// message and its properties are kept.
///
/// The message is read from a source that the backend opens once (a file
/// held open, bytes in memory, a temporary copy): Subject() opens it, and
/// from then on reading the message, SaveAs and the attachments touch the
/// item's own source and parse only, never the store. SaveAs may then run
/// on another thread than the one that loaded the item, as long as no two
/// threads use the same item at once.
class MimeItem : public Item, public std::enable_shared_from_this<MimeItem> {
public:
    explicit MimeItem(MessageRecord meta);
    ~MimeItem() override;

    int Type() const override { return meta_.type; }
    QString MessageClass() const override { return meta_.messageClass; }
    /// Also opens the message's source (see the class).
    QString Subject() override;
    QDateTime ReceivedTime() override;
    QDateTime CreationTime() override { return meta_.created; }
    QDateTime LastModificationTime() override { return meta_.modified; }
    int FlagStatus() override;
    bool UnRead() override { return meta_.unread; }
    AttachmentsPtr Attachments() override;
    /// Writes the message file from the item's own source; attachments go
    /// from the source into the file, never held whole.
    void SaveAs(const QString &path) override;
    ItemPtr Move(const FolderPtr &folder) override;

    /// The item as it stands now, unsaved changes included (the whole
    /// message in memory).
    MessageRecord record();
    /// The raw header block of the stored message (before the first empty
    /// line), as message files carry it: also for a copy whose attachments
    /// were changed, since those keep the message's headers. A store that
    /// writes message files of its own (not from the MIME message) says
    /// what those carry.
    virtual QByteArray headerBlock();
    /// The fingerprint of the message as it stands now; an unchanged
    /// message is hashed from its source in pieces, never held whole.
    Fingerprint fingerprint();
    /// Whether the attachments were changed since the last Save.
    bool changed() const { return changed_; }

protected:
    /// Opens the stored message for reading; by default the bytes that
    /// loadMime() reads.
    virtual mime::SourcePtr openSource();
    /// Reads the stored message whole (for backends that open no source of
    /// their own).
    virtual QByteArray loadMime();
    /// The backend that holds the item.
    virtual Backend &backend() const = 0;
    /// Moves the item within its own store (record holds unsaved changes).
    virtual ItemPtr moveWithinStore(BackendFolder &folder, const MessageRecord &record) = 0;
    /// Removes the item from its store without passing the barrier; used
    /// once the item lives in another store.
    virtual void removeAfterMove() = 0;
    /// Hides the item from its folder until removeAfterMove() runs, and
    /// shows it again.
    virtual void hide() = 0;
    virtual void unhide() = 0;

    /// The parsed message (loaded on first use).
    MimeMessage &message();
    /// The stored message's source, opened on first use.
    const mime::SourcePtr &source();
    /// The size of the message as it stands now.
    std::int64_t messageSize();
    /// Marks the changes as stored and takes the stored record's values.
    void saved(const MessageRecord &stored);
    /// The properties as last read from the store (no MIME).
    MessageRecord &meta() { return meta_; }

private:
    friend class MimeAttachments;
    friend ItemPtr detachedCopy(Item &item);
    friend ItemPtr detachedCopyTakingParse(Item &item);
    /// The record without its MIME, subject included.
    MessageRecord properties();

    MessageRecord meta_;
    mime::SourcePtr source_;
    std::unique_ptr<MimeMessage> message_;
    bool changed_ = false;
};

/// A copy of an item that lives in memory only, in no folder: its
/// attachments can be changed and it can be written as a message file.
/// Nothing of it reaches a store until it is moved: Move stores it as a new
/// item of the given folder (of any store), which it returns. Save and
/// Delete leave it in memory, and it has no EntryID. For an item that is not
/// MIME-backed the store's own Copy is made.
ItemPtr detachedCopy(Item &item);

/// detachedCopy, for a caller that is done with `item`: a MIME item's
/// message, parsed already and unchanged, moves into the copy instead of
/// being parsed again (the item parses it anew if it is asked for it after
/// all). Not while anything else uses the item or its attachments.
ItemPtr detachedCopyTakingParse(Item &item);

/// `wanted`, or the first of "wanted (2)", "wanted (3)", ... that `taken`
/// does not hold.
QString uniqueName(const QString &wanted, const std::function<bool(const QString &)> &taken);
/// Sibling names made unique in their order: the first of equal names keeps
/// it, each later one becomes "name (2)", "name (3)", ..., never a name that
/// another sibling has, so that a name leads to one folder only.
QStringList uniqueNames(const QStringList &names);

/// Creates an identifier text: a fixed prefix, the store's identifier and a
/// number, all hexadecimal, so that identifiers are long and never "0".
QString makeEntryId(const QString &storeId, char kind, std::int64_t number);
/// The number of an identifier made by makeEntryId for that store and kind;
/// std::nullopt when the identifier is not of that form.
std::optional<std::int64_t> parseEntryId(const QString &entryId, const QString &storeId, char kind);
/// An identifier text that carries a key of the store's own (a file's name,
/// a message's place) in place of a number: the fixed prefix, the store's
/// identifier, the kind and the key's bytes in hexadecimal.
QString makeKeyEntryId(const QString &storeId, char kind, const QByteArray &key);
/// The kind and key of an identifier made by makeKeyEntryId for that store;
/// std::nullopt when the identifier is not of that form.
std::optional<std::pair<char, QByteArray>> parseKeyEntryId(const QString &entryId, const QString &storeId);
/// A new random store identifier (32 hexadecimal digits).
QString newStoreId();

}  // namespace store
