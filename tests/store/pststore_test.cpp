// What is particular to the data file as a PST: which file opens as what,
// Outlook-made files as data files and as sources, passwords and ANSI
// files refused in Italian, and what an outside reader (pffexport) exports
// of an archived message: its body, HTML, recipients and attachments.
#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"
#include "store/pststore/pststore.h"
#include "store/pst/messaging/messaging.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace store;

namespace {

QByteArray head(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.read(16) : QByteArray();
}

// A copy of an Outlook-made file of the corpus, writable; empty when the
// corpus is not beside the checkout.
QString corpusCopy(const QTemporaryDir &dir, const char *name)
{
    const QString from = testsupport::pstCorpusDir() + QLatin1Char('/') + QString::fromUtf8(name);
    const QString to = dir.filePath(QString::fromUtf8(name));
    if (!QFile::exists(from) || !QFile::copy(from, to))
        return {};
    QFile::setPermissions(to, QFile::ReadOwner | QFile::WriteOwner);
    return to;
}

QStringList namesOf(const FoldersPtr &folders)
{
    QStringList names;
    for (int i = 1; i <= folders->Count(); ++i)
        names << folders->Item(i)->Name();
    return names;
}

QByteArray readAll(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct PstStore : ::testing::Test {
    void SetUp() override
    {
        app = createApplication(Profile{});
        ns = app->GetNamespace(QStringLiteral("MAPI"));
    }
    void TearDown() override { setPstPasswordPrompt({}); }
    QTemporaryDir dir;
    std::shared_ptr<Application> app;
    NamespacePtr ns;
};

}  // namespace

TEST_F(PstStore, ANewDataFileIsAPstAndAnExistingOneOpensByItsContent)
{
    const QString fresh = dir.filePath(QStringLiteral("nuovo.pst"));
    ns->AddStore(fresh);
    EXPECT_TRUE(head(fresh).startsWith("!BDN"));
    EXPECT_EQ(QFile::permissions(fresh) & ~(QFile::ReadUser | QFile::WriteUser), QFile::ReadOwner | QFile::WriteOwner);
    // Nothing but the file itself: its temporary name is gone.
    EXPECT_EQ(QDir(dir.path()).entryList(QDir::Files), QStringList({"nuovo.pst"}));
    FolderPtr root = ns->Folders()->GetLast();
    EXPECT_EQ(root->Name(), defaultDataFileName());
    root->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);

    const QString sqlite = dir.filePath(QStringLiteral("vecchio.pst"));
    openDataFile(sqlite, true)->close();
    ns->AddStore(sqlite);
    ns->Folders()->GetLast()->Folders()->Add(QStringLiteral("Posta"), olFolderInbox);
    ns->Flush();
    EXPECT_TRUE(head(sqlite).startsWith("SQLite format 3"));
    EXPECT_EQ(namesOf(ns->Folders()->Item(1)->Folders()), QStringList({"Deleted Items", "Inbox"}));

    // Neither a file of text nor a directory is a data file.
    const QString text = dir.filePath(QStringLiteral("testo.pst"));
    QFile t(text);
    ASSERT_TRUE(t.open(QIODevice::WriteOnly));
    t.write("non un file di dati\n");
    t.close();
    EXPECT_THROW(ns->AddStore(text), Error);
}

