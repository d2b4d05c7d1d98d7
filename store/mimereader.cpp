// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "mimereader.h"

#include <algorithm>
#include <cstring>
#include <mutex>

namespace store::mime {

void init()
{
    static std::once_flag once;
    std::call_once(once, [] { g_mime_init(); });
}

QByteArray writeObject(GMimeObject *object)
{
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_object_write_to_stream(object, nullptr, stream);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray out(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
    g_object_unref(stream);
    return out;
}

QString lastPathComponent(const QString &name)
{
    const qsizetype cut = std::max(name.lastIndexOf(QLatin1Char('/')), name.lastIndexOf(QLatin1Char('\\')));
    return cut < 0 ? name : name.mid(cut + 1);
}

// ---------------------------------------------------------------------------
// Parsing and repairs

namespace {

/// Where the header block starts: lines of blanks before it, and blanks
/// before its first header (a space or a tab, as some gateways write), are no
/// part of it. A message that starts with an empty line has no headers.
qsizetype headerStart(const QByteArray &bytes)
{
    qsizetype pos = bytes.startsWith("\xEF\xBB\xBF") ? 3 : 0;  // a byte-order mark
    for (;;) {
        qsizetype i = pos;
        while (i < bytes.size() && (bytes[i] == ' ' || bytes[i] == '\t'))
            ++i;
        if (i == pos)
            return pos;  // a line that starts with text (or an empty line)
        if (i < bytes.size() && bytes[i] == '\r')
            ++i;
        if (i >= bytes.size() || bytes[i] != '\n')
            return i;  // blanks before the first header
        pos = i + 1;
    }
}

/// Parser warnings after which part of the input may be missing from the
/// tree: a line that is no header, conflicting headers or parameters, a
/// multipart without boundary, parts without headers or nested too deep.
void noteLoss(gint64, GMimeParserWarning code, const gchar *, gpointer data)
{
    auto *problems = static_cast<QStringList *>(data);
    switch (code) {
    case GMIME_CRIT_INVALID_HEADER_NAME:
        *problems << QStringLiteral("a line that is no header");
        break;
    case GMIME_CRIT_CONFLICTING_HEADER:
    case GMIME_CRIT_CONFLICTING_PARAMETER:
        *problems << QStringLiteral("conflicting headers");
        break;
    case GMIME_CRIT_MULTIPART_WITHOUT_BOUNDARY:
        *problems << QStringLiteral("a multipart without boundary");
        break;
    case GMIME_CRIT_NESTING_OVERFLOW:
    case GMIME_CRIT_PART_WITHOUT_HEADERS_OR_CONTENT:
    case GMIME_WARN_MALFORMED_MESSAGE:
        *problems << QStringLiteral("a malformed structure");
        break;
    default:
        break;
    }
}

/// uudecode, tolerant of lines that lost their trailing blanks (a blank
/// encodes zero bits): each line is read for the length its first character
/// declares.
QByteArray uudecode(const QByteArray &encoded)
{
    QByteArray out;
    out.reserve(encoded.size() * 3 / 4);
    qsizetype pos = 0;
    bool inside = false;
    while (pos < encoded.size()) {
        qsizetype end = encoded.indexOf('\n', pos);
        if (end < 0)
            end = encoded.size();
        QByteArrayView line = QByteArrayView(encoded).sliced(pos, end - pos);
        pos = end + 1;
        if (line.endsWith('\r'))
            line.chop(1);
        if (!inside) {
            inside = line.startsWith("begin ");
            continue;
        }
        if (line == "end")
            break;
        if (line.isEmpty())
            continue;
        const int count = (static_cast<unsigned char>(line[0]) - 0x20) & 0x3F;
        if (count == 0)
            continue;
        auto sextet = [&](qsizetype i) {
            return i < line.size() ? (static_cast<unsigned char>(line[i]) - 0x20) & 0x3F : 0;
        };
        int written = 0;
        for (qsizetype i = 1; written < count; i += 4) {
            const int a = sextet(i), b = sextet(i + 1), c = sextet(i + 2), d = sextet(i + 3);
            const char bytes[3] = {char((a << 2) | (b >> 4)), char(((b & 0xF) << 4) | (c >> 2)), char(((c & 0x3) << 6) | d)};
            const int take = std::min(3, count - written);
            out.append(bytes, take);
            written += take;
        }
    }
    return out;
}

/// The raw (still encoded) bytes of a part's content when they lie in
/// memory: a view into the buffer, and the buffer with the view's bounds.
struct RawContent {
    GByteArray *buffer = nullptr;
    gint64 start = 0, end = 0;
    QByteArrayView view() const
    {
        return QByteArrayView(reinterpret_cast<const char *>(buffer->data) + start, end - start);
    }
};

bool rawContent(GMimeDataWrapper *wrapper, RawContent &raw)
{
    GMimeStream *stream = wrapper ? g_mime_data_wrapper_get_stream(wrapper) : nullptr;
    if (!stream || !GMIME_IS_STREAM_MEM(stream))
        return false;
    GByteArray *buffer = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    if (!buffer)
        return false;
    raw.buffer = buffer;
    raw.start = std::clamp<gint64>(stream->bound_start, 0, buffer->len);
    raw.end = stream->bound_end < 0 ? gint64(buffer->len) : std::clamp<gint64>(stream->bound_end, raw.start, buffer->len);
    return true;
}

/// Whether encoded text can be base64: blanks stand at most at the end of a
/// line, never between words (a few stray characters are skipped by every
/// decoder; words are text that only claims to be base64).
bool isBase64(QByteArrayView text)
{
    // Base64 holds no blanks at all as a rule: found with memchr, which
    // costs little beside the walk below.
    const char *first = static_cast<const char *>(std::memchr(text.data(), ' ', std::size_t(text.size())));
    const char *tab = static_cast<const char *>(std::memchr(text.data(), '\t', std::size_t(text.size())));
    if (!first || (tab && tab < first))
        first = tab;
    if (!first)
        return true;
    bool blank = false;
    for (char c : text.sliced(first - text.data())) {
        if (c == ' ' || c == '\t')
            blank = true;
        else if (c == '\r' || c == '\n')
            blank = false;
        else if (blank)
            return false;
    }
    return true;
}

void setContent(GMimePart *part, const QByteArray &decoded)
{
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(decoded.constData(), size_t(decoded.size()));
    GMimeDataWrapper *wrapper = g_mime_data_wrapper_new_with_stream(stream, GMIME_CONTENT_ENCODING_DEFAULT);
    g_mime_part_set_content(part, wrapper);
    g_object_unref(wrapper);
    g_object_unref(stream);
}

}  // namespace

ParsedMessage::ParsedMessage(const QByteArray &bytes) : bytes_(bytes)
{
    init();
    start_ = headerStart(bytes_);
    if (start_ < bytes_.size()) {
        array_ = g_byte_array_new_take(reinterpret_cast<guint8 *>(const_cast<char *>(bytes_.constData() + start_)),
                                       gsize(bytes_.size() - start_));
        stream_ = g_mime_stream_mem_new_with_byte_array(array_);
        g_mime_stream_mem_set_owner(GMIME_STREAM_MEM(stream_), FALSE);
        GMimeParser *parser = g_mime_parser_new_with_stream(stream_);
        GMimeParserOptions *options = g_mime_parser_options_new();
        g_mime_parser_options_set_warning_callback(options, noteLoss, &problems_);
        message_ = g_mime_parser_construct_message(parser, options);
        g_mime_parser_options_free(options);
        g_object_unref(parser);
        problems_.removeDuplicates();
    }
    if (message_) {
        repair(g_mime_message_get_mime_part(message_));
    } else {
        message_ = g_mime_message_new(TRUE);
        if (!bytes_.trimmed().isEmpty())
            problems_ << QStringLiteral("no message structure");
    }
}

ParsedMessage::~ParsedMessage()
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

qsizetype ParsedMessage::headerEnd() const
{
    const char *data = bytes_.constData();
    const qsizetype size = bytes_.size();
    qsizetype lineStart = start_;
    while (lineStart < size) {
        const char *lf = static_cast<const char *>(memchr(data + lineStart, '\n', size_t(size - lineStart)));
        const qsizetype lineEnd = lf ? lf - data : size;
        const qsizetype length = lineEnd - lineStart;
        if (length == 0 || (length == 1 && data[lineStart] == '\r'))
            return lineStart;
        lineStart = lineEnd + 1;
    }
    return size;
}

QByteArray ParsedMessage::headerBlock() const
{
    return bytes_.mid(start_, headerEnd() - start_);
}

QByteArrayView ParsedMessage::body() const
{
    qsizetype at = headerEnd();
    if (at < bytes_.size() && bytes_[at] == '\r')
        ++at;
    if (at < bytes_.size() && bytes_[at] == '\n')
        ++at;
    return QByteArrayView(bytes_).sliced(std::min(at, bytes_.size()));
}

void ParsedMessage::repair(GMimeObject *object)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const int count = g_mime_multipart_get_count(multipart);
        for (int i = 0; i < count; ++i) {
            GMimeObject *child = g_mime_multipart_get_part(multipart, i);
            repair(child);
            // The line break before a boundary belongs to the boundary: GMime
            // keeps the CR of a CRLF whose boundary ends the file unbroken.
            GMimeDataWrapper *wrapper = GMIME_IS_PART(child) ? g_mime_part_get_content(GMIME_PART(child)) : nullptr;
            RawContent raw;
            if (wrapper && g_mime_data_wrapper_get_encoding(wrapper) != GMIME_CONTENT_ENCODING_BASE64 &&
                rawContent(wrapper, raw) && raw.buffer == array_ && raw.end > raw.start &&
                raw.buffer->data[raw.end - 1] == '\r' && raw.end < gint64(raw.buffer->len) &&
                raw.buffer->data[raw.end] == '\n') {
                GMimeStream *stream = g_mime_data_wrapper_get_stream(wrapper);
                GMimeStream *trimmed = g_mime_stream_substream(stream, raw.start, raw.end - 1);
                g_mime_data_wrapper_set_stream(wrapper, trimmed);
                g_object_unref(trimmed);
            }
        }
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            repair(g_mime_message_get_mime_part(inner));
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    GMimePart *part = GMIME_PART(object);
    GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
    RawContent raw;
    if (wrapper && g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_BASE64 &&
        rawContent(wrapper, raw) && !isBase64(raw.view())) {
        // Text that only claims to be base64: decoding would turn it into
        // noise. It stays as it is.
        g_mime_data_wrapper_set_encoding(wrapper, GMIME_CONTENT_ENCODING_DEFAULT);
        problems_ << QStringLiteral("content that is not in its declared encoding");
    }
    if (wrapper && g_mime_data_wrapper_get_encoding(wrapper) == GMIME_CONTENT_ENCODING_UUENCODE &&
        rawContent(wrapper, raw)) {
        // GMime's decoder stops at lines that lost their trailing blanks.
        setContent(part, uudecode(raw.view().toByteArray()));
        g_mime_part_set_content_encoding(part, GMIME_CONTENT_ENCODING_BASE64);
    }
}

// ---------------------------------------------------------------------------
// Headers

QByteArray rawHeader(GMimeObject *object, const char *name)
{
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    GMimeHeader *header = list ? g_mime_header_list_get_header(list, name) : nullptr;
    const char *raw = header ? g_mime_header_get_raw_value(header) : nullptr;
    return raw ? QByteArray(raw) : QByteArray();
}

QByteArray rawHeaders(GMimeObject *object, const char *name)
{
    GMimeHeaderList *list = g_mime_object_get_header_list(object);
    const int count = list ? g_mime_header_list_get_count(list) : 0;
    QByteArray out;
    for (int i = 0; i < count; ++i) {
        GMimeHeader *header = g_mime_header_list_get_header_at(list, i);
        if (g_ascii_strcasecmp(g_mime_header_get_name(header), name) != 0)
            continue;
        if (!out.isNull())
            out += ',';
        const char *raw = g_mime_header_get_raw_value(header);
        out += raw ? QByteArray(raw) : QByteArray("");
    }
    return out;
}

QString headerText(GMimeObject *object, const char *name)
{
    const QByteArray raw = rawHeader(object, name);
    if (raw.isNull())
        return {};
    const QString text = decodeHeaderText(raw);
    return text.isNull() ? QLatin1String("") : text;
}

std::vector<Address> addressesOf(GMimeObject *object, const char *name)
{
    const QByteArray raw = rawHeaders(object, name);
    return raw.isNull() ? std::vector<Address>() : parseAddresses(raw);
}

// ---------------------------------------------------------------------------
// Parts

QString mimeTypeOf(GMimeObject *object)
{
    if (GMIME_IS_MESSAGE_PART(object))
        return QStringLiteral("message/rfc822");
    const QByteArray raw = rawHeader(object, "Content-Type");
    if (!raw.isNull()) {
        qsizetype semicolon = raw.indexOf(';');
        const QByteArray type = (semicolon < 0 ? raw : raw.left(semicolon)).trimmed();
        const qsizetype slash = type.indexOf('/');
        if (slash <= 0 || slash == type.size() - 1 || type.indexOf('/', slash + 1) >= 0)
            return QStringLiteral("text/plain");  // RFC 2045: an invalid type is plain text
    }
    GMimeContentType *type = g_mime_object_get_content_type(object);
    if (!type)
        return QStringLiteral("text/plain");
    char *text = g_mime_content_type_get_mime_type(type);
    const QString out = QString::fromUtf8(text).toLower();
    g_free(text);
    return out;
}

namespace {

/// In quoted strings, a backslash before anything but a quote or another
/// backslash is text (a Windows path), not an escape: doubled for GMime.
QByteArray keepBackslashes(const QByteArray &value)
{
    if (!value.contains('\\'))
        return value;
    QByteArray out;
    out.reserve(value.size() + 8);
    bool quoted = false;
    for (qsizetype i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (c == '"') {
            quoted = !quoted;
        } else if (c == '\\' && quoted) {
            const char next = i + 1 < value.size() ? value[i + 1] : '\0';
            if (next == '"' || next == '\\') {
                out += c;
                out += next;
                ++i;
                continue;
            }
            out += '\\';
        }
        out += c;
    }
    return out;
}

}  // namespace

QString contentParameter(GMimeObject *object, const char *header, const char *name)
{
    const QByteArray raw = rawHeader(object, header);
    const qsizetype semicolon = raw.indexOf(';');
    if (semicolon < 0)
        return {};
    // Parsed here rather than by GMime's part: encoded-words and 8-bit bytes
    // made readable first, and the parameters of an invalid type kept.
    const QByteArray params = keepBackslashes(normalizeHeaderValue(raw.mid(semicolon + 1)));
    char *unfolded = g_mime_utils_header_unfold(params.constData());
    GMimeParamList *list = g_mime_param_list_parse(nullptr, unfolded);
    g_free(unfolded);
    if (!list)
        return {};
    QString value;
    if (GMimeParam *param = g_mime_param_list_get_parameter(list, name)) {
        const char *v = g_mime_param_get_value(param);
        value = v ? QString::fromUtf8(v) : QLatin1String("");
    }
    g_object_unref(list);
    return value;
}

namespace {

bool isBodyType(const QString &type)
{
    return type == QLatin1String("text/plain") || type == QLatin1String("text/html");
}

bool isAttachmentDisposition(GMimeObject *object)
{
    const QByteArray raw = rawHeader(object, "Content-Disposition");
    if (raw.isNull())
        return false;
    const qsizetype semicolon = raw.indexOf(';');
    return (semicolon < 0 ? raw : raw.left(semicolon)).trimmed().toLower() == "attachment";
}

QString rawFileName(GMimeObject *object)
{
    QString name = contentParameter(object, "Content-Disposition", "filename");
    if (name.isEmpty())
        name = contentParameter(object, "Content-Type", "name");
    return name;
}

const char *extensionFor(const QString &type)
{
    static const struct {
        const char *type, *extension;
    } table[] = {
        {"message/rfc822", "eml"},   {"text/calendar", "ics"},    {"text/plain", "txt"},
        {"text/html", "htm"},        {"text/x-vcard", "vcf"},     {"text/vcard", "vcf"},
        {"text/csv", "csv"},         {"image/png", "png"},        {"image/jpeg", "jpg"},
        {"image/gif", "gif"},        {"application/pdf", "pdf"},  {"application/zip", "zip"},
        {"message/delivery-status", "txt"},
    };
    for (const auto &entry : table)
        if (type == QLatin1String(entry.type))
            return entry.extension;
    return "dat";
}

/// A multipart's preamble or epilogue that holds more than the usual note
/// for readers without MIME: text that the reader must still see.
QString outsideText(const char *text)
{
    if (!text)
        return {};
    const QString t = textOfBytes(text, qsizetype(strlen(text))).trimmed();
    if (t.isEmpty())
        return {};
    if (t.size() < 200 && (t.contains(QLatin1String("MIME"), Qt::CaseInsensitive) ||
                           t.contains(QLatin1String("multi-part"), Qt::CaseInsensitive) ||
                           t.contains(QLatin1String("multipart"), Qt::CaseInsensitive)))
        return {};
    return t;
}

struct WalkState {
    bool inRelated = false;
    bool inAlternative = false;
};

void walk(GMimeObject *object, GMimeMultipart *parent, WalkState state, Structure &s)
{
    if (!object)
        return;
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *multipart = GMIME_MULTIPART(object);
        const QString type = mimeTypeOf(object);
        const int count = g_mime_multipart_get_count(multipart);
        const QString preamble = outsideText(g_mime_multipart_get_prologue(multipart));
        if (count == 0) {
            // The boundary never occurs: everything stands in the preamble.
            const char *prologue = g_mime_multipart_get_prologue(multipart);
            const QString all = prologue ? textOfBytes(prologue, qsizetype(strlen(prologue))) : QString();
            if (!all.trimmed().isEmpty())
                s.plain.push_back({nullptr, all});
            s.unmapped << QStringLiteral("a multipart whose boundary never occurs");
            return;
        }
        if (!preamble.isEmpty())
            s.plain.push_back({nullptr, preamble});
        WalkState inner{type == QLatin1String("multipart/related"), type == QLatin1String("multipart/alternative")};
        for (int i = 0; i < count; ++i)
            walk(g_mime_multipart_get_part(multipart, i), multipart, inner, s);
        const QString epilogue = outsideText(g_mime_multipart_get_epilogue(multipart));
        if (!epilogue.isEmpty())
            s.plain.push_back({nullptr, epilogue});
        return;
    }
    if (isAttachmentPart(object)) {
        const bool alternative = state.inAlternative && !GMIME_IS_MESSAGE_PART(object) && !isBodyType(mimeTypeOf(object));
        s.attachments.push_back({object, parent, state.inRelated, alternative});
        return;
    }
    if (mimeTypeOf(object) == QLatin1String("text/html"))
        s.html.push_back(object);
    else
        s.plain.push_back({object, {}});
}

}  // namespace

