#include "propertybag.h"

#include "compoundfile.h"

#include <QtEndian>

#include <algorithm>

namespace store::msg {

namespace {

// PROPATTR_READABLE | PROPATTR_WRITABLE
constexpr std::uint32_t entryFlags = 0x2 | 0x4;

// FILETIME of 1970-01-01T00:00:00Z.
constexpr std::uint64_t unixEpochFileTime = 116444736000000000ULL;

QByteArray fixed(std::uint64_t value)
{
    QByteArray bytes(8, '\0');
    qToLittleEndian(value, bytes.data());
    return bytes;
}

bool isVariable(PropertyType type)
{
    return type == PT_UNICODE || type == PT_BINARY || type == PT_OBJECT;
}

void put32(QByteArray &out, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

}  // namespace

void PropertyBag::setString(std::uint32_t tag, const QString &value)
{
    if (value.isEmpty()) {
        values_.erase(tag);
        return;
    }
    // UTF-16LE, without NULs (a NUL would end the value for readers).
    QByteArray utf16(value.size() * 2, Qt::Uninitialized);
    char *out = utf16.data();
    for (QChar c : value) {
        const char16_t u = c.unicode();
        if (u == 0)
            continue;
        *out++ = char(u & 0xFF);
        *out++ = char(u >> 8);
    }
    utf16.truncate(out - utf16.constData());
    if (utf16.isEmpty())
        values_.erase(tag);
    else
        values_[tag] = std::move(utf16);
}

void PropertyBag::setBinary(std::uint32_t tag, const QByteArray &value)
{
    values_[tag] = value;
    streamed_.erase(tag);
}

void PropertyBag::setBinaryFrom(std::uint32_t tag, ValueWriter writer, std::uint32_t sizeTag)
{
    values_[tag] = QByteArray();
    streamed_[tag] = std::make_shared<const Streamed>(Streamed{std::move(writer), sizeTag});
    if (sizeTag)
        setLong(sizeTag, 0);
}

void PropertyBag::setLong(std::uint32_t tag, std::int32_t value)
{
    values_[tag] = fixed(std::uint32_t(value));
}

void PropertyBag::setBool(std::uint32_t tag, bool value)
{
    values_[tag] = fixed(value ? 1 : 0);
}

void PropertyBag::setTime(std::uint32_t tag, const QDateTime &value)
{
    if (value.isValid())
        setFileTime(tag, fileTime(value));
    else
        values_.erase(tag);
}

void PropertyBag::setFileTime(std::uint32_t tag, std::uint64_t fileTime)
{
    values_[tag] = fixed(fileTime);
}

void PropertyBag::setObject(std::uint32_t tag)
{
    values_[tag] = QByteArray();
}

QString PropertyBag::string(std::uint32_t tag) const
{
    const auto it = values_.find(tag);
    if (it == values_.end() || propType(tag) != PT_UNICODE)
        return {};
    const QByteArray &bytes = it->second;
    QString out(bytes.size() / 2, Qt::Uninitialized);
    for (qsizetype i = 0; i < out.size(); ++i)
        out[i] = QChar(qFromLittleEndian<char16_t>(bytes.constData() + 2 * i));
    return out;
}

std::int32_t PropertyBag::longValue(std::uint32_t tag, std::int32_t fallback) const
{
    const auto it = values_.find(tag);
    if (it == values_.end() || propType(tag) != PT_LONG)
        return fallback;
    return std::int32_t(qFromLittleEndian<std::uint32_t>(it->second.constData()));
}

QString PropertyBag::streamName(std::uint32_t tag)
{
    return QStringLiteral("__substg1.0_") + QString::asprintf("%08X", unsigned(tag));
}

std::uint64_t PropertyBag::fileTime(const QDateTime &time)
{
    const qint64 ms = time.toMSecsSinceEpoch();
    const qint64 units = ms * 10000;
    // Times before 1601 do not exist in FILETIME; they become its start.
    if (units < -qint64(unixEpochFileTime))
        return 0;
    return std::uint64_t(units + qint64(unixEpochFileTime));
}

void PropertyBag::write(CompoundStorage &storage, Header header, std::uint32_t recipients,
                        std::uint32_t attachments) const
{
    // The value streams first: a value written by its writer is measured on
    // its way, and its size goes into the property stream after it.
    std::map<std::uint32_t, std::uint64_t> sizes;
    std::map<std::uint32_t, QByteArray> measured;  // size properties, as written
    for (const auto &[tag, value] : values_) {
        const PropertyType type = propType(tag);
        if (!isVariable(type) || type == PT_OBJECT)
            continue;
        const auto streamed = streamed_.find(tag);
        if (streamed == streamed_.end()) {
            storage.addStream(streamName(tag), value);
            sizes[tag] = std::uint64_t(value.size());
            continue;
        }
        CompoundStream stream = storage.openStream(streamName(tag));
        std::uint64_t size = 0;
        streamed->second->writer([&](const char *data, std::size_t n) {
            stream.write(QByteArrayView(data, qsizetype(n)));
            size += n;
        });
        stream.close();
        sizes[tag] = size;
        if (const std::uint32_t sizeTag = streamed->second->sizeTag)
            measured[sizeTag] = fixed(std::uint32_t(std::min<std::uint64_t>(size, INT32_MAX)));
    }

    QByteArray stream;
    stream.reserve(32 + 16 * qsizetype(values_.size()));
    stream.append(8, '\0');
    if (header != Header::SubObject) {
        put32(stream, recipients);   // next recipient id
        put32(stream, attachments);  // next attachment id
        put32(stream, recipients);
        put32(stream, attachments);
        if (header == Header::TopMessage)
            stream.append(8, '\0');
    }

    for (const auto &[tag, value] : values_) {
        const PropertyType type = propType(tag);
        put32(stream, tag);
        put32(stream, entryFlags);
        if (!isVariable(type)) {
            const auto m = measured.find(tag);
            stream.append(m == measured.end() ? value : m->second);
            continue;
        }
        std::uint32_t size = std::uint32_t(sizes[tag]);
        if (type == PT_UNICODE)
            size += 2;  // the terminating NUL that the stream leaves out
        else if (type == PT_OBJECT)
            size = 0xFFFFFFFF;
        put32(stream, size);
        put32(stream, 0);
    }
    storage.addStream(QStringLiteral("__properties_version1.0"), stream);
}

}  // namespace store::msg
