// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "mimemapping.h"

#include "store/mime.h"

#include "store/backend.h"

#include <QRegularExpression>

#include <algorithm>
#include <cstdint>
#include <mutex>
#include <optional>

namespace store::msg {

namespace {

// Attached messages nested deeper than this are kept as plain ".eml"
// attachments rather than as embedded messages.
constexpr int maxEmbeddingDepth = 8;

// FILETIME of 1970-01-01T00:00:00Z.
constexpr std::int64_t unixEpochFileTime = 116444736000000000LL;

void initGMime()
{
    // std::call_once makes g_mime_init() run exactly once, even when several threads map records
    // at the same time; mapRecord() calls this before it builds any GMime object.
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

// Holds one GObject reference and drops it with g_object_unref() when the holder dies; a null
// pointer is skipped. Copying is deleted so that the reference is never dropped twice.
template <class T>
struct GObjectPtr {
    T *p = nullptr;
    explicit GObjectPtr(T *ptr = nullptr) : p(ptr) {}
    ~GObjectPtr()
    {
        if (p)
            g_object_unref(p);
    }
    GObjectPtr(const GObjectPtr &) = delete;
    GObjectPtr &operator=(const GObjectPtr &) = delete;
};

// Frees a GLib-allocated string with g_free() when it leaves scope; copying is deleted so that it
// is freed once only.
struct GFreeString {
    char *p;
    explicit GFreeString(char *ptr) : p(ptr) {}
    ~GFreeString() { g_free(p); }
    GFreeString(const GFreeString &) = delete;
    GFreeString &operator=(const GFreeString &) = delete;
};

/// A message parsed from bytes that it reads in place: GMime reads part
/// contents lazily from the stream, so the bytes stay borrowed (not copied)
/// for as long as the message lives.
class ParsedMessage {
public:
    // The byte array is built over the QByteArray's own storage without copying, so `bytes` must
    // outlive this object. Empty input is never parsed, and when parsing gives no message an empty
    // GMime message takes its place, so message() is never null.
    explicit ParsedMessage(const QByteArray &bytes)
    {
        if (!bytes.isEmpty()) {
            array_ = g_byte_array_new_take(reinterpret_cast<guint8 *>(const_cast<char *>(bytes.constData())),
                                           gsize(bytes.size()));
            stream_ = g_mime_stream_mem_new_with_byte_array(array_);
            // The stream must not free the array: the destructor alone releases it, after stealing
            // the borrowed data back.
            g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_), FALSE);
            GMimeParser *parser = g_mime_parser_new_with_stream(stream_);
            message_ = g_mime_parser_construct_message(parser, nullptr);
            g_object_unref(parser);
        }
        if (!message_)
            message_ = g_mime_message_new(TRUE);
    }
    // The message goes first because its parts may still read from the stream, and the stream goes
    // before the array it reads from.
    ~ParsedMessage()
    {
        g_object_unref(message_);
        if (stream_)
            g_object_unref(stream_);
        if (array_) {
            // The array only borrowed the bytes: free the wrapper, not the data.
            g_byte_array_steal(array_, nullptr);
            g_byte_array_unref(array_);
        }
    }
    ParsedMessage(const ParsedMessage &) = delete;
    ParsedMessage &operator=(const ParsedMessage &) = delete;

    GMimeMessage *message() const { return message_; }

private:
    // Non-null only when non-empty bytes were wrapped; the stream below is set in the same case.
    GByteArray *array_ = nullptr;
    GMimeStream *stream_ = nullptr;
    GMimeMessage *message_ = nullptr;
};

// Serializes a MIME object into a memory stream, then copies the bytes out before the stream
// holder is destroyed at return.
QByteArray writeObject(GMimeObject *object)
{
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new());
    g_mime_object_write_to_stream(object, nullptr, stream.p);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.p));
    return QByteArray(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
}

