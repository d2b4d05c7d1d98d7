// The directory of a compound file: one entry per storage and stream, kept
// in the order they were added, and written at the end with the children of
// every storage as a balanced red-black tree.
#pragma once

#include "compoundformat.h"

#include <QString>

#include <array>
#include <cstdint>
#include <vector>

namespace store::msg::cfb {

class SectorOutput;

enum class EntryType : std::uint8_t { Storage = 1, Stream = 2, Root = 5 };

struct DirectoryEntry {
    std::array<char16_t, 31> name{};
    std::uint8_t nameLength = 0;  // in UTF-16 units
    EntryType type = EntryType::Stream;
    std::uint8_t colour = 1;  // 0 red, 1 black
    std::uint32_t parent = noStream;
    std::uint32_t left = noStream, right = noStream, child = noStream;
    std::uint32_t start = endOfChain;  // first sector or mini sector
    std::uint64_t size = 0;
};

class Directory {
public:
    /// Starts with the root entry (number 0).
    Directory();

    /// Adds an entry below the storage `parent`. Names have 1 to 31 UTF-16
    /// units and none of the characters / \ : ! (else std::invalid_argument).
    std::uint32_t add(std::uint32_t parent, const QString &name, EntryType type);

    DirectoryEntry &operator[](std::uint32_t id) { return entries_[id]; }
    const DirectoryEntry &operator[](std::uint32_t id) const { return entries_[id]; }
    std::uint32_t count() const { return std::uint32_t(entries_.size()); }
    /// Sectors that write() fills.
    std::uint32_t sectorCount() const { return (count() + entriesPerSector - 1) / entriesPerSector; }

    /// Links the children of every storage into a search tree and writes all
    /// entries, the root with `rootClassId`, the last sector filled with
    /// unused entries. Two names of one storage that compare equal (case is
    /// ignored) are a programming error: std::invalid_argument.
    void write(SectorOutput &out, const std::array<std::uint8_t, 16> &rootClassId);

private:
    void link();
    std::uint32_t build(const std::uint32_t *ids, std::ptrdiff_t lo, std::ptrdiff_t hi, int depth, int height);

    std::vector<DirectoryEntry> entries_;
};

/// The order of names within a storage: shorter first, then by the upper
/// case of each UTF-16 unit. Negative, zero or positive.
int compareNames(const DirectoryEntry &a, const DirectoryEntry &b);

}  // namespace store::msg::cfb
