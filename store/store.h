// The mail store interface: the objects that the rest of Vestrano reaches a
// user's mail through (application, namespace, folders, items, attachments),
// whatever backend holds the mail. Indices are 1-based. Objects are held by
// std::shared_ptr; dropping the last reference releases them.
//
// Any member may fail: it then throws store::Error. Callers say whether they
// ignore a failure (ignoreFailure below) or let it pass.
#pragma once

#include <QDateTime>
#include <QString>

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

namespace store {

// ---------------------------------------------------------------------------
// Failures

enum class ErrorKind {
    NotFound,     // a name, index or identifier that names nothing
    Exists,       // a name is taken already (a folder, a message file)
    NotPossible,  // the member does not apply (a property the item kind lacks, ...)
    InvalidData,  // malformed input: a restriction, a file that is no data file
    Permission,   // the operating system refused access
    Temporary,    // an I/O failure that may pass
    InUse,        // the object is locked or busy
};

/// The one exception type of the store layer.
class Error : public std::runtime_error {
public:
    Error(ErrorKind kind, const QString &message) : std::runtime_error(message.toStdString()), kind_(kind) {}
    /// A failure that the operating system reported with `sysErrno`.
    Error(ErrorKind kind, const QString &message, int sysErrno)
        : std::runtime_error(message.toStdString()), kind_(kind), sysErrno_(sysErrno)
    {
    }
    /// A failure whose message is written for the user, in Italian, naming
    /// what failed and why: shown as it stands.
    static Error told(ErrorKind kind, const QString &message)
    {
        Error e(kind, message);
        e.told_ = true;
        return e;
    }
    ErrorKind kind() const { return kind_; }
    QString message() const { return QString::fromUtf8(what()); }
    /// Whether the message is written for the user (see told()).
    bool told() const { return told_; }
    /// The errno of the system call that failed, when the failure is one
    /// (see syserror.h); callers name the cause to the user from it.
    std::optional<int> sysErrno() const { return sysErrno_; }

private:
    ErrorKind kind_;
    std::optional<int> sysErrno_;
    bool told_ = false;
};

/// Runs one step whose failure the caller ignores: a store::Error thrown by
/// the step is caught and the step counts as skipped. Nothing else is caught,
/// so programming errors and std::bad_alloc still pass. Returns whether the
/// step ran to its end.
template <class Step>
bool ignoreFailure(Step &&step)
{
    try {
        std::forward<Step>(step)();
        return true;
    } catch (const Error &) {
        return false;
    }
}

// ---------------------------------------------------------------------------
// Values

/// The `Class` of an object, as the callers test it.
enum ObjectClass { olNamespace = 1, olFolder = 2, olItem = 43 };

/// Item kinds (a folder's `DefaultItemType`, an item's kind).
enum ItemType {
    olMailItem = 0,
    olAppointmentItem = 1,
    olContactItem = 2,
    olTaskItem = 3,
    olJournalItem = 4,
    olNoteItem = 5,
};

/// Folder types for `Folders::Add`.
enum FolderType {
    olFolderInbox = 6,
    olFolderCalendar = 9,
    olFolderContacts = 10,
    olFolderJournal = 11,
    olFolderNotes = 12,
    olFolderTasks = 13,
};

/// `FlagStatus` values: 0 not flagged, 1 completed, 2 marked.
enum FlagStatus { olNoFlag = 0, olFlagComplete = 1, olFlagMarked = 2 };

/// `Attachments::Add` type that attaches a copy of a file.
constexpr int olByValue = 1;

/// The item type and message class of a folder type given to `Folders::Add`;
/// fails with InvalidData for any other number.
std::pair<ItemType, QString> folderTypeInfo(int folderType);

/// The message class of an item kind ("IPM.Note" for mail, ...).
QString messageClassOf(ItemType type);

// ---------------------------------------------------------------------------
// Objects

class Folder;
class Folders;
class Items;
class Item;
class Attachments;
class Attachment;
class Namespace;

using FolderPtr = std::shared_ptr<Folder>;
using FoldersPtr = std::shared_ptr<Folders>;
using ItemsPtr = std::shared_ptr<Items>;
using ItemPtr = std::shared_ptr<Item>;
using AttachmentsPtr = std::shared_ptr<Attachments>;
using AttachmentPtr = std::shared_ptr<Attachment>;
using NamespacePtr = std::shared_ptr<Namespace>;

/// What a folder's `Parent` answers: the namespace (for a store's top-level
/// folder) or another folder.
class Parent {
public:
    virtual ~Parent() = default;
    /// olNamespace or olFolder.
    virtual int Class() const = 0;
    /// The parent folder's EntryID; the namespace has none (NotPossible).
    virtual QString EntryID() const = 0;
};

/// One mail folder, or a store's top-level folder.
class Folder : public Parent {
public:
    int Class() const override { return olFolder; }
    virtual QString Name() const = 0;
    /// Renames the folder; fails when the store refuses the name.
    virtual void SetName(const QString &name) = 0;
    /// The folder's identifier: a long hexadecimal text, never "0".
    QString EntryID() const override = 0;
    /// The identifier of the store that holds the folder.
    virtual QString StoreID() const = 0;
    virtual FoldersPtr Folders() = 0;
    virtual ItemsPtr Items() = 0;
    virtual std::shared_ptr<store::Parent> Parent() = 0;
    virtual int DefaultItemType() const = 0;
    virtual QString DefaultMessageClass() const = 0;

