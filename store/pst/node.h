// What the lower layer of a PST file (nodes and blocks) hands to the layer
// above it (heaps, property and table contexts), and takes back from it.
//
// A node's data is a list of data blocks in file order: the single block of a
// small node, or the leaves of its XBLOCK/XXBLOCK tree. Each block holds at
// most kMaxBlockData bytes, already decoded (the compressible or cyclic
// encoding is the lower layer's business). A heap-on-node puts one heap page
// in each block, so the layer above needs the blocks, not their concatenation.
// A node may have subnodes (its SLBLOCK/SIBLOCK tree), each with data of its
// own and, in turn, subnodes.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <vector>

namespace pst {

using Bytes = std::vector<std::uint8_t>;
/// A node identifier: 5 bits of type, 27 bits of index.
using Nid = std::uint32_t;
/// A block identifier (64 bits in a Unicode file).
using Bid = std::uint64_t;

/// The most data that one data block holds (8 KiB less the 16-byte trailer).
inline constexpr std::size_t kMaxBlockData = 8176;

/// Read access to one node (or subnode) of an open file.
class NodeSource {
public:
    virtual ~NodeSource() = default;
    /// The node's data blocks, decoded, in order; none for a node without data.
    virtual std::vector<Bytes> blocks() const = 0;
    /// The node's subnode of that identifier, or nullptr when it has none.
    virtual std::unique_ptr<NodeSource> subnode(Nid nid) const = 0;
    /// The identifiers of the node's subnodes, in ascending order.
    virtual std::vector<Nid> subnodeIds() const = 0;
};

/// A node's content as the layer above builds it, for the lower layer to
/// write: its data blocks (each at most kMaxBlockData bytes) and its
/// subnodes. An empty block list is a node without data.
struct NodeImage {
    std::vector<Bytes> blocks;
    std::map<Nid, NodeImage> subnodes;
    /// Data the lower layer has already written in pieces (a large value
    /// streamed through its data writer), used instead of blocks when not 0.
    Bid storedData = 0;
};

}  // namespace pst
