// Items that Outlook wrote into a personal folder file (no source of
// Vestrano's in them) saved as message files: written from their own
// properties, every one of them, of every type, with recipients,
// attachments, attached messages and named properties. Outside readers
// check both sides: python3-pypff reads the PST and olefile the message
// files (tests/message/properties.py), pst-extractor the recipients,
// pffexport the attached messages; olefile also finds each name through the
// hash buckets of the name streams.
//
// The files: a PST made here as Outlook leaves one (an RTF-only text, an
// attached message, properties of many types, named ones of three property
// sets) and the Outlook-made files of the shared corpora.
#include "msg/readers.h"

#include "store/application.h"
#include "store/backend.h"
#include "store/message/rtfcompression.h"
#include "store/pst/messaging/messaging.h"
#include "store/pst/messaging/schema.h"
#include "store/pst/model/pstmessage.h"
#include "store/pststore/pststore.h"

#include "support/testsupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace {

using namespace pst::messaging;
using namespace pst::messaging::schema;
using pst::Bytes;
using pst::Nid;
using pst::ltp::makeTag;
using pst::ltp::PropertyName;
using pst::ltp::PropertySet;
using pst::ltp::PropTag;
using namespace pst::ltp;

constexpr std::array<std::uint8_t, 16> kUid = {0x4F, 0x75, 0x74, 0x6C, 0x6F, 0x6F, 0x6B, 0x49,
                                               0x74, 0x65, 0x6D, 0x73, 0x00, 0x01, 0x02, 0x03};
constexpr std::uint64_t kTime = 0x01DA3B1C2D3E4F50;
constexpr Guid kPsetidAppointment = {0x02, 0x20, 0x06, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};
// A property set of some add-in.
constexpr Guid kAddIn = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                         0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};

constexpr PropTag kBody = makeTag(0x1000, PtypString);
constexpr PropTag kRtfCompressed = makeTag(0x1009, PtypBinary);
constexpr PropTag kTransportHeaders = makeTag(0x007D, PtypString);
constexpr PropTag kSmtpAddress = makeTag(0x39FE, PtypString);

// The properties that only one side has, by what the container is: the
// message file says that its strings are Unicode (a store property in a
// PST), and an empty string is no stream in a message file.
const QString kStoreSupportMask = QStringLiteral("340d0003");

// HTML encapsulated in RTF, as Outlook keeps an HTML text in RTF only.
constexpr char kHtmlRtf[] =
    "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
    "{\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}\\htmlrtf {\\htmlrtf0 Caff\\'e8 "
    "{\\*\\htmltag84 <b>}\\htmlrtf {\\b\\htmlrtf0 forte{\\*\\htmltag92 </b>}\\htmlrtf }\\htmlrtf0 "
    "\\htmlrtf\\par\\htmlrtf0 }{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}";

Bytes latin(std::string_view text)
{
    return Bytes(text.begin(), text.end());
}

Bytes bytes(const QByteArray &data)
{
    return Bytes(data.begin(), data.end());
}

Bytes utf16(std::string_view utf8)
{
    return utf16FromUtf8(utf8);
}

Bytes pattern(std::size_t size, std::uint8_t seed)
{
    Bytes out(size);
    for (std::size_t i = 0; i < size; ++i)
        out[i] = std::uint8_t(seed + i * 7 + i / 251);
    return out;
}

PropertySet recipient(const char *name, const char *address, std::int32_t type)
{
    PropertySet r;
    r.setInt32(PidTagRecipientType, type);
    r.setString(PidTagDisplayName, name);
    r.setString(PidTagAddressType, "SMTP");
    r.setString(PidTagEmailAddress, address);
    r.setString(kSmtpAddress, address);
    r.setInt32(PidTagObjectType, 6);
    r.setInt32(PidTagDisplayType, 0);
    return r;
}

Attachment byValue(const char *name, Bytes data)
{
    Attachment a;
    a.properties.setInt32(PidTagAttachMethod, kAttachByValue);
    a.properties.setString(PidTagAttachLongFilename, name);
    a.properties.setString(PidTagAttachFilename, name);
    a.properties.setBinary(PidTagAttachDataBinary, std::move(data));
    return a;
}

