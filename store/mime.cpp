#include "mime.h"

#include "store.h"

#include <QCryptographicHash>

#include <gmime/gmime.h>

#include <mutex>

namespace store {

void initMime()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

namespace {

GMimeMessage *parse(const QByteArray &bytes)
{
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(bytes.constData(), bytes.size());
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    g_object_unref(parser);
    g_object_unref(stream);
    return message;
}

QByteArray writeObject(GMimeObject *object)
{
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(object, nullptr, stream);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray out(reinterpret_cast<const char *>(array->data), int(array->len));
    g_object_unref(stream);
    return out;
}

bool isBodyText(GMimeObject *object)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    return type && (g_mime_content_type_is_type(type, "text", "plain") ||
                    g_mime_content_type_is_type(type, "text", "html"));
}

}  // namespace

bool isAttachmentPart(GMimeObject *object)
{
    if (GMIME_IS_MESSAGE_PART(object))
        return true;
    if (!GMIME_IS_PART(object))
        return false;
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object);
    if (disposition && g_mime_content_disposition_is_attachment(disposition))
        return true;
    if (g_mime_part_get_filename(GMIME_PART(object)))
        return true;
    return !isBodyText(object);
}

namespace {

struct Found {
    GMimeObject *part;
    GMimeMultipart *parent;  // nullptr for the message's own top-level part
};

void collect(GMimeObject *object, GMimeMultipart *parent, std::vector<Found> &out)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            collect(g_mime_multipart_get_part(multipart, i), multipart, out);
        return;
    }
    if (isAttachmentPart(object))
        out.push_back({object, parent});
}

std::vector<Found> findAttachments(GMimeMessage *message)
{
    std::vector<Found> found;
    if (message)
        collect(g_mime_message_get_mime_part(message), nullptr, found);
    return found;
}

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

QString lastPathComponent(const QString &name)
{
    const int cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? name : name.mid(cut + 1);
}

QString subjectOf(const QByteArray &message)
{
    // The header block ends at the first empty line.
    qsizetype end = message.indexOf("\n\n");
    const qsizetype crlf = message.indexOf("\r\n\r\n");
    if (crlf >= 0 && (end < 0 || crlf < end))
        end = crlf;
    return MimeMessage(end < 0 ? message : message.left(end) + "\n\n").subject();
}

MimeMessage::MimeMessage(const QByteArray &bytes) : original_(bytes)
{
    initMime();
    message_ = parse(bytes);
    if (!message_)
        message_ = g_mime_message_new(TRUE);
}

MimeMessage::~MimeMessage()
{
    if (message_)
        g_object_unref(message_);
}

QString MimeMessage::subject() const
{
    const char *subject = g_mime_message_get_subject(message_);
    return subject ? QString::fromUtf8(subject) : QString();
}

std::vector<GMimeObject *> MimeMessage::attachmentParts() const
{
    std::vector<GMimeObject *> parts;
    for (const Found &f : findAttachments(message_))
        parts.push_back(f.part);
    return parts;
}

int MimeMessage::attachmentCount() const
{
    return int(attachmentParts().size());
}

static GMimeObject *partAt(const std::vector<GMimeObject *> &parts, int index)
{
    if (index < 0 || index >= int(parts.size()))
        throw Error(ErrorKind::NotFound, QStringLiteral("No attachment at index %1").arg(index + 1));
    return parts[index];
}

QString MimeMessage::attachmentFileName(int index) const
{
    const auto parts = attachmentParts();
    return store::attachmentFileName(partAt(parts, index), index);
}

QString attachmentFileName(GMimeObject *part, int index, bool *explicitName)
{
    QString name;
    if (GMIME_IS_PART(part)) {
        if (const char *fn = g_mime_part_get_filename(GMIME_PART(part)))
            name = lastPathComponent(QString::fromUtf8(fn));
    } else if (const char *fn = g_mime_object_get_content_disposition_parameter(part, "filename")) {
        name = lastPathComponent(QString::fromUtf8(fn));
    }
    name.remove(QChar(0));
    const bool named = !(name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."));
    if (explicitName)
        *explicitName = named;
    if (!named) {
        const bool message = GMIME_IS_MESSAGE_PART(part);
        name = QStringLiteral("ATT%1.%2").arg(index + 1, 5, 10, QLatin1Char('0')).arg(message ? "eml" : "dat");
    }
    return name;
}

QByteArray MimeMessage::attachmentContent(int index) const
{
    const auto parts = attachmentParts();
    GMimeObject *part = partAt(parts, index);
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        return inner ? writeObject(GMIME_OBJECT(inner)) : QByteArray();
    }
    GMimeDataWrapper *content = g_mime_part_get_content(GMIME_PART(part));
    if (!content)
        return {};
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(content, stream);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray out(reinterpret_cast<const char *>(array->data), int(array->len));
    g_object_unref(stream);
    return out;
}

void MimeMessage::removeAttachment(int index)
{
    const auto found = findAttachments(message_);
    if (index < 0 || index >= int(found.size()))
        throw Error(ErrorKind::NotFound, QStringLiteral("No attachment at index %1").arg(index + 1));
    const Found &f = found[index];
    if (f.parent) {
        g_mime_multipart_remove(f.parent, f.part);
    } else {
        // The whole message was the attachment: an empty text takes its place.
        GMimeTextPart *empty = g_mime_text_part_new_with_subtype("plain");
        g_mime_text_part_set_text(empty, "");
        g_mime_message_set_mime_part(message_, GMIME_OBJECT(empty));
        g_object_unref(empty);
    }
    modified_ = true;
}

void MimeMessage::addAttachment(const QString &fileName, const QByteArray &content)
{
    const QByteArray type = mimeTypeFor(fileName);
    const int slash = type.indexOf('/');
    GMimePart *part = g_mime_part_new_with_type(type.left(slash).constData(), type.mid(slash + 1).constData());
    g_mime_object_set_disposition(GMIME_OBJECT(part), "attachment");
    g_mime_part_set_filename(part, fileName.toUtf8().constData());
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(content.constData(), content.size());
    GMimeDataWrapper *wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    g_object_unref(wrapper);
    g_object_unref(stream);

    GMimeObject *top = g_mime_message_get_mime_part(message_);
    GMimeContentType *topType = top ? g_mime_object_get_content_type(top) : nullptr;
    if (top && GMIME_IS_MULTIPART(top) && topType && g_mime_content_type_is_type(topType, "multipart", "mixed")) {
        g_mime_multipart_add(GMIME_MULTIPART(top), GMIME_OBJECT(part));
    } else {
        GMimeMultipart *mixed = g_mime_multipart_new_with_subtype("mixed");
        // A boundary derived from the content keeps the output repeatable.
        const QByteArray seed = original_ + fileName.toUtf8() + content;
        const QByteArray hash = QCryptographicHash::hash(seed, QCryptographicHash::Sha1).toHex().left(24);
        g_mime_multipart_set_boundary(mixed, ("=_vestrano_" + hash).constData());
        if (top)
            g_mime_multipart_add(mixed, top);
        g_mime_multipart_add(mixed, GMIME_OBJECT(part));
        g_mime_message_set_mime_part(message_, GMIME_OBJECT(mixed));
        g_object_unref(mixed);
    }
    g_object_unref(part);
    modified_ = true;
}

QByteArray MimeMessage::bytes() const
{
    return modified_ ? writeObject(GMIME_OBJECT(message_)) : original_;
}

}  // namespace store
