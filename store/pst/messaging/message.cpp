// A message's node: its PC, its recipient and attachment tables, the PC of
// each attachment and the nodes of attached messages, all as one node image.
#include "message.h"
#include "messaging.h"
#include "schema.h"

#include <algorithm>
#include <stdexcept>

namespace pst::messaging {

using namespace schema;

using ltp::PropertySet;
using ltp::Table;

namespace {

constexpr PropTag PidTagAttachDataObject = makeTag(0x3701, PtypObject);
constexpr std::int32_t kAttachEmbeddedMessage = 5;

// The cells of a row: the properties among `columns` that `properties` has.
PropertySet cellsOf(const PropertySet &properties, const std::vector<ltp::PropTag> &columns)
{
    PropertySet cells;
    for (ltp::PropTag tag : columns)
        if (const Bytes *value = properties.get(tag))
            cells.set(tag, *value);
    return cells;
}

std::uint64_t sizeOf(const PropertySet &properties)
{
    std::uint64_t size = 0;
    for (const ltp::Property &p : properties)
        size += p.data.size();
    return size;
}

Bytes objectValue(Nid nid, std::uint64_t size)
{
    Bytes value(8);
    const auto size32 = std::uint32_t(std::min<std::uint64_t>(size, 0xFFFFFFFF));
    for (int i = 0; i < 4; ++i) {
        value[i] = std::uint8_t(nid >> (8 * i));
        value[4 + i] = std::uint8_t(size32 >> (8 * i));
    }
    return value;
}

// A PC whose stored values refer to data the file holds already. Each
// stored value is put into the PC as a stand-in one byte larger than a
// heap takes, so that the PC writer gives it a subnode (numbered from 1 in
// the order of the property identifiers among the values that go to
// subnodes); that subnode is then pointed at the stored data.
NodeImage propertyContextWithStored(PropertySet properties, const std::vector<StoredValue> &stored)
{
    const Bytes standIn(ltp::kMaxHeapAllocation + 1, 0xA5);
    std::vector<std::pair<std::uint16_t, Bid>> pending;
    for (const StoredValue &value : stored) {
        if (ltp::fixedSize(ltp::tagType(value.tag)) != 0)
            throw std::invalid_argument("a stored value of a fixed-size type");
        if (value.size == 0) {
            properties.set(value.tag, {});
            continue;
        }
        if (value.data == 0)
            throw std::invalid_argument("a stored value without data");
        properties.set(value.tag, standIn);
        pending.emplace_back(ltp::tagId(value.tag), value.data);
    }
    NodeImage image = ltp::writePropertyContext(properties);
    if (pending.empty())
        return image;
    std::uint32_t index = 0;
    for (const ltp::Property &p : properties) {
        if (ltp::tagType(p.tag) == ltp::PtypNull || p.data.size() <= ltp::kMaxHeapAllocation)
            continue;
        ++index;
        const auto it = std::find_if(pending.begin(), pending.end(),
                                     [&](const auto &e) { return e.first == ltp::tagId(p.tag); });
        if (it == pending.end())
            continue;
        const Nid nid = (index << 5) | Nid(NidType::Ltp);
        const auto sub = image.subnodes.find(nid);
        if (sub == image.subnodes.end() || sub->second.blocks.size() != 1 || sub->second.blocks[0] != standIn)
            throw std::logic_error("a stored value's subnode is not where the PC writer puts it");
        sub->second = NodeImage{{}, {}, it->second};
    }
    return image;
}

// Builds a message's node from its content, which it takes apart (values
// are moved, not copied); `nextAttachment` numbers the attachment subnodes
// and attached messages through the whole tree of one top-level message,
// so that no two subnodes anywhere below it share a NID (some readers look
// a subnode up in the whole tree).
MessageNode buildNode(Message &message, std::uint64_t fileTime, std::uint32_t &nextAttachment)
{
    NodeImage image;
    Table attachments;
    attachments.columns = attachmentColumns();
    std::uint64_t attachmentBytes = 0;
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        Attachment &attachment = message.attachments[i];
        PropertySet a = std::move(attachment.properties);
        std::uint64_t storedBytes = 0;
        for (const StoredValue &value : attachment.stored)
            storedBytes += value.size;
        const Nid attachmentNid = makeNid(NidType::Attachment, nextAttachment++);
        NodeImage embeddedImage;
        Nid embeddedNid = 0;
        if (attachment.embedded) {
            Message content = *attachment.embedded;  // shared: built from a copy
            MessageNode embedded = buildNode(content, fileTime, nextAttachment);
            const std::uint64_t size = std::uint32_t(embedded.properties.int32(PidTagMessageSize).value_or(0));
            embeddedNid = makeNid(NidType::NormalMessage, nextAttachment++);
            a.set(PidTagAttachDataObject, objectValue(embeddedNid, size));
            a.setInt32(PidTagAttachMethod, kAttachEmbeddedMessage);
            storedBytes += size;
            embeddedImage = std::move(embedded.image);
        }
        const Bytes *data = a.get(PidTagAttachDataBinary);
        if (!a.get(PidTagAttachSize))
            a.setInt32(PidTagAttachSize,
                       std::int32_t(std::min<std::uint64_t>((data ? data->size() : 0) + storedBytes, 0x7FFFFFFF)));
        if (!a.get(PidTagAttachMethod))
            a.setInt32(PidTagAttachMethod, kAttachByValue);
        if (!a.get(PidTagRenderingPosition))
            a.setInt32(PidTagRenderingPosition, -1);
        a.setInt32(PidTagAttachNumber, std::int32_t(i));
        attachmentBytes += sizeOf(a) + storedBytes;
        attachments.rows.push_back({attachmentNid, cellsOf(a, attachmentColumns())});
        NodeImage pc = propertyContextWithStored(std::move(a), attachment.stored);
        if (embeddedNid)
            pc.subnodes[embeddedNid] = std::move(embeddedImage);
        image.subnodes[attachmentNid] = std::move(pc);
    }

