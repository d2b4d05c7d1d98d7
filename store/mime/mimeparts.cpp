// The parts of a parsed message: their types and parameters, which are
// bodies and which attachments, the structure walk, and the names an
// attachment is given.
//
// GMime (through GIO) uses "signals" as a name, which Qt's headers define as
// a keyword: GMime comes first.
#include <gmime/gmime.h>

#include "store/mime/mimefast.h"
#include "store/mime/mimereader.h"

#include <algorithm>
#include <cstring>

namespace store::mime {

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
    if (fastParsing()) {
        if (std::optional<QString> plain = plainParameter(QByteArrayView(raw).sliced(semicolon + 1), name))
            return std::move(*plain);
    }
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

bool isRtfType(const QString &type)
{
    return type == QLatin1String("application/rtf") || type == QLatin1String("text/rtf");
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
            // Its text is shown without the structure it holds; encoded
            // content is no text (the source goes along whole).
            bool encoded = false;
            const QString all = prologue ? withoutMimeStructure(textOfBytes(prologue, qsizetype(strlen(prologue))), &encoded)
                                         : QString();
            if (!encoded && !all.trimmed().isEmpty())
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
    if (state.inAlternative && !isAttachmentDisposition(object) && isRtfType(mimeTypeOf(object))) {
        s.rtf.push_back(object);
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

QString partText(GMimeObject *object, bool *clean)
{
    if (clean)
        *clean = true;
    if (!GMIME_IS_PART(object))
        return {};
    return decodeCharset(partContent(object), contentParameter(object, "Content-Type", "charset").toLatin1(), clean);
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