// A PST as Outlook leaves one: mail whose only text is RTF, with two
// recipients, an attachment larger than a heap holds and an attached
// message (itself with a recipient, an attachment and a named property);
// properties of every kind of type; an appointment with the named
// properties of its kind. Its path.
QString writeOutlookFile(const readers::TempDir &dir)
{
    const QString path = dir.path(QStringLiteral("outlook.pst"));
    auto ms = MessageStore::create(path.toStdString(), "Outlook", kUid, kTime);
    const Nid inbox = ms->addFolder(ms->ipmSubtree(), "Posta in arrivo", containerClassOf(0));
    const Nid calendar = ms->addFolder(ms->ipmSubtree(), "Calendario", containerClassOf(1));
    const auto named = [&](PropertyName name, PropType type) { return makeTag(ms->namedProperty(name), type); };

    Message note;
    PropertySet &p = note.properties;
    p.setString(PidTagMessageClass, "IPM.Note");
    p.setString(PidTagSubject, "Solo RTF: è così");
    p.setString(PidTagConversationTopic, "Solo RTF: è così");
    p.setBinary(kRtfCompressed,
                bytes(store::msg::compressRtf("{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0 Testo soltanto in RTF\\par}")));
    p.setTime(PidTagMessageDeliveryTime, kTime);
    p.setTime(PidTagClientSubmitTime, kTime - 600000000);
    p.setString(PidTagSentRepresentingName, "Mario Rossi");
    p.setString(kTransportHeaders, "From: Mario Rossi <mario@example.com>\r\nSubject: Solo RTF\r\n"
                                   "Message-ID: <solo-rtf@example.com>\r\n");
    p.setInt32(PidTagImportance, 2);
    p.setInt32(PidTagMessageFlags, kMessageFlagRead);
    // Named properties of the three kinds of property set, and a value of
    // each kind of type.
    p.setBool(named({PSETID_Common, 0x8503, {}}, PtypBoolean), true);
    p.set(named({kPsPublicStrings, 0, u"Keywords"}, PtypMultipleString),
          encodeMultiple({utf16("rosso"), utf16("verde"), utf16("blu")}));
    p.setDouble(named({kAddIn, 1, {}}, PtypFloating64), 3.25);
    p.setInt64(named({kAddIn, 2, {}}, PtypInteger64), 0x123456789A);
    p.setInt16(named({kAddIn, 3, {}}, PtypInteger16), -7);
    p.set(named({kAddIn, 0, u"x-guid"}, PtypGuid), pattern(16, 9));
    p.set(named({kAddIn, 0, u"x-ansi"}, PtypString8), latin("testo a 8 bit"));
    p.set(named({kAddIn, 0, u"x-longs"}, PtypMultipleInteger32), Bytes{1, 0, 0, 0, 2, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF});
    p.set(named({kAddIn, 0, u"x-blobs"}, PtypMultipleBinary), encodeMultiple({pattern(5, 1), Bytes{}, pattern(40, 2)}));
    p.set(named({kAddIn, 0, u"x-times"}, PtypMultipleTime), pattern(16, 3));
    note.recipients.push_back(recipient("Anna Bianchi", "anna@example.com", 1));
    note.recipients.push_back(recipient("Luca Verdi", "luca@example.com", 2));
    note.attachments.push_back(byValue("dati.bin", pattern(9000, 5)));

    auto inner = std::make_shared<Message>();
    inner->properties.setString(PidTagMessageClass, "IPM.Note");
    inner->properties.setString(PidTagSubject, "Messaggio allegato");
    inner->properties.setString(kBody, "Il testo del messaggio allegato.\r\n");
    inner->properties.setTime(PidTagMessageDeliveryTime, kTime - 864000000000);
    inner->properties.setString(named({kAddIn, 0, u"x-inner"}, PtypString), "solo dentro");
    inner->recipients.push_back(recipient("Carla Neri", "carla@example.com", 1));
    inner->attachments.push_back(byValue("nota.txt", latin("una nota\r\n")));
    Attachment attached;
    attached.properties.setString(PidTagDisplayName, "Messaggio allegato");
    attached.embedded = inner;
    note.attachments.push_back(std::move(attached));
    ms->addMessage(inbox, note);

    // HTML that Outlook kept as RTF only.
    Message htmlInRtf;
    htmlInRtf.properties.setString(PidTagMessageClass, "IPM.Note");
    htmlInRtf.properties.setString(PidTagSubject, "HTML in RTF");
    htmlInRtf.properties.setBinary(kRtfCompressed, bytes(store::msg::compressRtf(kHtmlRtf)));
    ms->addMessage(inbox, htmlInRtf);

    Message appointment;
    PropertySet &a = appointment.properties;
    a.setString(PidTagMessageClass, "IPM.Appointment");
    a.setString(PidTagSubject, "Riunione");
    a.setString(kBody, "Ordine del giorno.\r\n");
    a.setTime(named({kPsetidAppointment, 0x820D, {}}, PtypTime), kTime + 36000000000);
    a.setTime(named({kPsetidAppointment, 0x820E, {}}, PtypTime), kTime + 72000000000);
    a.setString(named({kPsetidAppointment, 0x8208, {}}, PtypString), "Sala grande");
    a.setInt32(named({kPsetidAppointment, 0x8205, {}}, PtypInteger32), 2);
    ms->addMessage(calendar, appointment);
    ms->commit();
    ms->close();
    return path;
}