    /// Removes the folder with all its items and all its subfolders.
    /// A store's top-level folder cannot be deleted (NotPossible).
    virtual void Delete() = 0;
};

/// The subfolders of one folder, or the namespace's top-level folders.
class Folders {
public:
    virtual ~Folders() = default;
    virtual int Count() = 0;
    /// The folder at a 1-based index; NotFound outside 1..Count().
    virtual FolderPtr Item(int index) = 0;
    /// The first folder of exactly that name; NotFound when none has it.
    virtual FolderPtr Item(const QString &name) = 0;
    /// Creates a subfolder of a folder type (6, 9, 10, 11, 12, 13); fails
    /// with Exists when a subfolder of that name is there already.
    virtual FolderPtr Add(const QString &name, int folderType) = 0;
    /// The last folder; NotFound when there is none.
    virtual FolderPtr GetLast() = 0;
};

/// A list of items: a folder's items, or the result of `Restrict`. The list
/// is fixed when it is made; an item removed since then fails on `Item`.
class Items {
public:
    virtual ~Items() = default;
    virtual int Count() = 0;
    /// The item at a 1-based index; NotFound outside 1..Count() or when the
    /// item is gone.
    virtual ItemPtr Item(int index) = 0;
    /// The items of this list that satisfy a restriction such as
    /// "[ReceivedTime] >= '01/12/2004' AND [Size] > 102400"; InvalidData when
    /// the text does not parse.
    virtual ItemsPtr Restrict(const QString &restriction) = 0;
};

/// One item of any kind. Changes to its attachments stay with this object
/// until `Save`, and travel with `Copy`, `Move` and `SaveAs`.
class Item {
public:
    virtual ~Item() = default;
    virtual int Class() const { return olItem; }
    /// The item kind (ItemType).
    virtual int Type() const = 0;
    virtual QString MessageClass() const = 0;
    virtual QString Subject() = 0;
    /// NotPossible for kinds without a received time (all but mail).
    virtual QDateTime ReceivedTime() = 0;
    virtual QDateTime CreationTime() = 0;
    virtual QDateTime LastModificationTime() = 0;
    /// The size in bytes.
    virtual std::int64_t Size() = 0;
    /// NotPossible for kinds without a flag (all but mail).
    virtual int FlagStatus() = 0;
    /// Whether the item is unread. A store that keeps no read state answers
    /// false: its items count as read.
    virtual bool UnRead() { return false; }
    /// A long hexadecimal text, never "0".
    virtual QString EntryID() = 0;
    virtual AttachmentsPtr Attachments() = 0;

    /// A duplicate of the item, placed in the same folder.
    virtual ItemPtr Copy() = 0;
    /// Writes the item as one message file (".msg") at `path`; a file that
    /// is there already is never replaced (Exists).
    virtual void SaveAs(const QString &path) = 0;
    /// Stores the item's changes.
    virtual void Save() = 0;
    /// Removes the item for good.
    virtual void Delete() = 0;
    /// Carries the item (with its unsaved changes) into `folder`, which may
    /// be of another store; returns the item in its new place.
    virtual ItemPtr Move(const FolderPtr &folder) = 0;
};

class Attachments {
public:
    virtual ~Attachments() = default;
    virtual int Count() = 0;
    virtual AttachmentPtr Item(int index) = 0;
    /// Removes the attachment at a 1-based index.
    virtual void Remove(int index) = 0;
    /// Attaches a copy of the file at `path` (type olByValue) as the last
    /// attachment; its name is the file's name.
    virtual AttachmentPtr Add(const QString &path, int type = olByValue) = 0;
};

class Attachment {
public:
    virtual ~Attachment() = default;
    /// The file name, without any directory part.
    virtual QString FileName() = 0;
    /// Writes the attachment's content to a file.
    virtual void SaveAsFile(const QString &path) = 0;
};

/// Something that the store layer did on its own and that the user is told
/// once (see Namespace::takeNotices).
struct Notice {
    enum Kind {
        StoreRenamed,      // the store at `path` is shown as `shownAs`: its name `name` is another store's
        DirectorySkipped,  // the directory `path` of a Maildir could not be read and is left out
        StoreMessage,      // the store at `path` says `name` (a whole Italian sentence)
        FileSkipped,       // the file `path` in a Maildir folder is no message file (`name` says what) and is left out
    };
    Kind kind = DirectorySkipped;
    QString path;
    QString name;
    QString shownAs;
    std::optional<int> sysErrno;  // why a directory could not be read
};

/// The session's view of the profile: one top-level folder per store.
class Namespace : public Parent {
public:
    int Class() const override { return olNamespace; }
    QString EntryID() const override;
    /// One top-level folder per store, in profile order; attached data files
    /// follow in the order they were attached.
    virtual FoldersPtr Folders() = 0;
    /// The item with that EntryID, in whichever store holds it.
    virtual ItemPtr GetItemFromID(const QString &entryId) = 0;
    /// The folder with that EntryID in the store `storeId` (any store when
    /// `storeId` is empty).
    virtual FolderPtr GetFolderFromID(const QString &entryId, const QString &storeId = {}) = 0;
    /// Attaches the data file at `path` until RemoveStore (or the end of the
    /// process), making a new empty one when no file is there; InvalidData
    /// for a file that is no data file. The store is then the last of
    /// `Folders` (a file attached already only moves there).
    virtual void AddStore(const QString &path) = 0;
    /// Detaches the store whose top-level folder is given.
    virtual void RemoveStore(const FolderPtr &root) = 0;
    /// Makes every change made so far durable and runs the deletions that
    /// waited for that; fails when a moved item's source could not be
    /// removed (the item is then in both stores).
    virtual void Flush() = 0;
    /// What the user has to be told since the last call: each notice is
    /// given once.
    virtual std::vector<Notice> takeNotices() { return {}; }
};

class Application {
public:
    virtual ~Application() = default;
    /// The namespace of the profile; the only type is "MAPI".
    virtual NamespacePtr GetNamespace(const QString &type) = 0;
};

}  // namespace store
