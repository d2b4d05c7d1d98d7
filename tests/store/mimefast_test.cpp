// The quick parse of common message shapes against GMime's parse of the
// whole message: on every fixture and corpus message both must give the same
// tree, the same texts, names and contents, the same message written back
// (unchanged and changed) and the same message file.
#include <gmime/gmime.h>

#include "store/mime/mime.h"
#include "store/mime/mimefast.h"
#include "store/mime/mimereader.h"
#include "store/message/mimemapping.h"
#include "store/msg/msgfile.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace mime = store::mime;

namespace {

/// Parses with the quick way on or off.
struct Parse {
    // The fast-parsing switch is global. It is set only around this one parse and then put back to
    // true, which the other helpers take as the default.
    explicit Parse(const QByteArray &bytes, bool fast)
    {
        mime::setFastParsing(fast);
        message = std::make_unique<store::MimeMessage>(bytes);
        mime::setFastParsing(true);
    }
    // This owns the parsed message for as long as the Parse object lives, so both parses can be
    // described and changed later.
    std::unique_ptr<store::MimeMessage> message;
};

QByteArray quoted(const QString &text)
{
    // A null string prints as <null> and an empty one as "", so the two stay apart in a
    // comparison.
    return text.isNull() ? QByteArray("<null>") : '"' + text.toUtf8() + '"';
}

/// Everything of an object that the program reads, as text: its class, its
/// headers raw and decoded, its type and parameters, a multipart's preamble
/// and epilogue, a leaf's encoding and contents raw and decoded.
void describe(GMimeObject *object, QByteArray &out, int depth = 0)
{
    // The indent is two spaces for each level, so the text shows where each object sits in the
    // tree.
    const QByteArray indent(depth * 2, ' ');
    // A missing object is printed too, so that one parse having a part and the other not still
    // shows up as a difference.
    if (!object) {
        out += indent + "(none)\n";
        return;
    }
    out += indent + G_OBJECT_TYPE_NAME(object) + ' ' + mime::mimeTypeOf(object).toUtf8() + '\n';
    GMimeHeaderList *headers = g_mime_object_get_header_list(object);
    // Each header is shown with its raw name and value, then the text decoded by headerText. A
    // difference in either the stored form or the decoded form is caught.
    for (int i = 0, n = headers ? g_mime_header_list_get_count(headers) : 0; i < n; ++i) {
        GMimeHeader *h = g_mime_header_list_get_header_at(headers, i);
        out += indent + "  " + g_mime_header_get_raw_name(h) + ':' + g_mime_header_get_raw_value(h) + '|' +
               quoted(mime::headerText(object, g_mime_header_get_name(h))) + '\n';
    }
    // These four parameters are printed whether or not they are present. An absent one shows as
    // <null>, so a parameter found by only one parse is seen.
    for (const char *param : {"charset", "name", "boundary", "format"})
        out += indent + "  type." + param + '=' + quoted(mime::contentParameter(object, "Content-Type", param)) + '\n';
    out += indent + "  filename=" + quoted(mime::contentParameter(object, "Content-Disposition", "filename")) + '\n';
    if (const char *id = g_mime_object_get_content_id(object))
        out += indent + "  id=" + id + '\n';
    if (GMimeContentDisposition *d = g_mime_object_get_content_disposition(object))
        out += indent + "  disposition=" + g_mime_content_disposition_get_disposition(d) + '\n';
    out += indent + "  attachment=" + QByteArray::number(mime::isAttachmentPart(object)) + '\n';
    // For a multipart, the preamble, the epilogue and each child are printed in order. It then
    // returns, because the content fields below belong to leaf parts only.
    if (GMIME_IS_MULTIPART(object)) {
        GMimeMultipart *m = GMIME_MULTIPART(object);
        const char *prologue = g_mime_multipart_get_prologue(m);
        const char *epilogue = g_mime_multipart_get_epilogue(m);
        out += indent + "  prologue=" + (prologue ? prologue : "<null>") + "\n" + indent +
               "  epilogue=" + (epilogue ? epilogue : "<null>") + "\n";
        for (int i = 0; i < g_mime_multipart_get_count(m); ++i)
            describe(g_mime_multipart_get_part(m, i), out, depth + 1);
        return;
    }
    // For an attached message, both the inner message's own headers and its MIME part tree are
    // described, one level deeper.
    if (GMIME_IS_MESSAGE_PART(object)) {
        GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object));
        if (inner) {
            describe(GMIME_OBJECT(inner), out, depth + 1);
            describe(g_mime_message_get_mime_part(inner), out, depth + 1);
        }
        return;
    }
    if (GMIME_IS_PART(object)) {
        GMimePart *part = GMIME_PART(object);
        out += indent + "  encoding=" + QByteArray::number(int(g_mime_part_get_content_encoding(part))) +
               " openpgp=" + QByteArray::number(int(g_mime_part_get_openpgp_data(part))) + '\n';
        QByteArray raw;
        // The raw content is what writeRawContent hands over, and the flag shows whether it handed
        // over anything. The decoded content is printed as Base64, so binary data stays on one
        // line.
        const bool has = mime::writeRawContent(object, [&](const char *d, std::size_t n) { raw.append(d, qsizetype(n)); });
        out += indent + "  raw(" + QByteArray::number(has) + ")=" + raw + '\n';
        out += indent + "  decoded=" + mime::partContent(object).toBase64() + '\n';
        bool clean = false;
        out += indent + "  text=" + quoted(mime::partText(object, &clean)) + " clean=" + QByteArray::number(clean) + '\n';
        out += indent + "  file=" + quoted(mime::attachmentFileName(object, 0)) + '\n';
    }
}