// A writable copy of a file of the corpus, without the password a store
// may have (the messages stay as they are); "" when the corpus is absent.
QString corpusCopy(const readers::TempDir &dir, const QString &name)
{
    const QString from = testsupport::pstCorpusDir() + QLatin1Char('/') + name;
    const QString to = dir.path(name);
    if (testsupport::pstCorpusDir().isEmpty() || !QFile::exists(from) || !QFile::copy(from, to))
        return {};
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
    auto ms = MessageStore::open(to.toStdString());
    if (ms->passwordCrc().value_or(0) != 0) {
        ms->setPasswordCrc(std::nullopt);
        ms->commit();
    }
    ms->close();
    return to;
}

QJsonValue runJson(const QString &program, const QStringList &args)
{
    const readers::ProcessResult r = readers::run(program, args);
    EXPECT_EQ(r.exitCode, 0) << program.toStdString() << ": " << r.err.toStdString();
    const QJsonDocument doc = QJsonDocument::fromJson(r.out);
    return doc.isArray() ? QJsonValue(doc.array()) : QJsonValue(doc.object());
}

QJsonValue script(const char *name, const QStringList &files)
{
    return runJson(readers::python(),
                   QStringList{readers::sourceDir() + QStringLiteral("/tests/message/") + QString::fromUtf8(name)} + files);
}

QJsonValue properties(const QStringList &files)
{
    return script("properties.py", files);
}

// pst-extractor's view of every message of a file, by NID.
std::map<Nid, QJsonObject> pstExtractorView(const QString &pst)
{
    std::map<Nid, QJsonObject> out;
    const QJsonValue all =
        runJson(QStringLiteral("node"), {readers::sourceDir() + QStringLiteral("/tests/node/pst-properties.js"), pst});
    for (const QJsonValue &m : all.toArray())
        out[Nid(m[QStringLiteral("identifier")].toInteger())] = m.toObject();
    return out;
}

std::string text(const QJsonValue &value)
{
    return QJsonDocument(QJsonArray{value}).toJson(QJsonDocument::Compact).toStdString();
}

// An empty string is no value (a PST may keep it, a message file does not).
bool emptyString(const QString &key, const QJsonValue &value)
{
    return (key.endsWith(QLatin1String("001f")) || key.endsWith(QLatin1String("001e"))) && value.toString().isEmpty();
}

// One object's properties as the two readers read them: the same keys
// (named properties by their names) and values.
void compareProperties(const QJsonObject &msg, const QJsonObject &pst, const std::string &where)
{
    for (auto it = pst.begin(); it != pst.end(); ++it) {
        if (emptyString(it.key(), it.value()))
            continue;
        EXPECT_EQ(text(msg.value(it.key())), text(it.value())) << where << " property " << it.key().toStdString();
    }
    for (auto it = msg.begin(); it != msg.end(); ++it)
        EXPECT_TRUE(pst.contains(it.key()) || it.key() == kStoreSupportMask)
            << where << ": only the message file has property " << it.key().toStdString();
}

