// The message-file writer, checked by independent readers: msgconvert
// (Perl, Email::Outlook::Message), python3-olefile with strict defect
// reporting plus the rules of olecheck.py, libolecf's olecfinfo, and the npm
// package @kenjiuno/msgreader. Each corpus message under tests/data/mime is
// written once and read back by all of them.
//
// GMime comes first: its GIO headers use a name that Qt defines as a keyword.
#include <gmime/gmime.h>

#include "store/msg/mimemapping.h"
#include "store/msg/msgfile.h"

#include "readers.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimeZone>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <functional>
#include <sys/resource.h>

namespace {

using namespace readers;
using store::MessageRecord;

// ---------------------------------------------------------------------------
// Fixtures and tools

const QDateTime received = QDateTime(QDate(2023, 12, 15), QTime(8, 30), Qt::UTC);
const QDateTime created = QDateTime(QDate(2023, 12, 15), QTime(8, 31), Qt::UTC);
const QDateTime modified = QDateTime(QDate(2023, 12, 16), QTime(9, 0), Qt::UTC);

MessageRecord recordOf(const QByteArray &mime, store::ItemType type = store::olMailItem,
                       const QString &messageClass = QStringLiteral("IPM.Note"))
{
    MessageRecord r;
    r.type = type;
    r.messageClass = messageClass;
    if (type == store::olMailItem) {
        r.received = received;
        r.flagStatus = store::olNoFlag;
    }
    r.created = created;
    r.modified = modified;
    r.mime = mime;
    return r;
}

std::uint64_t time(const QJsonObject &object, std::uint32_t t)
{
    return prop(object, t).toString().toULongLong();
}

std::uint64_t fileTime(const QDateTime &t)
{
    return std::uint64_t(t.toMSecsSinceEpoch()) * 10000 + 116444736000000000ULL;
}

// What a MIME message says, as GMime reads it: the original, and what
// msgconvert makes of the message file.

struct MimeView {
    QString subject, fromName, fromAddress;
    QString senderName, senderAddress;  // Sender, or else From
    QStringList to, cc;
    qint64 date = -1;
    QString plain, html;
    struct Attachment {
        QString name;
        QByteArray content;
    };
    std::vector<Attachment> attachments;
    std::vector<MimeView> messages;
};

QString normalizedText(QString text)
{
    text.replace(QLatin1String("\r\n"), QLatin1String("\n"));
    // The writer declares the HTML it converts to UTF-8 as UTF-8.
    static const QRegularExpression meta(QStringLiteral(R"((<meta\b[^>]*?\bcharset\s*=\s*["']?)[A-Za-z0-9._:-]+)"),
                                         QRegularExpression::CaseInsensitiveOption);
    text.replace(meta, QStringLiteral("\\1utf-8"));
    return text;
}

QByteArray contentOf(GMimePart *part)
{
    GMimeDataWrapper *wrapper = g_mime_part_get_content(part);
    if (!wrapper)
        return {};
    GMimeStream *stream = g_mime_stream_mem_new();
    g_mime_data_wrapper_write_to_stream(wrapper, stream);
    GByteArray *array = g_mime_stream_mem_get_byte_array(GMIME_STREAM_MEM(stream));
    QByteArray out(reinterpret_cast<const char *>(array->data), qsizetype(array->len));
    g_object_unref(stream);
    return out;
}

QStringList addressList(InternetAddressList *list)
{
    QStringList out;
    for (int i = 0; list && i < internet_address_list_length(list); ++i) {
        InternetAddress *a = internet_address_list_get_address(list, i);
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            out << QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
        else if (INTERNET_ADDRESS_IS_GROUP(a))
            out << addressList(internet_address_group_get_members(INTERNET_ADDRESS_GROUP(a)));
    }
    return out;
}

MimeView viewOf(GMimeMessage *message);

void collectParts(GMimeObject *object, MimeView &view)
{
    if (GMIME_IS_MULTIPART(object)) {
        for (int i = 0; i < g_mime_multipart_get_count(GMIME_MULTIPART(object)); ++i)
            collectParts(g_mime_multipart_get_part(GMIME_MULTIPART(object), i), view);
        return;
    }
    if (GMIME_IS_MESSAGE_PART(object)) {
        if (GMimeMessage *inner = g_mime_message_part_get_message(GMIME_MESSAGE_PART(object)))
            view.messages.push_back(viewOf(inner));
        return;
    }
    if (!GMIME_IS_PART(object))
        return;
    GMimePart *part = GMIME_PART(object);
    GMimeContentType *type = g_mime_object_get_content_type(object);
    GMimeContentDisposition *disposition = g_mime_object_get_content_disposition(object);
    const bool plain = g_mime_content_type_is_type(type, "text", "plain");
    const bool html = g_mime_content_type_is_type(type, "text", "html");
    const char *filename = g_mime_part_get_filename(part);
    if ((disposition && g_mime_content_disposition_is_attachment(disposition)) || filename || !(plain || html)) {
        view.attachments.push_back({filename ? QString::fromUtf8(filename) : QString(), contentOf(part)});
        return;
    }
    // Text in no declared charset that is no UTF-8 either is taken as
    // Latin-1, as mail readers do.
    char *text = g_mime_text_part_get_text(GMIME_TEXT_PART(object));
    const qsizetype length = qsizetype(strlen(text));
    (html ? view.html : view.plain) += g_utf8_validate(text, length, nullptr) ? QString::fromUtf8(text, length)
                                                                             : QString::fromLatin1(text, length);
    g_free(text);
}

MimeView viewOf(GMimeMessage *message)
{
    MimeView view;
    view.subject = QString::fromUtf8(g_mime_message_get_subject(message));
    InternetAddressList *from = g_mime_message_get_from(message);
    if (from && internet_address_list_length(from) > 0) {
        InternetAddress *a = internet_address_list_get_address(from, 0);
        view.fromName = QString::fromUtf8(internet_address_get_name(a));
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            view.fromAddress = QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    view.senderName = view.fromName;
    view.senderAddress = view.fromAddress;
    InternetAddressList *sender = g_mime_message_get_sender(message);
    if (sender && internet_address_list_length(sender) > 0) {
        InternetAddress *a = internet_address_list_get_address(sender, 0);
        view.senderName = QString::fromUtf8(internet_address_get_name(a));
        if (INTERNET_ADDRESS_IS_MAILBOX(a))
            view.senderAddress = QString::fromUtf8(internet_address_mailbox_get_addr(INTERNET_ADDRESS_MAILBOX(a)));
    }
    view.to = addressList(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_TO));
    view.cc = addressList(g_mime_message_get_addresses(message, GMIME_ADDRESS_TYPE_CC));
    if (GDateTime *date = g_mime_message_get_date(message))
        view.date = g_date_time_to_unix(date);
    collectParts(g_mime_message_get_mime_part(message), view);
    view.plain = normalizedText(view.plain);
    view.html = normalizedText(view.html);
    return view;
}

MimeView viewOf(const QByteArray &bytes)
{
    g_mime_init();
    GMimeStream *stream = g_mime_stream_mem_new_with_buffer(bytes.constData(), size_t(bytes.size()));
    GMimeParser *parser = g_mime_parser_new_with_stream(stream);
    GMimeMessage *message = g_mime_parser_construct_message(parser, nullptr);
    MimeView view = message ? viewOf(message) : MimeView();
    if (message)
        g_object_unref(message);
    g_object_unref(parser);
    g_object_unref(stream);
    return view;
}

void expectSameMessage(const MimeView &expected, const MimeView &actual, const std::string &where)
{
    SCOPED_TRACE(where);
    EXPECT_EQ(actual.subject, expected.subject);
    EXPECT_EQ(actual.fromName, expected.fromName);
    EXPECT_EQ(actual.fromAddress, expected.fromAddress);
    EXPECT_EQ(actual.to, expected.to);
    EXPECT_EQ(actual.cc, expected.cc);
    EXPECT_EQ(actual.date, expected.date);
    EXPECT_EQ(actual.plain, expected.plain);
    EXPECT_EQ(actual.html, expected.html);
    ASSERT_EQ(actual.attachments.size(), expected.attachments.size());
    for (std::size_t i = 0; i < expected.attachments.size(); ++i) {
        // A part without a name gets one made up in the message file.
        if (!expected.attachments[i].name.isEmpty()) {
            EXPECT_EQ(actual.attachments[i].name, expected.attachments[i].name) << "attachment " << i;
        }
        // GMime drops the bytes of a last base64 group that lost its padding
        // (broken.eml); the writer keeps them, as Python's email does.
        EXPECT_TRUE(actual.attachments[i].content.startsWith(expected.attachments[i].content) &&
                    actual.attachments[i].content.size() - expected.attachments[i].content.size() < 3)
            << "attachment " << i;
    }
    ASSERT_EQ(actual.messages.size(), expected.messages.size());
    for (std::size_t i = 0; i < expected.messages.size(); ++i)
        expectSameMessage(expected.messages[i], actual.messages[i], where + " / attached message");
}

// ---------------------------------------------------------------------------
// The corpus, read back by every reader

struct CorpusCase {
    const char *file;
    int attachments;  // attachments and attached messages, top level
    int recipients;
    bool plain;
    bool html;
};

void PrintTo(const CorpusCase &c, std::ostream *os)
{
    *os << c.file;
}

const CorpusCase corpus[] = {
    {"plain.eml", 0, 3, true, false},
    {"html.eml", 0, 1, false, true},
    {"alternative.eml", 0, 1, true, true},
    {"attachments.eml", 3, 1, true, false},
    {"forwarded.eml", 1, 1, true, false},
    {"inline-image.eml", 2, 1, true, true},
    {"many-recipients.eml", 0, 300, true, false},
    {"broken.eml", 1, 0, true, false},
    {"calendar.eml", 2, 1, true, false},
};

class MsgFileCorpus : public ::testing::TestWithParam<CorpusCase> {
protected:
    void SetUp() override
    {
        mime_ = corpusMessage(QString::fromLatin1(GetParam().file));
        ASSERT_FALSE(mime_.isEmpty());
        msg_ = dir_.path(QStringLiteral("message.msg"));
        store::writeMessageFile(recordOf(mime_), msg_);
        original_ = viewOf(mime_);
        // The fixture itself says what the table says: a comparison of two
        // empty views would prove nothing.
        ASSERT_EQ(int(original_.attachments.size() + original_.messages.size()), GetParam().attachments);
        ASSERT_EQ(int(original_.to.size() + original_.cc.size()), GetParam().recipients);
        ASSERT_EQ(!original_.plain.isEmpty(), GetParam().plain);
        ASSERT_EQ(!original_.html.isEmpty(), GetParam().html);
    }

    TempDir dir_;
    QByteArray mime_;
    QString msg_;
    MimeView original_;
};

TEST_P(MsgFileCorpus, MsgconvertReproducesTheMessage)
{
    const QString msgconvert = tool(QStringLiteral("msgconvert"), "libemail-outlook-message-perl");
    ASSERT_FALSE(msgconvert.isEmpty());
    const QString eml = dir_.path(QStringLiteral("converted.eml"));
    const ProcessResult r = run(msgconvert, {QStringLiteral("--outfile"), eml, msg_});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();

    // msgconvert passes the decoded subject to a header without encoding it
    // and warns about it whenever it holds characters beyond Latin-1,
    // whatever the file; that one warning is its own. Anything else fails.
    QString err = QString::fromUtf8(r.err);
    const bool wideSubject = std::any_of(original_.subject.begin(), original_.subject.end(),
                                         [](QChar c) { return c.unicode() > 0xFF; });
    if (wideSubject)
        err.remove(QRegularExpression(QStringLiteral("Value for 'Subject' header with wide characters at \\S+ line \\d+\\.\n")));
    EXPECT_TRUE(err.isEmpty()) << err.toStdString();

    expectSameMessage(original_, viewOf(readFile(eml)), GetParam().file);
}

TEST_P(MsgFileCorpus, StructureIsSound)
{
    const ProcessResult check = runOlecheck({msg_});
    EXPECT_EQ(check.exitCode, 0) << check.out.toStdString() << check.err.toStdString();
    EXPECT_TRUE(check.out.isEmpty()) << check.out.toStdString();

    const QString olecfinfo = tool(QStringLiteral("olecfinfo"), "libolecf-utils");
    ASSERT_FALSE(olecfinfo.isEmpty());
    const ProcessResult info = run(olecfinfo, {msg_});
    ASSERT_EQ(info.exitCode, 0) << info.err.toStdString();
    EXPECT_TRUE(info.err.isEmpty()) << info.err.toStdString();
    const QString listing = QString::fromUtf8(info.out);
    EXPECT_TRUE(listing.contains(QLatin1String("Sector size\t\t: 512")));
    EXPECT_TRUE(listing.contains(QLatin1String("__nameid_version1.0")));
    // The message's own storages are indented by two blanks.
    const auto topLevel = [&](const char *name) {
        return listing.count(QRegularExpression(QStringLiteral("^  ") + QLatin1String(name),
                                                QRegularExpression::MultilineOption));
    };
    EXPECT_EQ(topLevel("__recip_version1.0_#"), GetParam().recipients);
    EXPECT_EQ(topLevel("__attach_version1.0_#"), GetParam().attachments);
    EXPECT_EQ(topLevel("__properties_version1.0"), 1);
}

TEST_P(MsgFileCorpus, MsgreaderReadsTheSameFields)
{
    const QString package = sourceDir() + QStringLiteral("/tests/node/node_modules/@kenjiuno/msgreader");
    if (!QFileInfo(package).isDir())
        GTEST_SKIP() << "tests/node/node_modules is absent (scripts/install-node-tools installs it)";
    const QString node = tool(QStringLiteral("node"), "nodejs");
    ASSERT_FALSE(node.isEmpty());
    const ProcessResult r = run(node, {sourceDir() + QStringLiteral("/tests/node/read-msg.js"), msg_});
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();

    std::function<void(const MimeView &, const QJsonObject &, const std::string &)> compare =
        [&](const MimeView &expected, const QJsonObject &m, const std::string &where) {
            SCOPED_TRACE(where);
            EXPECT_EQ(m.value(QLatin1String("subject")).toString(), expected.subject);
            EXPECT_EQ(m.value(QLatin1String("senderEmail")).toString(), expected.senderAddress);
            EXPECT_EQ(m.value(QLatin1String("senderName")).toString(),
                      expected.senderName.isEmpty() ? expected.senderAddress : expected.senderName);
            EXPECT_EQ(normalizedText(m.value(QLatin1String("body")).toString()), expected.plain);
            EXPECT_EQ(normalizedText(m.value(QLatin1String("html")).toString()), expected.html);
            if (!expected.html.isEmpty()) {
                EXPECT_EQ(m.value(QLatin1String("internetCodepage")).toInt(), 65001);
            }
            if (expected.date >= 0) {
                EXPECT_EQ(QDateTime::fromString(m.value(QLatin1String("clientSubmitTime")).toString(), Qt::ISODateWithMs)
                              .toSecsSinceEpoch(),
                          expected.date);
            }
            EXPECT_EQ(m.value(QLatin1String("messageFlags")).toInt() & 0x8, 0) << "unsent";

            QStringList to, cc;
            for (const QJsonValue &v : m.value(QLatin1String("recipients")).toArray()) {
                const QJsonObject rcpt = v.toObject();
                EXPECT_EQ(rcpt.value(QLatin1String("addressType")).toString(), QLatin1String("SMTP"));
                EXPECT_EQ(rcpt.value(QLatin1String("smtpAddress")).toString(),
                          rcpt.value(QLatin1String("email")).toString());
                (rcpt.value(QLatin1String("recipType")).toString() == QLatin1String("cc") ? cc : to)
                    << rcpt.value(QLatin1String("email")).toString();
            }
            EXPECT_EQ(to, expected.to);
            EXPECT_EQ(cc, expected.cc);

            std::size_t file = 0, message = 0;
            for (const QJsonValue &v : m.value(QLatin1String("attachments")).toArray()) {
                const QJsonObject a = v.toObject();
                if (a.contains(QLatin1String("embedded"))) {
                    ASSERT_LT(message, expected.messages.size());
                    compare(expected.messages[message++], a.value(QLatin1String("embedded")).toObject(),
                            where + " / attached message");
                    continue;
                }
                ASSERT_LT(file, expected.attachments.size());
                const MimeView::Attachment &e = expected.attachments[file++];
                if (!e.name.isEmpty()) {
                    EXPECT_EQ(a.value(QLatin1String("fileName")).toString(), e.name);
                }
                // GMime drops the bytes of a last base64 group that lost its
                // padding (broken.eml); the writer keeps them.
                const QByteArray content = QByteArray::fromBase64(a.value(QLatin1String("content")).toString().toLatin1());
                EXPECT_TRUE(content.startsWith(e.content) && content.size() - e.content.size() < 3)
                    << "attachment " << e.name.toStdString();
            }
            EXPECT_EQ(file, expected.attachments.size());
            EXPECT_EQ(message, expected.messages.size());
        };
    compare(original_, QJsonDocument::fromJson(r.out).object(), GetParam().file);
}

INSTANTIATE_TEST_SUITE_P(MsgCorpus, MsgFileCorpus, ::testing::ValuesIn(corpus),
                         [](const ::testing::TestParamInfo<CorpusCase> &info) {
                             QString name = QString::fromLatin1(info.param.file).section(QLatin1Char('.'), 0, 0);
                             return name.remove(QLatin1Char('-')).toStdString();
                         });

// ---------------------------------------------------------------------------
// Properties that only Outlook looks at, read back through olefile

TEST(MsgFile, MessageProperties)
{
    TempDir dir;
    MessageRecord record = recordOf(corpusMessage(QStringLiteral("plain.eml")));
    record.flagStatus = store::olFlagMarked;
    store::writeMessageFile(record, dir.path(QStringLiteral("plain.msg")));
    const QJsonObject plain = dump(dir.path(QStringLiteral("plain.msg")));

    using namespace store::msg;
    EXPECT_EQ(prop(plain, PR_MESSAGE_CLASS).toString(), QLatin1String("IPM.Note"));
    EXPECT_EQ(prop(plain, PR_SUBJECT).toString(), QStringLiteral("Re: Consegna materiale – settimana 46"));
    EXPECT_EQ(prop(plain, PR_SUBJECT_PREFIX).toString(), QLatin1String("Re: "));
    EXPECT_EQ(prop(plain, PR_NORMALIZED_SUBJECT).toString(), QStringLiteral("Consegna materiale – settimana 46"));
    EXPECT_EQ(prop(plain, PR_DISPLAY_TO).toString(), QLatin1String("Laura Verdi; Ufficio Acquisti"));
    EXPECT_EQ(prop(plain, PR_DISPLAY_CC).toString(), QStringLiteral("José García"));
    EXPECT_TRUE(prop(plain, PR_DISPLAY_BCC).isUndefined()) << "empty strings are left out";
    EXPECT_EQ(prop(plain, PR_INTERNET_MESSAGE_ID).toString(), QLatin1String("<20231113084102.GA1734@mail.example.it>"));
    EXPECT_EQ(prop(plain, PR_IN_REPLY_TO_ID).toString(), QLatin1String("<CAF=xq3n9D2k@mail.example.org>"));
    EXPECT_EQ(prop(plain, PR_INTERNET_REFERENCES).toString(),
              QLatin1String("<CAB1hK7p0m@mail.example.org> <CAF=xq3n9D2k@mail.example.org>"));
    EXPECT_EQ(prop(plain, PR_IMPORTANCE).toInt(), 2);
    EXPECT_EQ(prop(plain, PR_FLAG_STATUS).toInt(), 2);
    EXPECT_EQ(prop(plain, PR_MESSAGE_FLAGS).toInt(), MSGFLAG_READ);
    EXPECT_FALSE(prop(plain, PR_HASATTACH).toBool());
    EXPECT_EQ(prop(plain, PR_MESSAGE_SIZE).toInt(), record.mime.size());
    EXPECT_EQ(prop(plain, PR_STORE_SUPPORT_MASK).toInt() & STORE_UNICODE_OK, STORE_UNICODE_OK);
    EXPECT_EQ(prop(plain, PR_SENDER_ADDRTYPE).toString(), QLatin1String("SMTP"));
    EXPECT_EQ(prop(plain, PR_SENDER_SMTP_ADDRESS).toString(), QLatin1String("marco.bianchi@example.it"));
    EXPECT_EQ(prop(plain, PR_SENT_REPRESENTING_EMAIL_ADDRESS).toString(), QLatin1String("marco.bianchi@example.it"));
    // Times: submitted at the Date header, delivered when the item arrived.
    const QDateTime date(QDate(2023, 11, 13), QTime(8, 41, 2), Qt::UTC);
    EXPECT_EQ(time(plain, PR_CLIENT_SUBMIT_TIME), fileTime(date));
    EXPECT_EQ(time(plain, PR_MESSAGE_DELIVERY_TIME), fileTime(received));
    EXPECT_EQ(time(plain, PR_CREATION_TIME), fileTime(created));
    EXPECT_EQ(time(plain, PR_LAST_MODIFICATION_TIME), fileTime(modified));
    // The original header block, and nothing of the body.
    const QString headers = prop(plain, PR_TRANSPORT_MESSAGE_HEADERS).toString();
    EXPECT_TRUE(headers.startsWith(QLatin1String("Return-Path: <marco.bianchi@example.it>\r\nReceived: from")));
    EXPECT_TRUE(headers.endsWith(QLatin1String("Content-Transfer-Encoding: quoted-printable\r\n")));

    const QJsonArray recipients = plain.value(QLatin1String("recipients")).toArray();
    ASSERT_EQ(recipients.size(), 3);
    const QJsonObject jose = recipients[2].toObject();
    EXPECT_EQ(prop(jose, PR_RECIPIENT_TYPE).toInt(), MAPI_CC);
    EXPECT_EQ(prop(jose, PR_DISPLAY_NAME).toString(), QStringLiteral("José García"));
    EXPECT_EQ(prop(jose, PR_ADDRTYPE).toString(), QLatin1String("SMTP"));
    EXPECT_EQ(prop(jose, PR_EMAIL_ADDRESS).toString(), QLatin1String("jose.garcia@example.es"));
    EXPECT_EQ(prop(jose, PR_ROWID).toInt(), 2);

    // HTML only, sensitivity; sent on behalf of someone else; low priority.
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("html.eml"))), dir.path(QStringLiteral("h.msg")));
    const QJsonObject html = dump(dir.path(QStringLiteral("h.msg")));
    EXPECT_EQ(prop(html, PR_SENSITIVITY).toInt(), 2);
    EXPECT_EQ(prop(html, PR_INTERNET_CPID).toInt(), CP_UTF8);
    EXPECT_TRUE(prop(html, PR_BODY).isUndefined());
    EXPECT_TRUE(prop(html, PR_SUBJECT_PREFIX).isUndefined());
    EXPECT_TRUE(prop(html, PR_IMPORTANCE).isUndefined());

    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("alternative.eml"))), dir.path(QStringLiteral("a.msg")));
    const QJsonObject alternative = dump(dir.path(QStringLiteral("a.msg")));
    EXPECT_EQ(prop(alternative, PR_IMPORTANCE).toInt(), 0);
    EXPECT_EQ(prop(alternative, PR_SENDER_NAME).toString(), QLatin1String("Assistenz Vertrieb"));
    EXPECT_EQ(prop(alternative, PR_SENDER_EMAIL_ADDRESS).toString(), QLatin1String("assistenz@example.de"));
    EXPECT_EQ(prop(alternative, PR_SENT_REPRESENTING_NAME).toString(), QLatin1String("Hannah Schmidt"));
    EXPECT_EQ(prop(alternative, PR_SENT_REPRESENTING_SMTP_ADDRESS).toString(), QLatin1String("hannah.schmidt@example.de"));
}

