#include "compounddirectory.h"

#include "sectoroutput.h"

#include <QChar>

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace store::msg::cfb {

namespace {

char16_t upper(char16_t c)
{
    if (c < 0x80)
        return (c >= u'a' && c <= u'z') ? char16_t(c - (u'a' - u'A')) : c;
    return QChar(c).toUpper().unicode();
}

}  // namespace

int compareNames(const DirectoryEntry &a, const DirectoryEntry &b)
{
    if (a.nameLength != b.nameLength)
        return a.nameLength < b.nameLength ? -1 : 1;
    for (int i = 0; i < a.nameLength; ++i) {
        const char16_t x = upper(a.name[i]), y = upper(b.name[i]);
        if (x != y)
            return x < y ? -1 : 1;
    }
    return 0;
}

Directory::Directory()
{
    entries_.reserve(64);
    DirectoryEntry root;
    const char16_t rootName[] = u"Root Entry";
    std::copy(rootName, rootName + 10, root.name.begin());
    root.nameLength = 10;
    root.type = EntryType::Root;
    entries_.push_back(root);
}

std::uint32_t Directory::add(std::uint32_t parent, const QString &name, EntryType type)
{
    if (name.isEmpty() || name.size() > qsizetype(DirectoryEntry().name.size()))
        throw std::invalid_argument("compound file entry name must have 1 to 31 characters: " + name.toStdString());
    for (const QChar c : name) {
        if (c == u'/' || c == u'\\' || c == u':' || c == u'!')
            throw std::invalid_argument("compound file entry name with / \\ : or !: " + name.toStdString());
    }
    DirectoryEntry &e = entries_.emplace_back();
    std::memcpy(e.name.data(), name.utf16(), sizeof(char16_t) * std::size_t(name.size()));
    e.nameLength = std::uint8_t(name.size());
    e.type = type;
    e.parent = parent;
    return std::uint32_t(entries_.size() - 1);
}

void Directory::link()
{
    // The children of each storage, gathered by one counting pass (entry 0,
    // the root, is nobody's child), each group then sorted.
    const std::size_t n = entries_.size();
    std::vector<std::uint32_t> first(n + 1, 0);
    for (std::size_t i = 1; i < n; ++i)
        ++first[entries_[i].parent + 1];
    for (std::size_t i = 0; i < n; ++i)
        first[i + 1] += first[i];
    std::vector<std::uint32_t> children(n > 0 ? n - 1 : 0);
    std::vector<std::uint32_t> fill(first.begin(), first.end() - 1);
    for (std::size_t i = 1; i < n; ++i)
        children[fill[entries_[i].parent]++] = std::uint32_t(i);

    for (std::size_t p = 0; p < n; ++p) {
        std::uint32_t *begin = children.data() + first[p];
        std::uint32_t *end = children.data() + first[p + 1];
        if (begin == end)
            continue;
        std::sort(begin, end, [&](std::uint32_t a, std::uint32_t b) {
            return compareNames(entries_[a], entries_[b]) < 0;
        });
        for (const std::uint32_t *i = begin + 1; i < end; ++i) {
            if (compareNames(entries_[*(i - 1)], entries_[*i]) == 0)
                throw std::invalid_argument("two compound file entries of one storage have the same name");
        }
        int height = 0;  // of the tree: the depth of its deepest level
        while ((std::size_t(2) << height) <= std::size_t(end - begin))
            ++height;
        entries_[p].child = build(begin, 0, end - begin - 1, 0, height);
    }
}

// Splitting at the middle fills every level but the deepest one, so a black
// tree with its deepest level red (below black parents) keeps the same
// number of black entries on every path.
std::uint32_t Directory::build(const std::uint32_t *ids, std::ptrdiff_t lo, std::ptrdiff_t hi, int depth, int height)
{
    if (lo > hi)
        return noStream;
    const std::ptrdiff_t mid = lo + (hi - lo) / 2;
    DirectoryEntry &e = entries_[ids[mid]];
    e.left = build(ids, lo, mid - 1, depth + 1, height);
    e.right = build(ids, mid + 1, hi, depth + 1, height);
    e.colour = (depth == height && depth > 0) ? 0 : 1;
    return ids[mid];
}

void Directory::write(SectorOutput &out, const std::array<std::uint8_t, 16> &rootClassId)
{
    link();
    unsigned char sector[sectorSize];
    const std::uint32_t places = sectorCount() * entriesPerSector;
    for (std::uint32_t id = 0; id < places; ++id) {
        unsigned char *raw = sector + (id % entriesPerSector) * entrySize;
        std::memset(raw, 0, entrySize);
        if (id >= entries_.size()) {
            // An unused entry: zeros, with no siblings and no child.
            put32(raw + 0x44, noStream);
            put32(raw + 0x48, noStream);
            put32(raw + 0x4C, noStream);
        } else {
            const DirectoryEntry &e = entries_[id];
            for (int i = 0; i < e.nameLength; ++i)
                put16(raw + 2 * i, e.name[std::size_t(i)]);
            put16(raw + 0x40, std::uint16_t(2 * (e.nameLength + 1)));  // bytes, with the terminating NUL
            raw[0x42] = static_cast<unsigned char>(e.type);
            raw[0x43] = e.colour;
            put32(raw + 0x44, e.left);
            put32(raw + 0x48, e.right);
            put32(raw + 0x4C, e.child);
            if (e.type == EntryType::Root)
                std::memcpy(raw + 0x50, rootClassId.data(), rootClassId.size());
            // State bits and both time stamps stay zero: the same tree gives
            // the same bytes. A storage has neither start nor size.
            if (e.type != EntryType::Storage) {
                put32(raw + 0x74, e.start);
                put64(raw + 0x78, e.size);
            }
        }
        if (id % entriesPerSector == entriesPerSector - 1)
            out.append(sector, sectorSize);
    }
}

}  // namespace store::msg::cfb
