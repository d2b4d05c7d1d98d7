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
/// state or the open transaction uses it.
class SpaceMap {
public:
    /// The map of a file of that size with nothing used but the map pages.
    void reset(std::uint64_t fileEof);
    void mark(std::uint64_t offset, std::uint64_t size, bool used);
    bool isUsed(std::uint64_t offset) const;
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
    void amapBits(std::uint64_t index, std::uint8_t *out) const;
    /// Free bytes, and the longest free run (in 64-byte units) in AMap i.
    std::uint64_t freeBytes() const;
    std::uint64_t longestRun(std::uint64_t index) const;
    std::uint64_t amapCount() const { return (eof_ - format::kFirstAMap) / format::kAMapCoverage; }
    /// The AMaps changed since the maps were last written.
    std::set<std::uint64_t> dirty;

private:
    std::vector<std::uint64_t> bits_;  // bit i: 64 bytes at kFirstAMap + 64 i
    std::uint64_t eof_ = 0;
    std::uint64_t cursor_ = 0;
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
    void close() override;

    /// Builds the space map from the committed trees (write mode).
    void loadSpace();
    /// Writes a new empty file's first state (create).
    void initialize(Encoding encoding);

    // Used by the data writer.
    Bid writeBlock(const std::uint8_t *data, std::size_t size, bool internal);
    Bid writeDataTree(const std::vector<Bid> &leaves, std::uint64_t total);
    /// A streamed data tree not yet put into a node.
    void unattached(Bid root) { unattached_.insert(root); }

private:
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
    /// The new root of a BTree after the changes (key to entry bytes; empty
    /// bytes remove the key), written copy-on-write.
    format::BRef rewriteTree(format::BRef root, std::uint8_t type, const std::map<std::uint64_t, Bytes> &changes);

    std::shared_ptr<State> state_;
    Mode mode_;
    bool onCopy_;
    // The open transaction.
    std::map<Nid, std::optional<NodeEntry>> changedNodes_;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> allocated_;  // offset, size
    std::vector<std::pair<std::uint64_t, std::uint64_t>> freed_;
    std::set<Bid> unattached_;
    std::array<std::uint32_t, 32> nidIndex_{};
    std::uint64_t nextBlock_ = 0, nextPage_ = 0;
    // Space: what the committed state uses plus the transaction's own.
    SpaceMap space_;
    bool freedSinceMaps_ = false;  // the maps on disk still show freed space used
    bool closed_ = false;
};

}  // namespace pst::ndb
