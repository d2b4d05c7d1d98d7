// The engine behind PstFile: the committed state read from the file, the
// open transaction, and the allocation of space.
#pragma once

#include "store/pst/ndb/internal.h"

namespace pst::ndb {

/// The file, its committed HEADER, and the blocks of the open transaction,
/// shared with the NodeSources handed out.
struct State : BlockSource {
    State(const std::string &path, int flags, int mode = 0) : io(path, flags, mode) {}

    FileIo io;
    format::Header header;
    Reader rdr{io, header};
    /// Blocks the open transaction added or whose count it changed; a count
    /// of zero is a block it removes.
    std::map<Bid, BlockEntry> changedBlocks;

    BlockEntry blockEntry(Bid bid) const override;
    /// The entry in the committed BBT, if any.
    std::optional<BlockEntry> committedBlock(Bid bid) const;
    const Reader &reader() const override { return rdr; }
};

/// Free space: one bit per 64 bytes of the file, set where the committed
/// state or the open transaction uses it. The bits of an AMap are read from
/// its page when first needed (or rebuilt when the page is damaged) and
/// dropped again once written back, so that memory follows what the
/// transactions touch, not the size of the file; what is known of the free
/// space in each AMap is kept in two bytes per AMap.
class SpaceMap {
public:
    static constexpr std::uint64_t kUnitsPerAMap = format::kAMapCoverage / format::kAllocUnit;  // 3968
    static constexpr std::uint16_t kUnknown = 0xFFFF;
    using Bits = std::array<std::uint64_t, kUnitsPerAMap / 64>;
    /// Fills the bits of AMap i as the file's maps show them.
    using Loader = std::function<void(std::uint64_t index, Bits &bits)>;

    /// The map of a file of that size whose AMaps are read by loader when
    /// needed; freeBytes is what the HEADER says they leave free, and
    /// freeUnits what is known of each AMap's free units (kUnknown where
    /// nothing is; empty: nothing is known of any).
    void reset(std::uint64_t fileEof, std::uint64_t freeBytes, Loader loader, std::vector<std::uint16_t> freeUnits);
    /// The map of a file of that size with nothing used but the map pages,
    /// every AMap in memory (a new file, or maps rebuilt from the trees);
    /// once written and dropped, loader reads them back.
    void resetEmpty(std::uint64_t fileEof, Loader loader);
    void mark(std::uint64_t offset, std::uint64_t size, bool used);
    bool isUsed(std::uint64_t offset);
    /// The first free run of size bytes at an offset aligned to align,
    /// searched from the last place found (or the lowest place freed
    /// since); 0 when there is none.
    std::uint64_t find(std::uint64_t size, std::uint64_t align);
    std::uint64_t fileEof() const { return eof_; }
    /// Makes the search for free space start no later than offset.
    void rewind(std::uint64_t offset);
    /// Grows the file by one AMap's span; marks its map pages used.
    void grow();
    /// The map pages (AMap, PMap, FMap, FPMap) of the AMap span at index i.
    static std::vector<std::pair<std::uint64_t, std::uint8_t>> mapPages(std::uint64_t index);
    /// The AMap page at index i: its 496 bytes of bits.
    void amapBits(std::uint64_t index, std::uint8_t *out);
    /// Free bytes, and the longest free run (in 64-byte units) in AMap i.
    std::uint64_t freeBytes() const { return free_ * format::kAllocUnit; }
    std::uint64_t longestRun(std::uint64_t index);
    std::uint64_t amapCount() const { return (eof_ - format::kFirstAMap) / format::kAMapCoverage; }
    /// The free units of each AMap as far as known (kUnknown otherwise):
    /// exact for an AMap read since opening, else at most this.
    const std::vector<std::uint16_t> &freeUnits() const { return freeUnits_; }
    /// The AMap the search for free space is at.
    std::uint64_t currentAMap() const { return cursor_ / kUnitsPerAMap; }
    /// Drops the bits of AMaps that are not dirty (they are as on disk).
    void dropClean();
    /// How many AMaps have their bits in memory.
    std::size_t loadedCount() const { return loaded_.size(); }
    /// The AMaps changed since the maps were last written.
    std::set<std::uint64_t> dirty;

private:
    Bits &bitsOf(std::uint64_t index);
    static std::uint16_t countFree(const Bits &bits);