// Every item of every folder below `folder` (whose path is `path`), with
// the NID in its entry id and its place: the folder's path and its number
// there.
using ItemVisit = std::function<void(const store::ItemPtr &, Nid, const QString &)>;
void eachItem(const store::FolderPtr &folder, const QString &path, const ItemVisit &f)
{
    const store::ItemsPtr items = folder->Items();
    for (int i = 1; i <= items->Count(); ++i) {
        const store::ItemPtr item = items->Item(i);
        f(item, Nid(*store::parseEntryId(item->EntryID(), folder->StoreID(), 'E')), path + QStringLiteral("/%1").arg(i));
    }
    const store::FoldersPtr subs = folder->Folders();
    for (int i = 1; i <= subs->Count(); ++i) {
        const store::FolderPtr sub = subs->Item(i);
        eachItem(sub, path.isEmpty() ? sub->Name() : path + QLatin1Char('/') + sub->Name(), f);
    }
}

// An attached message in the message file against pffexport's export of
// it: its subject, recipients' addresses, plain text (where pffexport
// shows them), the bytes of its attachments and its own attached messages.
void compareAttached(const QJsonObject &msg, const QJsonObject &exported, const std::string &where)
{
    const QJsonObject p = msg[QStringLiteral("properties")].toObject();
    if (!exported[QStringLiteral("subject")].isNull()) {
        EXPECT_EQ(p.value(QStringLiteral("0037001f")).toString().toStdString(),
                  exported[QStringLiteral("subject")].toString().toStdString())
            << where;
    }
    if (!exported[QStringLiteral("body")].toString().isEmpty()) {
        EXPECT_EQ(p.value(QStringLiteral("1000001f")).toString().toStdString(),
                  exported[QStringLiteral("body")].toString().toStdString())
            << where;
    }
    QJsonArray addresses;
    for (const QJsonValue &r : msg[QStringLiteral("recipients")].toArray())
        addresses.append(r[QStringLiteral("3003001f")]);
    EXPECT_EQ(text(addresses), text(exported[QStringLiteral("addresses")])) << where;
    QJsonArray data;
    QJsonArray inner;
    for (const QJsonValue &a : msg[QStringLiteral("attachments")].toArray()) {
        if (a[QStringLiteral("embedded")].isObject())
            inner.append(a[QStringLiteral("embedded")]);
        else
            data.append(a[QStringLiteral("properties")][QStringLiteral("37010102")]);
    }
    EXPECT_EQ(text(data), text(exported[QStringLiteral("attachments")])) << where;
    const QJsonArray innerExported = exported[QStringLiteral("messages")].toArray();
    ASSERT_EQ(inner.size(), innerExported.size()) << where;
    for (qsizetype i = 0; i < inner.size(); ++i)
        compareAttached(inner[i].toObject(), innerExported[i].toObject(), where + " > " + std::to_string(i));
}

// What the message file of each item holds, against what the readers of
// the PST read of the item.
struct Exported {
    QString pst;
    std::map<Nid, QString> files;    // the message file of each item
    std::map<Nid, QString> headers;  // the header block the store gives for it
    std::map<Nid, QString> places;   // its folder's path and its number there
};

Exported exportAll(const QString &pst, const readers::TempDir &dir)
{
    Exported out{pst, {}, {}, {}};
    auto app = store::createApplication(store::Profile{});
    store::NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
    ns->AddStore(pst);
    const store::FolderPtr root = ns->Folders()->GetLast();
    const QString stem = QFileInfo(pst).completeBaseName();
    eachItem(root, QString(), [&](const store::ItemPtr &item, Nid nid, const QString &place) {
        out.places[nid] = place;
        item->Subject();  // as the archive run reads it before its writer writes
        const QString file = dir.path(QStringLiteral("%1-%2.msg").arg(stem).arg(nid));
        item->SaveAs(file);
        out.files[nid] = file;
        out.headers[nid] = QString::fromUtf8(store::headerBlockOf(*item));
    });
    ns->RemoveStore(root);
    return out;
}

}  // namespace

