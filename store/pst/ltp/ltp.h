// The lists, tables and property sets of a PST file (MS-PST's LTP layer),
// built on the nodes of the layer below (store/pst/node.h):
//
// - a heap-on-node (HN) keeps small allocations, addressed by HIDs, in the
//   data blocks of one node, one heap page per block;
// - a BTree-on-heap (BTH) keeps sorted fixed-size records in a heap;
// - a property context (PC) is a BTH of property identifiers to values,
//   with the values in the heap or, when large, in subnodes of the node;
// - a table context (TC) is a row matrix with column descriptors and a row
//   index, its variable cells in the heap or in subnodes, and the matrix
//   itself in a subnode when it does not fit in the heap;
// - the name-to-id map (node 0x61) is a property context that maps named
//   properties (a property set GUID and a number or a name) to property
//   identifiers from 0x8000.
//
// Everything read here comes from a file and is checked before use: a
// damaged structure gives a FormatError, never a crash, a hang or an
// allocation larger than the data actually read.
#pragma once

#include "store/pst/node.h"

#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pst::ltp {

/// A structure of the file that breaks the format's rules.
class FormatError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// ---------------------------------------------------------------------------
// Property types and values (MS-OXCDATA 2.11.1)

enum PropType : std::uint16_t {
    PtypUnspecified = 0x0000,
    PtypNull = 0x0001,
    PtypInteger16 = 0x0002,
    PtypInteger32 = 0x0003,
    PtypFloating32 = 0x0004,
    PtypFloating64 = 0x0005,
    PtypCurrency = 0x0006,
    PtypFloatingTime = 0x0007,
    PtypErrorCode = 0x000A,
    PtypBoolean = 0x000B,
    PtypObject = 0x000D,
    PtypInteger64 = 0x0014,
    PtypString8 = 0x001E,
    PtypString = 0x001F,
    PtypTime = 0x0040,
    PtypGuid = 0x0048,
    PtypServerId = 0x00FB,
    PtypRestriction = 0x00FD,
    PtypRuleAction = 0x00FE,
    PtypBinary = 0x0102,
    PtypMultipleInteger16 = 0x1002,
    PtypMultipleInteger32 = 0x1003,
    PtypMultipleFloating32 = 0x1004,
    PtypMultipleFloating64 = 0x1005,
    PtypMultipleCurrency = 0x1006,
    PtypMultipleFloatingTime = 0x1007,
    PtypMultipleInteger64 = 0x1014,
    PtypMultipleString8 = 0x101E,
    PtypMultipleString = 0x101F,
    PtypMultipleTime = 0x1040,
    PtypMultipleGuid = 0x1048,
    PtypMultipleBinary = 0x1102,
};

/// A property tag: the identifier in the high 16 bits, the type in the low.
using PropTag = std::uint32_t;

constexpr PropTag makeTag(std::uint16_t id, PropType type) { return (PropTag(id) << 16) | type; }
constexpr std::uint16_t tagId(PropTag tag) { return std::uint16_t(tag >> 16); }
constexpr PropType tagType(PropTag tag) { return PropType(tag & 0xFFFF); }

/// The size of a value of a fixed-size type (1 for a boolean, as PST stores
/// it; 16 for a GUID), or 0 for a type whose values vary in size.
std::size_t fixedSize(PropType type);

/// Whether `type` is one this layer knows (reading an unknown type fails).
bool isKnownType(PropType type);

/// One property: its tag and its value as the file holds it (little-endian):
/// - fixed types: the value's fixedSize() bytes;
/// - strings: UTF-16LE (PtypString) or 8-bit text (PtypString8), without a
///   terminating NUL; binary, restrictions, rule actions, server ids: bytes;
/// - multi-valued fixed types: the values one after the other;
/// - multi-valued strings and binaries: a count, one 32-bit offset per value
///   (from the start of the data) and the values (see encodeMultiple);
/// - PtypObject: the subnode's NID and the object's size, 32 bits each; the
///   subnode itself is the owner's business.
struct Property {
    PropTag tag = 0;
    Bytes data;
    bool operator==(const Property &) const = default;
};

/// The properties of one object, at most one per property identifier,
/// ordered by identifier.
class PropertySet {
public:
    /// Sets (or replaces, whatever its type) the property of that identifier.
    void set(PropTag tag, Bytes data);
    void setInt16(PropTag tag, std::int16_t value);
    void setInt32(PropTag tag, std::int32_t value);
    void setInt64(PropTag tag, std::int64_t value);
    void setBool(PropTag tag, bool value);
    void setDouble(PropTag tag, double value);
    /// A time as FILETIME: 100 ns units since 1601-01-01 UTC.
    void setTime(PropTag tag, std::uint64_t fileTime);
    /// A PtypString from UTF-8 text.
    void setString(PropTag tag, std::string_view utf8);
    void setBinary(PropTag tag, Bytes value);