TEST_F(PstStore, AnOutlookFileShowsItsFoldersTakesNewOnesAndExportsItsItems)
{
    const QString file = corpusCopy(dir, "dist-list.pst");
    if (file.isEmpty())
        GTEST_SKIP() << "the PST corpus is not beside the checkout";
    ns->AddStore(file);
    FolderPtr root = ns->Folders()->GetLast();
    const QStringList folders = namesOf(root->Folders());
    for (const char *name : {"Inbox", "Calendar", "Contacts", "Deleted Items"})
        EXPECT_TRUE(folders.contains(QString::fromUtf8(name))) << folders.join(QLatin1Char(',')).toStdString();
    FolderPtr calendar = root->Folders()->Item(QStringLiteral("Calendar"));
    EXPECT_EQ(calendar->DefaultItemType(), olAppointmentItem);
    ASSERT_EQ(calendar->Items()->Count(), 1);
    // Restrict on the dates and the size, and the item as a message file.
    EXPECT_EQ(calendar->Items()->Restrict(QStringLiteral("[LastModificationTime] >= '01/01/1990'"))->Count(), 1);
    EXPECT_EQ(calendar->Items()->Restrict(QStringLiteral("[LastModificationTime] < '01/01/1990'"))->Count(), 0);
    EXPECT_EQ(calendar->Items()->Restrict(QStringLiteral("[Size] > 0"))->Count(), 1);
    ItemPtr appointment = calendar->Items()->Item(1);
    EXPECT_EQ(appointment->Type(), olAppointmentItem);
    const QString msg = dir.filePath(QStringLiteral("appuntamento.msg"));
    appointment->SaveAs(msg);
    EXPECT_GT(QFileInfo(msg).size(), 0);

    // Its copy carries no appointment's fields: the original is never
    // deleted for it.
    try {
        appointment->Delete();
        ADD_FAILURE() << "an Outlook item was deleted";
    } catch (const Error &e) {
        EXPECT_TRUE(e.told());
    }
    EXPECT_EQ(calendar->Items()->Count(), 1);

    // New folders and messages, and the file still opens with what it held.
    FolderPtr archive = root->Folders()->Add(QStringLiteral("Archivio"), olFolderInbox);
    backendFolder(*archive).deliver(testsupport::mailRecord(QStringLiteral("archiviato"), QDateTime::currentDateTime()));
    ns->RemoveStore(root);
    ns->AddStore(file);
    root = ns->Folders()->GetLast();
    EXPECT_EQ(root->Folders()->Item(QStringLiteral("Archivio"))->Items()->Item(1)->Subject(), QStringLiteral("archiviato"));
    EXPECT_EQ(root->Folders()->Item(QStringLiteral("Calendar"))->Items()->Count(), 1);
}

TEST_F(PstStore, PasswordsAndAnsiFilesAreRefusedInItalian)
{
    const QString file = corpusCopy(dir, "passworded.pst");
    if (file.isEmpty())
        GTEST_SKIP() << "the PST corpus is not beside the checkout";
    const auto refusal = [&](const QString &path) {
        try {
            ns->AddStore(path);
        } catch (const Error &e) {
            EXPECT_TRUE(e.told());
            return e.message();
        }
        return QString();
    };
    // No way to ask, no answer, a wrong one.
    EXPECT_TRUE(refusal(file).contains(QStringLiteral("protetto da password")));
    QStringList asked;
    setPstPasswordPrompt([&](const QString &path) -> std::optional<QString> {
        asked << path;
        return std::nullopt;
    });
    EXPECT_TRUE(refusal(file).contains(QStringLiteral("protetto da password")));
    setPstPasswordPrompt([&](const QString &path) -> std::optional<QString> {
        asked << path;
        return QStringLiteral("sbagliata");
    });
    EXPECT_TRUE(refusal(file).contains(QStringLiteral("non è corretta")));
    EXPECT_EQ(asked, QStringList({file, file}));
    EXPECT_EQ(ns->Folders()->Count(), 0);

    // An ANSI file (wVer 14) of Outlook 97-2002.
    const QString ansi = corpusCopy(dir, "Empty.pst");
    QFile f(ansi);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.seek(10);
    f.write(QByteArray("\x0e\x00", 2));
    f.close();
    EXPECT_TRUE(refusal(ansi).contains(QStringLiteral("ANSI")));
}