TEST(MsgFile, AttachmentProperties)
{
    using namespace store::msg;
    TempDir dir;
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("attachments.eml"))), dir.path(QStringLiteral("a.msg")));
    const QJsonObject message = dump(dir.path(QStringLiteral("a.msg")));
    EXPECT_EQ(prop(message, PR_MESSAGE_FLAGS).toInt(), MSGFLAG_READ | MSGFLAG_HASATTACH);
    EXPECT_TRUE(prop(message, PR_HASATTACH).toBool());

    const QJsonArray attachments = message.value(QLatin1String("attachments")).toArray();
    ASSERT_EQ(attachments.size(), 3);
    const struct {
        QString longName, extension, mimeTag;
        int size;
    } expected[] = {
        {QStringLiteral("報告書_2023-11.pdf"), QStringLiteral(".pdf"), QStringLiteral("application/pdf"), 6071},
        {QStringLiteral("Übersicht März €.csv"), QStringLiteral(".csv"), QStringLiteral("text/csv"), 101},
        {QStringLiteral("vuoto.bin"), QStringLiteral(".bin"), QStringLiteral("application/octet-stream"), 0},
    };
    static const QRegularExpression shortName(QStringLiteral(R"(^[A-Z0-9_~!#$%&'()@^`{}-]{1,8}(\.[A-Z0-9_]{1,3})?$)"),
                                              QRegularExpression::CaseInsensitiveOption);
    for (int i = 0; i < 3; ++i) {
        SCOPED_TRACE(expected[i].longName.toStdString());
        const QJsonObject a = attachments[i].toObject();
        EXPECT_EQ(prop(a, PR_ATTACH_METHOD).toInt(), ATTACH_BY_VALUE);
        EXPECT_EQ(prop(a, PR_ATTACH_LONG_FILENAME).toString(), expected[i].longName);
        EXPECT_EQ(prop(a, PR_DISPLAY_NAME).toString(), expected[i].longName);
        EXPECT_TRUE(shortName.match(prop(a, PR_ATTACH_FILENAME).toString()).hasMatch())
            << prop(a, PR_ATTACH_FILENAME).toString().toStdString();
        EXPECT_EQ(prop(a, PR_ATTACH_EXTENSION).toString(), expected[i].extension);
        EXPECT_EQ(prop(a, PR_ATTACH_MIME_TAG).toString(), expected[i].mimeTag);
        EXPECT_EQ(prop(a, PR_ATTACH_NUM).toInt(), i);
        EXPECT_EQ(prop(a, PR_ATTACH_SIZE).toInt(), expected[i].size);
        EXPECT_EQ(prop(a, PR_ATTACH_DATA_BIN).toObject().value(QLatin1String("size")).toInt(), expected[i].size);
        EXPECT_EQ(prop(a, PR_RENDERING_POSITION).toDouble(), 4294967295.0);
        EXPECT_TRUE(prop(a, PR_ATTACHMENT_HIDDEN).isUndefined());
    }

    // The image that the HTML shows is hidden; the attached file is not.
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("inline-image.eml"))), dir.path(QStringLiteral("i.msg")));
    const QJsonArray inlined = dump(dir.path(QStringLiteral("i.msg"))).value(QLatin1String("attachments")).toArray();
    ASSERT_EQ(inlined.size(), 2);
    const QJsonObject image = inlined[0].toObject();
    EXPECT_TRUE(prop(image, PR_ATTACHMENT_HIDDEN).toBool());
    EXPECT_EQ(prop(image, PR_ATTACH_FLAGS).toInt(), ATT_MHTML_REF);
    EXPECT_EQ(prop(image, PR_ATTACH_CONTENT_ID).toString(), QLatin1String("logo-v2.png@studio.example"));
    EXPECT_EQ(prop(image, PR_ATTACH_MIME_TAG).toString(), QLatin1String("image/png"));
    EXPECT_TRUE(prop(inlined[1].toObject(), PR_ATTACHMENT_HIDDEN).isUndefined());
}

