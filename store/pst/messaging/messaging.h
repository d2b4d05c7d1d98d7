// The message store, folders and messages of a PST file (MS-PST's
// messaging layer), as nodes for the layer below to write.
//
// A StoreBuilder starts with the nodes that every store has: the message
// store's properties (node 0x21), the name-to-id map (0x61), the root folder
// (0x122) with its hierarchy, contents and associated contents tables, the
// IPM subtree ("Top of Outlook data file"), Deleted Items below it, the
// search root and the common views folder, as Outlook numbers them; the
// table templates (0x60D, 0x60E, 0x60F, 0x610, 0x671, 0x692), the receive
// folder table and the other empty tables of a new Outlook file. Folders
// and messages are then added; every table that lists them and every count
// kept in a folder follows.
//
// Properties come as ltp::PropertySet (tag and value in the file's form),
// so that a message-file property bag converts to them one tag at a time.
#pragma once

#include "store/pst/ltp/ltp.h"
#include "store/pst/messaging/message.h"

#include <array>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pst::ndb {
class PstFile;
}

namespace pst::messaging {

/// The type of a node, in the low 5 bits of its NID (MS-PST 2.2.2.1).
enum class NidType : std::uint8_t {
    Hid = 0x00,
    Internal = 0x01,
    NormalFolder = 0x02,
    SearchFolder = 0x03,
    NormalMessage = 0x04,
    Attachment = 0x05,
    SearchUpdateQueue = 0x06,
    SearchCriteriaObject = 0x07,
    AssociatedMessage = 0x08,
    ContentsTableIndex = 0x0A,
    ReceiveFolderTable = 0x0B,
    OutgoingQueueTable = 0x0C,
    HierarchyTable = 0x0D,
    ContentsTable = 0x0E,
    AssociatedContentsTable = 0x0F,
    SearchContentsTable = 0x10,
    AttachmentTable = 0x11,
    RecipientTable = 0x12,
    SearchTableIndex = 0x13,
    Ltp = 0x1F,
};

constexpr Nid makeNid(NidType type, std::uint32_t index) { return (index << 5) | Nid(type); }
constexpr NidType nidType(Nid nid) { return NidType(nid & 0x1F); }
constexpr std::uint32_t nidIndex(Nid nid) { return nid >> 5; }
/// The NID of a folder's table of that type (same index, other type).
constexpr Nid tableOf(Nid folder, NidType table) { return makeNid(table, nidIndex(folder)); }

inline constexpr Nid kMessageStoreNid = 0x21;
inline constexpr Nid kNameToIdMapNid = 0x61;
inline constexpr Nid kRootFolderNid = 0x122;
inline constexpr Nid kHierarchyTableTemplateNid = 0x60D;
inline constexpr Nid kContentsTableTemplateNid = 0x60E;
inline constexpr Nid kAssociatedContentsTableTemplateNid = 0x60F;
inline constexpr Nid kSearchContentsTableTemplateNid = 0x610;
inline constexpr Nid kReceiveFolderTableNid = 0x62B;
inline constexpr Nid kOutgoingQueueTableNid = 0x64C;
/// A message's attachment table and recipient table: subnodes of the
/// message's node, and the templates of those tables among the nodes.
inline constexpr Nid kAttachmentTableNid = 0x671;
inline constexpr Nid kRecipientTableNid = 0x692;

/// One node to write: the NID of its parent folder (nidParent of its NBT
/// entry: a folder's or message's parent folder, the root folder's own NID,
/// 0 for other nodes) and its content.
struct Node {
    Nid parent = 0;
    NodeImage image;
};

/// The properties that make a 24-byte entry identifier (MS-PST 2.4.3.2):
/// four zero flag bytes, the store's UID and the NID.
Bytes entryId(const std::array<std::uint8_t, 16> &storeUid, Nid nid);

/// Gives the next NID of a type: the file's (ndb::PstFile::newNid), so
/// that its header counts the NIDs a store uses.
using NidAllocator = std::function<Nid(NidType)>;

class StoreBuilder {
public:
    /// A new, empty store named `displayName`, with `storeUid` as its
    /// record key (and in every entry identifier), created at `fileTime`
    /// (FILETIME). NIDs come from `newNid`, or when it is empty from
    /// counters of the builder's own that start where a new Outlook file's
    /// do (nidCounters()).
    StoreBuilder(std::string_view displayName, const std::array<std::uint8_t, 16> &storeUid,
                 std::uint64_t fileTime, NidAllocator newNid = {});

    Nid rootFolder() const { return kRootFolderNid; }
    Nid ipmSubtree() const { return ipmSubtree_; }
    Nid deletedItems() const { return deletedItems_; }
    Nid searchRoot() const { return searchRoot_; }
    Nid commonViews() const { return commonViews_; }