/// GMime makes up a random boundary for a multipart that has none when it
/// writes it: the same in both parses for this comparison.
QByteArray withoutMadeUpBoundaries(const QByteArray &text)
{
    // The pattern is compiled once. It matches "=-" followed by 20 Base64 characters and puts a
    // fixed placeholder in their place.
    static const QRegularExpression madeUp(QStringLiteral("=-[A-Za-z0-9+/]{20}"));
    // Converting from Latin-1 and back maps each byte to one character and back again, so the
    // bytes that are not replaced come out unchanged.
    return QString::fromLatin1(text).replace(madeUp, QStringLiteral("=-(made up)")).toLatin1();
}

/// What the program sees of a parsed message.
QByteArray describe(const store::MimeMessage &m)
{
    const mime::ParsedMessage &parsed = m.parsed();
    // Parse problems are joined with "|" on one line, so the same problems in a different order
    // still count as a difference.
    QByteArray out = "problems=" + parsed.problems().join(u'|').toUtf8() + '\n';
    out += "subject=" + quoted(m.subject()) + '\n';
    GMimeMessage *message = parsed.message();
    // Each address of the four headers is printed as name and address, in the order the parser
    // lists them.
    for (const char *h : {"From", "To", "Cc", "Reply-To"})
        for (const mime::Address &a : mime::addressesOf(GMIME_OBJECT(message), h))
            out += QByteArray(h) + '=' + a.name.toUtf8() + " <" + a.address.toUtf8() + ">\n";
    if (const char *id = g_mime_message_get_message_id(message))
        out += QByteArray("message-id=") + id + '\n';
    // The date is printed as Unix seconds, so the comparison depends on the instant and not on how
    // it is written.
    if (GDateTime *date = g_mime_message_get_date(message))
        out += "date=" + QByteArray::number(qint64(g_date_time_to_unix(date))) + '\n';
    // The message object gives the top-level headers, and its MIME part gives the body tree.
    describe(GMIME_OBJECT(message), out);
    describe(g_mime_message_get_mime_part(message), out);

    const mime::Structure &s = m.structure();
    // Each plain text piece names the GObject type of its part, or "outside" when it has no part.
    for (const mime::TextPiece &p : s.plain)
        out += "plain " + QByteArray(p.part ? G_OBJECT_TYPE_NAME(p.part) : "outside") + quoted(p.text) + '\n';
    // HTML and RTF are compared only by their size; the signed part only by whether it is there.
    out += "html=" + QByteArray::number(qsizetype(s.html.size())) + " rtf=" + QByteArray::number(qsizetype(s.rtf.size())) +
           " signed=" + QByteArray::number(s.signedPart != nullptr) + " unmapped=" + s.unmapped.join(u'|').toUtf8() + '\n';
    // Attachment i of the message and entry i of the structure are read with the same index, and
    // their flags are printed next to the name and content.
    for (int i = 0; i < m.attachmentCount(); ++i) {
        const mime::AttachmentPart &a = s.attachments[std::size_t(i)];
        out += "attachment " + quoted(m.attachmentFileName(i)) + " related=" + QByteArray::number(a.inRelated) +
               " alternative=" + QByteArray::number(a.alternative) + ' ' + m.attachmentContent(i).toBase64() + '\n';
    }
    // Both the GMime object written out and the message's own bytes are compared, so a parse that
    // serialises differently is caught.
    out += "written=" + mime::writeObject(GMIME_OBJECT(message)) + '\n';
    out += "bytes=" + m.bytes() + '\n';
    return withoutMadeUpBoundaries(out);
}