    std::map<std::uint64_t, Bits> loaded_;
    std::vector<std::uint16_t> freeUnits_;
    Loader loader_;
    std::uint64_t eof_ = 0;
    std::uint64_t free_ = 0;    // free units in the whole file
    std::uint64_t cursor_ = 0;  // unit index, from the first AMap
};

/// One change of a BTree at commit: the leaf entry of a key, or its
/// removal. A commit's changes are a vector in ascending key order, one
/// allocation for all (a transaction of many nodes has hundreds of
/// thousands of them).
struct TreeChange {
    std::uint64_t key = 0;
    std::array<std::uint8_t, format::kNbtEntrySize> entry{};  // the leaf entry (a BBT entry is shorter)
    bool removed = false;
};

/// PstFile on a State: reading in reader.cpp's terms, changing in
/// transaction.cpp.
class Engine : public PstFile {
public:
    Engine(std::shared_ptr<State> state, Mode mode, bool onCopy);

    std::optional<NodeEntry> findNode(Nid nid) const override;
    std::unique_ptr<NodeSource> node(Nid nid) const override;
    std::vector<NodeEntry> nodes() const override;
    std::vector<BlockEntry> blocks() const override;
    std::unique_ptr<DataReader> data(Bid root) const override;
    Encoding encoding() const override { return Encoding(state_->header.crypt); }
    bool openedOnHeaderCopy() const override { return onCopy_; }

    Nid newNid(std::uint8_t type) override;
    void putNode(Nid nid, Nid parent, const NodeImage &image) override;
    void deleteNode(Nid nid) override;
    std::unique_ptr<DataWriter> writeData() override;
    void commit() override;
    void rollback() override;
    std::uint64_t transactionBytes() const override { return transactionBytes_; }
    void close() override;

    /// Prepares the space map (write mode): the AMaps are read from their
    /// pages when needed, the density list says which have free space; when
    /// the HEADER says the maps are not valid, they are rebuilt from the
    /// committed trees.
    void loadSpace();
    /// Writes a new empty file's first state (create).
    void initialize(Encoding encoding);

    // Used by the data writer.
    Bid writeBlock(const std::uint8_t *data, std::size_t size, bool internal);
    Bid writeDataTree(const std::vector<Bid> &leaves, std::uint64_t total);
    /// A streamed data tree not yet put into a node.
    void unattached(Bid root) { unattached_.insert(root); }

private:
    /// Reads AMap i's bits from its page; a damaged page is rebuilt from
    /// the committed trees.
    void loadAMap(std::uint64_t index, SpaceMap::Bits &bits) const;
    /// Marks, in the bits of AMap i (or of every AMap when i is none), the
    /// map pages and every page and block of the committed trees.
    void markCommitted(std::optional<std::uint64_t> index, const std::function<void(std::uint64_t, std::uint64_t)> &mark) const;
    /// What the density list says of each AMap's free units, exact or an
    /// upper bound (empty when it is damaged or incomplete).
    std::vector<std::uint16_t> readDensityList() const;
    void writeDensityList();
    void requireWrite() const;
    std::uint64_t allocate(std::uint64_t size, std::uint64_t align);
    void addRef(Bid bid);
    void release(Bid bid);
    Bid writeSubnodes(const std::map<Nid, NodeImage> &subnodes);
    Bid writeData(const NodeImage &image);
    /// Writes the maps the space map shows changed; updates h's rgbFM.
    void writeMaps(format::Header &h);
    format::BRef writePage(std::uint8_t type, std::uint8_t level, const std::vector<const std::uint8_t *> &entries,
                           std::size_t entrySize);
    /// The new root of a BTree after the changes (in ascending key order),
    /// written copy-on-write.
    format::BRef rewriteTree(format::BRef root, std::uint8_t type, const std::vector<TreeChange> &changes);

    std::shared_ptr<State> state_;
    Mode mode_;
    bool onCopy_;
    // The open transaction.
    std::map<Nid, std::optional<NodeEntry>> changedNodes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> allocated_;  // offset, size
    std::uint64_t transactionBytes_ = 0;                               // their sum
    std::vector<std::pair<std::uint64_t, std::uint64_t>> freed_;
    std::vector<std::uint64_t> freedPages_;   // BTree pages among them
    std::vector<std::uint64_t> pagesToWipe_;  // BTree pages the last commit freed
    std::set<Bid> unattached_;
    std::array<std::uint32_t, 32> nidIndex_{};
    std::uint64_t nextBlock_ = 0, nextPage_ = 0;
    // Space: what the committed state uses plus the transaction's own.
    SpaceMap space_;
    bool freedSinceMaps_ = false;  // the maps on disk still show freed space used
    bool closed_ = false;
};

}  // namespace pst::ndb