// Writing through the data wrapper undoes the transfer encoding, so the result is the decoded
// content; a part with no content gives an empty array.
QByteArray partContent(GMimePart *part)
{
    GMimeDataWrapper *content = g_mime_part_get_content(part);
    if (!content)
        return {};
    // Room for the decoded data up front: no growing copies on the way.
    const gint64 encoded = g_mime_stream_length(g_mime_data_wrapper_get_stream(content));
    // The encoded length is only a size hint: an unknown length (negative) becomes 0, and the hint
    // is capped at 1 << 28 bytes. For 1000 bytes of base64, 1000 bytes are reserved and about 750
    // are filled.
    GByteArray *buffer = g_byte_array_sized_new(guint(std::clamp<gint64>(encoded, 0, 1 << 28)));
    GObjectPtr<GMimeStream> stream(g_mime_stream_mem_new_with_byte_array(buffer));
    g_mime_data_wrapper_write_to_stream(content, stream.p);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream.p));
    return QByteArray(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
}

/// Text of bytes that may or may not be UTF-8: bytes that are no valid
/// UTF-8 are taken as Windows-1252, the usual undeclared charset of mail.
QString textOfBytes(const char *data, qsizetype size)
{
    if (g_utf8_validate(data, size, nullptr))
        return QString::fromUtf8(data, size);
    gsize written = 0;
    char *converted = g_convert(data, size, "UTF-8", "WINDOWS-1252", nullptr, &written, nullptr);
    if (converted) {
        QString text = QString::fromUtf8(converted, qsizetype(written));
        g_free(converted);
        return text;
    }
    return QString::fromLatin1(data, size);
}

/// The text of a text part, converted from its charset.
QString partText(GMimeObject *object)
{
    if (!GMIME_IS_PART(object))
        return {};
    const QByteArray bytes = partContent(GMIME_PART(object));
    const char *declared = g_mime_object_get_content_type_parameter(object, "charset");
    const char *charset = declared ? g_mime_charset_canon_name(declared) : nullptr;
    if (charset && g_ascii_strcasecmp(charset, "UTF-8") != 0 && g_ascii_strcasecmp(charset, "US-ASCII") != 0) {
        iconv_t cd = g_mime_iconv_open("UTF-8", charset);
        if (cd != iconv_t(-1)) {
            char *converted = g_mime_iconv_strndup(cd, bytes.constData(), size_t(bytes.size()));
            g_mime_iconv_close(cd);
            if (converted) {
                const QString text = textOfBytes(converted, qsizetype(strlen(converted)));
                g_free(converted);
                return text;
            }
        }
    }
    return textOfBytes(bytes.constData(), bytes.size());
}

/// Line ends as MAPI text has them: CR LF.
QString withCrLf(const QString &text)
{
    const QChar *in = text.constData();
    const qsizetype n = text.size();
    QString out(n * 2, Qt::Uninitialized);
    QChar *o = out.data();
    for (qsizetype i = 0; i < n; ++i) {
        const char16_t c = in[i].unicode();
        if (c == u'\r' || c == u'\n') {
            *o++ = QLatin1Char('\r');
            *o++ = QLatin1Char('\n');
            if (c == u'\r' && i + 1 < n && in[i + 1].unicode() == u'\n')
                ++i;
        } else {
            *o++ = in[i];
        }
    }
    out.truncate(o - out.constData());
    return out;
}

/// The header block of a message: everything before the first empty line.
QByteArray headerBlock(const QByteArray &message)
{
    const char *data = message.constData();
    const qsizetype size = message.size();
    qsizetype lineStart = 0;
    while (lineStart < size) {
        const char *lf = static_cast<const char *>(memchr(data + lineStart, '\n', size_t(size - lineStart)));
        const qsizetype lineEnd = lf ? lf - data : size;
        const qsizetype length = lineEnd - lineStart;
        if (length == 0 || (length == 1 && data[lineStart] == '\r'))
            return message.left(lineStart);
        lineStart = lineEnd + 1;
    }
    return message;
}

// simplified() collapses the whitespace left by folded header lines. A missing header gives a null
// QString.
QString header(GMimeObject *object, const char *name)
{
    const char *value = g_mime_object_get_header(object, name);
    return value ? QString::fromUtf8(value).simplified() : QString();
}

