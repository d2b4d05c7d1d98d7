// A whole new PST file: the nodes of a new store and a folder with one
// simple message (subject, body, a recipient, an attachment), written by the
// node layer, read back by ours and opened by every outside reader
// (tests/pst/readers.py), each of which must see the folder and the message.
// Skipped while the node layer cannot write.
#include "store/pst/ltp/ltp.h"
#include "store/pst/messaging/messaging.h"
#include "store/pst/ndb/ndb.h"

#include "support/testsupport.h"

#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace pst;
using namespace pst::ltp;
using namespace pst::messaging;

namespace {

constexpr std::array<std::uint8_t, 16> kUid = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88,
                                               0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE, 0xF0, 0x01};
constexpr std::uint64_t kTime = 0x01DA3B1C2D3E4F50;  // early 2024

const char *const kFolder = "Posta archiviata";
const char *const kSubject = "Resoconto di prova";
const char *const kBody = "Buongiorno,\r\nin allegato la nota.\r\n";
const char *const kAttachmentName = "nota.txt";
const char *const kAttachmentData = "una nota di prova\n";

Message simpleMessage()
{
    Message m;
    PropertySet &p = m.properties;
    p.setString(makeTag(0x001A, PtypString), "IPM.Note");
    p.setString(makeTag(0x0037, PtypString), kSubject);
    p.setString(makeTag(0x0E1D, PtypString), kSubject);
    p.setString(makeTag(0x0070, PtypString), kSubject);
    p.setString(makeTag(0x1000, PtypString), kBody);
    p.setString(makeTag(0x0C1A, PtypString), "Anna Bianchi");
    p.setString(makeTag(0x0C1F, PtypString), "anna@example.org");
    p.setString(makeTag(0x0C1E, PtypString), "SMTP");
    p.setString(makeTag(0x0042, PtypString), "Anna Bianchi");
    p.setString(makeTag(0x0E04, PtypString), "Mario Rossi");
    p.setTime(makeTag(0x0039, PtypTime), kTime);
    p.setTime(makeTag(0x0E06, PtypTime), kTime);
    p.setInt32(makeTag(0x0E07, PtypInteger32), 0x01);  // read
    p.setInt32(makeTag(0x3FDE, PtypInteger32), 65001);

    PropertySet to;
    to.setInt32(makeTag(0x0C15, PtypInteger32), 1);  // MAPI_TO
    to.setString(makeTag(0x3001, PtypString), "Mario Rossi");
    to.setString(makeTag(0x3002, PtypString), "SMTP");
    to.setString(makeTag(0x3003, PtypString), "mario@example.com");
    to.setString(makeTag(0x39FE, PtypString), "mario@example.com");
    to.setInt32(makeTag(0x0FFE, PtypInteger32), 6);  // MAPI_MAILUSER
    to.setInt32(makeTag(0x3900, PtypInteger32), 0);  // DT_MAILUSER
    m.recipients.push_back(to);

    PropertySet a;
    a.setString(makeTag(0x3707, PtypString), kAttachmentName);
    a.setString(makeTag(0x3704, PtypString), kAttachmentName);
    a.setString(makeTag(0x3703, PtypString), ".txt");
    a.setString(makeTag(0x370E, PtypString), "text/plain");
    const std::string data = kAttachmentData;
    a.setBinary(makeTag(0x3701, PtypBinary), Bytes(data.begin(), data.end()));
    a.setInt32(makeTag(0x0FFE, PtypInteger32), 7);  // MAPI_ATTACH
    m.attachments.push_back(a);
    return m;
}

}  // namespace

