// The ANSI copy of a Unicode PST file: its blocks placed anew with ANSI
// trailers, its node and block BTrees written as ANSI pages, the AMaps and
// PMaps of every span, then the ANSI HEADER.
#include "ansipst.h"

#include "store/pst/ndb/format.h"
#include "store/pst/ndb/internal.h"

#include <array>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace testsupport {

using namespace pst;
using namespace pst::ndb;
using namespace pst::ndb::format;

namespace {

// One AMap bit stands for each 64-byte unit, so a span has kAMapCoverage / 64 bits to count in
// finish.
constexpr std::uint64_t kUnitsPerSpan = kAMapCoverage / 64;

// Lays structures out in the ANSI file: blocks at 64 bytes, pages at 512,
// past the map pages at the start of every AMap span.
class AnsiImage {
public:
    // The bytes below kFirstAMap are kept for the HEADER, which finish writes at offset 0;
    // placement starts there too.
    AnsiImage() : bytes_(kFirstAMap, 0) {}

    // Gives the offset for size bytes at the next aligned free spot of the file, or at the start
    // of a later span. It grows the image to cover that whole span and records the range for the
    // AMap marks. The size must fit in a span after its map pages.
    std::uint64_t place(std::size_t size, std::size_t align)
    {
        for (;;) {
            // This rounds up to the alignment, for example 1000 with 64 gives 1024.
            at_ = (at_ + align - 1) / align * align;
            const std::uint64_t span = (at_ - kFirstAMap) / kAMapCoverage;
            const std::uint64_t base = kFirstAMap + span * kAMapCoverage;
            // Every eighth span, from span 0 on, starts with an AMap and a PMap page; the others
            // start with an AMap alone. So the first placement in span 0 lands two pages past
            // kFirstAMap.
            const std::uint64_t reserved = base + (span % 8 == 0 ? 2 : 1) * kPageSize;
            if (at_ < reserved) {
                at_ = reserved;
                continue;
            }
            // Jumping to the next span's base leaves its map pages for the next pass to skip.
            if (at_ + size > base + kAMapCoverage) {  // not across a span's end
                at_ = base + kAMapCoverage;
                continue;
            }
            const std::uint64_t where = at_;
            at_ += size;
            // Whole spans are kept so that finish can count spans as (size - kFirstAMap) /
            // kAMapCoverage and fill each span's map pages.
            if (bytes_.size() < base + kAMapCoverage)
                bytes_.resize(base + kAMapCoverage, 0);
            used_.push_back({where, size});
            return where;
        }
    }
    std::uint8_t *at(std::uint64_t offset) { return bytes_.data() + offset; }

    // A block of raw (still encoded) data, with its ANSI trailer.
    void block(std::uint32_t bid, const Bytes &data, std::vector<std::array<std::uint8_t, 12>> &bbt)
    {
        // The on-disk size includes the 12-byte trailer, so the trailer sits in the last 12 bytes
        // after any padding.
        const std::uint64_t disk = blockDiskSize(data.size(), 12);
        const std::uint64_t ib = place(disk, 64);
        std::memcpy(at(ib), data.data(), data.size());
        std::uint8_t *t = at(ib + disk - 12);
        put16(t, std::uint16_t(data.size()));
        // The signature depends on the offset where the block landed, so it can only be computed
        // after place.
        put16(t + 2, signature(ib, bid));
        put32(t + 4, bid);
        // The CRC covers the block's data only, not the padding or the trailer.
        put32(t + 8, crc(data.data(), data.size()));
        std::array<std::uint8_t, 12> e{};
        put32(e.data(), bid);
        put32(e.data() + 4, std::uint32_t(ib));
        put16(e.data() + 8, std::uint16_t(data.size()));
        // The BBT entry holds the 32-bit id and offset, then the data size and a reference count
        // of 2.
        put16(e.data() + 10, 2);
        bbt.push_back(e);
    }