/// HTML converted to UTF-8 no longer is in the charset that its <meta>
/// declaration names: make the declaration say UTF-8.
QByteArray htmlAsUtf8(const QString &html)
{
    static const QRegularExpression meta(
        QStringLiteral(R"((<meta\b[^>]*?\bcharset\s*=\s*["']?)([A-Za-z0-9._:-]+))"),
        QRegularExpression::CaseInsensitiveOption);
    const qsizetype headLength = std::min<qsizetype>(html.size(), 4096);
    const QRegularExpressionMatch match = meta.match(QStringView(html).left(headLength));
    if (!match.hasMatch() || match.captured(2).compare(QLatin1String("utf-8"), Qt::CaseInsensitive) == 0)
        return html.toUtf8();
    QString fixed = html;
    fixed.replace(match.capturedStart(2), match.capturedLength(2), QStringLiteral("utf-8"));
    return fixed.toUtf8();
}

struct Address {
    QString name;
    QString address;
    // Without a display name, the bare address is shown instead.
    QString displayName() const { return name.isEmpty() ? address : name; }
};

// Groups are flattened by recursing into their members, so group names never appear. Mailboxes
// with neither a name nor an address are dropped. A null list adds nothing.
void collectAddresses(InternetAddressList *list, std::vector<Address> &out)
{
    if (!list)
        return;
    const int count = internet_address_list_length(list);
    for (int i = 0; i < count; ++i) {
        InternetAddress *ia = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_GROUP(ia)) {
            collectAddresses(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(ia)), out);
        } else if (INTERNET_ADDRESS_IS_MAILBOX(ia)) {
            const char *addr = internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(ia));
            const char *name = internet_address_get_name(ia);
            Address a{name ? QString::fromUtf8(name).trimmed() : QString(),
                      addr ? QString::fromUtf8(addr).trimmed() : QString()};
            if (!a.address.isEmpty() || !a.name.isEmpty())
                out.push_back(std::move(a));
        }
    }
}

std::vector<Address> addresses(GMimeMessage *message, GMimeAddressType type)
{
    std::vector<Address> out;
    collectAddresses(g_mime_message_get_addresses(message, type), out);
    return out;
}

// The four tags are passed in so that the same code fills both the sent-representing and the
// sender properties. The name is always set, but the address type and the two address properties
// are set only when an address exists.
void setSender(PropertyBag &props, const Address &a, std::uint32_t name, std::uint32_t addrType,
               std::uint32_t email, std::uint32_t smtp)
{
    props.setString(name, a.displayName());
    if (a.address.isEmpty())
        return;
    props.setString(addrType, QStringLiteral("SMTP"));
    props.setString(email, a.address);
    props.setString(smtp, a.address);
}

/// PR_IMPORTANCE from Importance, X-Priority, X-MSMail-Priority or Priority.
std::optional<int> importanceOf(GMimeObject *object)
{
    const QString importance = header(object, "Importance").toLower();
    if (importance.startsWith(QLatin1String("high")))
        return 2;
    if (importance.startsWith(QLatin1String("low")))
        return 0;
    if (importance.startsWith(QLatin1String("normal")))
        return 1;
    const QString xPriority = header(object, "X-Priority");
    if (!xPriority.isEmpty() && xPriority[0].isDigit()) {
        const int level = xPriority[0].digitValue();
        if (level >= 1 && level <= 5)
            return level <= 2 ? 2 : level == 3 ? 1 : 0;
    }
    const QString msPriority = header(object, "X-MSMail-Priority").toLower();
    if (msPriority.startsWith(QLatin1String("high")))
        return 2;
    if (msPriority.startsWith(QLatin1String("low")))
        return 0;
    if (msPriority.startsWith(QLatin1String("normal")))
        return 1;
    const QString priority = header(object, "Priority").toLower();
    if (priority.startsWith(QLatin1String("urgent")))
        return 2;
    if (priority.startsWith(QLatin1String("non-urgent")))
        return 0;
    if (priority.startsWith(QLatin1String("normal")))
        return 1;
    return std::nullopt;
}

/// PR_SENSITIVITY from the Sensitivity header.
std::optional<int> sensitivityOf(GMimeObject *object)
{
    const QString s = header(object, "Sensitivity").toLower();
    if (s == QLatin1String("personal"))
        return 1;
    if (s == QLatin1String("private"))
        return 2;
    if (s == QLatin1String("company-confidential"))
        return 3;
    return std::nullopt;
}

