// The BTree-on-heap (MS-PST 2.3.2): a BTHHEADER, and levels of records in
// heap allocations; an intermediate record is a key and the HID of the
// allocation of the level below that starts with that key.
#include "bytes.h"

#include <set>

namespace pst::ltp {

using namespace detail;

namespace {

constexpr std::uint8_t kBthSignature = 0xB5;

// Keys are little-endian numbers: compared from their last byte.
int compareKeys(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b)
{
    for (std::size_t i = a.size(); i-- > 0;) {
        if (a[i] != b[i])
            return a[i] < b[i] ? -1 : 1;
    }
    return 0;
}

struct BthWalk {
    const Heap &heap;
    std::size_t keySize;
    std::size_t dataSize;
    std::set<Hid> seen;
    std::vector<BthRecord> records;

    void level(Hid hid, unsigned depth)
    {
        // Each allocation is visited once: a damaged tree that points back
        // into itself ends here, as does one that shares a subtree.
        require(seen.insert(hid).second, "BTH: an allocation is reached twice");
        const auto data = heap.at(hid);
        const std::size_t recordSize = keySize + (depth > 0 ? 4 : dataSize);
        require(data.size() % recordSize == 0, "BTH: allocation is not a whole number of records");
        require(!data.empty(), "BTH: empty level");
        for (std::size_t at = 0; at < data.size(); at += recordSize) {
            const auto key = data.subspan(at, keySize);
            if (depth > 0) {
                level(read32(data, at + keySize, "BTH: intermediate record"), depth - 1);
            } else {
                require(records.empty() || compareKeys(records.back().key, key) < 0,
                        "BTH: keys out of order");
                records.push_back({bytesOf(key), bytesOf(data.subspan(at + keySize, dataSize))});
            }
        }
    }
};

}  // namespace

std::vector<BthRecord> readBth(const Heap &heap, Hid header)
{
    const auto h = heap.at(header);
    require(h.size() == 8, "BTHHEADER: wrong size");
    require(h[0] == kBthSignature, "BTHHEADER: signature is not 0xB5");
    const std::size_t keySize = h[1];
    const std::size_t dataSize = h[2];
    require(keySize == 2 || keySize == 4 || keySize == 8 || keySize == 16, "BTHHEADER: bad key size");
    require(dataSize > 0 && dataSize <= 32, "BTHHEADER: bad data size");
    const unsigned levels = h[3];
    const Hid root = read32(h, 4, "BTHHEADER");
    BthWalk walk{heap, keySize, dataSize, {}, {}};
    if (root != 0)
        walk.level(root, levels);
    return std::move(walk.records);
}

Hid writeBth(HeapBuilder &heap, std::uint8_t keySize, std::uint8_t dataSize, const std::vector<BthRecord> &records)
{
    // The header first, as Outlook lays it out; its root is known last.
    const Hid header = heap.allocate(Bytes(8, 0));
    fillBth(heap, header, keySize, dataSize, records);
    return header;
}

void detail::fillBth(HeapBuilder &heap, Hid headerHid, std::uint8_t keySize, std::uint8_t dataSize,
                     const std::vector<BthRecord> &records)
{
    for (std::size_t i = 0; i < records.size(); ++i) {
        if (records[i].key.size() != keySize || records[i].data.size() != dataSize)
            throw std::invalid_argument("BTH record of the wrong size");
        if (i > 0 && compareKeys(records[i - 1].key, records[i].key) >= 0)
            throw std::invalid_argument("BTH records not in ascending key order");
    }
    Bytes header{kBthSignature, keySize, dataSize, 0, 0, 0, 0, 0};
    heap.overwrite(headerHid, header);
    if (records.empty())
        return;

    // One level at a time, from the leaves: each allocation holds as many
    // records as fit, and the next level has one record per allocation.
    std::vector<BthRecord> level = records;
    std::uint8_t entrySize = dataSize;
    std::uint8_t depth = 0;
    for (;;) {
        const std::size_t recordSize = keySize + entrySize;
        const std::size_t perAllocation = kMaxHeapAllocation / recordSize;
        std::vector<BthRecord> above;
        for (std::size_t first = 0; first < level.size(); first += perAllocation) {
            const std::size_t last = std::min(level.size(), first + perAllocation);
            Bytes chunk;
            chunk.reserve((last - first) * recordSize);
            for (std::size_t i = first; i < last; ++i) {
                chunk.insert(chunk.end(), level[i].key.begin(), level[i].key.end());
                chunk.insert(chunk.end(), level[i].data.begin(), level[i].data.end());
            }
            Bytes hid;
            append32(hid, heap.allocate(chunk));
            above.push_back({level[first].key, std::move(hid)});
        }
        if (above.size() == 1) {
            header[3] = depth;
            put32(header.data() + 4, read32(above[0].data, 0, "BTH root"));
            heap.overwrite(headerHid, header);
            return;
        }
        if (depth == 0xFF)
            throw std::length_error("BTH too deep");
        level = std::move(above);
        entrySize = 4;
        ++depth;
    }
}

}  // namespace pst::ltp