QByteArray messageFile(const QByteArray &bytes, const store::MimeMessage &m, const QString &path)
{
    store::MessageRecord record;
    record.mime = bytes;
    // The dates are fixed, so the message files of the two parses can be compared byte for byte.
    record.received = QDateTime(QDate(2024, 5, 6), QTime(7, 8), Qt::UTC);
    record.created = record.modified = *record.received;
    // Any earlier file is removed first, so a failed write cannot leave older contents that look
    // like a result.
    QFile::remove(path);
    try {
        store::writeMessageFile(record, path, m);
    } catch (const store::Error &e) {
        // The error becomes the result text, so two parses that fail the same way compare equal.
        return QByteArray("error: ") + e.what();
    }
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("unreadable");
}

/// The mapped message model as text, one property a line, named by where
/// it stands (the message, recipient i, attachment i, their embedded
/// messages) and its tag: values written later are written out here.
void describeModel(const store::msg::MessageData &data, const QByteArray &where, QByteArray &out)
{
    // Each property is printed with its tag as 8 hex digits, padded with zeros. For example, tag
    // 0x1 prints as 0x00000001.
    const auto bag = [&](const store::msg::PropertyBag &props, const QByteArray &at) {
        for (const store::msg::PropertyBag::Value &v : props.values()) {
            out += at + " 0x" + QByteArray::number(v.tag, 16).rightJustified(8, '0') + '=';
            if (v.streamed) {
                QByteArray bytes;
                // Streamed values are only produced when their writer is called, so they are
                // written out here, together with the size tag in hex.
                v.streamed->writer([&](const char *d, std::size_t n) { bytes.append(d, qsizetype(n)); });
                out += "streamed(" + QByteArray::number(v.streamed->sizeTag, 16) + ") " + bytes.toBase64();
            } else {
                // Fixed values print in hex. Byte and multi-valued properties print as Base64, one
                // entry after another.
                out += QByteArray::number(qulonglong(v.fixed), 16) + ' ' + v.bytes.toBase64();
                for (const QByteArray &m : v.multiple)
                    out += ' ' + m.toBase64();
            }
            out += '\n';
        }
    };
    bag(data.properties, where);
    for (std::size_t i = 0; i < data.recipients.size(); ++i)
        bag(data.recipients[i], where + "/recipient" + QByteArray::number(qulonglong(i)));
    for (std::size_t i = 0; i < data.attachments.size(); ++i) {
        const QByteArray at = where + "/attachment" + QByteArray::number(qulonglong(i));
        bag(data.attachments[i].properties, at);
        // Embedded messages recurse with "/message" added to the label, for example
        // "message/attachment1/message".
        if (data.attachments[i].embedded)
            describeModel(*data.attachments[i].embedded, at + "/message", out);
    }
    for (const store::msg::PropertyName &name : data.names)
        out += where + " name " + QByteArray(reinterpret_cast<const char *>(name.guid.data()), 16).toHex() + ' ' +
               QByteArray::number(name.number) + ' ' + name.name.toUtf8() + '\n';
    out += where + " unmapped=" + data.unmapped.join(u'|').toUtf8() + '\n';
}

