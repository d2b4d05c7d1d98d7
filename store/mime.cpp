/*
 * Wraps a parsed MIME message and gives indexed access to its attachments, which it can also
 * remove or add. The attachment list comes from a structure that is built from the parsed message
 * on first use and cached. removeAttachment and addAttachment edit the parsed message tree
 * directly, drop that cache and mark the message modified. bytes() then writes the edited tree;
 * until an edit, it returns the original bytes unchanged.
 */
#include <gmime/gmime.h>

#include "mime.h"

#include "store.h"

#include <QCryptographicHash>

namespace store {

namespace {

// Picks a content type by the lowercased file name's ending, taking the first that matches, so
// "Report.PDF" gives application/pdf and an unlisted ending gives application/octet-stream.
const char *mimeTypeFor(const QString &fileName)
{
    const QString lower = fileName.toLower();
    if (lower.endsWith(QLatin1String("zip")))
        return "application/zip";
    if (lower.endsWith(QLatin1String(".pdf")))
        return "application/pdf";
    if (lower.endsWith(QLatin1String(".txt")))
        return "text/plain";
    if (lower.endsWith(QLatin1String(".png")))
        return "image/png";
    if (lower.endsWith(QLatin1String(".jpg")) || lower.endsWith(QLatin1String(".jpeg")))
        return "image/jpeg";
    return "application/octet-stream";
}

}  // namespace

MimeMessage::MimeMessage(const QByteArray &bytes) : parsed_(bytes) {}

QString MimeMessage::subject() const
{
    return mime::headerText(GMIME_OBJECT(parsed_.message()), "Subject");
}

// Parse problems are added to the unmapped list once, when the cache is built; the cache lasts
// until an edit resets it.
const mime::Structure &MimeMessage::structure() const
{
    if (!structure_) {
        structure_ = mime::readStructure(parsed_.message());
        structure_->unmapped << parsed_.problems();
    }
    return *structure_;
}

int MimeMessage::attachmentCount() const
{
    return int(structure().attachments.size());
}

// Indexes are zero-based, but the error names the attachment one-based, so index 0 of an empty
// list reports "No attachment at index 1".
const mime::AttachmentPart &MimeMessage::attachmentAt(int index) const
{
    const auto &attachments = structure().attachments;
    if (index < 0 || index >= int(attachments.size()))
        throw Error(ErrorKind::NotFound, QStringLiteral("No attachment at index %1").arg(index + 1));
    return attachments[std::size_t(index)];
}

QString MimeMessage::attachmentFileName(int index) const
{
    return mime::attachmentFileName(attachmentAt(index).part, index);
}

QByteArray MimeMessage::attachmentContent(int index) const
{
    return mime::partContent(attachmentAt(index).part);
}

void MimeMessage::removeAttachment(int index)
{
    // A copy rather than a reference, since the cached structure it comes from is dropped further
    // down.
    const mime::AttachmentPart found = attachmentAt(index);
    if (found.parent) {
        g_mime_multipart_remove(found.parent, found.part);
    } else {
        // The whole message was the attachment: an empty text takes its place.
        GMimeTextPart *empty = g_mime_text_part_new_with_subtype("plain");
        g_mime_text_part_set_text(empty, "");
        g_mime_message_set_mime_part(parsed_.message(), GMIME_OBJECT(empty));
        g_object_unref(empty);
    }
    // The next structure() reads the edited tree again, and modified_ makes bytes() write it out
    // instead of returning the parsed bytes.
    structure_.reset();
    modified_ = true;
}

void MimeMessage::addAttachment(const QString &fileName, const QByteArray &content)
{
    GMimeMessage *message = parsed_.message();
    const QByteArray type = mimeTypeFor(fileName);
    // Every type mimeTypeFor returns has a slash, which splits it into type and subtype.
    const qsizetype slash = type.indexOf('/');
    GMimePart *part = g_mime_part_new_with_type(type.left(slash).constData(), type.mid(slash + 1).constData());
    g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
    g_mime_part_set_filename(part, fileName.toUtf8().constData());
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(content.constData(), size_t(content.size()));
    GMimeDataWrapper *wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_object_unref(wrapper);
    g_object_unref(stream);

    GMimeObject *top = g_mime_message_get_mime_part(message);
    // An existing multipart/mixed top just gains the part; any other top is wrapped, with the new
    // part after it, in a new mixed multipart.
    if (top && GMIME_IS_MULTIPART(top) && mime::mimeTypeOf(top) == QLatin1String("multipart/mixed")) {
        g_mime_multipart_add(GMIME_MULTIPART(top), GMIME_OBJECT(part));
    } else {
        GMimeMultipart *mixed = g_mime_multipart_new_with_subtype("mixed");
        // A boundary derived from the content keeps the output repeatable.
        const QByteArray seed = parsed_.bytes() + fileName.toUtf8() + content;
        // The same message, name and content always give the same 24 hex characters.
        const QByteArray hash = QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex().left(24);
        g_mime_multipart_set_boundary(mixed, ("=_vestrano_" + hash).constData());
        if (top)
            g_mime_multipart_add(mixed, top);
        g_mime_multipart_add(mixed, GMIME_OBJECT(part));
        g_mime_message_set_mime_part(message, GMIME_OBJECT(mixed));
        g_object_unref(mixed);
    }
    g_object_unref(part);
    structure_.reset();
    modified_ = true;
}

QByteArray MimeMessage::bytes() const
{
    return modified_ ? mime::writeObject(GMIME_OBJECT(parsed_.message())) : parsed_.bytes();
}

}  // namespace store
