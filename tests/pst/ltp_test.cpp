// The LTP layer on its own: heaps, BTHs, property and table contexts and the
// name-to-id map written into node images and read back, and damaged images
// refused with a FormatError.
#include "store/pst/ltp/ltp.h"

#include <gtest/gtest.h>

#include <random>

using namespace pst;
using namespace pst::ltp;

namespace {

Bytes pattern(std::size_t size, std::uint8_t seed = 1)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::uint8_t(seed + i * 7 + (i >> 8));
    return out;
}

Bytes le(std::uint64_t value, std::size_t size)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = i < 8 ? std::uint8_t(value >> (8 * i)) : 0;
    return out;
}

Bytes concat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes &p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

PropertySet readBack(const NodeImage &image) { return readPropertyContext(ImageNodeSource(image)); }

// One value of every property type, and variable values around the
// heap's limit.
PropertySet everyType()
{
    PropertySet p;
    std::uint16_t id = 0x6000;
    auto add = [&](PropType type, Bytes data) { p.set(makeTag(id++, type), std::move(data)); };
    add(PtypNull, {});
    add(PtypInteger16, le(0xBEEF, 2));
    add(PtypInteger32, le(0x89ABCDEF, 4));
    add(PtypFloating32, le(0x3FC00000, 4));
    add(PtypFloating64, le(0x400921FB54442D18, 8));
    add(PtypCurrency, le(123456789012345, 8));
    add(PtypFloatingTime, le(0x40E5F54000000000, 8));
    add(PtypErrorCode, le(0x8004010F, 4));
    add(PtypBoolean, {1});
    add(PtypBoolean, {0});
    add(PtypObject, concat({le(0x8025, 4), le(1234, 4)}));
    add(PtypInteger64, le(0x0123456789ABCDEF, 8));
    add(PtypString8, {'a', 'b', 0xE8});
    add(PtypString, utf16FromUtf8("Perché l'archivio 📁"));
    add(PtypString, {});
    add(PtypTime, le(0x01D9A1B2C3D4E5F6, 8));
    add(PtypGuid, pattern(16));
    add(PtypServerId, pattern(21));
    add(PtypRestriction, pattern(30));
    add(PtypRuleAction, pattern(40));
    add(PtypBinary, {});
    add(PtypBinary, pattern(kMaxHeapAllocation));        // the largest in the heap
    add(PtypBinary, pattern(kMaxHeapAllocation + 1));    // the smallest in a subnode
    add(PtypBinary, pattern(kMaxBlockData));             // one whole block
    add(PtypBinary, pattern(3 * kMaxBlockData + 5));     // several blocks
    add(PtypString, utf16FromUtf8(std::string(5000, 'x')));
    add(PtypMultipleInteger16, concat({le(1, 2), le(2, 2), le(3, 2)}));
    add(PtypMultipleInteger32, concat({le(1, 4), le(0xFFFFFFFF, 4)}));
    add(PtypMultipleFloating32, le(0x3F800000, 4));
    add(PtypMultipleFloating64, concat({le(1, 8), le(2, 8)}));
    add(PtypMultipleCurrency, le(5, 8));
    add(PtypMultipleFloatingTime, le(6, 8));
    add(PtypMultipleInteger64, concat({le(7, 8), le(8, 8), le(9, 8)}));
    add(PtypMultipleTime, le(0x01D9000000000000, 8));
    add(PtypMultipleGuid, concat({pattern(16, 3), pattern(16, 4)}));
    add(PtypMultipleInteger32, {});
    add(PtypMultipleString, encodeMultiple({utf16FromUtf8("uno"), {}, utf16FromUtf8("tre")}));
    add(PtypMultipleString8, encodeMultiple({{'a'}, {'b', 'c'}}));
    add(PtypMultipleBinary, encodeMultiple({pattern(3), pattern(5000), {}}));
    add(PtypMultipleBinary, encodeMultiple({}));
    return p;
}

}  // namespace

TEST(PropertyContext, EveryTypeRoundTrips)
{
    const PropertySet properties = everyType();
    const NodeImage image = writePropertyContext(properties);
    EXPECT_EQ(readBack(image), properties);
    EXPECT_EQ(Heap(image.blocks).userRoot(), 0x20u);
    for (const Bytes &block : image.blocks)
        EXPECT_LE(block.size(), kMaxBlockData);
    // Exactly the values over the heap's limit went to subnodes, each split
    // into blocks of at most kMaxBlockData.
    std::size_t large = 0;
    for (const Property &p : properties)
        large += p.data.size() > kMaxHeapAllocation;
    ASSERT_EQ(image.subnodes.size(), large);
    for (const auto &[nid, sub] : image.subnodes) {
        EXPECT_EQ(nid & 0x1F, 0x1Fu);
        for (const Bytes &block : sub.blocks)
            EXPECT_LE(block.size(), kMaxBlockData);
    }
}