/// The model that the mapping makes of a parsed message, as text: with
/// header values read the quick way where they can be, or all by GMime.
QByteArray mappedModel(const QByteArray &bytes, const store::MimeMessage &m, bool unread, bool fast)
{
    store::MessageRecord record;
    record.mime = bytes;
    record.received = QDateTime(QDate(2024, 5, 6), QTime(7, 8), Qt::UTC);
    record.created = record.modified = *record.received;
    // The unread flag is passed to the mapping, so a model that depends on it is compared in both
    // states.
    record.unread = unread;
    QByteArray out;
    // The switch decides whether the mapping reads header values the quick way. It is set back to
    // true afterwards, as the other helpers expect.
    mime::setFastParsing(fast);
    try {
        describeModel(store::msg::mapRecord(record, m), "message", out);
    } catch (const store::Error &e) {
        // A mapping error replaces any partial output, so two parses that fail the same way
        // compare equal.
        out = QByteArray("error: ") + e.what();
    }
    mime::setFastParsing(true);
    return withoutMadeUpBoundaries(out);
}

/// Compares both parses of `bytes` in everything the program reads, the
/// message changed by removing and adding attachments, and the message
/// file; returns whether the quick way took the message.
/// The first line where two descriptions differ, for a failure message.
std::string firstDifference(const QByteArray &a, const QByteArray &b)
{
    const QList<QByteArray> x = a.split('\n'), y = b.split('\n');
    // The loop runs to the longer of the two texts; the shorter side reads "<end>". The line
    // number counts from 1, and each line is cut to 300 characters.
    for (qsizetype i = 0; i < std::max(x.size(), y.size()); ++i) {
        const QByteArray l = i < x.size() ? x[i] : "<end>", r = i < y.size() ? y[i] : "<end>";
        if (l != r)
            return "line " + std::to_string(i + 1) + ":\n  quick: " + l.left(300).toStdString() + "\n  whole: " +
                   r.left(300).toStdString();
    }
    // Equal texts give an empty string. This happens only if the function is called on equal
    // inputs.
    return {};
}

// When `scratch` is empty, the message files are not compared. Both Parse objects are kept until
// the end, because the changed bytes are compared after the descriptions.
bool expectSameParse(const QByteArray &bytes, const QString &what, const QString &scratch = {})
{
    // The quick parse runs with the switch on and the whole parse with it off. Each constructor
    // puts the switch back to true.
    const Parse fast(bytes, true), whole(bytes, false);
    const QByteArray quickView = describe(*fast.message), wholeView = describe(*whole.message);
    EXPECT_TRUE(quickView == wholeView) << qPrintable(what) << '\n' << firstDifference(quickView, wholeView);
    // Both parses must map to the same model, property by property (read
    // and unread alike); a difference names the property.
    for (const bool unread : {false, true}) {
        // Each message is mapped with the switch matching the way it was parsed, so the quick
        // reading of header values is compared against GMime's.
        const QByteArray quickModel = mappedModel(bytes, *fast.message, unread, true);
        const QByteArray wholeModel = mappedModel(bytes, *whole.message, unread, false);
        EXPECT_TRUE(quickModel == wholeModel) << "mapped model: " << qPrintable(what) << '\n'
                                              << firstDifference(quickModel, wholeModel);
    }
    if (!scratch.isEmpty()) {
        const QByteArray a = messageFile(bytes, *fast.message, scratch + QStringLiteral("/fast.msg"));
        const QByteArray b = messageFile(bytes, *whole.message, scratch + QStringLiteral("/whole.msg"));
        EXPECT_TRUE(a == b) << "message files differ: " << qPrintable(what);
    }
    // Both messages get the same change: the first attachment is removed if there is one, and one
    // text attachment is added. Their bytes must then agree.
    for (store::MimeMessage *m : {fast.message.get(), whole.message.get()}) {
        if (m->attachmentCount() > 0)
            m->removeAttachment(0);
        m->addAttachment(QStringLiteral("aggiunto.txt"), QByteArray("aggiunto"));
    }
    const QByteArray quickChanged = withoutMadeUpBoundaries(fast.message->bytes());
    const QByteArray wholeChanged = withoutMadeUpBoundaries(whole.message->bytes());
    EXPECT_TRUE(quickChanged == wholeChanged) << "changed: " << qPrintable(what) << '\n'
                                              << firstDifference(quickChanged, wholeChanged);

    // parseCommonShape is called directly on a separate source, only to learn whether the quick
    // way accepts the message.
    QStringList problems;
    GMimeParserOptions *options = g_mime_parser_options_new();
    const auto source = mime::Source::fromBytes(bytes);
    GMimeMessage *quick = mime::parseCommonShape(source, mime::headerBlockStart(*source), options, problems);
    g_mime_parser_options_free(options);
    // The message returned by the probe is not needed, so its reference is dropped. Only whether
    // it is null is returned.
    if (quick)
        g_object_unref(quick);
    return quick != nullptr;
}

}  // namespace

