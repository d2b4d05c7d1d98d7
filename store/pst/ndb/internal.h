// What the files of the node database layer share: the file's I/O, the
// reading of pages and blocks, and the engine that implements PstFile.
#pragma once

#include "store/pst/ndb/format.h"
#include "store/pst/ndb/ndb.h"

#include <algorithm>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <unordered_map>

namespace pst::ndb {

/// The open file descriptor, with reads and writes that either do all they
/// were asked or throw Error. Writes that follow each other in the file
/// are gathered into one system call; a read of what is still gathered,
/// a sync, a resize or the size sends them first.
class FileIo {
public:
    FileIo(const std::string &path, int flags, int mode = 0);
    ~FileIo();
    FileIo(const FileIo &) = delete;
    FileIo &operator=(const FileIo &) = delete;

    /// Reads size bytes at offset; Error when the file is shorter.
    void read(std::uint64_t offset, std::uint8_t *out, std::size_t size) const;
    void write(std::uint64_t offset, const std::uint8_t *data, std::size_t size);
    /// Room for a small write (a block) of size bytes at offset, zeroed, in
    /// the gathered writes: the caller fills it in place before the next
    /// call on this object, and it is written with them.
    std::uint8_t *writeInPlace(std::uint64_t offset, std::size_t size);
    /// fdatasync; Error when it fails.
    void sync();
    void resize(std::uint64_t size);
    /// An exclusive advisory lock; false when another process holds one.
    bool lock();
    void unlock();
    std::uint64_t size() const;
    const std::string &path() const { return path_; }
    /// The name the file goes by after a rename, for messages.
    void renamed(const std::string &path) { path_ = path; }

private:
    /// Writes what is gathered.
    void flush() const;
    /// Counts size bytes written; every few megabytes, starts their
    /// writeback to the disk.
    void wrote(std::uint64_t size) const;

    std::string path_;
    int fd_ = -1;
    mutable std::vector<std::uint8_t> gathered_;
    mutable std::uint64_t gatheredAt_ = 0;
    mutable std::uint64_t unstarted_ = 0;  // bytes written since the last writeback was started
};

/// Gives the file at from the name to, which must not exist (Error when it
/// does), and makes the directory's new entry durable.
void publish(const std::string &from, const std::string &to);

/// Removes the files a killed creation left in dir (names starting with
/// prefix) that no process holds open for writing.
void removeAbandoned(const std::string &dir, const std::string &prefix);

/// Reads and checks the structures of a file as its HEADER describes them.
class Reader {
public:
    Reader(const FileIo &io, const format::Header &header) : io_(io), header_(header) {}

    /// A BTree page at ref, checked: ptype, CRC, signature, bid, sizes.
    /// level is what its parent says (-1 for the root).
    struct Page {
        std::array<std::uint8_t, format::kPageSize> bytes{};
        std::uint8_t count = 0, entrySize = 0, level = 0;
        const std::uint8_t *entry(std::size_t i) const { return bytes.data() + i * entrySize; }
    };
    Page page(format::BRef ref, std::uint8_t type, int level) const;

    /// The leaf entry of key in the BTree at root (the raw entry bytes, at
    /// most 32), or false when it has none.
    bool find(format::BRef root, std::uint8_t type, std::uint64_t key, std::uint8_t *entry) const;
    /// Calls visit for each leaf entry in key order; visitPage for every page.
    void walk(format::BRef root, std::uint8_t type, const std::function<void(const std::uint8_t *)> &visit,
              const std::function<void(format::BRef)> &visitPage = {}) const;

    /// The raw (still encoded) data of a block, its trailer checked.
    Bytes rawBlock(const BlockEntry &entry) const;
    /// A data block decoded.
    Bytes dataBlock(const BlockEntry &entry) const;
    /// Data blocks decoded, in the order given; blocks that lie one after
    /// the other in the file are read together.
    std::vector<Bytes> dataBlocks(const std::vector<BlockEntry> &entries) const;