TEST(MsgFile, AttachedMessageIsEmbedded)
{
    using namespace store::msg;
    TempDir dir;
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("forwarded.eml"))), dir.path(QStringLiteral("f.msg")));
    const QJsonArray attachments = dump(dir.path(QStringLiteral("f.msg"))).value(QLatin1String("attachments")).toArray();
    ASSERT_EQ(attachments.size(), 1);
    const QJsonObject a = attachments[0].toObject();
    EXPECT_EQ(prop(a, PR_ATTACH_METHOD).toInt(), ATTACH_EMBEDDED_MSG);
    EXPECT_EQ(prop(a, PR_ATTACH_DATA_OBJ).toString(), QLatin1String("object"));
    EXPECT_EQ(prop(a, PR_ATTACH_MIME_TAG).toString(), QLatin1String("message/rfc822"));
    EXPECT_EQ(prop(a, PR_DISPLAY_NAME).toString(), QLatin1String("Fattura 2023/118"));
    EXPECT_EQ(prop(a, PR_ATTACH_LONG_FILENAME).toString(), QLatin1String("Fattura 2023-118.eml"));

    // olecheck.py has checked the 24-byte header and the absence of a
    // named-property storage; here the content.
    const QJsonObject embedded = a.value(QLatin1String("embedded")).toObject();
    EXPECT_EQ(prop(embedded, PR_MESSAGE_CLASS).toString(), QLatin1String("IPM.Note"));
    EXPECT_EQ(prop(embedded, PR_SUBJECT).toString(), QLatin1String("Fattura 2023/118"));
    EXPECT_EQ(prop(embedded, PR_SENDER_EMAIL_ADDRESS).toString(), QLatin1String("amministrazione@fornitore.example"));
    EXPECT_EQ(prop(embedded, PR_MESSAGE_FLAGS).toInt(), MSGFLAG_READ | MSGFLAG_HASATTACH);
    EXPECT_EQ(embedded.value(QLatin1String("recipients")).toArray().size(), 1);
    const QJsonArray inner = embedded.value(QLatin1String("attachments")).toArray();
    ASSERT_EQ(inner.size(), 1);
    EXPECT_EQ(prop(inner[0].toObject(), PR_ATTACH_LONG_FILENAME).toString(), QLatin1String("timbro.png"));
}

