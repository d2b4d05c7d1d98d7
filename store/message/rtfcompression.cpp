#include "store/message/rtfcompression.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <vector>

namespace store::msg {

namespace {

// What every dictionary holds before the first byte: the writer and all
// readers start from these 207 bytes.
constexpr char kInitialDictionary[] =
    "{\\rtf1\\ansi\\mac\\deff0\\deftab720{\\fonttbl;}{\\f0\\fnil \\froman \\fswiss \\fmodern \\fscript "
    "\\fdecor MS Sans SerifSymbolArialTimes New RomanCourier{\\colortbl\\red0\\green0\\blue0\r\n"
    "\\par \\pard\\plain\\f0\\fs20\\b\\i\\u\\tab\\tx";
constexpr int kInitialSize = int(sizeof kInitialDictionary) - 1;
static_assert(kInitialSize == 207);

constexpr int kDictionarySize = 4096;
constexpr int kMask = kDictionarySize - 1;
constexpr int kMaxMatch = 17;       // a 4-bit length plus 2
constexpr int kMaxCandidates = 64;  // positions tried per byte of input

constexpr std::uint32_t kCompressed = 0x75465A4C;  // "LZFu"

constexpr std::array<std::uint32_t, 256> crcTable()
{
    std::array<std::uint32_t, 256> t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k)
            c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
        t[i] = c;
    }
    return t;
}
constexpr std::array<std::uint32_t, 256> kCrc = crcTable();

void putLe32(QByteArray &out, qsizetype at, std::uint32_t v)
{
    for (int i = 0; i < 4; ++i)
        out[at + i] = char((v >> (8 * i)) & 0xFF);
}

/// The dictionary as readers keep it, with chains of the positions where
/// each pair of bytes was written, so that matches are found without
/// trying all 4,096 positions.
class Dictionary {
public:
    Dictionary()
    {
        head_.fill(-1);
        prev_.fill(-1);
        for (int i = 0; i < kInitialSize; ++i)
            put(kInitialDictionary[i]);
    }

    int writeOffset() const { return write_; }

    /// The longest match for `in` (at most kMaxMatch bytes): its offset and
    /// length (0 when none has two bytes). A reader copies a reference byte
    /// by byte, writing as it reads, so a match may run into the bytes that
    /// it writes itself; an offset equal to the write offset ends the data
    /// and is never given.
    std::pair<int, int> longestMatch(const unsigned char *in, int available) const
    {
        if (available < 2)
            return {0, 0};
        const int limit = std::min(available, kMaxMatch);
        int bestOffset = 0, bestLength = 0;
        int candidates = 0;
        for (int p = head_[pairKey(in[0], in[1])]; p >= 0 && candidates < kMaxCandidates; p = prev_[p], ++candidates) {
            if (p == write_)
                continue;
            int length = 0;
            while (length < limit && at(p, length, in) == in[length])
                ++length;
            if (length > bestLength) {
                bestLength = length;
                bestOffset = p;
                if (length == limit)
                    break;
            }
        }
        return {bestOffset, bestLength >= 2 ? bestLength : 0};
    }

    void put(char byte)
    {
        const int p = write_;
        // The pair that started one position back is complete now.
        bytes_[p] = static_cast<unsigned char>(byte);
        if (filled_ > 0) {
            const int start = (p - 1) & kMask;
            unlink(start);
            const int key = pairKey(bytes_[start], bytes_[p]);
            prev_[start] = head_[key];
            if (head_[key] >= 0)
                next_[head_[key]] = start;
            next_[start] = -1;
            head_[key] = start;
            keyOf_[start] = key;
        }
        unlink(p);  // its old pair (from 4,096 bytes ago) is gone
        write_ = (p + 1) & kMask;
        if (filled_ < kDictionarySize)
            ++filled_;
    }

private:
    static int pairKey(unsigned char a, unsigned char b) { return (a << 8) | b; }

    /// The byte that a reader finds at `p + k` while it copies a reference
    /// from `p` for the input `in`: bytes written by that copy itself come
    /// from the input.
    unsigned char at(int p, int k, const unsigned char *in) const
    {
        const int q = (p + k) & kMask;
        const int written = (q - write_) & kMask;
        return written < k ? in[written] : bytes_[q];
    }

    /// Takes position `p` out of the chain it is in, if any.
    void unlink(int p)
    {
        const int key = keyOf_[p];
        if (key < 0)
            return;
        if (next_[p] >= 0)
            prev_[next_[p]] = prev_[p];
        else
            head_[key] = prev_[p];
        if (prev_[p] >= 0)
            next_[prev_[p]] = next_[p];
        prev_[p] = next_[p] = keyOf_[p] = -1;
    }