TEST_F(PstStore, ARightPasswordOpensTheStoreAndAWrongOneIsRefused)
{
    // The CRC that Outlook keeps: MS-PST's CRC-32 of the password's 8-bit
    // bytes (reference values from zlib's CRC-32 started at ~0 and not
    // inverted at the end).
    EXPECT_EQ(pstPasswordCrc(QStringLiteral("Segreta1")), 0xE6FC864Bu);
    EXPECT_EQ(pstPasswordCrc(QStringLiteral("città")), 0x201D2B12u);

    // A password set by our engine on a new file and on a copy of an
    // Outlook-made one.
    const QString fresh = dir.filePath(QStringLiteral("nuovo.pst"));
    {
        const auto ms = pst::messaging::MessageStore::create(QFile::encodeName(fresh).toStdString(), "Archivio",
                                                             {0x11, 0x22, 0x33}, 0x01DA000000000000ull);
        ms->addFolder(ms->ipmSubtree(), "Posta", "IPF.Note");
        ms->commit();
    }
    const QString outlook = corpusCopy(dir, "dist-list.pst");
    QStringList files{fresh};
    if (!outlook.isEmpty())
        files << outlook;
    for (const QString &file : files) {
        SCOPED_TRACE(file.toStdString());
        {
            const auto ms = pst::messaging::MessageStore::open(QFile::encodeName(file).toStdString());
            ASSERT_EQ(ms->passwordCrc(), std::nullopt);
            ms->setPasswordCrc(pstPasswordCrc(QStringLiteral("città")));
            ms->commit();
        }
        QStringList asked;
        QString answer = QStringLiteral("Città");  // the case counts
        setPstPasswordPrompt([&](const QString &path) -> std::optional<QString> {
            asked << path;
            return answer;
        });
        try {
            ns->AddStore(file);
            ADD_FAILURE() << "a wrong password opened the file";
        } catch (const Error &e) {
            EXPECT_TRUE(e.told());
            EXPECT_EQ(e.message(), QStringLiteral("La password del file \"%1\" non è corretta.").arg(file));
        }
        answer = QStringLiteral("città");
        const int before = ns->Folders()->Count();
        ns->AddStore(file);
        ASSERT_EQ(ns->Folders()->Count(), before + 1);
        FolderPtr root = ns->Folders()->GetLast();
        EXPECT_EQ(asked, QStringList({file, file}));
        if (file == fresh)
            EXPECT_EQ(namesOf(root->Folders()), QStringList({"Deleted Items", "Posta"}));
        else
            EXPECT_TRUE(namesOf(root->Folders()).contains(QStringLiteral("Calendar")));
        // The store opened with its password takes a folder, and keeps its
        // password.
        root->Folders()->Add(QStringLiteral("Archivio 2024"), olFolderInbox);
        ns->RemoveStore(root);
        root.reset();
        answer = QStringLiteral("sbagliata");
        EXPECT_THROW(ns->AddStore(file), Error);
    }
}

// A message with text, HTML, two recipients and attachments, archived into
// a PST and exported by pffexport: what the reader writes is the message.
TEST_F(PstStore, AnArchivedMessageIsExportedWhole)
{
    const QByteArray attachment = QByteArray("dati binari \x00\x01\x02 ", 16).repeated(3000);
    const QByteArray mime =
        "From: Anna Bianchi <anna@example.org>\r\n"
        "To: Mario Rossi <mario@example.com>, Luca Verdi <luca@example.net>\r\n"
        "Subject: Resoconto trimestrale\r\n"
        "Date: Wed, 01 Dec 2004 09:30:00 +0100\r\n"
        "Message-ID: <resoconto@example.org>\r\n"
        "MIME-Version: 1.0\r\n"
        "Content-Type: multipart/mixed; boundary=\"b1\"\r\n\r\n"
        "--b1\r\nContent-Type: multipart/alternative; boundary=\"b2\"\r\n\r\n"
        "--b2\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nBuongiorno, ecco il resoconto.\r\n"
        "--b2\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Buongiorno, ecco il <b>resoconto</b>.</p>\r\n"
        "--b2--\r\n"
        "--b1\r\nContent-Type: application/octet-stream\r\nContent-Disposition: attachment; filename=\"dati.bin\"\r\n"
        "Content-Transfer-Encoding: base64\r\n\r\n" +
        attachment.toBase64() +
        "\r\n--b1--\r\n";
    MessageRecord record;
    record.subject = QStringLiteral("Resoconto trimestrale");
    record.received = record.created = record.modified = QDateTime(QDate(2004, 12, 1), QTime(9, 30));
    record.flagStatus = olNoFlag;
    record.mime = mime;
    const QString file = dir.filePath(QStringLiteral("archivio.pst"));
    ns->AddStore(file);
    FolderPtr inbox = ns->Folders()->GetLast()->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
    ItemPtr copy = backendFolder(*inbox).deliver(record);
    ns->Flush();
    // The copy is proven by what the file gives back.
    EXPECT_NO_THROW(proveCopy(*ns, copy->EntryID(), fingerprintOf(*copy)));
    EXPECT_EQ(recordOf(*ns->GetItemFromID(copy->EntryID())).mime, mime);
    ns->RemoveStore(ns->Folders()->GetLast());

    const QString out = dir.filePath(QStringLiteral("export"));
    QProcess p;
    p.start(QStringLiteral("pffexport"), {QStringLiteral("-q"), QStringLiteral("-f"), QStringLiteral("all"),
                                          QStringLiteral("-t"), out, file});
    ASSERT_TRUE(p.waitForFinished(120000));
    ASSERT_EQ(p.exitCode(), 0) << p.readAllStandardError().toStdString();
    QString message;
    for (QDirIterator it(out + QStringLiteral(".export"), QDirIterator::Subdirectories); it.hasNext();) {
        const QString path = it.next();
        if (path.endsWith(QLatin1String("/Message00001")))
            message = path;
    }
    ASSERT_FALSE(message.isEmpty());
    // pffexport writes the HTML body; python3-pypff gives the plain text.
    QProcess pypff;
    pypff.start(QStringLiteral("/usr/bin/python3"),
                {QStringLiteral("-c"),
                 QStringLiteral("import pypff, sys\n"
                                "f = pypff.file(); f.open(sys.argv[1])\n"
                                "root = f.get_root_folder()\n"
                                "for k in range(root.number_of_sub_folders):\n"
                                "    top = root.get_sub_folder(k)\n"
                                "    for i in range(top.number_of_sub_folders):\n"
                                "        s = top.get_sub_folder(i)\n"
                                "        if s.name == 'Inbox': sys.stdout.write(s.get_sub_message(0).plain_text_body.decode())\n"),
                 file});
    ASSERT_TRUE(pypff.waitForFinished(60000));
    EXPECT_TRUE(pypff.readAllStandardOutput().contains("Buongiorno, ecco il resoconto."))
        << pypff.readAllStandardError().toStdString();
    EXPECT_TRUE(readAll(message + QStringLiteral("/Message.html")).contains("<b>resoconto</b>"));
    const QByteArray recipients = readAll(message + QStringLiteral("/Recipients.txt"));
    EXPECT_TRUE(recipients.contains("mario@example.com")) << recipients.toStdString();
    EXPECT_TRUE(recipients.contains("luca@example.net"));
    const QByteArray headers = readAll(message + QStringLiteral("/OutlookHeaders.txt"));
    EXPECT_TRUE(headers.contains("Resoconto trimestrale"));
    EXPECT_TRUE(headers.contains("anna@example.org"));
    EXPECT_EQ(readAll(message + QStringLiteral("/Attachments/1_dati.bin")), attachment);
}