TEST(MsgFile, ManyRecipients)
{
    using namespace store::msg;
    TempDir dir;
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("many-recipients.eml"))), dir.path(QStringLiteral("m.msg")));
    const QJsonObject message = dump(dir.path(QStringLiteral("m.msg")));
    const QJsonArray recipients = message.value(QLatin1String("recipients")).toArray();
    ASSERT_EQ(recipients.size(), 300);
    int to = 0, cc = 0;
    for (int i = 0; i < recipients.size(); ++i) {
        const QJsonObject r = recipients[i].toObject();
        EXPECT_EQ(prop(r, PR_ROWID).toInt(), i);
        (prop(r, PR_RECIPIENT_TYPE).toInt() == MAPI_TO ? to : cc)++;
    }
    EXPECT_EQ(to, 220);
    EXPECT_EQ(cc, 80);
    EXPECT_EQ(prop(recipients[9].toObject(), PR_DISPLAY_NAME).toString(), QStringLiteral("Nicolò Rossi"));
    EXPECT_EQ(prop(message, PR_DISPLAY_TO).toString().count(QLatin1String("; ")), 219);
}

// Other item kinds keep their class, their body, and as attachments what
// their message carries besides (here the calendar data of an invitation).
TEST(MsgFile, OtherItemKinds)
{
    using namespace store::msg;
    const struct {
        store::ItemType type;
        const char *messageClass;
    } kinds[] = {{store::olAppointmentItem, "IPM.Appointment"}, {store::olContactItem, "IPM.Contact"},
                 {store::olTaskItem, "IPM.Task"},               {store::olJournalItem, "IPM.Activity"},
                 {store::olNoteItem, "IPM.StickyNote"}};
    TempDir dir;
    const QByteArray mime = corpusMessage(QStringLiteral("calendar.eml"));
    for (const auto &kind : kinds) {
        SCOPED_TRACE(kind.messageClass);
        const QString path = dir.path(QString::fromLatin1(kind.messageClass) + QStringLiteral(".msg"));
        store::writeMessageFile(recordOf(mime, kind.type, QString::fromLatin1(kind.messageClass)), path);
        const QJsonObject m = dump(path);
        EXPECT_EQ(prop(m, PR_MESSAGE_CLASS).toString(), QLatin1String(kind.messageClass));
        EXPECT_EQ(prop(m, PR_SUBJECT).toString(), QLatin1String("Riunione di budget 2024"));
        EXPECT_TRUE(prop(m, PR_BODY).toString().contains(QLatin1String("Dove: Sala Verde")));
        EXPECT_EQ(time(m, PR_CREATION_TIME), fileTime(created));
        const QJsonArray attachments = m.value(QLatin1String("attachments")).toArray();
        ASSERT_EQ(attachments.size(), 2);
        EXPECT_EQ(prop(attachments[0].toObject(), PR_ATTACH_MIME_TAG).toString(), QLatin1String("text/calendar"));
        EXPECT_EQ(prop(attachments[1].toObject(), PR_ATTACH_LONG_FILENAME).toString(), QLatin1String("invite.ics"));
    }
}