    // Recipients live in their table alone: every property a column.
    Table recipients;
    recipients.columns = recipientColumns();
    std::uint64_t recipientBytes = 0;
    for (std::size_t i = 0; i < message.recipients.size(); ++i) {
        PropertySet &r = message.recipients[i];
        for (const ltp::Property &p : r) {
            bool known = false;
            for (ltp::PropTag c : recipients.columns)
                known = known || ltp::tagId(c) == ltp::tagId(p.tag);
            if (!known)
                recipients.columns.push_back(p.tag);
        }
        recipientBytes += sizeOf(r);
        recipients.rows.push_back({std::uint32_t(i), std::move(r)});
    }
    image.subnodes[kRecipientTableNid] = ltp::writeTableContext(recipients);
    image.subnodes[kAttachmentTableNid] = ltp::writeTableContext(attachments);

    PropertySet properties = std::move(message.properties);
    if (!properties.get(PidTagMessageClass))
        properties.setString(PidTagMessageClass, "IPM.Note");
    const bool hasAttachments = !message.attachments.empty();
    std::int32_t flags = properties.int32(PidTagMessageFlags).value_or(kMessageFlagRead);
    flags = hasAttachments ? flags | kMessageFlagHasAttach : flags & ~kMessageFlagHasAttach;
    properties.setInt32(PidTagMessageFlags, flags);
    properties.setBool(PidTagHasAttachments, hasAttachments);
    if (!properties.get(PidTagMessageStatus))
        properties.setInt32(PidTagMessageStatus, 0);
    if (!properties.get(PidTagCreationTime))
        properties.setTime(PidTagCreationTime, fileTime);
    if (!properties.get(PidTagLastModificationTime))
        properties.setTime(PidTagLastModificationTime, fileTime);
    // A size given with the content (the message's own, as it came) stands;
    // otherwise the size of what the node holds.
    if (!properties.get(PidTagMessageSize))
        properties.setInt32(PidTagMessageSize,
                            std::int32_t(std::min<std::uint64_t>(sizeOf(properties) + recipientBytes + attachmentBytes,
                                                                 0x7FFFFFFF)));
    NodeImage pc = ltp::writePropertyContext(properties);
    image.blocks = std::move(pc.blocks);
    image.subnodes.merge(pc.subnodes);
    return MessageNode{std::move(image), std::move(properties)};
}

}  // namespace

MessageNode buildMessageNode(Message message, std::uint64_t fileTime)
{
    // Attachment subnodes are numbered from 0x401, as Outlook numbers them.
    std::uint32_t nextAttachment = 0x401;
    return buildNode(message, fileTime, nextAttachment);
}

}  // namespace pst::messaging