    /// A new folder below `parent`, with `containerClass` ("IPF.Note",
    /// "IPF.Appointment", ...; empty for none). Its NID.
    Nid addFolder(Nid parent, std::string_view name, std::string_view containerClass = "IPF.Note");

    /// A new message in `folder`; its NID. Fills in PidTagMessageSize and
    /// PidTagHasAttachments (with the flag in PidTagMessageFlags) from the
    /// content. std::invalid_argument for a folder that does not exist.
    Nid addMessage(Nid folder, const Message &message);

    /// The named properties of the store.
    ltp::NameIdMap &names() { return names_; }

    /// Every node of the store as it stands, by NID.
    std::map<Nid, Node> nodes() const;

    /// The last index given to each NID type (the header's rgnid): the next
    /// NID of a type takes the index after it.
    const std::array<std::uint32_t, 32> &nidCounters() const { return counters_; }

    /// The folder's properties and its hierarchy and contents rows.
    const ltp::PropertySet &folderProperties(Nid folder) const;

private:
    struct Folder {
        Nid parent = 0;
        ltp::PropertySet properties;
        std::vector<ltp::Table::Row> subfolders;  // hierarchy table rows
        std::vector<ltp::Table::Row> contents;    // contents table rows
    };
    Nid nextNid(NidType type);
    Folder &folder(Nid nid);
    Nid createFolder(Nid parent, Nid nid, std::string_view name, std::string_view containerClass);
    /// Lists the search folder of a new store in the root folder's
    /// hierarchy (searchfolders.cpp).
    void addSpamSearchFolder();
    /// Adds the search nodes that Outlook puts in a new store: its queues,
    /// activity list and domain object, and the search folder's own nodes.
    void addSearchNodes(std::map<Nid, Node> &nodes) const;

    std::array<std::uint8_t, 16> uid_;
    std::uint64_t created_;
    ltp::PropertySet store_;
    ltp::NameIdMap names_;
    std::map<Nid, Folder> folders_;
    std::map<Nid, Node> messages_;
    std::array<std::uint32_t, 32> counters_{};
    NidAllocator newNid_;
    Nid ipmSubtree_ = 0;
    Nid deletedItems_ = 0;
    Nid searchRoot_ = 0;
    Nid commonViews_ = 0;
};

/// Puts every node of `store` into `file` (open for writing, its NIDs from
/// that file) and commits: the store is in the file, durable, or (on an
/// exception) the file keeps its last commit.
void writeStore(const StoreBuilder &store, ndb::PstFile &file);

/// The container class of a folder that holds items of a kind (MS-OXOCAL,
/// MS-OXOCNTC, ...): "IPF.Note" for mail (0), "IPF.Appointment" (1),
/// "IPF.Contact" (2), "IPF.Task" (3), "IPF.Journal" (4), "IPF.StickyNote"
/// (5); "IPF.Note" for any other number.
std::string containerClassOf(int itemType);
/// The item kind of a container class (0 for mail and for classes that
/// are none of the above).
int itemTypeOf(std::string_view containerClass);

/// A subject (PidTagSubject, UTF-8) without the mark that a PST file may
/// keep before it: U+0001 and a character that gives the length of the
/// subject's prefix ("RE: "). Any other text is given back as it is.
std::string subjectText(std::string_view stored);

/// The message store of a PST file that exists (ours or Outlook's), opened
/// for reading and changing, or for reading only: folders and messages are
/// added, renamed, moved and deleted in one transaction until commit(), with
/// every table that lists them and every count kept in step. Opening reads
/// the message store's node only; folders, tables and messages are read when first
/// asked for, and a commit rewrites only the nodes its changes touched, so
/// the cost of a change follows the change, not the file's size.
///
/// Damaged structures give ltp::FormatError, file failures ndb::Error;
/// a failed change leaves the transaction to be rolled back.
class MessageStore {
public:
    /// Opens the Unicode PST file at `path` for writing (ndb::PstFile's
    /// exclusive lock); ndb::Error when it is no such file.
    static std::unique_ptr<MessageStore> open(const std::string &path);
    /// Opens the PST file at `path` for reading only, Unicode or ANSI
    /// (Outlook 97-2002): no lock is taken and nothing is ever written;
    /// every change throws ndb::Error before it touches anything.
    static std::unique_ptr<MessageStore> openForReading(const std::string &path);
    /// Creates a new store at `path` (which must not exist) with the
    /// folders of a new Outlook file, committed, readable by its owner
    /// only. It is made whole under a temporary name and then linked to
    /// `path`, so that a crash never leaves a half-made file there.
    static std::unique_ptr<MessageStore> create(const std::string &path, std::string_view displayName,
                                                const std::array<std::uint8_t, 16> &storeUid, std::uint64_t fileTime);
    ~MessageStore();

