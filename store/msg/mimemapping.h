// From a MIME message (RFC 5322, parsed by GMime) to the MAPI properties of a
// message file: the message itself, its recipients and its attachments, with
// attached messages as embedded messages.
#pragma once

#include "propertybag.h"

#include <memory>
#include <vector>

namespace store {
struct MessageRecord;
}

namespace store::msg {

struct MessageData;

struct AttachmentData {
    PropertyBag properties;
    /// Set for an attached message written as an embedded message.
    std::unique_ptr<MessageData> embedded;
};

struct MessageData {
    PropertyBag properties;
    std::vector<PropertyBag> recipients;
    std::vector<AttachmentData> attachments;
};

/// The content of the message file of one record: the item's own values
/// (kind, subject, times, flag) over what its MIME message carries.
MessageData mapRecord(const MessageRecord &record);

/// Splits a subject into its prefix ("RE: ") and the normalized subject:
/// one to three letters, a colon and the blanks that follow make a prefix.
std::pair<QString, QString> splitSubject(const QString &subject);

/// The MS-DOS "8.3" form of a file name, made unique against `taken`.
QString shortFileName(const QString &longName, std::vector<QString> &taken);

}  // namespace store::msg