    /// The property of that identifier (whatever its type), or nullptr.
    const Property *find(std::uint16_t id) const;
    /// The value of the property of exactly that tag, or nullptr.
    const Bytes *get(PropTag tag) const;
    std::optional<std::int32_t> int32(PropTag tag) const;
    std::optional<std::int64_t> int64(PropTag tag) const;
    std::optional<bool> boolean(PropTag tag) const;
    /// The text of the property of the tag's identifier as UTF-8, when it
    /// is a string: PtypString, or PtypString8 (as ANSI files keep every
    /// string) read as Windows-1252, whichever of the two the tag names.
    std::optional<std::string> string(PropTag tag) const;
    void remove(std::uint16_t id);

    std::size_t size() const { return properties_.size(); }
    bool empty() const { return properties_.empty(); }
    auto begin() const { return properties_.begin(); }
    auto end() const { return properties_.end(); }
    bool operator==(const PropertySet &) const = default;

private:
    std::vector<Property> properties_;  // ordered by identifier
};

/// UTF-8 to UTF-16LE bytes and back (invalid sequences become U+FFFD).
Bytes utf16FromUtf8(std::string_view utf8);
std::string utf8FromUtf16(std::span<const std::uint8_t> utf16le);

/// 8-bit text of an ANSI file as UTF-8, read as Windows-1252 (bytes that
/// code page leaves undefined as their Latin-1 characters); a terminating
/// NUL is not part of the text.
std::string utf8FromWindows1252(const Bytes &text);

/// The file's form of a multi-valued string or binary value, and back.
/// Decoding checks every offset against the data.
Bytes encodeMultiple(const std::vector<Bytes> &values);
std::vector<Bytes> decodeMultiple(std::span<const std::uint8_t> data);

// ---------------------------------------------------------------------------
// Heap-on-node

/// A heap identifier: 5 bits of type (0), 11 bits of index (from 1) within
/// its page, 16 bits of page (block) index.
using Hid = std::uint32_t;
/// A HID or, when its low 5 bits are not 0, a subnode's NID.
using Hnid = std::uint32_t;

inline constexpr bool isHid(Hnid hnid) { return (hnid & 0x1F) == 0; }

/// The client signatures of HNHDR.bClientSig.
enum class HeapClient : std::uint8_t {
    TableContext = 0x7C,
    BTree = 0xB5,
    PropertyContext = 0xBC,
};

/// The largest allocation that a heap holds; larger values go to subnodes.
inline constexpr std::size_t kMaxHeapAllocation = 3580;

/// A heap read from the data blocks of a node.
class Heap {
public:
    /// Parses and checks the header and page map of every block.
    explicit Heap(std::vector<Bytes> blocks);

    HeapClient client() const { return client_; }
    Hid userRoot() const { return userRoot_; }
    /// The bytes of an allocation; FormatError when `hid` names none.
    std::span<const std::uint8_t> at(Hid hid) const;
    /// The fill level of each page (HNHDR and HNBITMAPHDR), as written.
    std::vector<std::uint8_t> fillLevels() const;

private:
    struct Page {
        std::vector<std::uint16_t> offsets;  // rgibAlloc: cAlloc + 1 entries
    };
    std::vector<Bytes> blocks_;
    std::vector<Page> pages_;
    HeapClient client_{};
    Hid userRoot_ = 0;
};

/// Builds a heap, page by page; each page becomes one data block.
class HeapBuilder {
public:
    explicit HeapBuilder(HeapClient client);

    /// A new allocation holding `data` (at most kMaxHeapAllocation bytes).
    Hid allocate(std::span<const std::uint8_t> data);
    /// Replaces the content of an allocation by as many bytes.
    void overwrite(Hid hid, std::span<const std::uint8_t> data);
    void setUserRoot(Hid hid) { userRoot_ = hid; }

    /// The data blocks: each page with its header, allocations, page map,
    /// and the fill levels in the first page and every bitmap page.
    std::vector<Bytes> blocks() const;

private:
    // A page's allocations one after the other in one buffer, and where
    // each ends: no allocation of memory for each value.
    struct Page {
        Bytes data;
        std::vector<std::uint16_t> ends;
        std::size_t count() const { return ends.size(); }
    };
    static std::size_t headerSize(std::size_t page);
    static std::size_t spaceNeeded(std::size_t page, std::size_t bytes, std::size_t count);

    // A value this small or smaller is what a page must still have room for
    // to be searched again.
    static constexpr std::size_t kSmallValue = 32;

    HeapClient client_;
    Hid userRoot_ = 0;
    std::vector<Page> pages_;
    std::size_t firstOpen_ = 0;  // pages before it are full
};

/// The fill level (0 empty ... 15 full) of a page with that much free space.
std::uint8_t fillLevel(std::size_t freeBytes);

// ---------------------------------------------------------------------------
// BTree-on-heap

/// One record of a BTH: its key (cbKey bytes) and data (cbEnt bytes).
struct BthRecord {
    Bytes key;
    Bytes data;
};

