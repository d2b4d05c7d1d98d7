// The node database of a Unicode PST file (MS-PST's NDB layer): the HEADER,
// the node and block BTrees (NBT, BBT), data blocks and their XBLOCK/XXBLOCK
// trees, subnode trees (SLBLOCK/SIBLOCK), the allocation maps, and changes
// made in transactions that a crash at any moment leaves whole or absent.
//
// Reading hands each node to the layer above as a NodeSource (store/pst/
// node.h); writing takes a NodeImage. Everything read from a file is
// checked before use: a damaged file gives an Error, never a crash, a hang
// or a huge allocation.
#pragma once

#include "store/pst/node.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace pst::ndb {

/// A file that cannot be read or written as asked, with a sentence that
/// says why.
class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

/// A system call on the file that failed (a full disk, a lost device, a
/// refused permission): error() is its errno, so that the layer above can
/// name the cause in the user's words.
class SystemError : public Error {
public:
    SystemError(const std::string &what, int error) : Error(what), error_(error) {}
    int error() const { return error_; }

private:
    int error_;
};

/// A file this layer reads but does not write, opened or asked for
/// changes: an ANSI file of Outlook 97-2002 (wVer 14 or 15). The layer
/// above tells the user that the file is in the old format and cannot be
/// a destination.
class ReadOnlyFormat : public Error {
public:
    using Error::Error;
};

/// What a file's first bytes say it is.
enum class FileKind {
    NotPst,          // no PST header
    Ansi,            // an ANSI file of Outlook 97-2002 (wVer 14 or 15): read only
    Unicode,         // a Unicode file (wVer 23): what this layer reads and writes
    Unicode4K,       // a Unicode file with 4 KiB pages (wVer 36)
    UnknownVersion,  // a PST header with a version this layer does not know
};

/// The kind of the file at path; throws Error when it cannot be read.
FileKind probe(const std::string &path);

/// A short English description of a kind, for error messages.
std::string describe(FileKind kind);

/// The data encoding of a file's data blocks (bCryptMethod).
enum class Encoding : std::uint8_t { None = 0, Permute = 1, Cyclic = 2 };

/// The type of a node identifier (its low 5 bits) and the identifier of a
/// type and an index.
inline constexpr std::uint8_t nidType(Nid nid) { return std::uint8_t(nid & 0x1F); }
inline constexpr Nid makeNid(std::uint8_t type, std::uint32_t index) { return Nid(index << 5 | (type & 0x1F)); }

/// One entry of the node BTree: a node, its data and subnode trees (0 for
/// none) and its parent (0 for none).
struct NodeEntry {
    Nid nid = 0;
    Bid data = 0;
    Bid subnodes = 0;
    Nid parent = 0;
    bool operator==(const NodeEntry &) const = default;
};

/// One entry of the block BTree: a block, its file offset, its size before
/// the trailer, and its reference count.
struct BlockEntry {
    Bid bid = 0;
    std::uint64_t offset = 0;
    std::uint16_t size = 0;
    std::uint16_t refs = 0;
};

/// Writes a node's data to the file in pieces as it comes (an attachment of
/// any size with flat memory): data blocks as each fills, XBLOCKs and an
/// XXBLOCK above them. The result goes in a NodeImage's storedData and is
/// part of the file once the transaction that puts it commits.
class DataWriter {
public:
    virtual ~DataWriter() = default;
    /// Appends bytes to the data.
    virtual void write(const std::uint8_t *data, std::size_t size) = 0;
    /// Ends the data; returns the root of its tree (0 for no data). Data
    /// written but never put into a node is dropped at commit or rollback.
    virtual Bid finish() = 0;
};

/// An open Unicode PST file, used by one thread at a time.
class PstFile {
public:
    enum class Mode { Read, Write };

    /// Opens a file. A file whose HEADER is torn (a CRC fails) opens on the
    /// copy of the last durable header this layer keeps; other files that
    /// are not Unicode PST files, or are damaged, give an Error. ANSI files
    /// open for reading (their nodes read as a Unicode file's do); for
    /// writing they give ReadOnlyFormat. Write mode takes an exclusive lock
    /// on the file (Error when another process holds it).
    static std::unique_ptr<PstFile> open(const std::string &path, Mode mode = Mode::Read);

    /// Creates an empty file (no nodes) at path, which must not exist, and
    /// opens it for writing. Its data blocks are written with the
    /// compressible encoding (NDB_CRYPT_PERMUTE) unless told otherwise, as
    /// Outlook does.
    static std::unique_ptr<PstFile> create(const std::string &path, Encoding encoding = Encoding::Permute);

    virtual ~PstFile() = default;

    // ---- Reading. What these see includes the open transaction's changes.

    /// The node of that identifier, or none.
    virtual std::optional<NodeEntry> findNode(Nid nid) const = 0;
    /// The node's content, or nullptr when the file has no such node.
    virtual std::unique_ptr<NodeSource> node(Nid nid) const = 0;
    /// Every node, in ascending order of identifier.
    virtual std::vector<NodeEntry> nodes() const = 0;
    /// Every block of the block BTree, in ascending order of identifier.
    virtual std::vector<BlockEntry> blocks() const = 0;
    /// The size of a node's data and its blocks one at a time (for data too
    /// large to hold at once): blockCount() blocks, each read by block(i).
    class DataReader {
    public:
        virtual ~DataReader() = default;
        virtual std::uint64_t size() const = 0;
        virtual std::size_t blockCount() const = 0;
        virtual Bytes block(std::size_t index) const = 0;
    };
    /// A reader of a data tree (a NodeEntry's data).
    virtual std::unique_ptr<DataReader> data(Bid root) const = 0;
    /// The data blocks' encoding.
    virtual Encoding encoding() const = 0;
    /// True when the HEADER was torn and the file opened on the kept copy.
    virtual bool openedOnHeaderCopy() const = 0;

    // ---- Changing (Write mode). Changes form one transaction until commit.

    /// A new node identifier of that type, allocated as Outlook does (the
    /// HEADER's rgnid counts per type); used or not, it is not given again.
    virtual Nid newNid(std::uint8_t type) = 0;
    /// Adds or replaces a node: its data, subnodes and parent. The blocks
    /// are written at once to space the last commit does not use.
    virtual void putNode(Nid nid, Nid parent, const NodeImage &image) = 0;
    /// Removes a node with its data and subnodes (nothing when absent).
    /// Nodes whose parent it is stay; that is the layer above's business.
    virtual void deleteNode(Nid nid) = 0;
    /// A writer of a large data tree in pieces (see DataWriter).
    virtual std::unique_ptr<DataWriter> writeData() = 0;
    /// Makes the transaction durable: new pages and blocks, the allocation
    /// maps, then the HEADER with the new roots, each step synced. A crash
    /// at any point leaves the file at the last commit or at this one.
    virtual void commit() = 0;
    /// Drops the transaction's changes.
    virtual void rollback() = 0;
    /// The bytes of file space the open transaction has taken so far (its
    /// new blocks and pages): what the layer above watches to commit a long
    /// run of changes in parts of bounded size.
    virtual std::uint64_t transactionBytes() const = 0;
    /// Ends writing: drops an open transaction and, when commits freed
    /// space, commits the allocation maps once more so that they show the
    /// freed space as free. Call before dropping a file opened for writing.
    virtual void close() = 0;
};

}  // namespace pst::ndb