TEST(OutlookItems, EveryItemIsWrittenWithAllItsProperties)
{
    readers::TempDir dir;
    QStringList pstFiles{writeOutlookFile(dir)};
    for (const char *name : {"dist-list.pst", "passworded.pst"})
        if (const QString copy = corpusCopy(dir, QString::fromUtf8(name)); !copy.isEmpty())
            pstFiles << copy;
    int items = 0, attachments = 0, embedded = 0, named = 0;
    for (const QString &pst : pstFiles) {
        const std::string file = QFileInfo(pst).fileName().toStdString();
        const Exported exported = exportAll(pst, dir);
        ASSERT_FALSE(exported.files.empty()) << file;
        // pypff's view of every message of the file, by NID.
        std::map<Nid, QJsonObject> pstView;
        for (const QJsonValue &m : properties({pst}).toArray())
            pstView[Nid(m[QStringLiteral("identifier")].toInteger())] = m.toObject();
        QStringList msgFiles;
        for (const auto &[nid, path] : exported.files)
            msgFiles << path;
        const QJsonArray msgView = properties(msgFiles).toArray();
        ASSERT_EQ(msgView.size(), msgFiles.size());
        // The files keep the rules of the format (olecheck.py). The message
        // flags are the item's own: Outlook flags an appointment's
        // exceptions unsent.
        const readers::ProcessResult check = readers::runOlecheck(msgFiles);
        for (const QByteArray &defect : check.out.split('\n'))
            if (!defect.isEmpty() && !defect.endsWith("message flagged unsent"))
                ADD_FAILURE() << defect.toStdString();
        const std::map<Nid, QJsonObject> extractorView = pstExtractorView(pst);
        const QJsonObject attachedView = script("attached.py", {pst}).toObject();
        std::size_t index = 0;
        for (const auto &[nid, path] : exported.files) {
            const std::string where = file + " item " + std::to_string(nid);
            const QJsonObject msg = msgView[qsizetype(index++)].toObject();
            ASSERT_TRUE(pstView.count(nid)) << where << ": pypff does not list it";
            const QJsonObject &pstMessage = pstView[nid];
            const QJsonObject msgProperties = msg[QStringLiteral("properties")].toObject();
            compareProperties(msgProperties, pstMessage[QStringLiteral("properties")].toObject(), where);
            for (auto it = msgProperties.begin(); it != msgProperties.end(); ++it)
                named += it.key().contains(QLatin1Char('/')) ? 1 : 0;
            // Every name is found through the hash buckets too.
            EXPECT_EQ(text(msg[QStringLiteral("unbucketed")]), "[[]]") << where;
            // The recipients, as pst-extractor lists them (the types it
            // knows; a row's id and version are the table's own).
            ASSERT_TRUE(extractorView.count(nid)) << where << ": pst-extractor does not list it";
            const QJsonArray msgRecipients = msg[QStringLiteral("recipients")].toArray();
            const QJsonArray pstRecipients = extractorView.at(nid)[QStringLiteral("recipients")].toArray();
            ASSERT_EQ(msgRecipients.size(), pstRecipients.size()) << where;
            for (qsizetype i = 0; i < msgRecipients.size(); ++i) {
                const QJsonObject m = msgRecipients[i].toObject();
                QJsonObject p = pstRecipients[i].toObject();
                p.remove(QStringLiteral("67f20003"));
                p.remove(QStringLiteral("67f30003"));
                for (auto it = p.begin(); it != p.end(); ++it)
                    if (!emptyString(it.key(), it.value())) {
                        EXPECT_EQ(text(m.value(it.key())), text(it.value()))
                            << where << " recipient " << i << " property " << it.key().toStdString();
                    }
                EXPECT_GE(m.size(), p.size()) << where << " recipient " << i;
            }
            // The proof before an original goes reads these headers back.
            EXPECT_EQ(exported.headers.at(nid).toStdString(),
                      msgProperties.value(QStringLiteral("007d001f")).toString().toStdString())
                << where;
            const QJsonArray msgAttachments = msg[QStringLiteral("attachments")].toArray();
            const QJsonArray pstAttachments = pstMessage[QStringLiteral("attachments")].toArray();
            ASSERT_EQ(msgAttachments.size(), pstAttachments.size()) << where;
            // The attached messages, as pffexport exports them.
            QJsonArray attachedMessages;
            for (const QJsonValue &a : msgAttachments)
                if (a[QStringLiteral("embedded")].isObject())
                    attachedMessages.append(a[QStringLiteral("embedded")]);
            const QJsonArray attachedExported = attachedView.value(exported.places.at(nid)).toArray();
            ASSERT_EQ(attachedMessages.size(), attachedExported.size()) << where;
            for (qsizetype i = 0; i < attachedMessages.size(); ++i)
                compareAttached(attachedMessages[i].toObject(), attachedExported[i].toObject(),
                                where + " attached message " + std::to_string(i));
            for (qsizetype i = 0; i < msgAttachments.size(); ++i) {
                const QJsonObject m = msgAttachments[i].toObject();
                const QJsonObject p = pstAttachments[i].toObject()[QStringLiteral("properties")].toObject();
                compareProperties(m[QStringLiteral("properties")].toObject(), p,
                                  where + " attachment " + std::to_string(i));
                // An attached message (method 5) is an embedded message.
                const bool attachedMessage = p.value(QStringLiteral("37050003")).toInt() == 5;
                EXPECT_EQ(m[QStringLiteral("embedded")].isObject(), attachedMessage) << where << " attachment " << i;
                ++attachments;
                embedded += attachedMessage ? 1 : 0;
            }
            ++items;
        }
    }
    // The fixture alone (the corpora may be absent) has two items, two
    // attachments at the top of its items (one an attached message, which
    // holds a third) and named properties of every kind.
    EXPECT_GE(items, 2);
    EXPECT_GE(attachments, 2);
    EXPECT_GE(embedded, 1);
    EXPECT_GE(named, 12);
}