// The item's own subject is the one that counts.
TEST(MsgFile, RecordSubjectComesFirst)
{
    using namespace store::msg;
    TempDir dir;
    MessageRecord record = recordOf(corpusMessage(QStringLiteral("plain.eml")));
    record.subject = QStringLiteral("AW: Neuer Betreff");
    store::writeMessageFile(record, dir.path(QStringLiteral("s.msg")));
    const QJsonObject m = dump(dir.path(QStringLiteral("s.msg")));
    EXPECT_EQ(prop(m, PR_SUBJECT).toString(), QLatin1String("AW: Neuer Betreff"));
    EXPECT_EQ(prop(m, PR_SUBJECT_PREFIX).toString(), QLatin1String("AW: "));
    EXPECT_EQ(prop(m, PR_NORMALIZED_SUBJECT).toString(), QLatin1String("Neuer Betreff"));
}

TEST(MsgFile, SubjectPrefix)
{
    const struct {
        const char16_t *subject, *prefix, *normalized;
    } cases[] = {
        {u"Re: Ordine", u"Re: ", u"Ordine"},
        {u"FWD:  Fattura", u"FWD:  ", u"Fattura"},
        {u"Réf: Dossier", u"Réf: ", u"Dossier"},
        {u"Re:Ordine", u"", u"Re:Ordine"},        // no blank after the colon
        {u"Fwd2: x", u"", u"Fwd2: x"},            // digits are no prefix
        {u"Info: x", u"", u"Info: x"},            // four letters
        {u"Re : x", u"", u"Re : x"},
        {u"Ordine 12: consegna", u"", u"Ordine 12: consegna"},
        {u"Re: ", u"Re: ", u""},
        {u"", u"", u""},
    };
    for (const auto &c : cases) {
        const auto [prefix, normalized] = store::msg::splitSubject(QString::fromUtf16(c.subject));
        EXPECT_EQ(prefix, QString::fromUtf16(c.prefix)) << QString::fromUtf16(c.subject).toStdString();
        EXPECT_EQ(normalized, QString::fromUtf16(c.normalized)) << QString::fromUtf16(c.subject).toStdString();
    }
}