TEST(MimeFast, CommonShapesTakeTheQuickWayAndGiveWhatGMimeGives)
{
    store::initMime();
    QTemporaryDir scratch;
    // This shared header block uses LF breaks and carries a subject encoded in UTF-8.
    const QByteArray h = "From: Anna <anna@example.org>\nTo: b@example.org\nSubject: =?UTF-8?Q?caff=C3=A8?= e\n"
                         "Date: Mon, 13 Nov 2023 09:10:00 +0100\nMessage-ID: <x@y>\nMIME-Version: 1.0\n";
    // This PDF part with Base64 content is reused by two cases, once at the top level of a
    // multipart and once inside an attached message.
    const QByteArray pdf = "Content-Type: application/pdf; name=\"doc.pdf\"\nContent-Transfer-Encoding: base64\n"
                           "Content-Disposition: attachment; filename=\"doc.pdf\"\n\nJVBERi0xLjUKJcOkw7zDtsOfCg==\n";
    struct Case {
        const char *what;
        QByteArray bytes;
    };
    const Case cases[] = {
        {"one text part", h + "Content-Type: text/plain; charset=iso-8859-1\n\nperch\xe8 s\xec\n"},
        {"no content type", h + "\nsolo testo\n-- \nfirma\n"},
        {"quoted-printable body, CRLF", QByteArray(h).replace("\n", "\r\n") +
                                             "Content-Type: text/plain; charset=utf-8\r\n"
                                             "Content-Transfer-Encoding: quoted-printable\r\n\r\nperch=C3=A9=\r\n ok\r\n"},
        {"alternative", h + "Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\n"
                            "Content-Type: text/plain; charset=utf-8\n\ntesto\n--alt\nContent-Type: text/html\n\n"
                            "<p>testo</p>\n--alt--\n"},
        {"mixed with alternative, attachments and an epilogue",
         h + "Content-Type: multipart/mixed; boundary=mix\n\nThis is a multi-part message in MIME format.\n--mix\n"
             "Content-Type: multipart/alternative; boundary=\"alt\"\n\n--alt\nContent-Type: text/plain\n\nt\n\n--alt\n"
             "Content-Type: text/html\n\n<b>t</b>\n--alt--\nepilogo interno\n--mix\n" + pdf +
             "--mix\nContent-Type: text/plain; name*=UTF-8''citt%C3%A0.txt\nContent-Transfer-Encoding: quoted-printable\n"
             "Content-Disposition: attachment\n\nciao=\n--mix--\nepilogo\n"},
        {"related with an inline image", h + "Content-Type: multipart/related; boundary=rel\n\n--rel\n"
                                             "Content-Type: text/html\n\n<img src=\"cid:i@x\">\n--rel\n"
                                             "Content-Type: image/png\nContent-ID: <i@x>\nContent-Transfer-Encoding: base64\n\n"
                                             "iVBORw0KGgo=\n--rel--"},
        {"attached message", h + "Content-Type: multipart/mixed; boundary=m\n\n--m\nContent-Type: text/plain\n\nvedi\n"
                                 "--m\nContent-Type: message/rfc822\n\nFrom: c@d\nSubject: =?ISO-8859-1?Q?inoltr=E8?=\n"
                                 "Content-Type: multipart/mixed; boundary=inner\n\n--inner\nContent-Type: text/plain\n\n"
                                 "dentro\n--inner\n" + pdf + "--inner--\n\n--m--\n"},
        // The last line of a part in LF before a delimiter in CR LF, and
        // the other way round: GMime's own cut is repaired either way.
        {"line breaks mixed before delimiters", "Subject: mix\r\nContent-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n"
                                                "Content-Type: text/plain\r\n\r\nultima LF\n--b\r\n"
                                                "Content-Type: text/plain\r\n\r\nultima CRLF\r\n--b\n"
                                                "Content-Type: text/plain\r\n\r\n\r\n--b--\r\n"},
        {"delimiter with blanks after it, and lines that only look like one",
         "Subject: d\nContent-Type: multipart/mixed; boundary=b\n\n--b \t\nContent-Type: text/plain\n\n--bb\n--b-\n---b\n"
         "-- \n--b--  \n"},
        {"long lines, one with what looks like a delimiter far into it",
         "Subject: l\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n" + QByteArray(9000, 'a') + "\n" +
             QByteArray(4050, 'c') + "--b\n--b\n\n" + QByteArray(70000, 'd') + "--b--\n\n--b--\n"},
        {"folded and upper-case headers, a quoted boundary with a blank, a delimiter at the very end",
         "SUBJECT: f\r\nCONTENT-TYPE: Multipart/Mixed;\r\n\tBoundary=\"a b\"\r\n\r\n--a b\r\n"
         "Content-Type: application/octet-stream\r\nContent-Transfer-Encoding: BASE64\r\n\r\nAAEC\r\n--a b--"},
        {"attached message inside an alternative, raw 8-bit header", "Subject: \xe8 ok\nContent-Type: multipart/alternative; "
                                                                    "boundary=b\n\n--b\nContent-Type: message/rfc822\n\n"
                                                                    "Subject: dentro\n\ntesto\n--b--\n"},
        {"a message that is an attached message", "Content-Type: message/rfc822\n\nSubject: interno\n"
                                                   "Content-Type: text/html\n\n<p>x</p>\n"},
        {"empty part content", "Subject: e\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n--b\n\nx\n--b--\n"},
    };
    // Each case must give the same result both ways and must also take the quick way.
    for (const Case &c : cases)
        EXPECT_TRUE(expectSameParse(c.bytes, QString::fromUtf8(c.what), scratch.path())) << c.what;
    // GMime reads in blocks of 4 KB: a line that looks like a delimiter
    // from its middle on, wherever it falls against a block's end, is
    // still content.
    for (int at = 3950; at < 4400; at += 7) {
        // The headers before the content take 59 bytes, so "--b" falls at offsets 4009 to 4452 in
        // steps of 7, on both sides of offset 4096.
        const QByteArray bytes = "Subject: l\nContent-Type: multipart/mixed; boundary=b\n\n--b\n\n" +
                                 QByteArray(at, 'c') + "--b\n--b--\n";
        // With no scratch directory no message files are written. Only the two parses have to
        // agree here.
        EXPECT_TRUE(expectSameParse(bytes, QStringLiteral("long line of %1").arg(at))) << at;
    }
}

