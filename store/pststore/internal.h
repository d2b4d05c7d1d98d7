// What the files of the PST store share: the store, folder and item
// classes. Private to store/pststore/.
#pragma once

#include "pststore.h"

#include "store/pst/messaging/messaging.h"
#include "store/pst/messaging/schema.h"
#include "store/message/mimemapping.h"
#include "store/restriction.h"

#include <QStringList>

#include <functional>
#include <unordered_set>

namespace store::pststore {

using pst::Nid;
using pst::ltp::PropTag;

constexpr char kFolderKind = 'F';
constexpr char kItemKind = 'E';

/// The item kind of a message class ("IPM.Appointment..." is an
/// appointment); mail for any class of no other kind.
ItemType itemTypeOfClass(const QString &messageClass);

/// PidTagFlagStatus.
constexpr PropTag kFlagStatus = pst::ltp::makeTag(0x1090, pst::ltp::PtypInteger32);

/// An item's properties from a message's (or its contents row's) values.
MessageRecord recordOf(const pst::ltp::PropertySet &properties);

/// The named property that holds a message's whole source.
pst::ltp::PropertyName sourceProperty();
/// A record as a PST message: what readers show, and the source itself in
/// `sourceTag`.
pst::messaging::Message contentOf(const MessageRecord &record, PropTag sourceTag);
/// A message without a source of ours (one that Outlook wrote) as MIME:
/// its headers, plain text, HTML, attachments and attached messages (as
/// message/rfc822 parts, made the same way).
QByteArray mimeOf(const pst::messaging::Message &message);
/// A message without a source of ours (one that Outlook wrote) as the
/// content of its message file: all its own properties, recipients,
/// attachments and attached messages, with the names of its named
/// properties from the file's map `names`; an ANSI file's (`ansi`) 8-bit
/// strings as Unicode ones.
msg::MessageData outlookContent(const pst::messaging::Message &message, const pst::ltp::NameIdMap &names,
                                bool ansi);

class PstStore;
using StorePtr = std::shared_ptr<PstStore>;

/// The refusal of an ANSI file (Outlook 97-2002) as the data file.
Error ansiDataFileRefusal(const QString &path);

class PstStore : public Backend {
public:
    /// A store on `store`; one opened for reading only (an ANSI file read
    /// as a source) refuses every change.
    PstStore(const QString &path, std::unique_ptr<pst::messaging::MessageStore> store, const QString &displayName);
    ~PstStore() override;

    QString storeId() const override { return storeId_; }
    QString location() const override { return path_; }
    FolderPtr root() override;
    bool ownsId(const QString &entryId) const override
    {
        return parseEntryId(entryId, storeId_, kItemKind) || parseEntryId(entryId, storeId_, kFolderKind);
    }
    ItemPtr itemById(const QString &entryId) override;
    FolderPtr folderById(const QString &entryId) override;
    void sync() override;
    void close() override;
    void setDisplayName(const QString &name) override { displayName_ = name; }
    std::optional<Error> refusalAsDataFile() const override;
    const QString &displayName() const { return displayName_; }

    StorePtr self() { return std::static_pointer_cast<PstStore>(shared_from_this()); }
    /// The open message store; NotPossible once closed.
    pst::messaging::MessageStore &ms();

    /// Refuses a change (NotPossible, told) when the file is open for
    /// reading only, naming the file and why.
    void requireWritable() const;
    /// Runs one change in the open transaction (refused as above). A change
    /// that fails leaves the transaction unusable: it is rolled back whole
    /// (what waited on it is abandoned, and the next sync says so) and the
    /// failure is passed on as a store::Error. `addition` marks a write that must be durable
    /// before anything is deleted.
    void write(bool addition, const std::function<void()> &change);
    /// Runs a read of the file, its failures as store::Error.
    template <class Read>
    auto read(Read &&r) -> decltype(r());
    /// Passes the barrier unless the item was written in the open
    /// transaction (then nothing durable depends on deleting it first).
    void beforeDeleting(Nid message);

    FolderPtr folder(Nid nid);
    ItemPtr item(Nid nid);
    Nid top() const { return top_; }
    /// Whether the folder is there (a NormalFolder at or below the top).
    bool hasFolder(Nid nid);
    /// The tag of the source property (assigned when `assign`).
    std::optional<PropTag> sourceTag(bool assign);

    /// A new message of `folder` holding `record`, and the item of it.
    ItemPtr insert(Nid folder, const MessageRecord &record);
    /// Copies the items of `source` (of any store) into `to`, and with
    /// `subfolders` its subfolders; inside one write.
    void copyContents(Folder &source, Nid to, bool subfolders);
    /// Before `replaced` goes for its copy `copy`: its messages whose bytes
    /// the copy does not hold, and its subfolders that hold any message,
    /// move into the copy, so that a copy never removes the only copy of a
    /// message.
    void keepWithoutCounterpart(Nid replaced, Nid copy);

    void hide(Nid message) { hidden_.insert(message); }
    void unhide(Nid message) { hidden_.erase(message); }
    bool hidden(Nid message) const { return hidden_.count(message) != 0; }


private:
    void lostTransaction(const QString &cause, std::optional<int> err = std::nullopt);
    /// Commits the open transaction; a commit that fails rolls it back
    /// (lostTransaction) and is thrown as a store::Error for the user.
    void commitOpen();