// A message that Outlook wrote is never replaced by its MIME form: with its
// attachments changed (as compression changes them), storing it is refused,
// and the file keeps everything it held.
TEST(OutlookItems, AnOutlookItemIsNotReplacedByItsMimeForm)
{
    readers::TempDir dir;
    const QString pst = writeOutlookFile(dir);
    {
        auto app = store::createApplication(store::Profile{});
        store::NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
        ns->AddStore(pst);
        const store::FolderPtr root = ns->Folders()->GetLast();
        const store::ItemPtr item = root->Folders()->Item(QStringLiteral("Posta in arrivo"))->Items()->Item(1);
        ASSERT_EQ(item->Attachments()->Count(), 2);
        item->Attachments()->Remove(1);
        try {
            item->Save();
            ADD_FAILURE() << "an Outlook item was stored in its MIME form";
        } catch (const store::Error &e) {
            EXPECT_TRUE(e.told());
        }
        ns->RemoveStore(root);
    }
    auto ms = MessageStore::open(pst.toStdString());
    Nid inbox = 0;
    for (const Nid sub : ms->subfolders(ms->ipmSubtree()))
        if (ms->folderProperties(sub).string(PidTagDisplayName) == "Posta in arrivo")
            inbox = sub;
    ASSERT_EQ(ms->contents(inbox).size(), 2u);
    const Message kept = ms->readMessage(ms->contents(inbox).front().id);
    EXPECT_TRUE(kept.properties.get(kRtfCompressed));
    ASSERT_EQ(kept.attachments.size(), 2u);
    EXPECT_EQ(*kept.attachments[0].properties.get(PidTagAttachDataBinary), pattern(9000, 5));
    EXPECT_TRUE(kept.attachments[1].embedded);
}

// The MIME form of an Outlook item (what another store, or a compressed
// copy's message file, gets of it) carries a text kept as RTF only, as
// plain text or as the HTML it encapsulates, and its attached messages.
TEST(OutlookItems, TheMimeFormCarriesRtfOnlyTextsAndAttachedMessages)
{
    readers::TempDir dir;
    const QString pst = writeOutlookFile(dir);
    auto app = store::createApplication(store::Profile{});
    store::NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
    ns->AddStore(pst);
    const store::FolderPtr root = ns->Folders()->GetLast();
    const store::ItemsPtr items = root->Folders()->Item(QStringLiteral("Posta in arrivo"))->Items();
    QStringList files;
    for (int i = 1; i <= items->Count(); ++i) {
        // A copy in memory is written from its MIME form.
        const store::ItemPtr copy = store::detachedCopy(*items->Item(i));
        files << dir.path(QStringLiteral("copia%1.msg").arg(i));
        copy->SaveAs(files.back());
    }
    ns->RemoveStore(root);
    const QJsonArray read = properties(files).toArray();
    ASSERT_EQ(read.size(), 2);
    const QJsonObject rtfOnly = read[0].toObject();
    EXPECT_EQ(rtfOnly[QStringLiteral("properties")][QStringLiteral("1000001f")].toString().trimmed().toStdString(),
              "Testo soltanto in RTF");
    bool attached = false;
    for (const QJsonValue &a : rtfOnly[QStringLiteral("attachments")].toArray()) {
        const QJsonObject embedded = a[QStringLiteral("embedded")].toObject();
        if (embedded.isEmpty())
            continue;
        attached = true;
        const QJsonObject p = embedded[QStringLiteral("properties")].toObject();
        EXPECT_EQ(p[QStringLiteral("0037001f")].toString().toStdString(), "Messaggio allegato");
        EXPECT_EQ(p[QStringLiteral("1000001f")].toString().trimmed().toStdString(), "Il testo del messaggio allegato.");
    }
    EXPECT_TRUE(attached);
    const QJsonObject html = read[1].toObject()[QStringLiteral("properties")].toObject();
    const QString sha = html[QStringLiteral("10130102")].toString();
    const QByteArray wanted = QStringLiteral("<html><body>Caffè <b>forte</b></body></html>").toUtf8();
    EXPECT_EQ(sha.toStdString(), QStringLiteral("sha1:%1:%2")
                                     .arg(QString::fromLatin1(QCryptographicHash::hash(wanted, QCryptographicHash::Sha1).toHex()))
                                     .arg(wanted.size())
                                     .toStdString());
}

