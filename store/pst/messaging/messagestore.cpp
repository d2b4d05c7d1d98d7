// The MessageStore: folders and messages of a PST file that exists, changed
// in transactions with the tables and counts that list them.
#include "messaging.h"
#include "schema.h"

#include "store/pst/ndb/ndb.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>
#include <algorithm>
#include <unordered_map>

namespace pst::messaging {

using namespace schema;

using ltp::PropertySet;
using ltp::Table;

namespace {

// Now as FILETIME.
std::uint64_t nowFileTime()
{
    using namespace std::chrono;
    // Microseconds since the Unix epoch, from the system clock.
    const auto since1970 = duration_cast<microseconds>(system_clock::now().time_since_epoch()).count();
    // FILETIME counts 100-nanosecond intervals since 1601: the microseconds times 10, plus the
    // 1601-to-1970 offset in those units.
    return std::uint64_t(since1970) * 10 + 116444736000000000ull;
}

// The cells of `properties` for a table of those columns.
void setCells(PropertySet &cells, const PropertySet &properties, const std::vector<ltp::PropTag> &columns)
{
    // Only sets, never removes: a cell already in `cells` whose property is absent keeps its old
    // value, which is why replaceMessage empties a row before refilling it.
    for (ltp::PropTag tag : columns)
        if (const Bytes *value = properties.get(tag))
            cells.set(tag, *value);
}

// The whole content of a node as it stands in the file: its blocks and its
// subnodes, for writing it again under another parent.
NodeImage imageOf(const NodeSource &node)
{
    // Copies the node depth first, so a message moved to another folder keeps its recipient,
    // attachment and embedded subnodes; a listed subnode that subnode() cannot open is left out.
    NodeImage image;
    image.blocks = node.blocks();
    for (Nid sub : node.subnodeIds())
        if (auto child = node.subnode(sub))
            image.subnodes[sub] = imageOf(*child);
    return image;
}

// The NID that a 24-byte entry identifier names, or 0.
Nid nidOfEntryId(const Bytes *id)
{
    // Anything but exactly 24 bytes, a null pointer included, yields 0, which the constructor
    // treats as no IPM subtree.
    if (!id || id->size() != 24)
        return 0;
    // Bytes 20 to 23 hold the NID, least significant byte first.
    Nid nid = 0;
    for (int i = 0; i < 4; ++i)
        nid |= Nid((*id)[20 + i]) << (8 * i);
    return nid;
}

// The columns of the file's template table `nid`, or `fallback` when the
// file has no such template.
std::vector<ltp::PropTag> templateColumns(const ndb::PstFile &file, Nid nid, const std::vector<ltp::PropTag> &fallback)
{
    // Only the template's columns are taken; its rows are ignored.
    if (auto node = file.node(nid))
        return ltp::readTableContext(*node).columns;
    return fallback;
}

void syncPath(const std::string &path, int flags)
{
    // Used on the new file (O_RDONLY) and on its directory (O_DIRECTORY) so that both the data and
    // the new name reach the disk.
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        throw ndb::Error("cannot open " + path + ": " + std::strerror(errno));
    const int rc = ::fsync(fd);
    // errno is saved before close, which may overwrite it, so the sync error is the one reported.
    const int saved = errno;
    ::close(fd);
    if (rc != 0)
        throw ndb::Error("cannot sync " + path + ": " + std::strerror(saved));
}

}  // namespace

std::string subjectText(std::string_view stored)
{
    // A stored subject is byte 0x01, one prefix-length character, then the text; anything else, a
    // one-byte string included, is returned whole.
    if (stored.size() < 2 || stored[0] != '\x01')
        return std::string(stored);
    // The length character, one UTF-8 sequence.
    const auto lead = static_cast<unsigned char>(stored[1]);
    // The character's length in bytes from its UTF-8 lead byte; e.g. bytes 0x01, 0x05 then "Re:
    // Hi" gives length 1, so the text starts at offset 2: "Re: Hi".
    const std::size_t length = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
    // min keeps a truncated sequence in range: a two-byte string with lead 0xE0 starts at min(2,
    // 4) = 2 and gives an empty string.
    return std::string(stored.substr(std::min(stored.size(), 1 + length)));
}

std::string containerClassOf(int itemType)
{
    // Item types 1 to 5 each have a class; 0 and any other value give the plain mail class.
    switch (itemType) {
    case 1: return "IPF.Appointment";
    case 2: return "IPF.Contact";
    case 3: return "IPF.Task";
    case 4: return "IPF.Journal";
    case 5: return "IPF.StickyNote";
    default: return "IPF.Note";
    }
}

int itemTypeOf(std::string_view containerClass)
{
    // Matches the class itself or a dotted subclass: "IPF.Contact.Custom" gives 2, but
    // "IPF.Contacts" gives 0 because the character after the prefix is not '.'.
    const auto is = [&](std::string_view prefix) {
        return containerClass == prefix ||
               (containerClass.size() > prefix.size() && containerClass.substr(0, prefix.size()) == prefix &&
                containerClass[prefix.size()] == '.');
    };
    if (is("IPF.Appointment"))
        return 1;
    if (is("IPF.Contact"))
        return 2;
    if (is("IPF.Task"))
        return 3;
    if (is("IPF.Journal"))
        return 4;
    if (is("IPF.StickyNote"))
        return 5;
    // For n in 0 to 5, itemTypeOf(containerClassOf(n)) returns n.
    return 0;
}

// A folder's cached state, read from the file on first use; each Changed flag tells commit which
// of the folder's nodes to write again.
struct MessageStore::FolderState {
    Nid nid = 0;
    Nid parent = 0;
    PropertySet properties;
    bool propertiesChanged = false;
    // Empty until loadHierarchy; likewise `contents` until loadContents.
    std::optional<Table> hierarchy;
    bool hierarchyChanged = false;
    std::optional<Table> contents;
    bool contentsChanged = false;
    // Must match the indexes of contents->rows at all times; loadContents, addMessage, moveMessage
    // and takeRow keep it so.
    std::unordered_map<Nid, std::size_t> rowOf;  // contents row of each message
    bool created = false;                         // made in the open transaction

