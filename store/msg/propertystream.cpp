#include "store/msg/propertystream.h"

#include "store/msg/compoundfile.h"

#include <QtEndian>

#include <algorithm>

namespace store::msg {

namespace {

// PROPATTR_READABLE | PROPATTR_WRITABLE
constexpr std::uint32_t entryFlags = 0x2 | 0x4;

void put32(QByteArray &out, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

void put64(QByteArray &out, std::uint64_t value)
{
    char bytes[8];
    qToLittleEndian(value, bytes);
    out.append(bytes, 8);
}

// Every type but the single-valued fixed-size ones keeps its value outside
// the property stream (an object in a storage of its own).
bool isVariable(PropertyType type)
{
    return fixedSize(type) == 0;
}

// The terminating NUL that a string's stream leaves out and its size counts.
std::uint32_t terminator(PropertyType type)
{
    const auto base = PropertyType(type & ~MV_FLAG);
    return base == PT_UNICODE ? 2 : base == PT_STRING8 ? 1 : 0;
}

// A multi-valued string or binary (MS-OXMSG 2.1.4.2): a stream of the
// values' lengths (four bytes each; a binary's followed by four reserved
// bytes) and one stream per value, named after the property and the
// value's index; a string's value keeps its terminating NUL there. The size
// of the lengths' stream.
std::uint64_t writeMultiple(CompoundStorage &storage, const PropertyBag::Value &value)
{
    const PropertyType type = propType(value.tag);
    const std::uint32_t nul = terminator(type);
    QByteArray lengths;
    const QString name = streamName(value.tag);
    for (std::size_t i = 0; i < value.multiple.size(); ++i) {
        QByteArray bytes = value.multiple[i];
        bytes.append(qsizetype(nul), '\0');
        put32(lengths, std::uint32_t(bytes.size()));
        if (type == PT_MV_BINARY)
            put32(lengths, 0);
        storage.addStream(name + QLatin1Char('-') + numberedName(QLatin1StringView(""), std::uint32_t(i)), bytes);
    }
    storage.addStream(name, lengths);
    return std::uint64_t(lengths.size());
}

}  // namespace

QString streamName(std::uint32_t tag)
{
    return numberedName(QLatin1StringView("__substg1.0_"), tag);
}

QString numberedName(QLatin1StringView prefix, std::uint32_t number)
{
    static const char16_t digits[] = u"0123456789ABCDEF";
    QString name(prefix.size() + 8, Qt::Uninitialized);
    char16_t *out = reinterpret_cast<char16_t *>(name.data());
    for (const char c : prefix)
        *out++ = char16_t(static_cast<unsigned char>(c));
    for (int shift = 28; shift >= 0; shift -= 4)
        *out++ = digits[(number >> shift) & 0xF];
    return name;
}

void writeProperties(CompoundStorage &storage, const PropertyBag &properties, PropertyStreamHeader header,
                     std::uint32_t recipients, std::uint32_t attachments)
{
    const std::vector<PropertyBag::Value> &values = properties.values();
    // The value streams first: a value written by its writer is measured on
    // its way, and its size goes into the property stream after it (and into
    // its size property, when it names one).
    std::vector<std::uint64_t> sizes(values.size(), 0);
    std::vector<std::pair<std::uint32_t, std::uint64_t>> measured;  // size properties, as written
    for (std::size_t i = 0; i < values.size(); ++i) {
        const PropertyBag::Value &value = values[i];
        const PropertyType type = propType(value.tag);
        if (!isVariable(type) || type == PT_OBJECT)
            continue;
        if (isMultipleVariable(type)) {
            sizes[i] = writeMultiple(storage, value);
            continue;
        }
        if (!value.streamed) {
            storage.addStream(streamName(value.tag), value.bytes);
            sizes[i] = std::uint64_t(value.bytes.size());
            continue;
        }
        CompoundStream stream = storage.openStream(streamName(value.tag));
        std::uint64_t size = 0;
        value.streamed->writer([&](const char *data, std::size_t n) {
            stream.write(QByteArrayView(data, qsizetype(n)));
            size += n;
        });
        stream.close();
        sizes[i] = size;
        if (const std::uint32_t sizeTag = value.streamed->sizeTag)
            measured.emplace_back(sizeTag, std::min<std::uint64_t>(size, INT32_MAX));
    }

    QByteArray stream;
    stream.reserve(32 + 16 * qsizetype(values.size()));
    stream.append(8, '\0');
    if (header != PropertyStreamHeader::SubObject) {
        put32(stream, recipients);   // next recipient id
        put32(stream, attachments);  // next attachment id
        put32(stream, recipients);
        put32(stream, attachments);
        if (header == PropertyStreamHeader::TopMessage)
            stream.append(8, '\0');
    }

    for (std::size_t i = 0; i < values.size(); ++i) {
        const PropertyBag::Value &value = values[i];
        const PropertyType type = propType(value.tag);
        put32(stream, value.tag);
        put32(stream, entryFlags);
        if (!isVariable(type)) {
            std::uint64_t fixed = value.fixed;
            for (const auto &[sizeTag, size] : measured) {
                if (sizeTag == value.tag)
                    fixed = size;
            }
            put64(stream, fixed);
            continue;
        }
        std::uint32_t size = std::uint32_t(sizes[i]);
        if (type == PT_UNICODE || type == PT_STRING8)
            size += terminator(type);  // the terminating NUL that the stream leaves out
        else if (type == PT_OBJECT)
            size = 0xFFFFFFFF;
        put32(stream, size);
        put32(stream, 0);
    }
    storage.addStream(QStringLiteral("__properties_version1.0"), stream);
}

}  // namespace store::msg