TEST(MsgFile, ShortFileNames)
{
    store::msg::ShortNames taken;
    const struct {
        const char16_t *longName, *shortName;
    } cases[] = {
        {u"report.pdf", u"report.pdf"},  // fits already
        {u"Preventivo città.pdf", u"PREVEN~1.PDF"},
        {u"Preventivo città 2.pdf", u"PREVEN~2.PDF"},
        {u"archive.tar.gz", u"ARCHIV~1.GZ"},
        {u"報告書.docx", u"ATT~1.DOC"},
        {u"noextension", u"NOEXTE~1"},
        {u"REPORT.PDF", u"REPORT~1.PDF"},  // "report.pdf" is taken
        {u"Preventivi.pdf", u"PREVEN~3.PDF"},  // another stem, the same first six characters
        {u"PREVEN~4.PDF", u"PREVEN~4.PDF"},     // fits, and is taken from now on
        {u"Preventivo 5.pdf", u"PREVEN~5.PDF"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(store::msg::shortFileName(QString::fromUtf16(c.longName), taken), QString::fromUtf16(c.shortName));
    // Thousands of one stem take linear time: the last is numbered on.
    for (int i = 0; i < 20000; ++i)
        store::msg::shortFileName(QStringLiteral("allegato-%1.bin").arg(i), taken);
    EXPECT_EQ(store::msg::shortFileName(QStringLiteral("allegato-x.bin"), taken), QStringLiteral("AL~20001.BIN"));
}

// ---------------------------------------------------------------------------
// Files: same bytes for the same record; nothing left behind by a failure

TEST(MsgFile, SameRecordGivesSameBytes)
{
    TempDir dir;
    for (const char *name : {"attachments.eml", "forwarded.eml", "many-recipients.eml"}) {
        const MessageRecord record = recordOf(corpusMessage(QString::fromLatin1(name)));
        const QString one = dir.path(QStringLiteral("one-%1.msg").arg(QLatin1String(name)));
        const QString two = dir.path(QStringLiteral("two-%1.msg").arg(QLatin1String(name)));
        store::writeMessageFile(record, one);
        store::writeMessageFile(record, two);
        EXPECT_FALSE(readFile(one).isEmpty());
        EXPECT_EQ(readFile(one), readFile(two)) << name;
    }
}

TEST(MsgFile, NeverReplacesAnExistingFile)
{
    TempDir dir;
    const QString path = dir.path(QStringLiteral("m.msg"));
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("attachments.eml"))), path);
    try {
        store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("plain.eml"))), path);
        ADD_FAILURE() << "an existing file was replaced";
    } catch (const store::Error &e) {
        EXPECT_EQ(e.kind(), store::ErrorKind::Exists);
    }
    EXPECT_GT(dump(path).value(QLatin1String("attachments")).toArray().size(), 0);
    EXPECT_EQ(dir.entries(), QStringList{QStringLiteral("m.msg")});
}

