#include "msgfile.h"

#include "compoundfile.h"
#include "propertystream.h"
#include "store/message/mimemapping.h"
#include "store/message/rtfcompression.h"
#include "tempfile.h"

#include "store/mime/mime.h"

#include <QtEndian>

#include <algorithm>
#include <map>

#include <cerrno>
#include <cstdio>

namespace store::msg {

namespace {

// The class identifier that marks a compound file as a message file.
constexpr ClassId messageClassId = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The property sets that have a fixed GUID index in the name streams; any
// other set takes 3 and up, in the order of the GUID stream.
constexpr std::array<std::uint8_t, 16> psMapi = {0x28, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                 0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
constexpr std::array<std::uint8_t, 16> psPublicStrings = {0x29, 0x03, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                                          0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

// The name-to-identifier streams: how many hash buckets there are, and the
// identifier of the first one's stream.
constexpr std::uint32_t nameBuckets = 0x1F;
constexpr std::uint16_t firstBucketId = 0x1000;

struct NameStreams {
    QByteArray guids;
    QByteArray entries;
    QByteArray strings;
    /// The hash buckets that readers look names up in, by their stream's
    /// property identifier; empty ones are left out, as Outlook does.
    std::map<std::uint16_t, QByteArray> buckets;
};

void append32(QByteArray &out, std::uint32_t value)
{
    char bytes[4];
    qToLittleEndian(value, bytes);
    out.append(bytes, 4);
}

// The GUID, entry and string streams of the named properties (MS-OXMSG
// 2.2.3.1): an entry per name, in identifier order, with its number or the
// offset of its name in the string stream, and its GUID index, kind and
// property index. Each name is also entered in the bucket its hash picks
// (MS-OXMSG 2.2.3.1.4): a number hashes to itself, a name to the CRC-32 of
// its UTF-16LE text; the bucket entry holds the hash where the entry stream
// holds the name's offset.
NameStreams nameStreams(const std::vector<PropertyName> &names)
{
    NameStreams out;
    std::vector<std::array<std::uint8_t, 16>> guids;
    for (std::size_t i = 0; i < names.size(); ++i) {
        const PropertyName &name = names[i];
        std::uint32_t guidIndex = 0;
        if (name.guid == psMapi) {
            guidIndex = 1;
        } else if (name.guid == psPublicStrings) {
            guidIndex = 2;
        } else {
            auto it = std::find(guids.begin(), guids.end(), name.guid);
            if (it == guids.end()) {
                guids.push_back(name.guid);
                out.guids.append(reinterpret_cast<const char *>(name.guid.data()), 16);
                it = guids.end() - 1;
            }
            guidIndex = 3 + std::uint32_t(it - guids.begin());
        }
        const bool isString = !name.name.isEmpty();
        std::uint32_t hash = name.number;
        if (isString) {
            QByteArray text;
            text.reserve(name.name.size() * 2);
            for (QChar c : name.name) {
                text.append(char(c.unicode() & 0xFF));
                text.append(char(c.unicode() >> 8));
            }
            hash = rtfCrc(text.constData(), text.size());  // the CRC-32 of compressed RTF: from 0, no inversion
            append32(out.entries, std::uint32_t(out.strings.size()));
            append32(out.strings, std::uint32_t(text.size()));
            out.strings.append(text);
            while (out.strings.size() % 4)
                out.strings.append('\0');
        } else {
            append32(out.entries, name.number);
        }
        const std::uint32_t kindAndGuid = (guidIndex << 1) | (isString ? 1 : 0);
        const std::uint32_t indexAndKind = (std::uint32_t(i) << 16) | kindAndGuid;
        append32(out.entries, indexAndKind);
        QByteArray &bucket = out.buckets[std::uint16_t(firstBucketId + (hash ^ kindAndGuid) % nameBuckets)];
        append32(bucket, hash);
        append32(bucket, indexAndKind);
    }
    return out;
}

void writeContent(CompoundStorage &storage, const MessageData &message, bool top)
{
    for (std::size_t i = 0; i < message.recipients.size(); ++i) {
        CompoundStorage recipient = storage.addStorage(numberedName(QLatin1StringView("__recip_version1.0_#"), std::uint32_t(i)));
        writeProperties(recipient, message.recipients[i], PropertyStreamHeader::SubObject);
    }
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        const AttachmentData &a = message.attachments[i];
        CompoundStorage attachment = storage.addStorage(numberedName(QLatin1StringView("__attach_version1.0_#"), std::uint32_t(i)));
        if (a.embedded) {
            CompoundStorage embedded = attachment.addStorage(streamName(PR_ATTACH_DATA_OBJ));
            writeContent(embedded, *a.embedded, false);
        }
        writeProperties(attachment, a.properties, PropertyStreamHeader::SubObject);
    }
    if (top) {
        // Named properties: readers expect the storage and its three
        // streams (GUIDs, entries, strings) even when none are used.
        const NameStreams streams = nameStreams(message.names);
        CompoundStorage names = storage.addStorage(QStringLiteral("__nameid_version1.0"));
        names.addStream(streamName(propTag(0x0002, PT_BINARY)), streams.guids);
        names.addStream(streamName(propTag(0x0003, PT_BINARY)), streams.entries);
        names.addStream(streamName(propTag(0x0004, PT_BINARY)), streams.strings);
        for (const auto &[id, bucket] : streams.buckets)
            names.addStream(streamName(propTag(id, PT_BINARY)), bucket);
    }
    writeProperties(storage, message.properties,
                    top ? PropertyStreamHeader::TopMessage : PropertyStreamHeader::EmbeddedMessage,
                    std::uint32_t(message.recipients.size()), std::uint32_t(message.attachments.size()));
}

}  // namespace

void writeMessage(CompoundStorage &root, const MessageData &message)
{
    writeContent(root, message, true);
}

}  // namespace store::msg

namespace store {

namespace {

// A message file carries the item's received time as its modification
// time, so that a file manager sorts the archive by date as the names do.
QDateTime fileTime(const MessageRecord &record)
{
    return record.received && record.received->isValid() ? *record.received : QDateTime();
}

WrittenMessage writeMapped(const msg::MessageData &message, const QString &path, const QDateTime &modified)
{
    using namespace store::msg;
    TempFile temp(path);
    CompoundFile file(temp.fd(), messageClassId);
    try {
        writeMessage(file.root(), message);
        file.finish();
    } catch (const Error &e) {
        if (const int error = file.systemError())
            throw systemError(path, error);
        throw Error(e.kind(), QStringLiteral("%1: %2").arg(e.message(), path));
    }
    temp.commit(modified);
    return WrittenMessage{message.unmapped};
}

}  // namespace

WrittenMessage writeMessageFile(const MessageRecord &record, const QString &path)
{
    const MimeMessage message(record.mime);
    return writeMapped(msg::mapRecord(record, message), path, fileTime(record));
}

WrittenMessage writeMessageFile(const MessageRecord &record, const QString &path, const MimeMessage &message)
{
    return writeMapped(msg::mapRecord(record, message), path, fileTime(record));
}

void writeMessageFile(const msg::MessageData &message, const QString &path, const QDateTime &modified)
{
    writeMapped(message, path, modified);
}

}  // namespace store