// The time is converted to 100-nanosecond units since 1970 and then shifted by the FILETIME epoch
// offset. For example, 1970-01-01T00:00:01.5Z is 10,000,000 + 5,000,000 = 15,000,000 units plus
// the offset. Times before the FILETIME epoch clamp to 0.
std::uint64_t fileTimeOf(GDateTime *time)
{
    const std::int64_t units = g_date_time_to_unix(time) * 10000000LL + g_date_time_get_microsecond(time) * 10LL;
    return units < -unixEpochFileTime ? 0 : std::uint64_t(units + unixEpochFileTime);
}

struct FoundPart {
    GMimeObject *part;
    // True when the part's immediate parent multipart is multipart/related.
    bool inRelated;
};

/// The parts of a message: its text bodies and its attachments, in document
/// order. Text parts beyond the first of each kind are added to that body.
struct Parts {
    // Leaf parts that are neither attachments nor text/html, whatever their actual type.
    std::vector<GMimeObject *> plain;
    std::vector<GMimeObject *> html;
    std::vector<FoundPart> attachments;
};

// Depth-first, in document order. Each multipart passes its own related flag to its children, so a
// grandchild inside a nested multipart/mixed no longer counts as related. All branches of a
// multipart/alternative are collected, so both a plain and an HTML body can appear. A null object
// is ignored.
void walk(GMimeObject *object, bool inRelated, Parts &parts)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        GMimeContentType *type = g_mime_object_get_content_type(object);
        const bool related = type && g_mime_content_type_is_type(type, "multipart", "related");
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i)
            walk(g_mime_multipart_get_part(multipart, i), related, parts);
        return;
    }
    if (isAttachmentPart(object)) {
        parts.attachments.push_back({object, inRelated});
        return;
    }
    GMimeContentType *type = g_mime_object_get_content_type(object);
    if (type && g_mime_content_type_is_type(type, "text", "html"))
        parts.html.push_back(object);
    else
        parts.plain.push_back(object);
}

// The MIME type is lowercased as "type/subtype"; an object with no content type gives an empty
// string.
QString mimeTypeOf(GMimeObject *object)
{
    GMimeContentType *type = g_mime_object_get_content_type(object);
    if (!type)
        return {};
    GFreeString text(g_mime_content_type_get_mime_type(type));
    return text.p ? QString::fromUtf8(text.p).toLower() : QString();
}

// The extension includes its dot and is taken from the last dot: "a.tar.gz" gives ".gz". A name
// with no dot, or one ending in a dot, gives no extension.
QString extensionOf(const QString &fileName)
{
    const qsizetype dot = fileName.lastIndexOf(QLatin1Char('.'));
    if (dot < 0 || dot == fileName.size() - 1)
        return {};
    return fileName.mid(dot);
}

// The prefix is split off only for the normalized subject and the conversation topic; PR_SUBJECT
// keeps the full text.
void setSubject(PropertyBag &props, const QString &subject)
{
    props.setString(PR_SUBJECT, subject);
    const auto [prefix, normalized] = splitSubject(subject);
    props.setString(PR_SUBJECT_PREFIX, prefix);
    props.setString(PR_NORMALIZED_SUBJECT, normalized);
    props.setString(PR_CONVERSATION_TOPIC, normalized);
}

// Holds no state; mapMessage() and mapAttachment() call each other for attached messages, and the
// depth argument bounds that recursion.
class Mapper {
public:
    MessageData mapMessage(GMimeMessage *message, const QByteArray &raw, int depth);

private:
    AttachmentData mapAttachment(const FoundPart &found, int index, const QByteArray &htmlBody, int depth,
                                 std::vector<QString> &shortNames);
};