/// Makes writes beyond `bytes` fail the way a full disk does.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes)
    {
        getrlimit(RLIMIT_FSIZE, &old_);
        oldHandler_ = std::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = old_;
        limit.rlim_cur = bytes;
        setrlimit(RLIMIT_FSIZE, &limit);
    }
    ~FileSizeLimit()
    {
        setrlimit(RLIMIT_FSIZE, &old_);
        std::signal(SIGXFSZ, oldHandler_);
    }

private:
    rlimit old_{};
    void (*oldHandler_)(int);
};

TEST(MsgFile, FailedWriteLeavesNothingBehind)
{
    const MessageRecord record = recordOf(corpusMessage(QStringLiteral("many-recipients.eml")));

    {
        SCOPED_TRACE("directory does not exist");
        TempDir dir;
        const QString path = dir.path(QStringLiteral("missing/m.msg"));
        try {
            store::writeMessageFile(record, path);
            ADD_FAILURE() << "no error";
        } catch (const store::Error &e) {
            EXPECT_EQ(e.kind(), store::ErrorKind::NotFound);
            EXPECT_TRUE(e.message().contains(path));
        }
        EXPECT_TRUE(dir.entries().isEmpty());
    }
    {
        SCOPED_TRACE("name refused by the file system");
        TempDir dir;
        EXPECT_THROW(store::writeMessageFile(record, dir.path(QString(300, QLatin1Char('x')) + QStringLiteral(".msg"))),
                     store::Error);
        EXPECT_TRUE(dir.entries().isEmpty()) << dir.entries().join(QLatin1Char(' ')).toStdString();
    }
    {
        SCOPED_TRACE("a directory holds the name");
        TempDir dir;
        QDir(dir.dir()).mkpath(QStringLiteral("m.msg/inside"));
        EXPECT_THROW(store::writeMessageFile(record, dir.path(QStringLiteral("m.msg"))), store::Error);
        EXPECT_EQ(dir.entries(), QStringList{QStringLiteral("m.msg")});
    }
    {
        SCOPED_TRACE("disk full: the file that had the name stays as it was");
        TempDir dir;
        const QString path = dir.path(QStringLiteral("m.msg"));
        {
            QFile old(path);
            ASSERT_TRUE(old.open(QIODevice::WriteOnly));
            old.write("previous content");
        }
        {
            const FileSizeLimit limit(64 * 1024);
            try {
                store::writeMessageFile(record, path);
                ADD_FAILURE() << "no error";
            } catch (const store::Error &e) {
                EXPECT_EQ(e.kind(), store::ErrorKind::Temporary) << e.what();
            }
        }
        EXPECT_EQ(dir.entries(), QStringList{QStringLiteral("m.msg")});
        EXPECT_EQ(readFile(path), QByteArray("previous content"));
    }
}