TEST(PropertyContext, EmptyAndManyProperties)
{
    EXPECT_EQ(readBack(writePropertyContext({})), PropertySet{});
    // Enough properties for a BTH of two levels and a heap of many pages.
    PropertySet many;
    for (std::uint16_t id = 1; id < 3000; ++id)
        many.setString(makeTag(id, PtypString), "value " + std::to_string(id));
    const NodeImage image = writePropertyContext(many);
    EXPECT_GT(image.blocks.size(), 8u);
    EXPECT_EQ(readBack(image), many);
}

TEST(PropertyContext, RefusesValuesOfTheWrongSize)
{
    for (PropType type : {PtypInteger32, PtypTime, PtypGuid, PtypBoolean, PtypObject}) {
        PropertySet p;
        p.set(makeTag(0x1234, type), Bytes(3, 0));
        EXPECT_THROW(writePropertyContext(p), std::invalid_argument) << std::hex << type;
    }
}

TEST(PropertySet, TypedAccessors)
{
    PropertySet p;
    p.setInt32(makeTag(1, PtypInteger32), -5);
    p.setString(makeTag(2, PtypString), "àé");
    p.setBool(makeTag(3, PtypBoolean), true);
    p.setInt64(makeTag(4, PtypInteger64), -7);
    p.set(makeTag(5, PtypString8), {'c', 0xE0});
    EXPECT_EQ(p.int32(makeTag(1, PtypInteger32)), -5);
    EXPECT_EQ(p.string(makeTag(2, PtypString)), "àé");
    EXPECT_EQ(p.boolean(makeTag(3, PtypBoolean)), true);
    EXPECT_EQ(p.int64(makeTag(4, PtypInteger64)), -7);
    EXPECT_EQ(p.string(makeTag(5, PtypString8)), "cà");
    // A string asked for as either type, as ANSI files keep PtypString8
    // where Unicode ones keep PtypString; 8-bit text is Windows-1252 (an
    // apostrophe and a euro sign of Outlook's), its terminating NUL dropped.
    p.set(makeTag(6, PtypString8), {'l', 0x92, 0x80, 0x8D, 0});
    EXPECT_EQ(p.string(makeTag(6, PtypString)), "l\u2019\u20AC\xC2\x8D");
    EXPECT_EQ(p.string(makeTag(2, PtypString8)), "àé");
    EXPECT_EQ(p.string(makeTag(1, PtypInteger32)), std::nullopt);
    p.remove(6);
    // One property per identifier: another type replaces it.
    p.setString(makeTag(1, PtypString), "x");
    EXPECT_EQ(p.int32(makeTag(1, PtypInteger32)), std::nullopt);
    EXPECT_EQ(p.size(), 5u);
    EXPECT_EQ(utf8FromUtf16(utf16FromUtf8("a\xF0\x9F\x93\x81z")), "a\xF0\x9F\x93\x81z");
    EXPECT_EQ(utf8FromUtf16(utf16FromUtf8("\xC3(")), "\xEF\xBF\xBD(");
}

TEST(Heap, PagesHeadersAndFillLevels)
{
    // Allocations of many sizes, over more than 136 pages, so that the
    // bitmap headers of pages 8 and 136 are there.
    HeapBuilder builder(HeapClient::BTree);
    std::vector<std::pair<Hid, Bytes>> allocations;
    std::mt19937 random(7);
    for (int i = 0; i < 3000; ++i) {
        const std::size_t size = i % 50 == 0 ? kMaxHeapAllocation : random() % 700;
        Bytes data = pattern(size, std::uint8_t(i));
        allocations.emplace_back(builder.allocate(data), std::move(data));
    }
    builder.setUserRoot(allocations[5].first);
    const std::vector<Bytes> blocks = builder.blocks();
    ASSERT_GT(blocks.size(), 137u);
    const Heap heap(blocks);
    EXPECT_EQ(heap.client(), HeapClient::BTree);
    EXPECT_EQ(heap.userRoot(), allocations[5].first);
    for (const auto &[hid, data] : allocations) {
        const auto got = heap.at(hid);
        ASSERT_EQ(Bytes(got.begin(), got.end()), data) << std::hex << hid;
    }
    const auto levels = heap.fillLevels();
    for (std::size_t i = 0; i < blocks.size(); ++i) {
        EXPECT_LE(blocks[i].size(), kMaxBlockData);
        EXPECT_EQ(levels[i], fillLevel(kMaxBlockData - blocks[i].size())) << i;
    }
    EXPECT_THROW(builder.allocate(Bytes(kMaxHeapAllocation + 1)), std::invalid_argument);
}