/// Every record of the BTH whose BTHHEADER is at `header`, in key order.
/// Checks the header, the levels and that keys ascend.
std::vector<BthRecord> readBth(const Heap &heap, Hid header);

/// Writes a BTH of `records` (sorted by key, keys compared as little-endian
/// numbers, each key keySize and each data dataSize bytes) into the heap,
/// with as many intermediate levels as needed; the BTHHEADER's HID.
Hid writeBth(HeapBuilder &heap, std::uint8_t keySize, std::uint8_t dataSize,
             const std::vector<BthRecord> &records);

// ---------------------------------------------------------------------------
// Property contexts

/// The properties of a PC node; values in subnodes are read whole.
PropertySet readPropertyContext(const NodeSource &node);

/// The node image of a PC holding `properties`: empty values take no
/// allocation (HNID 0, as Outlook writes them), values larger than the heap
/// allows go to subnodes of type NID_TYPE_LTP, numbered from 1.
/// PtypObject values are written as given; their subnodes are the caller's
/// to add. Values must have their type's size (fixed types) and a property
/// identifier appears once (PropertySet sees to that).
NodeImage writePropertyContext(const PropertySet &properties);

// ---------------------------------------------------------------------------
// Table contexts

/// The row identifier and version columns that every table has first.
inline constexpr PropTag kRowIdTag = makeTag(0x67F2, PtypInteger32);
inline constexpr PropTag kRowVersionTag = makeTag(0x67F3, PtypInteger32);

/// A table: its columns and its rows, in row-matrix order. Each row has an
/// identifier (a NID, for the tables of folders and messages) and the cells
/// it has; a column that a row has no cell for is absent from it.
struct Table {
    /// The columns other than the row id and version, which are always
    /// there. Tags, each identifier once.
    std::vector<PropTag> columns;
    struct Row {
        std::uint32_t id = 0;
        PropertySet cells;
        bool operator==(const Row &) const = default;
    };
    std::vector<Row> rows;
};

/// The table of a TC node (rows and variable cells in the heap or in
/// subnodes).
Table readTableContext(const NodeSource &node);

/// The node image of a TC: the row index's BTHHEADER at HID 0x20 (where
/// readers look for it) and the TCINFO as the user root; cells of every
/// column's fixed size in the row, variable cells as in a PC (HNID 0 when
/// empty, the heap, or subnodes), the row matrix in the heap when
/// it fits, or else in a subnode whose blocks each hold whole rows. Cells of
/// a column that does not exist, or of another type, are refused
/// (std::invalid_argument); so are two rows of one identifier.
NodeImage writeTableContext(const Table &table);

// ---------------------------------------------------------------------------
// Name-to-id map

/// A property set, by GUID (16 bytes as stored: Data1..3 little-endian).
using Guid = std::array<std::uint8_t, 16>;

inline constexpr Guid kPsMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
inline constexpr Guid kPsPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

/// A named property: a property set and a number or (when `name` is set)
/// a name.
struct PropertyName {
    Guid guid{};
    std::uint32_t number = 0;
    std::optional<std::u16string> name;
    bool operator==(const PropertyName &) const = default;
};

/// The map of named properties of a file (node 0x61): the name of each
/// property identifier from 0x8000, in order.
class NameIdMap {
public:
    /// The identifier of `name`, assigned (the next free one) when new.
    std::uint16_t idOf(const PropertyName &name);
    /// The identifier of `name`, if it has one.
    std::optional<std::uint16_t> find(const PropertyName &name) const;
    /// The name of identifier `id` (0x8000 and above), if it has one.
    const PropertyName *nameOf(std::uint16_t id) const;
    std::size_t size() const { return names_.size(); }

    /// Reads the map from the properties of node 0x61.
    static NameIdMap read(const PropertySet &properties);
    /// The properties of node 0x61: the bucket count, the GUID, entry and
    /// string streams and the hash buckets that are not empty.
    PropertySet properties() const;

private:
    std::vector<PropertyName> names_;  // names_[i] is identifier 0x8000 + i
};

/// The number of hash buckets of the name-to-id map.
inline constexpr std::uint32_t kNameIdBuckets = 251;

// ---------------------------------------------------------------------------

/// A node read from a NodeImage: the image a writer built, read back.
class ImageNodeSource : public NodeSource {
public:
    explicit ImageNodeSource(NodeImage image) : image_(std::move(image)) {}
    std::vector<Bytes> blocks() const override { return image_.blocks; }
    std::unique_ptr<NodeSource> subnode(Nid nid) const override;
    std::vector<Nid> subnodeIds() const override;

private:
    NodeImage image_;
};

/// Splits `data` into data blocks of at most kMaxBlockData bytes (none for
/// empty data).
std::vector<Bytes> splitIntoBlocks(std::span<const std::uint8_t> data);

}  // namespace pst::ltp
