// The heap-on-node (MS-PST 2.3.1): HNHDR in the first block, HNBITMAPHDR in
// block 8 and every 128th after it, HNPAGEHDR in the others; each block ends
// its allocations with a page map (HNPAGEMAP) of their offsets.
#include "bytes.h"

#include <algorithm>

namespace pst::ltp {

using namespace detail;

namespace {

// Reads and builds the heap-on-node held in a node's data blocks, one heap page per block. Heap's
// constructor checks each block's header and page map and keeps the allocation offsets. at() then
// turns a HID's page and index into the span between two neighbouring offsets, and fillLevels()
// reads back the nibbles the headers hold. HeapBuilder gathers allocations into per-page buffers,
// first fit. blocks() lays each page out as header, data, even padding and page map, and writes
// the HNHDR fields and fill levels last, once every block's final size is known.
constexpr std::uint8_t kHeapSignature = 0xEC;
constexpr std::size_t kFirstHeaderSize = 12;   // HNHDR
constexpr std::size_t kBitmapHeaderSize = 66;  // HNBITMAPHDR
constexpr std::size_t kPageHeaderSize = 2;     // HNPAGEHDR
// An HID's index has 11 bits.
constexpr std::size_t kMaxAllocationsPerPage = 0x7FF;

// Pages 8, 136, 264 and so on carry the 66-byte bitmap header.
bool isBitmapPage(std::size_t page) { return page >= 8 && (page - 8) % 128 == 0; }

std::size_t pageHeaderSize(std::size_t page)
{
    return page == 0 ? kFirstHeaderSize : isBitmapPage(page) ? kBitmapHeaderSize : kPageHeaderSize;
}

// Example: page 2, index 3 gives 0x20060. allocate keeps the index at most 0x7FF and the page
// below 0x10000, so the fields never overlap.
Hid makeHid(std::size_t page, std::size_t index) { return Hid((page << 16) | (index << 5)); }

// The fill level nibble of page `page` among those that a header covers
// from `first`: two pages a byte, the earlier one in the low nibble.
std::uint8_t nibbleAt(std::span<const std::uint8_t> levels, std::size_t k)
{
    const std::uint8_t byte = levels[k / 2];
    return k % 2 == 0 ? byte & 0x0F : byte >> 4;
}

void setNibble(std::uint8_t *levels, std::size_t k, std::uint8_t value)
{
    // Only the nibble for k changes, so the other page sharing the byte keeps its level.
    if (k % 2 == 0)
        levels[k / 2] = std::uint8_t((levels[k / 2] & 0xF0) | value);
    else
        levels[k / 2] = std::uint8_t((levels[k / 2] & 0x0F) | (value << 4));
}

}  // namespace

std::uint8_t fillLevel(std::size_t freeBytes)
{
    // FILL_LEVEL_EMPTY (at least 3584 bytes free) down to FILL_LEVEL_FULL
    // (fewer than 8).
    static constexpr std::size_t bounds[] = {3584, 2560, 2048, 1792, 1536, 1280, 1024, 768,
                                             512,  256,  128,  64,   32,   16,   8};
    // Returns the first level whose bound the free space reaches. Example: 3000 free bytes miss
    // 3584 but meet 2560, giving 1; 5 free bytes meet no bound, giving 15.
    for (std::uint8_t level = 0; level < 15; ++level)
        if (freeBytes >= bounds[level])
            return level;
    return 15;
}

// --- Reading ---------------------------------------------------------------

Heap::Heap(std::vector<Bytes> blocks) : blocks_(std::move(blocks))
{
    // Page 0 must exist for HNHDR, and a HID's 16 page bits address at most 0x10000 pages.
    require(!blocks_.empty(), "heap: the node has no data");
    require(blocks_.size() <= 0x10000, "heap: more pages than HIDs address");
    pages_.reserve(blocks_.size());
    for (std::size_t i = 0; i < blocks_.size(); ++i) {
        const std::span<const std::uint8_t> block = blocks_[i];
        const std::size_t header = pageHeaderSize(i);
        // Four bytes past the header keep the HNHDR reads and the later fill-level reads in
        // fillLevels() in range without further checks.
        require(block.size() >= header + 4, "heap: page shorter than its header");
        const std::uint16_t mapAt = read16(block, 0, "heap: page header");
        if (i == 0) {
            require(block[2] == kHeapSignature, "heap: HNHDR signature is not 0xEC");
            const std::uint8_t client = block[3];
            require(client == 0x7C || client == 0xB5 || client == 0xBC, "heap: unknown client signature");
            client_ = HeapClient(client);
            userRoot_ = read32(block, 4, "heap: HNHDR");
        }
        require(mapAt >= header, "heap: page map inside the page header");
        // cAlloc starts the page map; the next read only checks that cFree also lies inside the
        // block.
        const std::uint16_t count = read16(block, mapAt, "heap: page map outside its page");
        read16(block, std::size_t(mapAt) + 2, "heap: page map outside its page");
        // rgibAlloc has cAlloc + 1 entries after cAlloc and cFree. Example: mapAt 40 and count 2
        // need 40 + 4 + 6 = 50 bytes.
        require(std::size_t(mapAt) + 4 + 2 * (std::size_t(count) + 1) <= block.size(),
                "heap: page map outside its page");
        Page page;
        page.offsets.resize(std::size_t(count) + 1);
        for (std::size_t k = 0; k <= count; ++k) {
            page.offsets[k] = read16(block, mapAt + 4 + 2 * k, "heap: page map");
            // Offsets lie between the header and the map and never descend, so every span at()
            // returns stays in the allocation area; equal neighbours give an empty allocation.
            require(page.offsets[k] >= header && page.offsets[k] <= mapAt,
                    "heap: allocation outside its page");
            require(k == 0 || page.offsets[k] >= page.offsets[k - 1], "heap: allocations out of order");
        }
        pages_.push_back(std::move(page));
    }
}

std::span<const std::uint8_t> Heap::at(Hid hid) const
{
    // A non-zero low 5 bits marks an HNID naming a subnode. Example: 0x20060 is page 2, index 3.
    require((hid & 0x1F) == 0, "heap: not a HID");
    const std::size_t index = (hid >> 5) & 0x7FF;
    const std::size_t page = hid >> 16;
    require(page < pages_.size(), "heap: HID beyond the last page");
    const auto &offsets = pages_[page].offsets;
    // Allocation n spans offsets[n-1] to offsets[n], so index 0 and any index past cAlloc name
    // nothing.
    require(index >= 1 && index < offsets.size(), "heap: HID names no allocation");
    return std::span<const std::uint8_t>(blocks_[page]).subspan(offsets[index - 1],
                                                                offsets[index] - offsets[index - 1]);
}

std::vector<std::uint8_t> Heap::fillLevels() const
{
    std::vector<std::uint8_t> levels(pages_.size(), 0);
    // HNHDR bytes 8 to 11 cover pages 0 to 7; each bitmap header's 64 bytes from offset 2 cover
    // its own page and the 127 after it.
    for (std::size_t k = 0; k < 8 && k < levels.size(); ++k)
        levels[k] = nibbleAt(std::span<const std::uint8_t>(blocks_[0]).subspan(8, 4), k);
    for (std::size_t bitmap = 8; bitmap < pages_.size(); bitmap += 128) {
        const auto map = std::span<const std::uint8_t>(blocks_[bitmap]).subspan(2, 64);
        for (std::size_t k = 0; k < 128 && bitmap + k < levels.size(); ++k)
            levels[bitmap + k] = nibbleAt(map, k);
    }
    return levels;
}

// --- Building --------------------------------------------------------------

HeapBuilder::HeapBuilder(HeapClient client) : client_(client) {}

std::size_t HeapBuilder::headerSize(std::size_t page) { return pageHeaderSize(page); }

std::size_t HeapBuilder::spaceNeeded(std::size_t page, std::size_t bytes, std::size_t count)
{
    // Example: page 0 with 10 data bytes and 1 allocation: the map starts at (12 + 10 + 1) & ~1 =
    // 22, plus 4 for cAlloc and cFree and 4 for two offsets, 30 bytes.
    const std::size_t mapAt = (headerSize(page) + bytes + 1) & ~std::size_t(1);
    return mapAt + 4 + 2 * (count + 1);
}

Hid HeapBuilder::allocate(std::span<const std::uint8_t> data)
{
    if (data.size() > kMaxHeapAllocation)
        throw std::invalid_argument("heap allocation larger than a heap holds");
    // First fit: the earliest page with room for the allocation and its
    // page map entry. Pages that cannot take even a small value more are
    // passed over from then on, so that a large heap (a table of many rows)
    // is built in time linear in its allocations.
    std::size_t page = firstOpen_;
    // A page fits when it has fewer allocations than an 11-bit index names and its block, with
    // this data and one more map entry, stays within kMaxBlockData.
    for (; page < pages_.size(); ++page) {
        const Page &p = pages_[page];
        if (p.count() < kMaxAllocationsPerPage &&
            spaceNeeded(page, p.data.size() + data.size(), p.count() + 1) <= kMaxBlockData)
            break;
        // firstOpen_ only moves past pages at its own position; a full page further on is still
        // scanned.
        if (page == firstOpen_ && (p.count() >= kMaxAllocationsPerPage ||
                                   spaceNeeded(page, p.data.size() + kSmallValue, p.count() + 1) > kMaxBlockData))
            ++firstOpen_;
    }
    if (page == pages_.size()) {
        if (pages_.size() == 0x10000)
            throw std::length_error("heap full");
        pages_.emplace_back();
        pages_.back().data.reserve(kMaxBlockData);
    }
    Page &p = pages_[page];
    p.data.insert(p.data.end(), data.begin(), data.end());
    // The index is the count after the push, so a page's first allocation is index 1. Ends are
    // relative to the page data; blocks() adds the header size.
    p.ends.push_back(std::uint16_t(p.data.size()));
    return makeHid(page, p.count());
}

void HeapBuilder::overwrite(Hid hid, std::span<const std::uint8_t> data)
{
    const std::size_t page = hid >> 16;
    const std::size_t index = (hid >> 5) & 0x7FF;
    if (page >= pages_.size() || index == 0 || index > pages_[page].count())
        throw std::invalid_argument("heap overwrite of no allocation");
    Page &p = pages_[page];
    // Only same-sized data is accepted, so later allocations never move and their HIDs stay valid.
    const std::size_t start = index == 1 ? 0 : p.ends[index - 2];
    if (p.ends[index - 1] - start != data.size())
        throw std::invalid_argument("heap overwrite of another size");
    std::copy(data.begin(), data.end(), p.data.begin() + long(start));
}

std::vector<Bytes> HeapBuilder::blocks() const
{
    // A heap always has its first page, if only for HNHDR.
    static const std::vector<Page> justHeader(1);
    // With no allocations one empty page is laid out: 12 zero header bytes, ibHnpm 12, cAlloc 0,
    // cFree 0 and one offset 12.
    const std::vector<Page> &pages = pages_.empty() ? justHeader : pages_;
    std::vector<Bytes> blocks;
    blocks.reserve(pages.size());
    for (std::size_t i = 0; i < pages.size(); ++i) {
        const Page &p = pages[i];
        const std::size_t header = headerSize(i);
        Bytes block(header, 0);
        block.reserve(spaceNeeded(i, p.data.size(), p.count()));
        block.insert(block.end(), p.data.begin(), p.data.end());
        // Matches spaceNeeded's rounding: the page map starts at an even offset.
        if (block.size() % 2)
            block.push_back(0);
        // ibHnpm is the block size at this point, before the map is appended.
        put16(block.data(), std::uint16_t(block.size()));
        append16(block, std::uint16_t(p.count()));
        append16(block, 0);  // cFree: nothing freed in a heap built whole
        // Example: page 0 with ends 4 and 10 gives offsets 12, 16 and 22.
        append16(block, std::uint16_t(header));
        for (std::uint16_t end : p.ends)
            append16(block, std::uint16_t(header + end));
        blocks.push_back(std::move(block));
    }
    // Fill levels: HNHDR covers pages 0 to 7, each HNBITMAPHDR the 128 pages
    // from its own.
    auto levelOf = [&](std::size_t page) { return fillLevel(kMaxBlockData - blocks[page].size()); };
    // Fill levels need each block's final size, map included; the HNHDR fields fill the zeros left
    // at offsets 2 to 7 of block 0.
    blocks[0][2] = kHeapSignature;
    blocks[0][3] = std::uint8_t(client_);
    put32(blocks[0].data() + 4, userRoot_);
    for (std::size_t k = 0; k < 8 && k < blocks.size(); ++k)
        setNibble(blocks[0].data() + 8, k, levelOf(k));
    for (std::size_t bitmap = 8; bitmap < blocks.size(); bitmap += 128)
        for (std::size_t k = 0; k < 128 && bitmap + k < blocks.size(); ++k)
            setNibble(blocks[bitmap].data() + 2, k, levelOf(bitmap + k));
    return blocks;
}

}  // namespace pst::ltp