TEST(Heap, FillLevelBounds)
{
    const std::pair<std::size_t, std::uint8_t> cases[] = {
        {8176, 0}, {3584, 0}, {3583, 1}, {2560, 1}, {2559, 2}, {1024, 6}, {512, 8}, {8, 14}, {7, 15}, {0, 15}};
    for (const auto &[free, level] : cases)
        EXPECT_EQ(fillLevel(free), level) << free;
}

TEST(Bth, LevelsRoundTrip)
{
    // 0 records, one leaf, one intermediate level, two intermediate levels.
    for (std::size_t count : {0, 1, 400, 20000, 100000}) {
        const std::uint8_t keySize = count == 100000 ? 16 : 4;
        const std::uint8_t dataSize = count == 100000 ? 32 : 4;
        std::vector<BthRecord> records;
        for (std::size_t i = 0; i < count; ++i) {
            Bytes key = le(i * 3 + 1, keySize);
            records.push_back({key, pattern(dataSize, std::uint8_t(i))});
        }
        HeapBuilder builder(HeapClient::BTree);
        const Hid header = writeBth(builder, keySize, dataSize, records);
        builder.setUserRoot(header);
        const Heap heap(builder.blocks());
        const auto back = readBth(heap, header);
        ASSERT_EQ(back.size(), records.size()) << count;
        for (std::size_t i = 0; i < count; ++i)
            ASSERT_TRUE(back[i].key == records[i].key && back[i].data == records[i].data) << i;
        const auto h = heap.at(header);
        const unsigned levels = count <= 447 ? 0 : count == 20000 ? 1 : 2;
        EXPECT_EQ(h[3], levels) << count;
    }
    HeapBuilder builder(HeapClient::BTree);
    EXPECT_THROW(writeBth(builder, 4, 4, {{le(2, 4), le(0, 4)}, {le(1, 4), le(0, 4)}}), std::invalid_argument);
}

namespace {

Table sampleTable(std::size_t rows)
{
    Table t;
    t.columns = {makeTag(0x3001, PtypString),  makeTag(0x3602, PtypInteger32), makeTag(0x3603, PtypInteger32),
                 makeTag(0x360A, PtypBoolean), makeTag(0x0E08, PtypInteger64), makeTag(0x3007, PtypTime),
                 makeTag(0x0017, PtypInteger16), makeTag(0x0FFF, PtypBinary),  makeTag(0x8001, PtypMultipleString),
                 makeTag(0x8002, PtypGuid)};
    for (std::size_t i = 0; i < rows; ++i) {
        Table::Row row;
        row.id = std::uint32_t(0x8000 + 32 * (rows - i)) | 0x04;  // NIDs, not in row order
        row.cells.setString(makeTag(0x3001, PtypString), "Cartella " + std::to_string(i));
        row.cells.setInt32(makeTag(0x3602, PtypInteger32), std::int32_t(i));
        if (i % 3)
            row.cells.setInt32(makeTag(0x3603, PtypInteger32), -std::int32_t(i));
        row.cells.setBool(makeTag(0x360A, PtypBoolean), i % 2);
        row.cells.setInt64(makeTag(0x0E08, PtypInteger64), std::int64_t(i) << 33);
        row.cells.setTime(makeTag(0x3007, PtypTime), 0x01D9000000000000 + i);
        row.cells.setInt16(makeTag(0x0017, PtypInteger16), std::int16_t(i));
        if (i % 5 == 0)
            row.cells.setBinary(makeTag(0x0FFF, PtypBinary), pattern(i % 10 == 0 ? 5000 : 24, std::uint8_t(i)));
        if (i % 7 == 0)
            row.cells.set(makeTag(0x8001, PtypMultipleString), encodeMultiple({utf16FromUtf8("a"), {}}));
        if (i % 4 == 1)
            row.cells.set(makeTag(0x8002, PtypGuid), pattern(16, std::uint8_t(i)));
        t.rows.push_back(std::move(row));
    }
    return t;
}

}  // namespace