// Properties are filled in a fixed order. Bodies must be built before attachments, because whether
// an attachment is hidden depends on the finished HTML body. The flags come last because they
// depend on the attachment count.
MessageData Mapper::mapMessage(GMimeMessage *message, const QByteArray &raw, int depth)
{
    MessageData data;
    PropertyBag &props = data.properties;
    GMimeObject *object = GMIME_OBJECT(message);

    props.setString(PR_MESSAGE_CLASS, QStringLiteral("IPM.Note"));
    if (const char *subject = g_mime_message_get_subject(message))
        setSubject(props, QString::fromUtf8(subject));

    // The author (From) is the one the message is sent for; Sender, when
    // given, is who sent it.
    std::vector<Address> from;
    collectAddresses(g_mime_message_get_from(message), from);
    std::vector<Address> sender;
    collectAddresses(g_mime_message_get_sender(message), sender);
    // Falling back to From fills the PR_SENDER_* properties too when only From is given.
    if (sender.empty())
        sender = from;
    if (!from.empty())
        setSender(props, from.front(), PR_SENT_REPRESENTING_NAME, PR_SENT_REPRESENTING_ADDRTYPE,
                  PR_SENT_REPRESENTING_EMAIL_ADDRESS, PR_SENT_REPRESENTING_SMTP_ADDRESS);
    if (!sender.empty())
        setSender(props, sender.front(), PR_SENDER_NAME, PR_SENDER_ADDRTYPE, PR_SENDER_EMAIL_ADDRESS,
                  PR_SENDER_SMTP_ADDRESS);

    // Recipients are numbered across all three kinds, in the order To, Cc, Bcc. Each kind's
    // display property is written even when it has no recipients, as an empty string.
    const struct {
        GMimeAddressType type;
        std::int32_t mapiType;
        std::uint32_t displayTag;
    } kinds[] = {{GMIME_ADDRESS_TYPE_TO, MAPI_TO, PR_DISPLAY_TO},
                 {GMIME_ADDRESS_TYPE_CC, MAPI_CC, PR_DISPLAY_CC},
                 {GMIME_ADDRESS_TYPE_BCC, MAPI_BCC, PR_DISPLAY_BCC}};
    for (const auto &kind : kinds) {
        QStringList display;
        for (const Address &a : addresses(message, kind.type)) {
            PropertyBag r;
            r.setLong(PR_RECIPIENT_TYPE, kind.mapiType);
            r.setString(PR_DISPLAY_NAME, a.displayName());
            if (!a.address.isEmpty()) {
                r.setString(PR_ADDRTYPE, QStringLiteral("SMTP"));
                r.setString(PR_EMAIL_ADDRESS, a.address);
                r.setString(PR_SMTP_ADDRESS, a.address);
            }
            // The row id is the running index over all recipients: with two To and one Cc
            // recipient, the Cc row gets 2.
            r.setLong(PR_ROWID, std::int32_t(data.recipients.size()));
            r.setLong(PR_OBJECT_TYPE, MAPI_MAILUSER);
            r.setLong(PR_DISPLAY_TYPE, DT_MAILUSER);
            data.recipients.push_back(std::move(r));
            display << a.displayName();
        }
        props.setString(kind.displayTag, display.join(QLatin1String("; ")));
    }

    // Both times get the same Date value; mapRecord() may replace the delivery time afterwards.
    if (GDateTime *date = g_mime_message_get_date(message)) {
        const std::uint64_t ft = fileTimeOf(date);
        props.setFileTime(PR_CLIENT_SUBMIT_TIME, ft);
        props.setFileTime(PR_MESSAGE_DELIVERY_TIME, ft);
    }

    // The headers come from the raw bytes, not from GMime's decoded values, so their folding and
    // encoded words are kept; only line ends are normalized.
    const QByteArray headers = headerBlock(raw);
    props.setString(PR_TRANSPORT_MESSAGE_HEADERS, withCrLf(textOfBytes(headers.constData(), headers.size())));
    if (const char *id = g_mime_message_get_message_id(message))
        props.setString(PR_INTERNET_MESSAGE_ID, QLatin1Char('<') + QString::fromUtf8(id) + QLatin1Char('>'));
    props.setString(PR_IN_REPLY_TO_ID, header(object, "In-Reply-To"));
    props.setString(PR_INTERNET_REFERENCES, header(object, "References"));
    if (const auto importance = importanceOf(object))
        props.setLong(PR_IMPORTANCE, *importance);
    if (const auto sensitivity = sensitivityOf(object))
        props.setLong(PR_SENSITIVITY, *sensitivity);

    Parts parts;
    walk(g_mime_message_get_mime_part(message), false, parts);

    QString plain;
    // A newline is inserted between plain parts only when the text so far does not already end
    // with one.
    for (GMimeObject *part : parts.plain) {
        if (!plain.isEmpty() && !plain.endsWith(QLatin1Char('\n')))
            plain += QLatin1Char('\n');
        plain += partText(part);
    }
    props.setString(PR_BODY, withCrLf(plain));

    QByteArray html;
    // Each HTML part has its charset declaration rewritten before the parts are concatenated. The
    // code page is set only when some HTML exists.
    for (GMimeObject *part : parts.html)
        html += htmlAsUtf8(partText(part));
    if (!html.isEmpty()) {
        props.setBinary(PR_HTML, html);
        props.setLong(PR_INTERNET_CPID, CP_UTF8);
    }

    // Shared by all attachments of this message, so their short names are unique within it;
    // embedded messages get their own list.
    std::vector<QString> shortNames;
    for (const FoundPart &found : parts.attachments)
        data.attachments.push_back(mapAttachment(found, int(data.attachments.size()), html, depth, shortNames));

    const bool hasAttachments = !data.attachments.empty();
    // A message file holds a received copy: read, never "unsent".
    props.setLong(PR_MESSAGE_FLAGS, MSGFLAG_READ | (hasAttachments ? MSGFLAG_HASATTACH : 0));
    props.setBool(PR_HASATTACH, hasAttachments);
    props.setLong(PR_STORE_SUPPORT_MASK, STORE_UNICODE_OK);
    // Sizes above INT32_MAX are clamped to INT32_MAX so that they fit the 32-bit property.
    props.setLong(PR_MESSAGE_SIZE, std::int32_t(std::min<qsizetype>(raw.size(), INT32_MAX)));
    return data;
}

