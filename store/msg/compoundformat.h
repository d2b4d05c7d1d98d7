// The fixed numbers of the compound file layout (MS-CFB, version 3): 512-byte
// sectors, 64-byte mini sectors, streams under 4096 bytes in the mini stream.
#pragma once

#include <cstdint>

namespace store::msg::cfb {

constexpr int headerSize = 512;
constexpr int sectorSize = 512;
constexpr int miniSectorSize = 64;
constexpr int entrySize = 128;
constexpr int entriesPerSector = sectorSize / entrySize;
/// Sector numbers in one FAT sector, and in one DIFAT sector (whose last
/// slot links to the next DIFAT sector).
constexpr int idsPerSector = sectorSize / 4;
constexpr int idsPerDifatSector = idsPerSector - 1;
/// FAT sectors that the header lists itself.
constexpr int headerDifatSlots = 109;
/// Streams shorter than this live in the mini stream.
constexpr std::uint32_t miniStreamCutoff = 4096;
/// The largest stream a version 3 file may hold: readers ignore the upper
/// half of the 64-bit size field.
constexpr std::uint64_t maxStreamSize = 0x80000000u;

// Special sector and entry numbers.
constexpr std::uint32_t maxRegularSector = 0xFFFFFFFA;
constexpr std::uint32_t difatSectorMark = 0xFFFFFFFC;
constexpr std::uint32_t fatSectorMark = 0xFFFFFFFD;
constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
constexpr std::uint32_t freeSector = 0xFFFFFFFF;
constexpr std::uint32_t noStream = 0xFFFFFFFF;

inline void put16(unsigned char *p, std::uint16_t v)
{
    p[0] = static_cast<unsigned char>(v);
    p[1] = static_cast<unsigned char>(v >> 8);
}

inline void put32(unsigned char *p, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

inline void put64(unsigned char *p, std::uint64_t v)
{
    for (int i = 0; i < 8; ++i)
        p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace store::msg::cfb