TEST(MimeFast, PlainHeaderValuesAreReadAsGMimeReadsThem)
{
    // Each value is read both ways; the plain reader must either leave it
    // to GMime or give what GMime gives. `plain` says which it should do.
    store::initMime();
    const struct {
        QByteArray raw;
        bool plain;
    } addresses[] = {
        {"a@example.org", true},
        {" Anna Rossi <anna@example.org>", true},
        {"\"Rossi, Anna\" <anna@example.org>, b@example.org,\r\n\t<c@example.org>", true},
        {"\"  Anna \" <anna@example.org>", false},
        {"\"\" <anna@example.org>", true},
        {"Anna<anna@example.org>", true},
        {"Anna  Rossi <anna@example.org>", false},
        {"Anna\r\n Rossi <anna@example.org>", false},
        {"J. Rossi <j@example.org>", false},
        {"=?UTF-8?Q?Anna?= <anna@example.org>", true},
        {"=?UTF-8?B?TmljY29sw7IgRmVycmFyaQ==?= <n@example.it>, =?ISO-8859-1?Q?Andr=E9?= =?UTF-8?Q?_Z?= <a@example.org>",
         true},
        {"=?UTF-8?Q?a=00b?= <a@example.org>", false},
        {"=?UTF-8?Q?=09tab=01?= <a@example.org>", true},
        {"=?UTF-8?Q?Anna?= Rossi <anna@example.org>", false},
        {"\"=?UTF-8?Q?Anna?=\" <anna@example.org>", false},
        {"=?UTF-8?Q?Anna?=  =?UTF-8?Q?Rossi?= <anna@example.org>", false},
        {"=?x?Q?Anna?= <anna@example.org>", true},
        {"a=?b@example.org", false},
        {"anna@example.org (Anna)", false},
        {"lista: a@example.org, b@example.org;", false},
        {"\"A \\\"B\\\"\" <ab@example.org>", false},
        {"anna@xn--caff-9na.example", false},
        {"a@example.org,, b@example.org", false},
        {"a@example.org,", false},
        {"Anna <anna@example.org> x", false},
        {"anna", false},
        {"<anna>", false},
        {"\"Anna\"", false},
        {"Ann\xe8 <a@example.org>", false},
        {"a.b@c.d.example", true},
        {"a..b@example.org", false},
    };
    for (const auto &c : addresses) {
        // `plain` says whether the quick reader should parse the value itself or leave it to
        // GMime.
        EXPECT_EQ(mime::parsePlainAddresses(c.raw).has_value(), c.plain) << c.raw.toStdString();
        mime::setFastParsing(false);
        // The same raw value is parsed with the switch off and then on, and the switch is left on.
        const std::vector<mime::Address> byGMime = mime::parseAddresses(c.raw);
        mime::setFastParsing(true);
        const std::vector<mime::Address> quick = mime::parseAddresses(c.raw);
        // The sizes are checked before the pairs, so the loop below never reads past either
        // vector.
        ASSERT_EQ(quick.size(), byGMime.size()) << c.raw.toStdString();
        for (std::size_t i = 0; i < quick.size(); ++i) {
            EXPECT_EQ(quick[i].name, byGMime[i].name) << c.raw.toStdString();
            EXPECT_EQ(quick[i].address, byGMime[i].address) << c.raw.toStdString();
        }
    }
    const struct {
        QByteArray raw;
        const char *name;
        bool plain;
    } parameters[] = {
        {"text/plain; charset=utf-8", "charset", true},
        {"text/plain; CHARSET=\"ISO-8859-1\"; format=flowed;", "charset", true},
        {"text/plain;\r\n\tcharset=us-ascii\r\n", "charset", true},
        {"text/plain; format=flowed", "charset", true},
        {"application/pdf; name=\"offerta 2024.pdf\"", "name", true},
        {"application/pdf; name=\"a  b.pdf\"", "name", false},
        {"application/pdf; name=\" a.pdf\"", "name", false},
        {"application/pdf; name=\"\"", "name", false},
        {"application/pdf; name=a.pdf; name=b.pdf", "name", false},
        {"application/pdf; name*=UTF-8''a%20b.pdf", "name", false},
        {"application/pdf; name=\"=?UTF-8?Q?caff=C3=A8?=.pdf\"", "name", false},
        {"application/pdf; name=\"C:\\doc\\a.pdf\"", "name", false},
        {"application/pdf; name = a.pdf", "name", false},
        {"application/pdf; name=a b.pdf", "name", false},
        {"application/pdf; name=\"caff\xe8.pdf\"", "name", false},
        {"application/pdf; name=\"a.pdf", "name", false},
        {"multipart/mixed; boundary=\"----=_Part_1_2.3\"", "boundary", true},
        {"attachment; filename=\"nota.txt\"; size=12", "filename", true},
    };
    const auto byGMimeAndQuick = [](const QByteArray &header) {
        // The header is wrapped in a minimal message, so the parameter is read from the message's
        // own top part.
        const QByteArray message = "Content-Type: " + header + "\n\nx\n";
        return message;
    };
    for (const auto &c : parameters) {
        // plainParameter gets the text after the first semicolon. For "text/plain; charset=utf-8",
        // that is " charset=utf-8".
        const qsizetype semicolon = c.raw.indexOf(';');
        EXPECT_EQ(mime::plainParameter(QByteArrayView(c.raw).sliced(semicolon + 1), c.name).has_value(), c.plain)
            << c.raw.toStdString();
        const store::MimeMessage m(byGMimeAndQuick(c.raw));
        GMimeObject *part = g_mime_message_get_mime_part(m.parsed().message());
        mime::setFastParsing(false);
        // Both readings use the same parsed part. Only the switch differs, so any difference comes
        // from the parameter reader.
        const QString byGMime = mime::contentParameter(part, "Content-Type", c.name);
        mime::setFastParsing(true);
        const QString quick = mime::contentParameter(part, "Content-Type", c.name);
        EXPECT_EQ(quick, byGMime) << c.raw.toStdString();
        // Null-ness is compared separately, so an absent parameter and an empty one stay apart.
        EXPECT_EQ(quick.isNull(), byGMime.isNull()) << c.raw.toStdString();
    }
}