// `index` is the attachment's position among this message's attachments and becomes PR_ATTACH_NUM.
// `depth` is the nesting depth of the message holding it, 0 for the top-level one.
AttachmentData Mapper::mapAttachment(const FoundPart &found, int index, const QByteArray &htmlBody, int depth,
                                     std::vector<QString> &shortNames)
{
    AttachmentData data;
    PropertyBag &props = data.properties;
    GMimeObject *part = found.part;

    bool explicitName = false;
    const QString fileName = attachmentFileName(part, index, &explicitName);
    const QString mimeType = GMIME_IS_MESSAGE_PART(part) ? QStringLiteral("message/rfc822") : mimeTypeOf(part);

    props.setLong(PR_ATTACH_NUM, index);
    props.setLong(PR_OBJECT_TYPE, MAPI_ATTACH);
    props.setLong(PR_RENDERING_POSITION, -1);
    props.setString(PR_ATTACH_MIME_TAG, mimeType);

    const char *contentId = g_mime_object_get_content_id(part);
    const QString cid = contentId ? QString::fromUtf8(contentId).trimmed() : QString();
    const QString location = header(part, "Content-Location");
    props.setString(PR_ATTACH_CONTENT_ID, cid);
    props.setString(PR_ATTACH_CONTENT_LOCATION, location);

    // An image that the HTML body shows is no attachment to the reader.
    const bool referenced = !cid.isEmpty() && htmlBody.contains(("cid:" + cid).toUtf8());
    // Hidden when it has a content id and sits in multipart/related or is referenced by the HTML,
    // or when it sits in multipart/related with a Content-Location. For example, an image with id
    // "img1" in multipart/mixed is hidden only if the HTML contains "cid:img1"; that byte match is
    // case-sensitive.
    if ((!cid.isEmpty() && (found.inRelated || referenced)) || (found.inRelated && !location.isEmpty())) {
        props.setBool(PR_ATTACHMENT_HIDDEN, true);
        props.setLong(PR_ATTACH_FLAGS, ATT_MHTML_REF);
    }

    // shortFileName() also records the name it returns in shortNames, so only attachments that get
    // names here use up a short name.
    auto setNames = [&] {
        props.setString(PR_ATTACH_LONG_FILENAME, fileName);
        props.setString(PR_ATTACH_FILENAME, shortFileName(fileName, shortNames));
        props.setString(PR_ATTACH_EXTENSION, extensionOf(fileName));
    };

    // The inner message is serialized even when it is embedded, because its byte count becomes
    // PR_ATTACH_SIZE. A missing inner message yields an empty by-value attachment.
    if (GMIME_IS_MESSAGE_PART(part)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(part));
        const QByteArray raw = inner ? writeObject(GMIME_OBJECT(inner)) : QByteArray();
        props.setLong(PR_ATTACH_SIZE, std::int32_t(std::min<qsizetype>(raw.size(), INT32_MAX)));
        // The top-level message has depth 0, so embedded messages reach depth 8 at most; a message
        // attached at depth 8 is kept as its bytes instead.
        if (inner && depth < maxEmbeddingDepth) {
            data.embedded = std::make_unique<MessageData>(mapMessage(inner, raw, depth + 1));
            props.setLong(PR_ATTACH_METHOD, ATTACH_EMBEDDED_MSG);
            props.setObject(PR_ATTACH_DATA_OBJ);
            const QString subject = data.embedded->properties.string(PR_SUBJECT);
            // The embedded message's subject is preferred as the display name; the file name is
            // used only when that subject is empty.
            props.setString(PR_DISPLAY_NAME, subject.isEmpty() ? fileName : subject);
            if (explicitName)
                setNames();
            return data;
        }
        props.setLong(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
        props.setBinary(PR_ATTACH_DATA_BIN, raw);
        props.setString(PR_DISPLAY_NAME, fileName);
        setNames();
        return data;
    }

    // Ordinary parts store their decoded content, not the transfer-encoded text.
    const QByteArray content = partContent(GMIME_PART(part));
    props.setLong(PR_ATTACH_METHOD, ATTACH_BY_VALUE);
    props.setBinary(PR_ATTACH_DATA_BIN, content);
    props.setLong(PR_ATTACH_SIZE, std::int32_t(std::min<qsizetype>(content.size(), INT32_MAX)));
    props.setString(PR_DISPLAY_NAME, fileName);
    setNames();
    return data;
}