bool isAttachmentPart(GMimeObject *object)
{
    if (GMIME_IS_MESSAGE_PART(object))
        return true;
    if (!GMIME_IS_PART(object))
        return false;
    if (isAttachmentDisposition(object) || !rawFileName(object).isEmpty())
        return true;
    return !isBodyType(mimeTypeOf(object));
}

Structure readStructure(GMimeMessage *message)
{
    Structure s;
    GMimeObject *top = message ? g_mime_message_get_mime_part(message) : nullptr;
    if (top && mimeTypeOf(top) == QLatin1String("multipart/signed") && GMIME_IS_MULTIPART(top) &&
        g_mime_multipart_get_count(GMIME_MULTIPART(top)) > 0)
        s.signedPart = top;
    walk(top, nullptr, {}, s);
    return s;
}

QByteArray partContent(GMimeObject *object)
{
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        return inner ? writeObject(GMIME_OBJECT(inner)) : QByteArray();
    }
    if (!GMIME_IS_PART(object))
        return {};
    GMimeDataWrapper *wrapper = g_mime_part_get_content(GMIME_PART(object));
    if (!wrapper)
        return {};
    const GMimeContentEncoding encoding = g_mime_data_wrapper_get_encoding(wrapper);
    RawContent raw;
    if (rawContent(wrapper, raw)) {
        const QByteArrayView in = raw.view();
        switch (encoding) {
        case GMIME_CONTENT_ENCODING_BASE64:
            // Qt's decoder keeps the bytes of a last group that lost its
            // padding, as mail readers do; GMime's drops them.
            return QByteArray::fromBase64(QByteArray::fromRawData(in.data(), in.size()));
        case GMIME_CONTENT_ENCODING_QUOTEDPRINTABLE: {
            // Decoded in one step straight into the result: one buffer.
            GMimeEncoding state;
            g_mime_encoding_init_decode(&state, encoding);
            QByteArray out(qsizetype(g_mime_encoding_outlen(&state, size_t(in.size()))), Qt::Uninitialized);
            const size_t n = g_mime_encoding_flush(&state, in.data(), size_t(in.size()), out.data());
            out.truncate(qsizetype(n));
            return out;
        }
        default:
            return in.toByteArray();
        }
    }
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, stream);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray out(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
    g_object_unref(stream);
    return out;
}

QString partText(GMimeObject *object)
{
    if (!GMIME_IS_PART(object))
        return {};
    return decodeCharset(partContent(object), contentParameter(object, "Content-Type", "charset").toLatin1());
}

QString attachmentFileName(GMimeObject *part, int index, bool *explicitName)
{
    // Control characters (a line feed from an encoded-word) become blanks:
    // readers refuse them in names.
    QString name = withoutControls(lastPathComponent(rawFileName(part))).trimmed();
    const bool named = !(name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."));
    if (explicitName)
        *explicitName = named;
    if (!named)
        name = QStringLiteral("ATT%1.%2")
                   .arg(index + 1, 5, 10, QLatin1Char('0'))
                   .arg(QLatin1String(extensionFor(mimeTypeOf(part))));
    return name;
}

}  // namespace store::mime
