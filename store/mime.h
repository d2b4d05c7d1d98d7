// One MIME message of an item: its subject and its attachments, which can be
// listed, saved, removed and added, and the message written back out. It is
// parsed once, by the reader that the message-file writer uses as well.
#pragma once

#include "mimereader.h"

#include <QByteArray>
#include <QString>

#include <optional>

namespace store {

/// Starts GMime once for the process; safe to call from anywhere.
inline void initMime()
{
    mime::init();
}

class MimeMessage {
public:
    /// Parses a message. Text that is no MIME still gives a message (with
    /// an empty subject and no attachments); nothing in it throws.
    explicit MimeMessage(const QByteArray &bytes);
    MimeMessage(const MimeMessage &) = delete;
    MimeMessage &operator=(const MimeMessage &) = delete;

    /// The decoded subject; null when the message has none.
    QString subject() const;

    /// The message's attachments in document order: parts that carry a
    /// file name or the "attachment" disposition, parts that are no text
    /// body, and attached messages.
    int attachmentCount() const;
    /// The file name of attachment `index` (0-based); see
    /// mime::attachmentFileName.
    QString attachmentFileName(int index) const;
    /// The decoded content of attachment `index` (an attached message is
    /// given as its whole text).
    QByteArray attachmentContent(int index) const;
    /// Removes attachment `index` from the message.
    void removeAttachment(int index);
    /// Adds a file's content as the last attachment, named `fileName`.
    void addAttachment(const QString &fileName, const QByteArray &content);

    /// The message as text (RFC 5322). Unchanged messages give their
    /// original bytes.
    QByteArray bytes() const;
    /// Whether attachments were removed or added.
    bool modified() const { return modified_; }

    /// The parse: the GMime message and the original bytes.
    const mime::ParsedMessage &parsed() const { return parsed_; }
    /// The message's structure as it stands now.
    const mime::Structure &structure() const;

private:
    const mime::AttachmentPart &attachmentAt(int index) const;

    mime::ParsedMessage parsed_;
    mutable std::optional<mime::Structure> structure_;
    bool modified_ = false;
};

}  // namespace store