// olMailItem and any value not listed fall through to "IPM.Note".
QString defaultMessageClass(ItemType type)
{
    switch (type) {
    case olAppointmentItem:
        return QStringLiteral("IPM.Appointment");
    case olContactItem:
        return QStringLiteral("IPM.Contact");
    case olTaskItem:
        return QStringLiteral("IPM.Task");
    case olJournalItem:
        return QStringLiteral("IPM.Activity");
    case olNoteItem:
        return QStringLiteral("IPM.StickyNote");
    case olMailItem:
        break;
    }
    return QStringLiteral("IPM.Note");
}

// An invalid time becomes a null QDateTime, so no half-valid value is passed to setTime().
QDateTime validOrNull(const QDateTime &t)
{
    return t.isValid() ? t : QDateTime();
}

}  // namespace

// A prefix is 1 to 3 letters, then ':', then at least one space, and it keeps the colon and all
// the spaces. "Re: Hello" gives {"Re: ", "Hello"}, while "Fwdd: x" (four letters) and "Re:x" give
// no prefix. isLetter() is Unicode-aware, so non-ASCII letters count as well.
std::pair<QString, QString> splitSubject(const QString &subject)
{
    qsizetype letters = 0;
    while (letters < subject.size() && letters < 4 && subject[letters].isLetter())
        ++letters;
    if (letters < 1 || letters > 3 || letters >= subject.size() || subject[letters] != QLatin1Char(':'))
        return {QString(), subject};
    qsizetype end = letters + 1;
    while (end < subject.size() && subject[end] == QLatin1Char(' '))
        ++end;
    if (end == letters + 1)
        return {QString(), subject};  // "Re:x" has no blank: no prefix
    return {subject.left(end), subject.mid(end)};
}