    const format::Header &header() const { return header_; }
    const FileIo &io() const { return io_; }
    /// Where the structures may lie: the committed end of the file, or
    /// beyond it while a transaction has grown the file.
    void setLimit(std::uint64_t limit) { limit_ = limit; }
    /// Drops what is kept of the page at offset ib: called when something
    /// new is written there.
    void forget(std::uint64_t ib) const { pages_.erase(ib); }

private:
    std::uint64_t limit() const { return std::max(limit_, header_.fileEof); }
    /// The size a block takes in the file; Error when it cannot lie there.
    std::uint64_t checkedDiskSize(const BlockEntry &entry) const;
    /// Checks a block's trailer (size, id, signature, CRC) in its bytes.
    void checkTrailer(const BlockEntry &entry, const std::uint8_t *bytes, std::uint64_t disk) const;
    void decode(const BlockEntry &entry, Bytes &bytes) const;

    // Pages already read and checked, by offset. A page is never changed
    // in place (commits write new pages with new ids), so a kept page whose
    // id and type match is what the file holds there; a lookup walks the
    // same few upper pages every time, which would otherwise be a read and
    // a CRC each.
    struct KeptPage {
        Bid bid = 0;
        std::uint8_t type = 0;
        Page page;
    };
    static constexpr std::size_t kKeptPages = 8192;  // 4 MB at most
    mutable std::unordered_map<std::uint64_t, KeptPage> pages_;

    const FileIo &io_;
    const format::Header &header_;
    std::uint64_t limit_ = 0;
};

BlockEntry parseBbtEntry(const std::uint8_t *e, const format::Layout &layout = {});
NodeEntry parseNbtEntry(const std::uint8_t *e, const format::Layout &layout = {});
void writeBbtEntry(std::uint8_t *e, const BlockEntry &b);
void writeNbtEntry(std::uint8_t *e, const NodeEntry &n);

/// Internal blocks: XBLOCK/XXBLOCK (btype 1) and SLBLOCK/SIBLOCK (btype 2).
inline constexpr std::uint8_t kDataTree = 0x01, kSubnodeTree = 0x02;
inline constexpr std::size_t kXEntries = (kMaxBlockData - 8) / 8;     // 1021 ids per XBLOCK
inline constexpr std::size_t kSlEntries = (kMaxBlockData - 8) / 24;   // 340 per SLBLOCK
inline constexpr std::size_t kSiEntries = (kMaxBlockData - 8) / 16;   // 510 per SIBLOCK
inline bool isInternal(Bid bid) { return (bid & 0x2) != 0; }

/// A subnode tree's leaf entry.
struct SubnodeEntry {
    Nid nid = 0;
    Bid data = 0;
    Bid subnodes = 0;
};

/// The block lookups that reading a node needs; the engine answers them
/// with the committed BBT and the open transaction's blocks.
class BlockSource {
public:
    virtual ~BlockSource() = default;
    /// The block's entry; Error when the file has no such block.
    virtual BlockEntry blockEntry(Bid bid) const = 0;
    virtual const Reader &reader() const = 0;
};

/// The data blocks' ids of a data tree in order, with the tree's total size.
struct DataLeaves {
    std::vector<Bid> leaves;
    std::uint64_t size = 0;
};
DataLeaves dataLeaves(const BlockSource &source, Bid root);
/// The entries of a subnode tree in order of nid.
std::vector<SubnodeEntry> subnodeEntries(const BlockSource &source, Bid root);
/// The ids a block of an internal tree refers to (none for a data block).
std::vector<Bid> childBlocks(const BlockSource &source, Bid bid);

/// A NodeSource on a node's data and subnode trees.
std::unique_ptr<NodeSource> makeNodeSource(std::shared_ptr<const BlockSource> source, Bid data, Bid subnodes);

}  // namespace pst::ndb