TEST(TableContext, RowsRoundTrip)
{
    // No rows, one, a matrix that fits the heap, one that needs a subnode
    // of several blocks, and tens of thousands of rows.
    for (std::size_t count : {0, 1, 40, 300, 30000}) {
        const Table table = sampleTable(count);
        const NodeImage image = writeTableContext(table);
        const Table back = readTableContext(ImageNodeSource(image));
        EXPECT_EQ(back.rows, table.rows) << count;
        std::vector<PropTag> columns = back.columns, expected = table.columns;
        std::sort(columns.begin(), columns.end());
        std::sort(expected.begin(), expected.end());
        EXPECT_EQ(columns, expected);
        for (const Bytes &block : image.blocks)
            EXPECT_LE(block.size(), kMaxBlockData);
        // The row index's BTH at HID 0x20, where readers look for a table's
        // BTH (pst-extractor hangs otherwise).
        EXPECT_EQ(Heap(image.blocks).at(0x20)[0], 0xB5);
        // Beyond a few dozen rows the matrix is a subnode, each of its
        // blocks a whole number of rows.
        // (The variable cells are single blocks: a subnode of several is
        // the matrix.)
        std::size_t matrixBlocks = 0;
        for (const auto &[nid, sub] : image.subnodes)
            matrixBlocks = std::max(matrixBlocks, sub.blocks.size());
        EXPECT_EQ(matrixBlocks > 1, count >= 300) << count;
        // The same rows in the blocks of an ANSI file (8180 bytes, as many
        // whole rows as fit in each) read the same; two more columns make
        // rows of 58 bytes, of which such a block holds one more.
        if (matrixBlocks > 1) {
            Table wide = table;
            wide.columns.push_back(makeTag(0x3604, PtypInteger32));
            wide.columns.push_back(makeTag(0x360B, PtypBoolean));
            for (Table::Row &row : wide.rows) {
                row.cells.setInt32(makeTag(0x3604, PtypInteger32), std::int32_t(row.id));
                row.cells.setBool(makeTag(0x360B, PtypBoolean), true);
            }
            NodeImage ansi = writeTableContext(wide);
            std::size_t rowsPerBlock = 0;
            for (auto &[nid, sub] : ansi.subnodes) {
                if (sub.blocks.size() < 2)
                    continue;
                // Every block but the last is padded to a whole data block:
                // the row size is the one for which the last block holds
                // exactly the rows that the full ones leave.
                const std::size_t full = sub.blocks.size() - 1;
                std::size_t rowSize = 0;
                for (std::size_t size = 1; size <= kMaxBlockData && !rowSize; ++size) {
                    const std::size_t perBlock = kMaxBlockData / size;
                    if (perBlock * full < count && sub.blocks.back().size() == (count - perBlock * full) * size)
                        rowSize = size;
                }
                ASSERT_GT(rowSize, 0u);
                Bytes all;
                for (const Bytes &b : sub.blocks)
                    all.insert(all.end(), b.begin(), b.begin() + long(b.size() / rowSize * rowSize));
                ASSERT_EQ(all.size(), count * rowSize);
                rowsPerBlock = 8180 / rowSize;
                ASSERT_NE(rowsPerBlock, kMaxBlockData / rowSize);  // else this shows nothing
                sub.blocks.clear();
                for (std::size_t at = 0; at < all.size(); at += rowsPerBlock * rowSize)
                    sub.blocks.emplace_back(all.begin() + long(at),
                                            all.begin() + long(std::min(all.size(), at + rowsPerBlock * rowSize)));
            }
            ASSERT_GT(rowsPerBlock, 0u);
            EXPECT_EQ(readTableContext(ImageNodeSource(ansi)).rows, wide.rows) << count;
        }
    }
}

TEST(TableContext, RefusesCellsWithoutColumnAndDuplicateRows)
{
    Table t = sampleTable(2);
    t.rows[0].cells.setInt32(makeTag(0x4444, PtypInteger32), 1);
    EXPECT_THROW(writeTableContext(t), std::invalid_argument);
    t = sampleTable(2);
    t.rows[1].id = t.rows[0].id;
    EXPECT_THROW(writeTableContext(t), std::invalid_argument);
    t = sampleTable(1);
    t.rows[0].cells.set(makeTag(0x3602, PtypInteger32), Bytes(3));
    EXPECT_THROW(writeTableContext(t), std::invalid_argument);
}