    QString path_;
    QString storeId_;
    QString displayName_;
    bool writable_ = true;
    Nid top_ = 0;
    std::unique_ptr<pst::messaging::MessageStore> ms_;
    std::optional<Error> lost_;
    int doneWrites_ = 0;              // writes reported done in the open transaction
    std::unordered_set<Nid> fresh_;   // messages written in the open transaction
    std::unordered_set<Nid> hidden_;  // moved away, waiting for the barrier
    std::optional<PropTag> sourceTag_;
};

/// A failure of the PST layers as a store::Error.
[[noreturn]] void rethrow(const QString &path);

template <class Read>
auto PstStore::read(Read &&r) -> decltype(r())
{
    try {
        return r();
    } catch (const Error &) {
        throw;
    } catch (const std::bad_alloc &) {
        throw;
    } catch (const std::exception &) {
        rethrow(path_);
    }
}

class PstItem : public MimeItem {
public:
    /// `source`, when not null, is the message as just read or written:
    /// the first look at the message takes it instead of reading the file.
    PstItem(StorePtr store, Nid nid, MessageRecord meta, std::int64_t size, QByteArray source = {})
        : MimeItem(std::move(meta)), store_(std::move(store)), nid_(nid), size_(size), source_(std::move(source))
    {
    }

    QString EntryID() override { return makeEntryId(store_->storeId(), kItemKind, nid_); }
    std::int64_t Size() override;

    ItemPtr Copy() override;
    void Save() override;
    void Delete() override;
    ItemPtr Move(const FolderPtr &folder) override;
    /// A message that Outlook wrote, unchanged, is written from its own
    /// properties (nothing of it lost on the way through MIME); any other
    /// from its MIME message. Touches the store only when the item's
    /// source is not open yet.
    void SaveAs(const QString &path) override;
    /// For a message that Outlook wrote, unchanged: the transport headers
    /// that its message file carries (Outlook's own, or none).
    QByteArray headerBlock() override;

protected:
    QByteArray loadMime() override;
    Backend &backend() const override { return *store_; }
    ItemPtr moveWithinStore(BackendFolder &folder, const MessageRecord &record) override;
    void removeAfterMove() override;
    void hide() override { store_->hide(nid_); }
    void unhide() override { store_->unhide(nid_); }

private:
    Nid folderNid();
    /// Refuses (told) to remove a message whose whole content Vestrano
    /// does not carry elsewhere: one without a source of ours.
    void keptWhole();
    /// Whether the item is a message that Outlook wrote, as it stands in
    /// the file (its content read with its source).
    bool outlookWhole();
    /// Refuses (told) to store the MIME form of a message that Outlook
    /// wrote in its place.
    void rewrittenAsMime();
    StorePtr store_;
    Nid nid_;
    std::int64_t size_;
    QByteArray source_;
    /// The content of a message that Outlook wrote, read with its source.
    std::shared_ptr<const msg::MessageData> outlook_;
};

class PstItems : public Items {
public:
    PstItems(StorePtr store, Nid folder, std::optional<Restriction> restriction);
    int Count() override { return int(rows_.size()); }
    ItemPtr Item(int index) override;
    ItemsPtr Restrict(const QString &restriction) override;

private:
    StorePtr store_;
    Nid folder_;
    std::optional<Restriction> restriction_;
    std::vector<Nid> rows_;
};

class PstFolders : public Folders {
public:
    PstFolders(StorePtr store, Nid parent) : store_(std::move(store)), parent_(parent) {}
    int Count() override;
    FolderPtr Item(int index) override;
    FolderPtr Item(const QString &name) override;
    FolderPtr Add(const QString &name, int folderType) override;
    FolderPtr GetLast() override;

private:
    StorePtr store_;
    Nid parent_;
};

class PstFolder : public BackendFolder {
public:
    PstFolder(StorePtr store, Nid nid) : store_(std::move(store)), nid_(nid) {}

    QString Name() const override;
    void SetName(const QString &name) override;
    QString EntryID() const override { return makeEntryId(store_->storeId(), kFolderKind, nid_); }
    QString StoreID() const override { return store_->storeId(); }
    FoldersPtr Folders() override;
    ItemsPtr Items() override;
    int DefaultItemType() const override;
    QString DefaultMessageClass() const override { return messageClassOf(ItemType(DefaultItemType())); }
    void Delete() override;

    Backend &backend() const override { return *store_; }
    ItemPtr deliver(const MessageRecord &record) override;
    FolderPtr receiveCopy(Folder &source, const QString &name, bool copySubfolders, Folder *replacing) override;
    Nid nid() const { return nid_; }

protected:
    FolderPtr parentFolder() override;

private:
    void check() const;

    StorePtr store_;
    Nid nid_;
};

/// The subfolders of a folder with the names the tree shows (siblings of
/// one name made unique), in the file's order.
std::vector<std::pair<Nid, QString>> shownSubfolders(PstStore &store, Nid parent);

}  // namespace store::pststore