    // A BTree of the entries (sorted by key): its root reference.
    template <std::size_t N>
    BRef tree(std::uint8_t type, const std::vector<std::array<std::uint8_t, N>> &leaves)
    {
        struct Child {
            std::uint32_t key;
            BRef ref;
        };
        const auto page = [&](std::uint8_t level, const std::uint8_t *entries, std::size_t count, std::size_t size) {
            const std::uint64_t ib = place(kPageSize, kPageSize);
            // Page ids count up from 1 in nextPage_, apart from the block ids in nextBlock_.
            const std::uint32_t bid = nextPage_++;
            std::uint8_t *p = at(ib);
            std::memcpy(p, entries, count * size);
            p[496] = std::uint8_t(count);
            // This is the most entries a page can hold: 41 of 12 bytes or 31 of 16 bytes.
            p[497] = std::uint8_t(496 / size);
            p[498] = std::uint8_t(size);
            p[499] = level;
            // Each page ends with a level-and-count head at 496 to 499, then its type twice,
            // signature, id and a CRC over its first 500 bytes.
            p[500] = p[501] = type;
            put16(p + 502, signature(ib, bid));
            put32(p + 504, bid);
            put32(p + 508, crc(p, 500));
            return BRef{bid, ib};
        };
        std::vector<Child> level;
        const std::size_t perLeaf = 496 / N;
        // The i == 0 test writes one empty leaf, with key 0, when there are no entries, so every
        // tree has a root. For example, 100 BBT entries give leaves of 41, 41 and 18, then a
        // single root over those three.
        for (std::size_t i = 0; i < leaves.size() || i == 0; i += perLeaf) {
            const std::size_t n = std::min(perLeaf, leaves.size() - i);
            // A child's key is the first 4 bytes of its first entry, the id that the entries are
            // sorted by.
            level.push_back({n ? get32(leaves[i].data()) : 0, page(0, n ? leaves[i].data() : nullptr, n, N)});
        }
        for (std::uint8_t depth = 1; level.size() > 1; ++depth) {
            std::vector<Child> up;
            for (std::size_t i = 0; i < level.size(); i += 41) {
                const std::size_t n = std::min<std::size_t>(41, level.size() - i);
                std::vector<std::uint8_t> entries(n * 12);
                for (std::size_t k = 0; k < n; ++k) {
                    put32(entries.data() + 12 * k, level[i + k].key);
                    put32(entries.data() + 12 * k + 4, std::uint32_t(level[i + k].ref.bid));
                    put32(entries.data() + 12 * k + 8, std::uint32_t(level[i + k].ref.ib));
                }
                // An upper entry takes the key of the first child it covers.
                up.push_back({level[i].key, page(depth, entries.data(), n, 12)});
            }
            level = up;
        }
        return level[0].ref;
    }

    // The AMaps and PMaps of every span, then the HEADER; the file written.
    void finish(const Header &source, BRef nbt, BRef bbt, const std::filesystem::path &path)
    {
        const std::uint64_t spans = (bytes_.size() - kFirstAMap) / kAMapCoverage;
        std::uint64_t freeUnits = 0;
        for (std::uint64_t s = 0; s < spans; ++s) {
            const std::uint64_t base = kFirstAMap + s * kAMapCoverage;
            std::uint8_t *a = at(base);
            const auto mark = [&](std::uint64_t offset, std::uint64_t size) {
                // This sets the bit of every 64-byte unit the range touches, with the end rounded
                // up; bits run from the high bit down. For example, 512 bytes at base + 1024 cover
                // units 16 to 23, which fill byte a[6].
                for (std::uint64_t u = (offset - base) / 64; u < (offset - base + size + 63) / 64; ++u)
                    a[4 + u / 8] |= std::uint8_t(0x80 >> (u % 8));
            };
            mark(base, kPageSize);
            if (s % 8 == 0) {
                mark(base + kPageSize, kPageSize);
                std::uint8_t *pm = at(base + kPageSize);
                // Every PMap bit is set.
                std::memset(pm + 4, 0xFF, 496);
                seal(pm, kPagePMap, base + kPageSize);
            }
            for (const auto &[offset, size] : used_)
                if (offset >= base && offset < base + kAMapCoverage)
                    mark(offset, size);
            // This counts the clear bits of every span together, to give the free space written
            // into the root.
            for (std::uint64_t u = 0; u < kUnitsPerSpan; ++u)
                freeUnits += !((a[4 + u / 8] >> (7 - u % 8)) & 1);
            seal(a, kPageAMap, base);
        }
        std::uint8_t *h = at(0);
        std::memcpy(h, "!BDN", 4);
        h[8] = 'S';
        h[9] = 'M';
        put16(h + 10, 14);
        put16(h + 12, 19);
        h[14] = h[15] = 1;
        // These are the next free block and page ids after all the ids in the copy.
        put32(h + 24, nextBlock_);
        put32(h + 28, nextPage_);
        put32(h + 32, 1);
        // The NID index is carried over from the Unicode header unchanged.
        for (std::size_t i = 0; i < 32; ++i)
            put32(h + 36 + 4 * i, source.nidIndex[i]);
        std::uint8_t *root = h + 164;
        put32(root + 4, std::uint32_t(bytes_.size()));
        // The last AMap starts one span before the end of the file, because the image always ends
        // on a span boundary.
        put32(root + 8, std::uint32_t(bytes_.size() - kAMapCoverage));
        // Free bytes are free units times 64.
        put32(root + 12, std::uint32_t(freeUnits * 64));
        put32(root + 20, std::uint32_t(nbt.bid));
        put32(root + 24, std::uint32_t(nbt.ib));
        put32(root + 28, std::uint32_t(bbt.bid));
        put32(root + 32, std::uint32_t(bbt.ib));
        root[36] = kAMapValid;
        std::memset(h + 204, 0xFF, 256);
        h[460] = 0x80;
        h[461] = source.crypt;
        // The CRC covers the 471 bytes from offset 8, so every field in them, up to the crypt
        // byte, must be written first.
        put32(h + 4, crc(h + 8, 471));
        std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char *>(bytes_.data()),
                                                    std::streamsize(bytes_.size()));
    }