TEST(NameIdMap, NamesRoundTripAndKeepTheirIdentifiers)
{
    const Guid common = {0x08, 0x20, 0x06, 0x00, 0, 0, 0, 0, 0xC0, 0, 0, 0, 0, 0, 0, 0x46};
    const Guid other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    NameIdMap map;
    const PropertyName names[] = {
        {common, 0x8580, {}},
        {kPsMapi, 0x0037, {}},
        {kPsPublicStrings, 0, u"Keywords"},
        {other, 0, u"x-custom-header"},
        {common, 0x8581, {}},
        {other, 7, {}},
    };
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(map.idOf(names[i]), 0x8000 + i);
    EXPECT_EQ(map.idOf(names[2]), 0x8002);  // known names keep theirs
    const PropertySet properties = map.properties();
    // Written through a property context and read back.
    const NameIdMap back = NameIdMap::read(readBack(writePropertyContext(properties)));
    ASSERT_EQ(back.size(), std::size(names));
    for (std::size_t i = 0; i < std::size(names); ++i)
        EXPECT_EQ(*back.nameOf(std::uint16_t(0x8000 + i)), names[i]);
    EXPECT_EQ(back.nameOf(0x8000 + 6), nullptr);
    EXPECT_EQ(properties.int32(makeTag(0x0001, PtypInteger32)), 251);
    // The GUID stream holds only the sets other than PS_MAPI and
    // PS_PUBLIC_STRINGS, each once.
    EXPECT_EQ(properties.get(makeTag(0x0002, PtypBinary))->size(), 32u);
}

// Damaged images: every single-byte change to a valid PC or TC, and a few
// chosen breakages, either read (the change hit data, not structure) or give
// a FormatError; nothing else, and never a crash.
TEST(Damage, DamagedNodesGiveFormatErrors)
{
    PropertySet p = everyType();
    const NodeImage pc = writePropertyContext(p);
    const NodeImage tc = writeTableContext(sampleTable(60));
    std::mt19937 random(11);
    for (const NodeImage *original : {&pc, &tc}) {
        for (int round = 0; round < 1500; ++round) {
            NodeImage damaged = *original;
            Bytes &block = damaged.blocks[random() % damaged.blocks.size()];
            block[random() % block.size()] ^= std::uint8_t(1u << (random() % 8));
            try {
                if (original == &pc)
                    readPropertyContext(ImageNodeSource(damaged));
                else
                    readTableContext(ImageNodeSource(damaged));
            } catch (const FormatError &) {
            }
        }
    }
    // Chosen breakages.
    auto expectRefused = [](NodeImage image, auto change, const char *what) {
        change(image);
        EXPECT_THROW(readPropertyContext(ImageNodeSource(image)), FormatError) << what;
    };
    expectRefused(pc, [](NodeImage &i) { i.blocks.clear(); }, "no blocks");
    expectRefused(pc, [](NodeImage &i) { i.blocks[0].resize(10); }, "short first page");
    expectRefused(pc, [](NodeImage &i) { i.blocks[0][2] = 0xED; }, "signature");
    expectRefused(pc, [](NodeImage &i) { i.blocks[0][3] = 0x7C; }, "client");
    expectRefused(pc, [](NodeImage &i) { i.blocks[0][0] = 0xFF, i.blocks[0][1] = 0xFF; }, "page map offset");
    expectRefused(pc, [](NodeImage &i) { i.blocks[0][4] = 0xE0; }, "user root");
    expectRefused(pc, [](NodeImage &i) { i.subnodes.clear(); }, "missing subnode");
    // A multi-valued value that claims more values than its bytes hold.
    PropertySet bad;
    bad.set(makeTag(0x6000, PtypMultipleBinary), concat({le(0x40000000, 4), le(8, 4)}));
    EXPECT_THROW(readBack(writePropertyContext(bad)), FormatError);
    // A BTH whose intermediate record points back at its own level.
    {
        HeapBuilder builder(HeapClient::PropertyContext);
        const Hid header = builder.allocate(Bytes(8));
        const Hid level = builder.allocate(Bytes(6));
        Bytes h{0xB5, 2, 6, 1, 0, 0, 0, 0};
        h[4] = std::uint8_t(level);
        h[5] = std::uint8_t(level >> 8);
        builder.overwrite(header, h);
        builder.overwrite(level, Bytes{0x01, 0x00, std::uint8_t(level), std::uint8_t(level >> 8), 0, 0});
        builder.setUserRoot(header);
        EXPECT_THROW(readPropertyContext(ImageNodeSource(NodeImage{builder.blocks(), {}})), FormatError);
    }
    EXPECT_THROW(decodeMultiple(Bytes{2, 0, 0, 0, 12, 0, 0, 0, 8, 0, 0, 0}), FormatError);
}
