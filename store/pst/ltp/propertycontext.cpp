// Property contexts (MS-PST 2.3.3): a heap whose user root is a BTH of
// 2-byte property identifiers to 6-byte records (wPropType, dwValueHnid);
// values of at most 4 bytes sit in the record, the others in the heap or,
// when larger than the heap allows, in subnodes. Also the storage of
// variable values that table contexts share.
#include "bytes.h"

#include <limits>

namespace pst::ltp {

using namespace detail;

// --- Values behind HNIDs ---------------------------------------------------

Bytes detail::subnodeData(const NodeSource &node, Nid nid)
{
    const auto sub = node.subnode(nid);
    require(sub != nullptr, "a value's subnode is missing");
    std::vector<Bytes> blocks = sub->blocks();
    if (blocks.size() == 1)
        return std::move(blocks[0]);
    std::size_t size = 0;
    for (const Bytes &block : blocks)
        size += block.size();
    Bytes data;
    data.reserve(size);
    for (const Bytes &block : blocks)
        data.insert(data.end(), block.begin(), block.end());
    return data;
}

Bytes detail::hnidValue(const Heap &heap, const NodeSource &node, Hnid hnid)
{
    if (hnid == 0)
        return {};
    if (isHid(hnid))
        return bytesOf(heap.at(hnid));
    return subnodeData(node, hnid);
}

Hnid detail::storeValue(HeapBuilder &heap, NodeImage &image, std::uint32_t &nextIndex,
                        std::span<const std::uint8_t> value)
{
    // An empty value has no allocation: HNID 0, as Outlook writes it.
    if (value.empty())
        return 0;
    if (value.size() <= kMaxHeapAllocation)
        return heap.allocate(value);
    if (nextIndex >= (1u << 27))
        throw std::length_error("subnode identifiers exhausted");
    const Nid nid = (nextIndex++ << 5) | kNidTypeLtp;
    image.subnodes[nid] = NodeImage{splitIntoBlocks(value), {}};
    return nid;
}

namespace {

// Checks that a value read has the shape its type demands.
void checkValueShape(PropType type, const Bytes &value)
{
    const std::size_t size = fixedSize(type);
    if (size != 0) {
        require(value.size() == size, "property value of the wrong size for its type");
    } else if (type & 0x1000) {
        const std::size_t element = fixedSize(PropType(type & ~0x1000));
        if (element != 0)
            require(value.size() % element == 0, "multi-valued property of a partial value");
        else if (!value.empty())
            decodeMultiple(value);
    } else if (type == PtypObject) {
        require(value.size() == 8, "object property of the wrong size");
    }
}

}  // namespace

// --- Reading ---------------------------------------------------------------

PropertySet readPropertyContext(const NodeSource &node)
{
    const Heap heap(node.blocks());
    require(heap.client() == HeapClient::PropertyContext, "property context: heap is not a PC");
    const auto header = heap.at(heap.userRoot());
    require(header.size() == 8 && header[1] == 2 && header[2] == 6,
            "property context: BTH is not of 2-byte keys and 6-byte records");
    PropertySet properties;
    for (const BthRecord &record : readBth(heap, heap.userRoot())) {
        const std::uint16_t id = read16(record.key, 0, "PC record");
        const auto type = PropType(read16(record.data, 0, "PC record"));
        const std::uint32_t value = read32(record.data, 2, "PC record");
        // A property of a type unknown here is left out rather than failing
        // the whole object.
        if (!isKnownType(type))
            continue;
        Bytes data;
        if (type == PtypNull) {
            // no value
        } else if (storedInline(type, 4)) {
            for (std::size_t i = 0; i < fixedSize(type); ++i)
                data.push_back(std::uint8_t(value >> (8 * i)));
        } else {
            data = hnidValue(heap, node, value);
        }
        checkValueShape(type, data);
        properties.set(makeTag(id, type), std::move(data));
    }
    return properties;
}

// --- Writing ---------------------------------------------------------------

NodeImage writePropertyContext(const PropertySet &properties)
{
    NodeImage image;
    HeapBuilder heap(HeapClient::PropertyContext);
    std::uint32_t nextSubnode = 1;
    // The BTH's header first (HID 0x20, the user root, as Outlook has it),
    // then the values, then the records that point at them.
    const Hid bthHeader = heap.allocate(Bytes(8, 0));
    heap.setUserRoot(bthHeader);
    std::vector<BthRecord> records;
    records.reserve(properties.size());
    for (const Property &p : properties) {
        const PropType type = tagType(p.tag);
        if (!isKnownType(type))
            throw std::invalid_argument("property of an unknown type");
        const std::size_t size = fixedSize(type);
        if (size != 0 && p.data.size() != size)
            throw std::invalid_argument("fixed-size property value of the wrong size");
        if (type == PtypObject && p.data.size() != 8)
            throw std::invalid_argument("object property is not a NID and a size");
        std::uint32_t value = 0;
        if (type == PtypNull) {
            // no value
        } else if (storedInline(type, 4)) {
            for (std::size_t i = 0; i < size; ++i)
                value |= std::uint32_t(p.data[i]) << (8 * i);
        } else {
            value = storeValue(heap, image, nextSubnode, p.data);
        }
        BthRecord record;
        append16(record.key, tagId(p.tag));
        append16(record.data, type);
        append32(record.data, value);
        records.push_back(std::move(record));
    }
    fillBth(heap, bthHeader, 2, 6, records);
    image.blocks = heap.blocks();
    return image;
}

}  // namespace pst::ltp