TEST(MimeFast, UnusualMessagesAreLeftToGMime)
{
    store::initMime();
    const QByteArray h = "Subject: s\nMIME-Version: 1.0\n";
    const struct {
        const char *what;
        QByteArray bytes;
    } cases[] = {
        {"boundary never occurs", h + "Content-Type: multipart/mixed; boundary=b\n\ntesto\n"},
        {"no closing delimiter", h + "Content-Type: multipart/mixed; boundary=b\n\n--b\n\ntesto\n"},
        {"delimiter of the outer multipart inside the inner", h + "Content-Type: multipart/mixed; boundary=o\n\n--o\n"
                                                                  "Content-Type: multipart/alternative; boundary=i\n\n"
                                                                  "--i\n\nx\n--o\n\ny\n--o--\n"},
        {"uuencode", h + "Content-Transfer-Encoding: x-uuencode\n\nbegin 644 a\n`\nend\n"},
        {"signed", h + "Content-Type: multipart/signed; boundary=b; protocol=\"application/pgp-signature\"\n\n--b\n\nx\n"
                       "--b\nContent-Type: application/pgp-signature\n\nsig\n--b--\n"},
        {"boundary in RFC 2231 form", h + "Content-Type: multipart/mixed; boundary*=''b\n\n--b\n\nx\n--b--\n"},
        {"two content types", h + "Content-Type: text/plain\nContent-Type: text/html\n\nx\n"},
        {"a part ends at a delimiter inside its headers", h + "Content-Type: multipart/mixed; boundary=b\n\n--b\n"
                                                              "Content-Type: text/plain\n--b--\n"},
        {"OpenPGP armour", h + "\n-----BEGIN PGP SIGNED MESSAGE-----\nx\n"},
        {"no empty line after the headers", "Subject: s\nFrom: a@b"},
        {"a header line with a bare CR", "Subject: a\rb\n\nx\n"},
    };
    // Each case must be declined by the quick way while still giving the same result through both
    // parses.
    for (const auto &c : cases)
        EXPECT_FALSE(expectSameParse(c.bytes, QString::fromUtf8(c.what))) << c.what;
}