// Produces an 8.3 name that is unique, case-insensitively, among `taken`, and appends it to
// `taken`. For example, "Quarterly report.pdf" is cleaned to "QUARTERLYREPORT" and "PDF", does not
// fit, and becomes "QUARTE~1.PDF"; the next identical name gets "QUARTE~2.PDF". A base with no
// allowed characters uses the stem "ATT".
QString shortFileName(const QString &longName, std::vector<QString> &taken)
{
    auto clean = [](QStringView s) {
        static const QString allowed = QStringLiteral("!#$%&'()-@^_`{}~");
        QString out;
        for (QChar c : s) {
            if ((c >= QLatin1Char('a') && c <= QLatin1Char('z')) || (c >= QLatin1Char('A') && c <= QLatin1Char('Z')) ||
                (c >= QLatin1Char('0') && c <= QLatin1Char('9')) || allowed.contains(c))
                out += c.toUpper();
        }
        return out;
    };
    const qsizetype dot = longName.lastIndexOf(QLatin1Char('.'));
    // A dot at position 0 is not taken as an extension separator: ".profile" is all base.
    const QStringView base = dot > 0 ? QStringView(longName).left(dot) : QStringView(longName);
    const QStringView ext = dot > 0 ? QStringView(longName).mid(dot + 1) : QStringView();
    const QString cleanBase = clean(base);
    const QString cleanExt = clean(ext).left(3);

    auto isTaken = [&](const QString &name) {
        return std::any_of(taken.begin(), taken.end(),
                           [&](const QString &t) { return t.compare(name, Qt::CaseInsensitive) == 0; });
    };

    QString name;
    // A name fits only if cleaning removes nothing, so lowercase letters are accepted and kept as
    // they are. The base must hold 1 to 8 characters and the extension at most 3.
    const bool fits = cleanBase.size() == base.size() && cleanBase.size() <= 8 && !cleanBase.isEmpty() &&
                      clean(ext).size() == ext.size() && ext.size() <= 3;
    if (fits && !isTaken(longName)) {
        name = longName;
    } else {
        const QString stem = cleanBase.isEmpty() ? QStringLiteral("ATT") : cleanBase;
        for (int n = 1;; ++n) {
            const QString tail = QLatin1Char('~') + QString::number(n);
            // The stem is shortened just enough to make room for the tail, so "~10" leaves five
            // stem characters.
            name = stem.left(8 - tail.size()) + tail;
            if (!cleanExt.isEmpty())
                name += QLatin1Char('.') + cleanExt;
            if (!isTaken(name))
                break;
        }
    }
    taken.push_back(name);
    return name;
}

// Parses the record's MIME once, maps it, and then lets the record's own fields override what the
// message says. The parsed message borrows record.mime, and mapping must finish while it is alive
// because part contents are read lazily.
MessageData mapRecord(const MessageRecord &record)
{
    initGMime();
    const ParsedMessage parsed(record.mime);
    Mapper mapper;
    MessageData data = mapper.mapMessage(parsed.message(), record.mime, 0);
    PropertyBag &props = data.properties;

    // What the item itself says comes before what its message says.
    props.setString(PR_MESSAGE_CLASS,
                    record.messageClass.isEmpty() ? defaultMessageClass(record.type) : record.messageClass);
    if (!record.subject.isEmpty())
        setSubject(props, record.subject);
    // A received time always sets the delivery time; it sets the submit time only when the message
    // had no Date.
    if (record.received && record.received->isValid()) {
        props.setTime(PR_MESSAGE_DELIVERY_TIME, *record.received);
        if (!props.has(PR_CLIENT_SUBMIT_TIME))
            props.setTime(PR_CLIENT_SUBMIT_TIME, *record.received);
    }
    // With neither a Date nor a received time, the creation time is used, else the modification
    // time; if both are invalid, null times are set.
    if (!props.has(PR_MESSAGE_DELIVERY_TIME)) {
        const QDateTime fallback = record.created.isValid() ? record.created : record.modified;
        props.setTime(PR_MESSAGE_DELIVERY_TIME, validOrNull(fallback));
        props.setTime(PR_CLIENT_SUBMIT_TIME, validOrNull(fallback));
    }
    props.setTime(PR_CREATION_TIME, validOrNull(record.created));
    props.setTime(PR_LAST_MODIFICATION_TIME, validOrNull(record.modified));
    // The flag status is written only when the record has one and it is not olNoFlag.
    if (record.flagStatus && *record.flagStatus != olNoFlag)
        props.setLong(PR_FLAG_STATUS, *record.flagStatus);
    props.setLong(PR_MESSAGE_SIZE, std::int32_t(std::min<qsizetype>(record.mime.size(), INT32_MAX)));
    return data;
}

}  // namespace store::msg
