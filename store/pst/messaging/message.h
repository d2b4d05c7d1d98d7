// A message of a PST file as nodes: its property context, its recipient
// table, its attachment table, one property context per attachment and, for
// an attached message, the embedded message's nodes below its attachment
// (MS-PST 2.4.5 and 2.4.6). Everything of one message is one node with
// subnodes; the folder that lists it is the store's business.
#pragma once

#include "store/pst/ltp/ltp.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace pst::messaging {

struct Message;

/// A binary value that the caller has already written into the file in
/// pieces (ndb::PstFile::writeData), so that an attachment of any size is
/// never held in memory: its property tag, the root of its data tree and its
/// size in bytes.
struct StoredValue {
    ltp::PropTag tag = 0;
    Bid data = 0;
    std::uint64_t size = 0;
};

/// One attachment: its properties (the value as PidTagAttachDataBinary,
/// 0x37010102, when it is held in memory), values stored in the file
/// beforehand, and for an attached message (PidTagAttachMethod 5) the
/// message itself.
struct Attachment {
    Attachment() = default;
    Attachment(ltp::PropertySet p) : properties(std::move(p)) {}

    ltp::PropertySet properties;
    std::vector<StoredValue> stored;
    std::shared_ptr<const Message> embedded;
};

/// A message's content: its properties, recipients and attachments, each
/// as properties in the file's form. PidTagAttachSize, PidTagAttachNumber,
/// PidTagAttachMethod and PidTagRenderingPosition are filled in when absent.
struct Message {
    ltp::PropertySet properties;
    std::vector<ltp::PropertySet> recipients;
    std::vector<Attachment> attachments;
};

/// A message's node as built: the image to put into the file, and the
/// properties its PC holds (those a folder's contents table row shows).
struct MessageNode {
    NodeImage image;
    ltp::PropertySet properties;
};

/// Builds the node of a message: its PC with PidTagMessageClass ("IPM.Note"),
/// PidTagMessageFlags, PidTagHasAttachments, PidTagMessageStatus, the
/// creation and modification times (`fileTime`, FILETIME) and
/// PidTagMessageSize filled in where the content does not say; its
/// recipient table (subnode 0x692) and attachment table (0x671); each
/// attachment's PC as a subnode of type NID_TYPE_ATTACHMENT; an attached
/// message as the subnode of its attachment that PidTagAttachDataObject
/// names, built the same way. Values too large for a heap go to subnodes;
/// stored values become subnodes that refer to the data already written.
/// The message is taken (moved in by callers that are done with it): its
/// values, the whole source among them, become the node without a copy.
MessageNode buildMessageNode(Message message, std::uint64_t fileTime);

}  // namespace pst::messaging