TEST(MimeFast, EveryFixtureAndCorpusMessageGivesTheSameParse)
{
    store::initMime();
    QTemporaryDir scratch;
    QStringList files;
    // The corpora's directory is "" when they are absent: never "/..",
    // which would walk the whole file system.
    const QString corpora = testsupport::corporaDir();
    // The fixtures are always included. The corpora are added only when a directory is configured.
    QStringList dirs{testsupport::dataDir() + QStringLiteral("/mime")};
    if (!corpora.isEmpty())
        dirs << corpora + QStringLiteral("/..");
    for (const QString &dir : dirs) {
        // Only absolute paths to existing directories are walked.
        if (dir.startsWith(QLatin1Char('/')) && QFileInfo(dir).isDir()) {
            QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
            while (it.hasNext()) {
                const QString path = it.next();
                // Files under outlook-msg and pst directories, and .md and .json files, are not
                // taken as messages.
                if (!path.contains(QLatin1String("/outlook-msg/")) && !path.contains(QLatin1String("/pst/")) &&
                    !path.endsWith(QLatin1String(".md")) && !path.endsWith(QLatin1String(".json")))
                    files << path;
            }
        }
    }
    // The fixtures alone must give at least one file, so an empty walk fails instead of passing
    // with nothing checked.
    ASSERT_FALSE(files.isEmpty());
    int quick = 0;
    for (const QString &path : files) {
        QFile f(path);
        // Files that cannot be opened, or that are larger than 4 MiB (4194304 bytes), are skipped.
        // Skipped files still count in the total below.
        if (!f.open(QIODevice::ReadOnly) || f.size() > (qint64(4) << 20))
            continue;
        quick += expectSameParse(f.readAll(), path, scratch.path()) ? 1 : 0;
    }
    std::printf("%d of %lld messages took the quick way\n", quick, qlonglong(files.size()));
    // Most real mail has a common shape: the quick way is no dead branch.
    EXPECT_GT(quick, int(files.size()) / 3);
}