TEST(MsgFile, SyncMessageFiles)
{
    TempDir dir;
    store::writeMessageFile(recordOf(corpusMessage(QStringLiteral("plain.eml"))), dir.path(QStringLiteral("m.msg")));
    EXPECT_NO_THROW(store::syncMessageFiles(dir.dir()));
    try {
        store::syncMessageFiles(dir.path(QStringLiteral("missing")));
        ADD_FAILURE() << "no error";
    } catch (const store::Error &e) {
        EXPECT_EQ(e.kind(), store::ErrorKind::NotFound);
    }
}

// ---------------------------------------------------------------------------
// Real mail of public lists, broken messages included

TEST(MsgFile, PublicListsGiveSoundFiles)
{
    const QString corpora = corporaDir(QStringLiteral("public-lists"));
    if (corpora.isEmpty())
        GTEST_SKIP() << "the shared corpus of public lists is absent";
    TempDir dir;
    QStringList written;
    QDirIterator it(corpora, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = dir.path(QStringLiteral("%1.msg").arg(written.size()));
        try {
            store::writeMessageFile(recordOf(readFile(source)), target);
        } catch (const store::Error &e) {
            ADD_FAILURE() << source.toStdString() << ": " << e.what();
            continue;
        }
        written << target;
    }
    ASSERT_GT(written.size(), 100);
    const ProcessResult check = runOlecheck(written);
    EXPECT_EQ(check.exitCode, 0) << check.err.toStdString();
    EXPECT_TRUE(check.out.isEmpty()) << check.out.left(4000).toStdString();
}

}  // namespace
