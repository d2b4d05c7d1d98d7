// The name-to-id map (MS-PST 2.4.7): a property context with the bucket
// count (PidTagNameidBucketCount), the GUID stream (the property sets other
// than PS_MAPI and PS_PUBLIC_STRINGS), the entry stream (one NAMEID of
// 8 bytes per named property), the string stream (each name as a 32-bit
// byte count and UTF-16LE text, padded to 4 bytes) and the hash buckets
// (PidTagNameidBucketBase + n), each a list of NAMEIDs whose name hashes
// to it.
#include "bytes.h"

#include <algorithm>

namespace pst::ltp {

using namespace detail;

namespace {

// Reads and writes the named-property map kept as the properties of a property context, where
// identifier 0x8000 + i is the i-th name. read() decodes each 8-byte NAMEID of the entry stream,
// taking its GUID from the two built-in sets or the GUID stream and its string name from the
// string stream, and requires the identifiers to form one run from 0x8000. properties() does the
// reverse and also files each entry into one of kNameIdBuckets hash buckets. find and idOf search
// the in-memory list linearly; nameOf indexes it.
constexpr PropTag kBucketCountTag = makeTag(0x0001, PtypInteger32);
constexpr PropTag kGuidStreamTag = makeTag(0x0002, PtypBinary);
constexpr PropTag kEntryStreamTag = makeTag(0x0003, PtypBinary);
constexpr PropTag kStringStreamTag = makeTag(0x0004, PtypBinary);
// Bucket n is property 0x1000 + n, so the 251 buckets use 0x1000 to 0x10FA.
constexpr std::uint16_t kBucketBaseId = 0x1000;
constexpr std::uint16_t kFirstNamedId = 0x8000;
// Identifiers 0x8000 through 0xFFFE, 0x7FFF names at most.
constexpr std::size_t kMaxNames = 0xFFFE - kFirstNamedId + 1;

// The CRC of MS-PST 5.3 (polynomial 0xEDB88320, reflected, no inversion),
// with which string names are hashed.
std::uint32_t pstCrc(std::span<const std::uint8_t> data)
{
    // The table is built once, on first use; each entry is its byte after eight shift-and-xor
    // steps.
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = c & 1 ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    std::uint32_t crc = 0;
    for (std::uint8_t b : data)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return crc;
}

// Each code unit as two little-endian bytes with no terminator, the form both stored in the string
// stream and hashed.
Bytes utf16Of(const std::u16string &text)
{
    Bytes out;
    out.reserve(text.size() * 2);
    for (char16_t c : text)
        append16(out, std::uint16_t(c));
    return out;
}

}  // namespace

std::uint16_t NameIdMap::idOf(const PropertyName &name)
{
    // A name already present keeps its identifier, so repeated calls with one name give one
    // identifier.
    if (const auto id = find(name))
        return *id;
    if (names_.size() >= kMaxNames)
        throw std::length_error("named property identifiers exhausted");
    names_.push_back(name);
    // The new name is last, so its identifier is 0x8000 plus its index.
    return std::uint16_t(kFirstNamedId + names_.size() - 1);
}

std::optional<std::uint16_t> NameIdMap::find(const PropertyName &name) const
{
    const auto it = std::find(names_.begin(), names_.end(), name);
    if (it == names_.end())
        return std::nullopt;
    return std::uint16_t(kFirstNamedId + (it - names_.begin()));
}

const PropertyName *NameIdMap::nameOf(std::uint16_t id) const
{
    // The subtraction happens only once id is known to be at least 0x8000.
    if (id < kFirstNamedId || std::size_t(id - kFirstNamedId) >= names_.size())
        return nullptr;
    return &names_[id - kFirstNamedId];
}

NameIdMap NameIdMap::read(const PropertySet &properties)
{
    // A missing GUID or string stream reads as empty, so only entries that refer into it fail; a
    // missing entry stream gives an empty map.
    static const Bytes none;
    const Bytes *guids = properties.get(kGuidStreamTag);
    const Bytes *entries = properties.get(kEntryStreamTag);
    const Bytes *strings = properties.get(kStringStreamTag);
    if (!guids)
        guids = &none;
    if (!strings)
        strings = &none;
    NameIdMap map;
    if (!entries)
        return map;
    require(entries->size() % 8 == 0, "name-to-id map: partial entry");
    require(guids->size() % 16 == 0, "name-to-id map: partial GUID");
    const std::size_t count = entries->size() / 8;
    // Each entry names its identifier (wPropIdx); identifiers that no
    // entry names stay unnamed, and no entry names one twice.
    std::vector<std::optional<PropertyName>> byIndex;
    for (std::size_t i = 0; i < count; ++i) {
        const std::uint32_t number = read32(*entries, 8 * i, "NAMEID");
        // Bit 0 marks a string name; the upper 15 bits pick the property set: 1 and 2 are the
        // built-in sets, 3 and above index the GUID stream, so index 4 reads its bytes 16 to 31.
        const std::uint16_t kindAndGuid = read16(*entries, 8 * i + 4, "NAMEID");
        const std::uint16_t index = read16(*entries, 8 * i + 6, "NAMEID");
        // wPropIdx is the identifier minus 0x8000; bounding it caps byIndex at 0x7FFF entries.
        require(index < kMaxNames, "NAMEID: identifier out of range");
        PropertyName name;
        const std::uint16_t guid = kindAndGuid >> 1;
        if (guid == 1) {
            name.guid = kPsMapi;
        } else if (guid == 2) {
            name.guid = kPsPublicStrings;
        } else if (guid >= 3) {
            const auto g = slice(*guids, 16 * std::size_t(guid - 3), 16, "NAMEID: GUID index beyond the stream");
            std::copy(g.begin(), g.end(), name.guid.begin());
        }
        if (kindAndGuid & 1) {
            // For a string name the number is an offset into the string stream: a 32-bit byte
            // count, then the text. Example: offset 8 with count 6 gives text bytes 12 to 17,
            // three UTF-16 units.
            const std::uint32_t length = read32(*strings, number, "NAMEID: name beyond the string stream");
            const auto text = slice(*strings, std::size_t(number) + 4, length, "NAMEID: name beyond the string stream");
            require(length % 2 == 0, "NAMEID: name of an odd length");
            std::u16string s;
            s.reserve(length / 2);
            for (std::size_t k = 0; k < length; k += 2)
                s.push_back(char16_t(text[k] | (text[k + 1] << 8)));
            name.name = std::move(s);
        } else {
            name.number = number;
        }
        if (byIndex.size() <= index)
            byIndex.resize(std::size_t(index) + 1);
        require(!byIndex[index], "NAMEID: an identifier named twice");
        byIndex[index] = std::move(name);
    }
    // Every slot up to the highest index must be filled, so names_ position maps straight to
    // identifier.
    require(std::all_of(byIndex.begin(), byIndex.end(), [](const auto &n) { return n.has_value(); }),
            "name-to-id map: an identifier in its range has no name");
    for (auto &n : byIndex)
        map.names_.push_back(std::move(*n));
    return map;
}

PropertySet NameIdMap::properties() const
{
    Bytes guids, entries, strings;
    std::vector<Guid> guidList;
    std::vector<Bytes> buckets(kNameIdBuckets);
    for (std::size_t i = 0; i < names_.size(); ++i) {
        const PropertyName &n = names_[i];
        // Other GUIDs enter the GUID stream once each, in first-use order, as indices 3, 4 and so
        // on.
        std::uint16_t guid = 0;
        if (n.guid == kPsMapi) {
            guid = 1;
        } else if (n.guid == kPsPublicStrings) {
            guid = 2;
        } else {
            auto it = std::find(guidList.begin(), guidList.end(), n.guid);
            if (it == guidList.end()) {
                guidList.push_back(n.guid);
                guids.insert(guids.end(), n.guid.begin(), n.guid.end());
                it = guidList.end() - 1;
            }
            guid = std::uint16_t(3 + (it - guidList.begin()));
        }
        // Example: a string name in the first added GUID gives (3 << 1) | 1 = 7.
        const std::uint16_t kindAndGuid = std::uint16_t((guid << 1) | (n.name ? 1 : 0));
        std::uint32_t value = n.number;
        std::uint32_t hash = n.number;
        if (n.name) {
            const Bytes text = utf16Of(*n.name);
            // The entry holds the offset of the length field; the text is padded to 4 bytes.
            // Example: a 3-character name takes 4 + 6 bytes, padded to 12.
            value = std::uint32_t(strings.size());
            append32(strings, std::uint32_t(text.size()));
            strings.insert(strings.end(), text.begin(), text.end());
            while (strings.size() % 4)
                strings.push_back(0);
            // A numeric name hashes as its number, a string name as the CRC of its UTF-16LE text.
            hash = pstCrc(text);
        }
        append32(entries, value);
        append16(entries, kindAndGuid);
        // wPropIdx is i, matching read(), which gives index i identifier 0x8000 + i.
        append16(entries, std::uint16_t(i));
        // The bucket's NAMEID carries the name's hash where the entry
        // stream has the name's offset.
        Bytes &bucket = buckets[(hash ^ kindAndGuid) % kNameIdBuckets];
        // The bucket is (hash ^ kindAndGuid) mod 251; entries sharing one follow in identifier
        // order.
        append32(bucket, hash);
        append16(bucket, kindAndGuid);
        append16(bucket, std::uint16_t(i));
    }
    PropertySet properties;
    // The three streams are set even when empty, while buckets with no entries get no property.
    properties.setInt32(kBucketCountTag, std::int32_t(kNameIdBuckets));
    properties.setBinary(kGuidStreamTag, std::move(guids));
    properties.setBinary(kEntryStreamTag, std::move(entries));
    properties.setBinary(kStringStreamTag, std::move(strings));
    // Outlook leaves empty buckets out.
    for (std::uint32_t b = 0; b < kNameIdBuckets; ++b)
        if (!buckets[b].empty())
            properties.setBinary(makeTag(std::uint16_t(kBucketBaseId + b), PtypBinary), std::move(buckets[b]));
    return properties;
}

}  // namespace pst::ltp