    std::array<unsigned char, kDictionarySize> bytes_{};
    std::array<int, 65536> head_{};            // newest position of each pair
    std::array<int, kDictionarySize> prev_{};  // older position of the same pair
    std::array<int, kDictionarySize> next_ = filledWith(-1);
    std::array<int, kDictionarySize> keyOf_ = filledWith(-1);
    int write_ = 0;
    int filled_ = 0;

    static std::array<int, kDictionarySize> filledWith(int v)
    {
        std::array<int, kDictionarySize> a{};
        a.fill(v);
        return a;
    }
};

}  // namespace

std::uint32_t rtfCrc(const char *data, qsizetype size)
{
    std::uint32_t crc = 0;
    for (qsizetype i = 0; i < size; ++i)
        crc = kCrc[(crc ^ static_cast<unsigned char>(data[i])) & 0xFF] ^ (crc >> 8);
    return crc;
}

std::optional<QByteArray> decompressRtf(const QByteArray &value)
{
    constexpr std::uint32_t stored = 0x414C454D;  // "MELA"
    const auto le32 = [&](qsizetype at) {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i)
            v |= std::uint32_t(static_cast<unsigned char>(value[at + i])) << (8 * i);
        return v;
    };
    if (value.size() < 16)
        return std::nullopt;
    // The compressed size counts from the raw size on (12 bytes of header).
    const qsizetype end = std::min<qsizetype>(value.size(), qsizetype(le32(0)) + 4);
    const std::uint32_t rawSize = le32(4);
    const std::uint32_t type = le32(8);
    if (type == stored)
        return value.mid(16, std::min<qsizetype>(qsizetype(rawSize), value.size() - 16));
    if (type != kCompressed)
        return std::nullopt;
    std::array<char, kDictionarySize> dictionary{};
    std::memcpy(dictionary.data(), kInitialDictionary, kInitialSize);
    int write = kInitialSize;
    QByteArray out;
    out.reserve(std::min<qsizetype>(qsizetype(rawSize), 8 * value.size() + 16));
    const auto put = [&](char c) {
        out += c;
        dictionary[std::size_t(write)] = c;
        write = (write + 1) & kMask;
    };
    qsizetype in = 16;
    while (in < end) {
        const auto control = static_cast<unsigned char>(value[in++]);
        for (int bit = 0; bit < 8; ++bit) {
            if (!(control & (1 << bit))) {
                if (in >= end)
                    return out;
                put(value[in++]);
                continue;
            }
            if (in + 1 >= end)
                return out;
            // A reference: 12 bits of offset, 4 of length less 2. The
            // write offset itself ends the data.
            const int word = (static_cast<unsigned char>(value[in]) << 8) | static_cast<unsigned char>(value[in + 1]);
            in += 2;
            const int offset = word >> 4;
            if (offset == write)
                return out;
            const int length = (word & 0xF) + 2;
            for (int i = 0; i < length; ++i)
                put(dictionary[std::size_t((offset + i) & kMask)]);
        }
    }
    return out;
}

QByteArray compressRtf(const QByteArray &rtf)
{
    auto dictionary = std::make_unique<Dictionary>();
    QByteArray out(16, '\0');
    out.reserve(16 + rtf.size() + rtf.size() / 8 + 4);
    const auto *in = reinterpret_cast<const unsigned char *>(rtf.constData());
    const qsizetype size = rtf.size();
    qsizetype pos = 0;
    bool ended = false;
    while (!ended) {
        // One run: a control byte, then eight tokens (the last run ends with
        // the reference to the write offset, and may be shorter).
        char control = 0;
        char tokens[16];
        int used = 0;
        for (int bit = 0; bit < 8; ++bit) {
            if (pos >= size) {
                const int offset = dictionary->writeOffset();
                control = char(control | (1 << bit));
                tokens[used++] = char(offset >> 4);
                tokens[used++] = char((offset & 0xF) << 4);
                ended = true;
                break;
            }
            const auto [offset, length] = dictionary->longestMatch(in + pos, int(std::min<qsizetype>(size - pos, kMaxMatch)));
            if (length >= 2) {
                control = char(control | (1 << bit));
                const int word = (offset << 4) | (length - 2);
                tokens[used++] = char(word >> 8);
                tokens[used++] = char(word & 0xFF);
                for (int k = 0; k < length; ++k)
                    dictionary->put(char(in[pos + k]));
                pos += length;
            } else {
                tokens[used++] = char(in[pos]);
                dictionary->put(char(in[pos]));
                ++pos;
            }
        }
        out += control;
        out.append(tokens, used);
    }
    putLe32(out, 0, std::uint32_t(out.size() - 4));
    putLe32(out, 4, std::uint32_t(size));
    putLe32(out, 8, kCompressed);
    putLe32(out, 12, rtfCrc(out.constData() + 16, out.size() - 16));
    return out;
}

}  // namespace store::msg