TEST(WholeFile, NewStoreWithOneMessageOpensInEveryReader)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const std::string path = dir.filePath(QStringLiteral("archivio.pst")).toStdString();
    std::unique_ptr<ndb::PstFile> file;
    try {
        file = ndb::PstFile::create(path);
    } catch (const ndb::Error &e) {
        GTEST_SKIP() << "the node layer does not write yet: " << e.what();
    }
    StoreBuilder store("Archivio Vestrano", kUid, kTime,
                       [&](NidType type) { return file->newNid(std::uint8_t(type)); });
    const Nid folder = store.addFolder(store.ipmSubtree(), kFolder);
    const Nid message = store.addMessage(folder, simpleMessage());
    writeStore(store, *file);
    file->close();
    file.reset();

    // Read back by our own layers: every node as it was built.
    const auto reopened = ndb::PstFile::open(path);
    for (const auto &[nid, node] : store.nodes()) {
        const auto source = reopened->node(nid);
        ASSERT_NE(source, nullptr) << std::hex << nid;
        EXPECT_EQ(reopened->findNode(nid)->parent, node.parent) << std::hex << nid;
        // Nodes without data (the search queues) and the search activity
        // list (an array of NIDs) are no heaps: their bytes are compared.
        const auto &blocks = node.image.blocks;
        if (blocks.empty() || blocks[0].size() < 4 || blocks[0][2] != 0xEC) {
            EXPECT_EQ(source->blocks(), blocks) << std::hex << nid;
            continue;
        }
        const Heap heap(blocks);
        if (heap.client() == HeapClient::PropertyContext)
            EXPECT_EQ(readPropertyContext(*source), readPropertyContext(ImageNodeSource(node.image))) << std::hex << nid;
        else
            EXPECT_EQ(readTableContext(*source).rows, readTableContext(ImageNodeSource(node.image)).rows)
                << std::hex << nid;
    }
    EXPECT_TRUE(reopened->findNode(message).has_value());

    // $VESTRANO_KEEP_PST keeps a copy, to look at by hand.
    if (qEnvironmentVariableIsSet("VESTRANO_KEEP_PST"))
        QFile::copy(QString::fromStdString(path), qEnvironmentVariable("VESTRANO_KEEP_PST"));

    // Every outside reader opens it without a complaint and, where it
    // lists folders, finds the folder with the message.
    const QJsonObject readers = testsupport::pstReadersOf(path);
    ASSERT_EQ(readers.size(), 6) << "readers.py gave no answer";
    for (auto it = readers.begin(); it != readers.end(); ++it) {
        const QJsonObject r = it.value().toObject();
        EXPECT_TRUE(r[QStringLiteral("ok")].toBool())
            << it.key().toStdString() << ": " << r[QStringLiteral("error")].toString().toStdString();
        if (!r.contains(QStringLiteral("folders")))
            continue;
        const QJsonObject folders = r[QStringLiteral("folders")].toObject();
        QJsonArray subjects;
        for (auto f = folders.begin(); f != folders.end(); ++f)
            if (f.key().endsWith(QString::fromUtf8(kFolder)))
                subjects = f.value().toArray();
        EXPECT_EQ(subjects, QJsonArray{QString::fromUtf8(kSubject)}) << it.key().toStdString();
    }
    // pst-extractor shows the message's content.
    const QJsonObject messages = readers[QStringLiteral("pst-extractor")].toObject()[QStringLiteral("messages")].toObject();
    for (auto f = messages.begin(); f != messages.end(); ++f) {
        if (!f.key().endsWith(QString::fromUtf8(kFolder)))
            continue;
        const QJsonObject m = f.value().toObject()[QStringLiteral("messages")].toArray().at(0).toObject();
        EXPECT_EQ(m[QStringLiteral("body")].toString().toStdString(), kBody);
        EXPECT_EQ(m[QStringLiteral("recipients")].toArray().at(0).toObject()[QStringLiteral("email")].toString(),
                  QStringLiteral("mario@example.com"));
        const QJsonObject a = m[QStringLiteral("attachments")].toArray().at(0).toObject();
        EXPECT_EQ(a[QStringLiteral("name")].toString().toStdString(), kAttachmentName);
        EXPECT_EQ(a[QStringLiteral("size")].toInt(), int(std::string(kAttachmentData).size()));
    }
}