TEST_F(PstStore, ALongRunOfNewMessagesIsCommittedInPartsEachWholeAndProven)
{
    // An archive of a large folder syncs once, at its end: the messages it
    // delivers before then go into the file in commits of bounded size, so
    // that memory does not grow with the folder. Each part is a whole
    // state of the file that an outside reader opens while the run goes on.
    const QString file = dir.filePath(QStringLiteral("archivio.pst"));
    ns->AddStore(file);
    FolderPtr inbox = ns->Folders()->GetLast()->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
    ns->Flush();
    QByteArray data(2 << 20, Qt::Uninitialized);
    for (qsizetype i = 0; i < data.size(); ++i)
        data[i] = char((i * 7919) >> 5);
    // Each message takes more than 4 MB of the file (the attachment, and
    // the source with it in base64): more than one part.
    const int count = int(kPstPartBytes / (4 << 20)) + 4;
    std::vector<std::pair<QString, Fingerprint>> copies;
    for (int i = 0; i < count; ++i) {
        data[0] = char(i);
        ItemPtr copy = backendFolder(*inbox).deliver(testsupport::mailRecord(
            QStringLiteral("parte %1").arg(i), QDateTime(QDate(2020, 1, 1), QTime(8 + i / 60, i % 60)), {{QStringLiteral("dati.bin"), data}}));
        copies.emplace_back(copy->EntryID(), fingerprintOf(*copy));
    }
    const auto committedInInbox = [&] {
        QProcess pypff;
        pypff.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-c"),
                     QStringLiteral("import pypff, sys\n"
                                    "f = pypff.file(); f.open(sys.argv[1])\n"
                                    "root = f.get_root_folder()\n"
                                    "for k in range(root.number_of_sub_folders):\n"
                                    "    top = root.get_sub_folder(k)\n"
                                    "    for i in range(top.number_of_sub_folders):\n"
                                    "        s = top.get_sub_folder(i)\n"
                                    "        if s.name == 'Inbox': print(s.number_of_sub_messages)\n"),
                     file});
        pypff.waitForFinished(60000);
        return pypff.readAllStandardOutput().trimmed().toInt();
    };
    const int before = committedInInbox();
    EXPECT_GT(before, 0);
    EXPECT_LT(before, count);
    ns->Flush();
    EXPECT_EQ(committedInInbox(), count);
    for (const auto &[id, expected] : copies)
        EXPECT_NO_THROW(proveCopy(*ns, id, expected));
}
