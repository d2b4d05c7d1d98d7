// The space map: which 64-byte units of the file the committed state and
// the open transaction use, what the AMap pages show of it, and growing the
// file one AMap span at a time.
#include "store/pst/ndb/engine.h"

namespace pst::ndb {

using namespace format;

namespace {

constexpr std::uint64_t kUnitsPerAMap = kAMapCoverage / kAllocUnit;  // 3968

}  // namespace

std::vector<std::pair<std::uint64_t, std::uint8_t>> SpaceMap::mapPages(std::uint64_t index)
{
    const std::uint64_t base = kFirstAMap + index * kAMapCoverage;
    std::vector<std::pair<std::uint64_t, std::uint8_t>> pages{{base, kPageAMap}};
    // A PMap follows every eighth AMap; an FMap follows the AMap that starts
    // each run of 496 AMaps past the 128 the HEADER's own rgbFM covers.
    if (index % 8 == 0)
        pages.push_back({base + kPageSize * pages.size(), kPagePMap});
    if (index >= 128 && (index - 128) % 496 == 0)
        pages.push_back({base + kPageSize * pages.size(), kPageFMap});
    return pages;
}

void SpaceMap::reset(std::uint64_t fileEof)
{
    eof_ = kFirstAMap;
    bits_.clear();
    cursor_ = 0;
    dirty.clear();
    while (eof_ < fileEof)
        grow();
}

void SpaceMap::grow()
{
    const std::uint64_t index = amapCount();
    eof_ += kAMapCoverage;
    bits_.resize((amapCount() * kUnitsPerAMap + 63) / 64, 0);
    for (const auto &[offset, type] : mapPages(index))
        mark(offset, kPageSize, true);
    dirty.insert(index);
}

void SpaceMap::mark(std::uint64_t offset, std::uint64_t size, bool used)
{
    if (offset < kFirstAMap || offset % kAllocUnit != 0 || offset + size > eof_ || offset + size < offset)
        throw Error("a block or page of the file lies outside it");
    const std::uint64_t first = (offset - kFirstAMap) / kAllocUnit, count = (size + kAllocUnit - 1) / kAllocUnit;
    for (std::uint64_t u = first; u < first + count; ++u) {
        if (used)
            bits_[u / 64] |= 1ull << (u % 64);
        else
            bits_[u / 64] &= ~(1ull << (u % 64));
    }
    dirty.insert(first / kUnitsPerAMap);
    dirty.insert((first + count - 1) / kUnitsPerAMap);
}

bool SpaceMap::isUsed(std::uint64_t offset) const
{
    const std::uint64_t u = (offset - kFirstAMap) / kAllocUnit;
    return (bits_[u / 64] >> (u % 64)) & 1;
}

std::uint64_t SpaceMap::find(std::uint64_t size, std::uint64_t align)
{
    const std::uint64_t units = (size + kAllocUnit - 1) / kAllocUnit, step = align / kAllocUnit;
    const std::uint64_t total = amapCount() * kUnitsPerAMap;
    const auto used = [&](std::uint64_t u) { return (bits_[u / 64] >> (u % 64)) & 1; };
    // From the cursor on only, so that no allocation rescans the file:
    // space freed below it moved it back (rewind); a gap skipped for a
    // larger or aligned request stays unused until then.
    {
        std::uint64_t u = (cursor_ + step - 1) / step * step;
        const std::uint64_t end = total;
        while (u + units <= end) {
            if (u % 64 == 0 && bits_[u / 64] == ~0ull) {
                u += 64;
                continue;
            }
            std::uint64_t run = 0;
            while (run < units) {
                const std::uint64_t at = u + run;
                if (at % 64 == 0 && units - run >= 64 && bits_[at / 64] == 0)
                    run += 64;  // a whole free word
                else if (!used(at))
                    ++run;
                else
                    break;
            }
            if (run == units) {
                cursor_ = u + units;
                return kFirstAMap + u * kAllocUnit;
            }
            u = (u + run + 1 + step - 1) / step * step;
        }
    }
    return 0;
}

void SpaceMap::rewind(std::uint64_t offset)
{
    cursor_ = std::min(cursor_, (offset - kFirstAMap) / kAllocUnit);
}

void SpaceMap::amapBits(std::uint64_t index, std::uint8_t *out) const
{
    const std::uint64_t first = index * kUnitsPerAMap;
    for (std::uint64_t i = 0; i < kPageDataSize; ++i) {
        std::uint8_t byte = 0;
        for (int b = 0; b < 8; ++b) {
            const std::uint64_t u = first + i * 8 + std::uint64_t(b);
            if ((bits_[u / 64] >> (u % 64)) & 1)
                byte |= std::uint8_t(0x80 >> b);  // the first unit is the high bit
        }
        out[i] = byte;
    }
}

std::uint64_t SpaceMap::freeBytes() const
{
    std::uint64_t used = 0;
    for (std::uint64_t w : bits_)
        used += std::uint64_t(__builtin_popcountll(w));
    return (amapCount() * kUnitsPerAMap - used) * kAllocUnit;
}

std::uint64_t SpaceMap::longestRun(std::uint64_t index) const
{
    std::uint64_t best = 0, run = 0;
    for (std::uint64_t u = index * kUnitsPerAMap; u < (index + 1) * kUnitsPerAMap; ++u) {
        run = ((bits_[u / 64] >> (u % 64)) & 1) ? 0 : run + 1;
        best = std::max(best, run);
    }
    return best;
}

}  // namespace pst::ndb