    // This is public so that writeAnsiCopy can raise it above each copied block id.
    std::uint32_t nextBlock_ = 4;

private:
    // A map page's ANSI trailer: 4 bytes of padding lead its bits.
    static void seal(std::uint8_t *p, std::uint8_t type, std::uint64_t offset)
    {
        p[500] = p[501] = type;
        put32(p + 504, std::uint32_t(offset));
        put32(p + 508, crc(p + 4, 496));
    }

    Bytes bytes_;
    // These are the offset and size of every placed block and page, read by finish for the AMap
    // marks.
    std::vector<std::pair<std::uint64_t, std::uint64_t>> used_;
    std::uint64_t at_ = kFirstAMap;
    std::uint32_t nextPage_ = 1;
};

// The internal block's bytes in the ANSI layout: 4-byte ids, subnode
// entries right after the 4-byte head.
Bytes ansiInternal(const Bytes &b)
{
    const std::size_t count = get16(b.data() + 2);
    Bytes out;
    if (b[0] == 0x01) {  // XBLOCK, XXBLOCK
        // The whole 8-byte head of an XBLOCK or XXBLOCK is kept, and only the ids after it shrink.
        out.assign(b.begin(), b.begin() + 8);
        for (std::size_t i = 0; i < count; ++i) {
            out.resize(out.size() + 4);
            put32(out.data() + out.size() - 4, std::uint32_t(get64(b.data() + 8 + 8 * i)));
        }
        return out;
    }
    // Level 0 marks an SLBLOCK with three ids per entry; other levels mark an SIBLOCK with two.
    // Only the 4-byte head is kept, and the padding after it is dropped.
    const std::size_t fields = b[1] == 0 ? 3 : 2;  // SLENTRY, SIENTRY
    out.assign(b.begin(), b.begin() + 4);
    for (std::size_t i = 0; i < count * fields; ++i) {
        out.resize(out.size() + 4);
        put32(out.data() + out.size() - 4, std::uint32_t(get64(b.data() + 8 + 8 * i)));
    }
    return out;
}

}  // namespace

// Blocks are copied in BBT order, with the Unicode header's encoding kept; internal blocks are
// rewritten to 32-bit ids. The NBT is read into 16-byte entries, both trees are built after all
// blocks are placed, and finish writes the maps and header last.
void writeAnsiCopy(const std::filesystem::path &from, const std::filesystem::path &to)
{
    FileIo io(from.string(), O_RDONLY);
    std::array<std::uint8_t, kHeaderSize> raw{};
    io.read(0, raw.data(), raw.size());
    const Header h = parseHeader(raw.data());
    Reader reader(io, h);
    AnsiImage image;
    std::vector<std::array<std::uint8_t, 12>> bbt;
    reader.walk(h.bbt, kPageBBT, [&](const std::uint8_t *e) {
        const BlockEntry b = parseBbtEntry(e);
        // A block id at or above 2^32 stops the copy with std::runtime_error.
        if (b.bid >= 1ull << 32)
            throw std::runtime_error("a block id does not fit an ANSI file");
        const Bytes data = reader.rawBlock(b);
        image.block(std::uint32_t(b.bid), isInternal(b.bid) ? ansiInternal(data) : data, bbt);
        // This rounds up past the id to a multiple of 4, for example 0x26 becomes 0x28.
        image.nextBlock_ = std::max(image.nextBlock_, std::uint32_t(b.bid + 4) & ~3u);
    });
    std::vector<std::array<std::uint8_t, 16>> nbt;
    reader.walk(h.nbt, kPageNBT, [&](const std::uint8_t *e) {
        const NodeEntry n = parseNbtEntry(e);
        // Each entry holds the node id, data block id, subnode block id and parent node id, all
        // 32-bit.
        std::array<std::uint8_t, 16> a{};
        put32(a.data(), n.nid);
        put32(a.data() + 4, std::uint32_t(n.data));
        put32(a.data() + 8, std::uint32_t(n.subnodes));
        put32(a.data() + 12, n.parent);
        nbt.push_back(a);
    });
    const BRef bbtRoot = image.tree(kPageBBT, bbt);
    const BRef nbtRoot = image.tree(kPageNBT, nbt);
    image.finish(h, nbtRoot, bbtRoot, to);
}

}  // namespace testsupport