    /// The store's record key (its UID).
    const std::array<std::uint8_t, 16> &uid() const { return uid_; }
    /// Whether the store takes changes (false when opened for reading).
    bool writable() const { return writable_; }
    /// The message store's display name.
    std::string displayName() const;
    /// Renames the message store (written at commit).
    void setDisplayName(std::string_view name);
    /// PidTagPstPassword: the CRC-32 of the store's password, when it has
    /// one (0 or absent: none).
    std::optional<std::uint32_t> passwordCrc() const;
    /// Sets the CRC-32 of the store's password (nullopt: no password), as
    /// Outlook keeps it; written at commit. The engine only keeps the
    /// value: asking for the password and checking it is the opener's.
    void setPasswordCrc(std::optional<std::uint32_t> crc);
    /// The IPM subtree: the folder that readers show as the top of the
    /// store ("Top of Outlook data file" / "Top of Personal Folders").
    Nid ipmSubtree() const { return ipmSubtree_; }

    /// Whether a folder of that NID is there.
    bool hasFolder(Nid folder);
    /// A folder's parent folder (the root folder is its own parent).
    Nid parentOf(Nid folder);
    /// A folder's properties (display name, counts, container class, ...).
    const ltp::PropertySet &folderProperties(Nid folder);
    /// The NIDs of a folder's subfolders, in its hierarchy table's order.
    std::vector<Nid> subfolders(Nid folder);
    /// The rows of a folder's contents table: one per message, its NID and
    /// the table's cells (class, subject, times, size, flags, ...).
    const std::vector<ltp::Table::Row> &contents(Nid folder);

    /// A new folder below `parent`; its NID.
    Nid addFolder(Nid parent, std::string_view name, std::string_view containerClass);
    void renameFolder(Nid folder, std::string_view name);
    /// Removes a folder with its messages and subfolders, at any depth.
    void deleteFolder(Nid folder);

    /// A new message in `folder`; its NID. The content is taken: a caller
    /// done with it moves it in, so that its values are not copied.
    Nid addMessage(Nid folder, Message message);
    /// A message's folder, or none when the file has no such message.
    std::optional<Nid> folderOf(Nid message);
    /// A message's own properties (values in subnodes read whole).
    ltp::PropertySet messageProperties(Nid message);
    /// A message's content: properties, recipients, attachments with
    /// their data, and attached messages (attach method 5) as the
    /// attachments' embedded messages, read the same way at any depth
    /// (their object value left to buildMessageNode).
    Message readMessage(Nid message);
    void deleteMessage(Nid message);
    /// Gives a message new content in place (same NID, same folder).
    void replaceMessage(Nid message, Message content);
    /// Moves a message into another folder (same node, same NID).
    void moveMessage(Nid message, Nid folder);
    /// A duplicate of a message in `folder`, with a NID of its own.
    Nid copyMessage(Nid message, Nid folder);

    /// The identifier of a named property, assigned when new (the
    /// name-to-id map is written at commit).
    std::uint16_t namedProperty(const ltp::PropertyName &name);
    /// Its identifier when the map has it.
    std::optional<std::uint16_t> findNamedProperty(const ltp::PropertyName &name);
    /// The file's name-to-id map as it stands (names given in the open
    /// transaction included).
    const ltp::NameIdMap &namedProperties();

    /// Whether changes wait for commit().
    bool changed() const;
    /// The file space the changes waiting for commit() have taken so far.
    std::uint64_t pendingBytes() const;
    /// Writes the nodes the changes touched and commits: durable, or (on an
    /// exception) the file at its last commit and the transaction to be
    /// rolled back.
    void commit();
    /// Drops the changes since the last commit.
    void rollback();
    /// Ends writing (ndb::PstFile::close); pending changes are dropped.
    void close();

    ndb::PstFile &file() { return *file_; }

private:
    struct FolderState;
    MessageStore(std::unique_ptr<ndb::PstFile> file, bool writable);
    /// Refuses a change to a store opened for reading (ndb::Error).
    void requireWritable() const;
    /// The folder of a message about to change (the store writable, the
    /// message there); throws otherwise.
    Nid folderToChange(Nid message);
    FolderState &folder(Nid nid);
    void loadHierarchy(FolderState &f);
    void loadContents(FolderState &f);
    void rowChanged(Nid folder);
    void deleteTree(Nid folder);
    Nid newNid(NidType type);

    std::unique_ptr<ndb::PstFile> file_;
    bool writable_ = true;
    std::array<std::uint8_t, 16> uid_{};
    ltp::PropertySet store_;
    bool storeChanged_ = false;
    Nid ipmSubtree_ = 0;
    std::map<Nid, std::unique_ptr<FolderState>> folders_;
    std::optional<ltp::NameIdMap> names_;
    bool namesChanged_ = false;
    bool changed_ = false;
    // The highest index given to each NID type in this session: a
    // transaction rolled back never has its NIDs given again.
    std::array<std::uint32_t, 32> handedOut_{};
};

}  // namespace pst::messaging