    /// Takes a message's row out of the loaded contents table (the last row
    /// moves into its place); its cells, or none when it has no row.
    std::optional<PropertySet> takeRow(Nid message)
    {
        // A message without an entry (no row, or contents never loaded) gives nullopt and changes
        // nothing.
        const auto it = rowOf.find(message);
        if (it == rowOf.end())
            return std::nullopt;
        auto &rows = contents->rows;
        const std::size_t index = it->second;
        // The cells are moved out before the last row can overwrite this slot.
        PropertySet cells = std::move(rows[index].cells);
        rowOf.erase(it);
        // Swap-remove: taking A from rows [A, B, C] moves C to index 0 and re-indexes it, leaving
        // [C, B]; row order is not kept.
        if (index + 1 != rows.size()) {
            rows[index] = std::move(rows.back());
            rowOf[rows[index].id] = index;
        }
        rows.pop_back();
        contentsChanged = true;
        return cells;
    }
};

// Throws FormatError when the file has no message store node, or when the store's IPM subtree
// entry ID is missing, malformed or names a NID not in the file.
MessageStore::MessageStore(std::unique_ptr<ndb::PstFile> file, bool writable)
    : file_(std::move(file)), writable_(writable)
{
    auto node = file_->node(kMessageStoreNid);
    if (!node)
        throw ltp::FormatError("the file has no message store");
    store_ = ltp::readPropertyContext(*node);
    // The record key is taken as the store's UID only when it is exactly 16 bytes long.
    if (const Bytes *key = store_.get(PidTagRecordKey); key && key->size() == 16)
        std::copy(key->begin(), key->end(), uid_.begin());
    ipmSubtree_ = nidOfEntryId(store_.get(PidTagIpmSubTreeEntryId));
    if (!ipmSubtree_ || !file_->findNode(ipmSubtree_))
        throw ltp::FormatError("the message store names no IPM subtree");
}

MessageStore::~MessageStore() = default;

std::unique_ptr<MessageStore> MessageStore::open(const std::string &path)
{
    // The only path besides create that yields a writable store; openForReading passes false, so
    // every requireWritable call throws there.
    return std::unique_ptr<MessageStore>(new MessageStore(ndb::PstFile::open(path, ndb::PstFile::Mode::Write), true));
}

std::unique_ptr<MessageStore> MessageStore::openForReading(const std::string &path)
{
    return std::unique_ptr<MessageStore>(new MessageStore(ndb::PstFile::open(path, ndb::PstFile::Mode::Read), false));
}

void MessageStore::requireWritable() const
{
    if (!writable_)
        throw ndb::Error("the message store is open for reading only");
}

// Builds a new PST file; a file already at `path` makes the link step fail, so it is never
// replaced.
std::unique_ptr<MessageStore> MessageStore::create(const std::string &path, std::string_view displayName,
                                                   const std::array<std::uint8_t, 16> &storeUid, std::uint64_t fileTime)
{
    // The store is made whole under a temporary name beside the file and
    // then given its name: a crash while it is made leaves no file of that
    // name half-made (only a temporary one, which nothing opens).
    const std::string temporary = path + ".vestrano-new-" + std::to_string(::getpid());
    ::unlink(temporary.c_str());
    try {
        auto file = ndb::PstFile::create(temporary);
        StoreBuilder builder(displayName, storeUid, fileTime,
                             [&](NidType type) { return file->newNid(std::uint8_t(type)); });
        writeStore(builder, *file);
        // The file is closed and released before chmod, sync and link act on it by name.
        file->close();
        file.reset();
        // Mail is private: the file is its owner's alone.
        if (::chmod(temporary.c_str(), 0600) != 0)
            throw ndb::Error("cannot make " + temporary + " private: " + std::strerror(errno));
        // The content is synced before the name is linked, so the final name never points at
        // unsynced data.
        syncPath(temporary, O_RDONLY);
        // link fails with EEXIST when `path` exists, unlike rename, which would replace it.
        if (::link(temporary.c_str(), path.c_str()) != 0)
            throw ndb::Error("cannot create " + path + ": " + std::strerror(errno));
        ::unlink(temporary.c_str());
        const auto slash = path.find_last_of('/');
        // No slash means the current directory, a leading single slash the root; syncing the
        // directory makes the new name durable.
        syncPath(slash == std::string::npos ? std::string(".") : (slash == 0 ? std::string("/") : path.substr(0, slash)),
                 O_RDONLY | O_DIRECTORY);
    } catch (...) {
        ::unlink(temporary.c_str());
        // Any failure removes the temporary file and passes the error on.
        throw;
    }
    return open(path);
}

std::string MessageStore::displayName() const
{
    // An empty string when the store has no display name.
    return store_.string(PidTagDisplayName).value_or(std::string());
}

void MessageStore::setDisplayName(std::string_view name)
{
    requireWritable();
    // Only the cached store PC changes; commit writes it.
    store_.setString(PidTagDisplayName, name);
    storeChanged_ = changed_ = true;
}

std::optional<std::uint32_t> MessageStore::passwordCrc() const
{
    const auto crc = store_.int32(PidTagPstPassword);
    // Both an absent value and 0 mean no password, so setPasswordCrc(nullopt), which stores 0,
    // reads back as nullopt.
    if (!crc || *crc == 0)
        return std::nullopt;
    return std::uint32_t(*crc);
}

void MessageStore::setPasswordCrc(std::optional<std::uint32_t> crc)
{
    requireWritable();
    store_.setInt32(PidTagPstPassword, std::int32_t(crc.value_or(0)));
    storeChanged_ = changed_ = true;
}

Nid MessageStore::newNid(NidType type)
{
    const std::size_t t = std::size_t(type);
    // Asks the file until it gives an index above the highest this store has handed out for the
    // type; rollback does not reset handedOut_, so NIDs handed out in a rolled-back transaction
    // are not handed out again.
    for (;;) {
        const Nid nid = file_->newNid(std::uint8_t(type));
        if (nidIndex(nid) > handedOut_[t]) {
            handedOut_[t] = nidIndex(nid);
            return nid;
        }
    }
}

MessageStore::FolderState &MessageStore::folder(Nid nid)
{
    // Entries are held through unique_ptr, so references returned here stay valid when folders_
    // rehashes; they end only when deleteTree, rollback or close drops the entry.
    if (auto it = folders_.find(nid); it != folders_.end())
        return *it->second;
    const auto entry = file_->findNode(nid);
    // Throws out_of_range for a missing node or a NID of any other type.
    if (!entry || nidType(nid) != NidType::NormalFolder)
        throw std::out_of_range("no folder of that NID");
    auto state = std::make_unique<FolderState>();
    state->nid = nid;
    // The parent comes from the node's own entry; for the root folder it is the folder itself.
    state->parent = entry->parent;
    state->properties = ltp::readPropertyContext(*file_->node(nid));
    return *folders_.emplace(nid, std::move(state)).first->second;
}

bool MessageStore::hasFolder(Nid nid)
{
    if (folders_.count(nid))
        return true;
    // Answers without loading the folder.
    return nidType(nid) == NidType::NormalFolder && file_->findNode(nid).has_value();
}

Nid MessageStore::parentOf(Nid nid) { return folder(nid).parent; }

const PropertySet &MessageStore::folderProperties(Nid nid) { return folder(nid).properties; }

void MessageStore::loadHierarchy(FolderState &f)
{
    if (f.hierarchy)
        return;
    // A folder without a hierarchy table node gets an empty table with the template's columns,
    // written at commit only if it changes.
    if (auto node = file_->node(tableOf(f.nid, NidType::HierarchyTable))) {
        f.hierarchy = ltp::readTableContext(*node);
    } else {
        f.hierarchy.emplace();
        f.hierarchy->columns = templateColumns(*file_, kHierarchyTableTemplateNid, hierarchyColumns());
    }
}

void MessageStore::loadContents(FolderState &f)
{
    if (f.contents)
        return;
    if (auto node = file_->node(tableOf(f.nid, NidType::ContentsTable))) {
        f.contents = ltp::readTableContext(*node);
    } else {
        f.contents.emplace();
        f.contents->columns = templateColumns(*file_, kContentsTableTemplateNid, contentsColumns());
    }
    // Builds the row index that takeRow and replaceMessage rely on.
    for (std::size_t i = 0; i < f.contents->rows.size(); ++i)
        f.rowOf[f.contents->rows[i].id] = i;
}

std::vector<Nid> MessageStore::subfolders(Nid nid)
{
    FolderState &f = folder(nid);
    loadHierarchy(f);
    std::vector<Nid> ids;
    for (const Table::Row &row : f.hierarchy->rows)
        if (nidType(row.id) == NidType::NormalFolder && row.id != nid)
            ids.push_back(row.id);
    return ids;
}

const std::vector<Table::Row> &MessageStore::contents(Nid nid)
{
    FolderState &f = folder(nid);
    loadContents(f);
    // The reference lasts until the folder's contents change: a push_back may reallocate the rows.
    return f.contents->rows;
}

// Marks the folder's PC for writing and copies its properties into its row in the parent's
// hierarchy table; one level only.
void MessageStore::rowChanged(Nid nid)
{
    FolderState &f = folder(nid);
    f.propertiesChanged = true;
    changed_ = true;
    // Stops at the root, whose parent is itself, and at a parent that is not a folder.
    if (f.parent == nid || !hasFolder(f.parent))
        return;
    FolderState &up = folder(f.parent);
    loadHierarchy(up);
    for (Table::Row &row : up.hierarchy->rows)
        if (row.id == nid) {
            setCells(row.cells, f.properties, up.hierarchy->columns);
            up.hierarchyChanged = true;
            return;
        }
}

Nid MessageStore::addFolder(Nid parent, std::string_view name, std::string_view containerClass)
{
    requireWritable();
    // The parent's hierarchy is loaded before the new row is appended, or a later load would not
    // see it.
    FolderState &up = folder(parent);
    loadHierarchy(up);
    const Nid nid = newNid(NidType::NormalFolder);
    auto state = std::make_unique<FolderState>();
    state->nid = nid;
    state->parent = parent;
    state->created = true;
    // Every flag set, so commit writes the PC and both tables; `created` adds an empty associated
    // contents table.
    state->propertiesChanged = state->hierarchyChanged = state->contentsChanged = true;
    state->properties.setString(PidTagDisplayName, name);
    state->properties.setInt32(PidTagContentCount, 0);
    state->properties.setInt32(PidTagContentUnreadCount, 0);
    state->properties.setBool(PidTagSubfolders, false);
    if (!containerClass.empty())
        state->properties.setString(PidTagContainerClass, containerClass);
    state->hierarchy.emplace();
    state->hierarchy->columns = templateColumns(*file_, kHierarchyTableTemplateNid, hierarchyColumns());
    state->contents.emplace();
    state->contents->columns = templateColumns(*file_, kContentsTableTemplateNid, contentsColumns());
    Table::Row row;
    row.id = nid;
    setCells(row.cells, state->properties, up.hierarchy->columns);
    up.hierarchy->rows.push_back(std::move(row));
    up.hierarchyChanged = true;
    // The parent now has subfolders; rowChanged(parent) carries this into the parent's row one
    // level up.
    up.properties.setBool(PidTagSubfolders, true);
    folders_.emplace(nid, std::move(state));
    // The folder's node goes in at once, so that the file (and findNode)
    // knows it within the transaction; its tables are written at commit.
    file_->putNode(nid, parent, ltp::writePropertyContext(folders_.at(nid)->properties));
    rowChanged(parent);
    return nid;
}

void MessageStore::renameFolder(Nid nid, std::string_view name)
{
    requireWritable();
    folder(nid).properties.setString(PidTagDisplayName, name);
    rowChanged(nid);
}

void MessageStore::deleteTree(Nid nid)
{
    // Depth first: subfolders go before this folder's messages, tables and node. subfolders
    // returns a copy, so erasing cache entries during recursion is harmless.
    for (Nid sub : subfolders(nid))
        deleteTree(sub);
    // Deletes each message listed in the folder's contents table.
    for (const Table::Row &row : contents(nid))
        file_->deleteNode(row.id);
    for (NidType table : {NidType::HierarchyTable, NidType::ContentsTable, NidType::AssociatedContentsTable})
        file_->deleteNode(tableOf(nid, table));
    file_->deleteNode(nid);
    folders_.erase(nid);
}

void MessageStore::deleteFolder(Nid nid)
{
    requireWritable();
    if (nid == kRootFolderNid || nid == ipmSubtree_)
        throw std::invalid_argument("the root folder and the IPM subtree stay");
    // Taken before deleteTree erases the folder's cached state.
    const Nid parent = parentOf(nid);
    deleteTree(nid);
    FolderState &up = folder(parent);
    loadHierarchy(up);
    auto &rows = up.hierarchy->rows;
    rows.erase(std::remove_if(rows.begin(), rows.end(), [&](const Table::Row &r) { return r.id == nid; }), rows.end());
    up.hierarchyChanged = true;
    // PidTagSubfolders is worked out again from the rows left: false once no folder row remains.
    bool any = false;
    for (const Table::Row &r : rows)
        any = any || nidType(r.id) == NidType::NormalFolder;
    up.properties.setBool(PidTagSubfolders, any);
    changed_ = true;
    rowChanged(parent);
}

namespace {

bool unread(const PropertySet &cells)
{
    const auto flags = cells.int32(PidTagMessageFlags);
    // A message without PidTagMessageFlags counts as read.
    return flags && !(*flags & kMessageFlagRead);
}

// The folder's counts after a message came or went.
void count(PropertySet &properties, std::size_t messages, int unreadChange)
{
    // The message count is set outright; the unread count moves by `unreadChange` and never drops
    // below 0 (0 with a change of -1 stays 0).
    properties.setInt32(PidTagContentCount, std::int32_t(messages));
    const std::int32_t before = properties.int32(PidTagContentUnreadCount).value_or(0);
    properties.setInt32(PidTagContentUnreadCount, std::max(0, before + unreadChange));
}

}  // namespace

Nid MessageStore::addMessage(Nid folderNid, Message message)
{
    requireWritable();
    FolderState &f = folder(folderNid);
    loadContents(f);
    const Nid nid = newNid(NidType::NormalMessage);
    // Missing creation and modification times become the current time.
    MessageNode made = buildMessageNode(std::move(message), nowFileTime());
    // The message node is written at once; the folder's table and counts are written at commit.
    file_->putNode(nid, folderNid, made.image);
    Table::Row row;
    row.id = nid;
    setCells(row.cells, made.properties, f.contents->columns);
    const bool isUnread = unread(made.properties);
    // The index is taken before push_back, so it names the new row.
    f.rowOf[nid] = f.contents->rows.size();
    f.contents->rows.push_back(std::move(row));
    f.contentsChanged = true;
    count(f.properties, f.contents->rows.size(), isUnread ? 1 : 0);
    rowChanged(folderNid);
    return nid;
}

Nid MessageStore::folderToChange(Nid message)
{
    requireWritable();
    const auto at = folderOf(message);
    if (!at)
        throw std::out_of_range("no message of that NID");
    return *at;
}

std::optional<Nid> MessageStore::folderOf(Nid message)
{
    if (nidType(message) != NidType::NormalMessage)
        return std::nullopt;
    const auto entry = file_->findNode(message);
    if (!entry)
        return std::nullopt;
    // The parent recorded in the message's node entry is its folder.
    return entry->parent;
}

PropertySet MessageStore::messageProperties(Nid message)
{
    auto node = file_->node(message);
    if (!node || nidType(message) != NidType::NormalMessage)
        throw std::out_of_range("no message of that NID");
    // Only the message's own PC: no recipients or attachments.
    return ltp::readPropertyContext(*node);
}

namespace {

// Attached messages inside attached messages: deeper than this, the file
// is taken as damaged (a subnode tree that loops).
constexpr int kMaxEmbeddingDepth = 32;

// A message's content from its node (a message's, or an attached
// message's subnode): properties, recipients and attachments, and the
// messages attached to it, read the same way.
Message readMessageNode(const NodeSource &node, int depth)
{
    // The top-level message is depth 0; an attached message nested 33 deep throws.
    if (depth > kMaxEmbeddingDepth)
        throw ltp::FormatError("attached messages nested too deep");
    constexpr ltp::PropTag attachDataObject = makeTag(0x3701, PtypObject);
    constexpr std::int32_t attachEmbeddedMessage = 5;
    Message m;
    m.properties = ltp::readPropertyContext(node);
    if (auto recipients = node.subnode(kRecipientTableNid))
        for (Table::Row &row : ltp::readTableContext(*recipients).rows) {
            // The table's row ID and row version cells are dropped, so a recipient holds only its
            // own properties.
            row.cells.remove(ltp::tagId(ltp::kRowIdTag));
            row.cells.remove(ltp::tagId(ltp::kRowVersionTag));
            m.recipients.push_back(std::move(row.cells));
        }
    if (auto attachments = node.subnode(kAttachmentTableNid))
        for (const Table::Row &row : ltp::readTableContext(*attachments).rows)
            if (auto attachmentNode = node.subnode(row.id)) {
                Attachment attachment(ltp::readPropertyContext(*attachmentNode));
                // An attached message is the subnode that its object value
                // names: read as a message, and named again when written.
                const Bytes *object = attachment.properties.get(attachDataObject);
                if (object && object->size() >= 4 &&
                    attachment.properties.int32(PidTagAttachMethod).value_or(0) == attachEmbeddedMessage) {
                    // The first four bytes of the object value, least significant first, hold the
                    // attached message's NID, as buildMessageNode writes them.
                    const Nid embedded = Nid((*object)[0]) | Nid((*object)[1]) << 8 | Nid((*object)[2]) << 16 |
                                         Nid((*object)[3]) << 24;
                    if (auto embeddedNode = attachmentNode->subnode(embedded)) {
                        attachment.embedded = std::make_shared<const Message>(readMessageNode(*embeddedNode, depth + 1));
                        // Removed so that buildMessageNode sets a value naming the NID it gives
                        // the message; when the subnode is absent, the property stays and no
                        // message is attached.
                        attachment.properties.remove(ltp::tagId(attachDataObject));
                    }
                }
                m.attachments.push_back(std::move(attachment));
            }
    return m;
}

}  // namespace

Message MessageStore::readMessage(Nid nid)
{
    auto node = file_->node(nid);
    if (!node || nidType(nid) != NidType::NormalMessage)
        throw std::out_of_range("no message of that NID");
    return readMessageNode(*node, 0);
}

void MessageStore::deleteMessage(Nid message)
{
    const Nid at = folderToChange(message);
    FolderState &f = folder(at);
    loadContents(f);
    // The node goes first; the row and counts follow.
    file_->deleteNode(message);
    int unreadChange = 0;
    if (const auto cells = f.takeRow(message))
        unreadChange = unread(*cells) ? -1 : 0;
    count(f.properties, f.contents->rows.size(), unreadChange);
    rowChanged(at);
}

void MessageStore::replaceMessage(Nid message, Message content)
{
    const Nid at = folderToChange(message);
    FolderState &f = folder(at);
    loadContents(f);
    MessageNode made = buildMessageNode(std::move(content), nowFileTime());
    // The message keeps its NID; its old node is replaced.
    file_->putNode(message, at, made.image);
    // Net unread change is new minus old: an unread message replaced by a read one gives 0 - 1 =
    // -1.
    int unreadChange = unread(made.properties) ? 1 : 0;
    if (auto it = f.rowOf.find(message); it != f.rowOf.end()) {
        Table::Row &row = f.contents->rows[it->second];
        unreadChange -= unread(row.cells) ? 1 : 0;
        // Cleared first, so a column the new content lacks does not keep the old value.
        row.cells = PropertySet();
        setCells(row.cells, made.properties, f.contents->columns);
        f.contentsChanged = true;
    }
    // The row count is unchanged; only the unread count moves.
    count(f.properties, f.contents->rows.size(), unreadChange);
    rowChanged(at);
}

void MessageStore::moveMessage(Nid message, Nid to)
{
    const Nid from = folderToChange(message);
    // Moving a message into its own folder changes nothing.
    if (from == to)
        return;
    FolderState &target = folder(to);
    loadContents(target);
    FolderState &source = folder(from);
    loadContents(source);
    // The message keeps its NID and whole subtree; only its parent changes.
    file_->putNode(message, to, imageOf(*file_->node(message)));
    PropertySet cells;
    if (auto taken = source.takeRow(message))
        cells = std::move(*taken);
    else
        setCells(cells, messageProperties(message), target.contents->columns);
    const int unreadChange = unread(cells) ? 1 : 0;
    count(source.properties, source.contents->rows.size(), -unreadChange);
    PropertySet targetCells;
    // Only the target table's columns are kept, since the two tables' columns may differ.
    for (ltp::PropTag tag : target.contents->columns)
        if (const Bytes *value = cells.get(tag))
            targetCells.set(tag, *value);
    // The index is taken before push_back, so it names the new row.
    target.rowOf[message] = target.contents->rows.size();
    target.contents->rows.push_back({message, std::move(targetCells)});
    target.contentsChanged = true;
    count(target.properties, target.contents->rows.size(), unreadChange);
    rowChanged(from);
    rowChanged(to);
}

Nid MessageStore::copyMessage(Nid message, Nid folderNid)
{
    requireWritable();
    // The copy gets a new NID and new attachment NIDs; times it already has are kept.
    return addMessage(folderNid, readMessage(message));
}

std::uint16_t MessageStore::namedProperty(const ltp::PropertyName &name)
{
    // A name already mapped is found even on a read-only store; only adding a name needs write
    // access.
    if (auto id = findNamedProperty(name))
        return *id;
    requireWritable();
    // names_ is loaded by findNamedProperty above, so it is set here.
    const std::uint16_t id = names_->idOf(name);
    namesChanged_ = changed_ = true;
    return id;
}

std::optional<std::uint16_t> MessageStore::findNamedProperty(const ltp::PropertyName &name)
{
    return namedProperties().find(name);
}

const ltp::NameIdMap &MessageStore::namedProperties()
{
    if (!names_) {
        auto node = file_->node(kNameToIdMapNid);
        // A file without a name-to-ID map starts from an empty map.
        names_ = node ? ltp::NameIdMap::read(ltp::readPropertyContext(*node)) : ltp::NameIdMap();
    }
    return *names_;
}

bool MessageStore::changed() const { return changed_; }

std::uint64_t MessageStore::pendingBytes() const { return file_->transactionBytes(); }

// Folder nodes and tables go into the file's transaction first, then the name map and the store
// PC, then the file commits.
void MessageStore::commit()
{
    requireWritable();
    for (auto &[nid, f] : folders_) {
        if (f->propertiesChanged)
            file_->putNode(nid, f->parent, ltp::writePropertyContext(f->properties));
        if (f->hierarchyChanged)
            file_->putNode(tableOf(nid, NidType::HierarchyTable), 0, ltp::writeTableContext(*f->hierarchy));
        if (f->contentsChanged)
            file_->putNode(tableOf(nid, NidType::ContentsTable), 0, ltp::writeTableContext(*f->contents));
        // Only folders made in this transaction get an associated contents table, empty with the
        // template's columns.
        if (f->created) {
            Table associated;
            associated.columns =
                templateColumns(*file_, kAssociatedContentsTableTemplateNid, associatedContentsColumns());
            file_->putNode(tableOf(nid, NidType::AssociatedContentsTable), 0, ltp::writeTableContext(associated));
        }
    }
    if (namesChanged_)
        file_->putNode(kNameToIdMapNid, 0, ltp::writePropertyContext(names_->properties()));
    if (storeChanged_)
        file_->putNode(kMessageStoreNid, 0, ltp::writePropertyContext(store_));
    file_->commit();
    // Flags are cleared only after the file's commit returns; if it throws, they stay set and a
    // later commit writes everything again.
    storeChanged_ = false;
    for (auto &[nid, f] : folders_)
        f->propertiesChanged = f->hierarchyChanged = f->contentsChanged = f->created = false;
    namesChanged_ = changed_ = false;
}

void MessageStore::rollback()
{
    // Caches are dropped so the next access reads the file as rolled back; the store PC is read
    // again only when it changed.
    file_->rollback();
    if (storeChanged_)
        store_ = ltp::readPropertyContext(*file_->node(kMessageStoreNid));
    storeChanged_ = false;
    folders_.clear();
    names_.reset();
    namesChanged_ = changed_ = false;
}

void MessageStore::close()
{
    // Does not call commit: changes held only in these caches are dropped, and the caches are
    // cleared before the file is closed.
    folders_.clear();
    names_.reset();
    changed_ = namesChanged_ = false;
    file_->close();
}

}  // namespace pst::messaging
