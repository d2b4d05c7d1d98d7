// Little-endian reading and writing for the LTP layer's sources (not part of
// its public interface). Reads are bounds-checked: a short read is a
// FormatError naming what was being read.
#pragma once

#include "ltp.h"

#include <cstring>

namespace pst::ltp::detail {

inline void require(bool condition, const char *what)
{
    if (!condition)
        throw FormatError(what);
}

inline std::uint16_t read16(std::span<const std::uint8_t> data, std::size_t at, const char *what)
{
    require(at <= data.size() && data.size() - at >= 2, what);
    return std::uint16_t(data[at] | (data[at + 1] << 8));
}

inline std::uint32_t read32(std::span<const std::uint8_t> data, std::size_t at, const char *what)
{
    require(at <= data.size() && data.size() - at >= 4, what);
    return std::uint32_t(data[at]) | (std::uint32_t(data[at + 1]) << 8) |
           (std::uint32_t(data[at + 2]) << 16) | (std::uint32_t(data[at + 3]) << 24);
}

inline std::uint8_t read8(std::span<const std::uint8_t> data, std::size_t at, const char *what)
{
    require(at < data.size(), what);
    return data[at];
}

inline void put16(std::uint8_t *out, std::uint16_t value)
{
    out[0] = std::uint8_t(value);
    out[1] = std::uint8_t(value >> 8);
}

inline void put32(std::uint8_t *out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out[i] = std::uint8_t(value >> (8 * i));
}

inline void append16(Bytes &out, std::uint16_t value)
{
    out.push_back(std::uint8_t(value));
    out.push_back(std::uint8_t(value >> 8));
}

inline void append32(Bytes &out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

inline void append64(Bytes &out, std::uint64_t value)
{
    for (int i = 0; i < 8; ++i)
        out.push_back(std::uint8_t(value >> (8 * i)));
}

inline Bytes bytesOf(std::span<const std::uint8_t> data) { return Bytes(data.begin(), data.end()); }

/// Bytes of `data` from `at`, `size` long, checked.
inline std::span<const std::uint8_t> slice(std::span<const std::uint8_t> data, std::size_t at,
                                           std::size_t size, const char *what)
{
    require(at <= data.size() && data.size() - at >= size, what);
    return data.subspan(at, size);
}

/// The NID type of the subnodes that hold large values of a PC or TC.
inline constexpr std::uint32_t kNidTypeLtp = 0x1F;

/// The whole data of a subnode: its blocks one after the other.
Bytes subnodeData(const NodeSource &node, Nid nid);

/// The value a HNID refers to: a heap allocation, a subnode's data, or
/// nothing (HNID 0).
Bytes hnidValue(const Heap &heap, const NodeSource &node, Hnid hnid);

/// Stores a variable value for a PC or TC: nowhere when empty (HNID 0), in
/// the heap when it fits, or as a new subnode in `image` (the next NID of type NID_TYPE_LTP, counted by
/// `nextIndex`). The HNID that refers to it.
Hnid storeValue(HeapBuilder &heap, NodeImage &image, std::uint32_t &nextIndex,
                std::span<const std::uint8_t> value);

/// Writes the BTH of `records` into the heap under the 8-byte header
/// allocation `header` made earlier (see writeBth).
void fillBth(HeapBuilder &heap, Hid header, std::uint8_t keySize, std::uint8_t dataSize,
             const std::vector<BthRecord> &records);

/// Whether values of `type` sit in the cell or record itself (in a PC:
/// fixed values of at most 4 bytes; in a TC: of at most 8).
inline bool storedInline(PropType type, std::size_t limit)
{
    const std::size_t size = fixedSize(type);
    return size != 0 && size <= limit;
}

}  // namespace pst::ltp::detail