// The message model holds a PST message whole: made into the model and
// back (the way archived messages go into a PST), every object has the
// same properties, with the same names for the named ones.
TEST(OutlookItems, APstMessageGoesThroughTheModelAndBackUnchanged)
{
    readers::TempDir dir;
    const QString pst = writeOutlookFile(dir);
    auto ms = MessageStore::open(pst.toStdString());
    const NameIdMap names = ms->namedProperties();
    const std::function<void(const Message &, const Message &, const std::string &)> same =
        [&](const Message &before, const Message &after, const std::string &where) {
            EXPECT_TRUE(before.properties == after.properties) << where;
            EXPECT_TRUE(before.recipients == after.recipients) << where;
            ASSERT_EQ(before.attachments.size(), after.attachments.size()) << where;
            for (std::size_t i = 0; i < before.attachments.size(); ++i) {
                EXPECT_TRUE(before.attachments[i].properties == after.attachments[i].properties) << where << " " << i;
                ASSERT_EQ(bool(before.attachments[i].embedded), bool(after.attachments[i].embedded)) << where;
                if (before.attachments[i].embedded)
                    same(*before.attachments[i].embedded, *after.attachments[i].embedded, where + " > attached");
            }
        };
    int messages = 0;
    for (const Nid folder : ms->subfolders(ms->ipmSubtree()))
        for (const pst::ltp::Table::Row &row : ms->contents(folder)) {
            const Message before = ms->readMessage(row.id);
            NameIdMap map = names;
            const Message after = pst::model::toPstMessage(pst::model::fromPstMessage(before, names), {}, &map);
            same(before, after, *before.properties.string(PidTagSubject));
            EXPECT_EQ(map.size(), names.size());  // no name is new to the file
            ++messages;
        }
    EXPECT_EQ(messages, 3);
}

// The rule by which the test above finds names through the hash buckets is
// Outlook's: in the message files that Outlook wrote, every name is where
// the rule looks for it (one of them writes no buckets at all).
TEST(OutlookItems, NameBucketsAreFoundWhereOutlookPutsThem)
{
    const QString corpus = readers::corporaDir(QStringLiteral("outlook-msg"));
    if (corpus.isEmpty())
        GTEST_SKIP() << "the corpus of Outlook-made message files is not beside the checkout";
    const QJsonArray made =
        QJsonDocument::fromJson(readers::readFile(corpus + QStringLiteral("/outlook-made.json"))).array();
    ASSERT_FALSE(made.isEmpty());
    QStringList files;
    for (const QJsonValue &name : made)
        files << corpus + QLatin1Char('/') + name.toString();
    const QJsonArray read = properties(files).toArray();
    ASSERT_EQ(read.size(), files.size());
    const QString withoutBuckets = QStringLiteral("msgreader/newOutlook Microsoft Outlook test.msg");
    for (qsizetype i = 0; i < read.size(); ++i)
        if (made[i].toString() != withoutBuckets) {
            EXPECT_EQ(text(read[i][QStringLiteral("unbucketed")]), "[[]]") << made[i].toString().toStdString();
        }
}
