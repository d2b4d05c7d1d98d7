// The backup run and the export to message files, end to end over real
// stores: the files written (read back with msgconvert), the names, the
// directories, compression, deletion and the faults that must not happen.
#include "archive/export.h"
#include "archive/run.h"
#include "compress/compressor.h"
#include "store/application.h"
#include "store/backend.h"
#include "store/maildir/maildir.h"
#include "store/mime/mime.h"
#include "support/testsupport.h"
#include "fixtures.h"
#include "testcontrols.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/stat.h>

#include <gtest/gtest.h>

using namespace store;

namespace {

// Reads a message file back with msgconvert: its MIME text, or a failure.
QByteArray readBack(const QString &msgPath)
{
    // msgconvert is given "--outfile -", so the converted MIME text comes back on standard output
    // and no file is left beside the message.
    QProcess p;
    p.start(QStringLiteral("msgconvert"), {QStringLiteral("--outfile"), QStringLiteral("-"), msgPath});
    // A run that takes longer than 60 seconds or exits nonzero marks the test failed but lets it
    // go on; the caller then gets an empty array, which the later MIME checks also reject.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) {
        ADD_FAILURE() << "msgconvert failed on " << msgPath.toStdString() << ": " << p.readAllStandardError().toStdString()
                      << (p.error() == QProcess::FailedToStart ? " (install libemail-outlook-message-perl)" : "");
        return {};
    }
    const QByteArray err = p.readAllStandardError();
    // Exit code 0 is not enough: any text on standard error fails the expectation, so a file the
    // tool only half understands is caught too.
    EXPECT_TRUE(err.trimmed().isEmpty()) << msgPath.toStdString() << ": " << err.toStdString();
    return p.readAllStandardOutput();
}

using Controls = testsupport::RunControlsValues;
using testsupport::filesBelow;

struct Export : ::testing::Test {
    void SetUp() override
    {
        dest = dir.filePath(QStringLiteral("dest"));
        QDir().mkpath(dest);
        // The destination is created before it is handed to the run, because the export does not
        // create a missing destination.
        controls.dest = dest;
        app = createApplication(Profile{});
        ns = app->GetNamespace(QStringLiteral("MAPI"));
        ns->AddStore(dir.filePath(QStringLiteral("Personal.pst")));
        // GetLast is the store just added. Its name, not the "Cartelle di Outlook" prefix of the
        // paths, is what the exported directory tree starts with.
        root = ns->Folders()->GetLast();
        root->SetName(QStringLiteral("Personal Folders"));
        inbox = root->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
    }
    // Puts a record straight into the backend, bypassing the item API. The dynamic_cast on a
    // reference throws std::bad_cast if the folder is not a BackendFolder.
    ItemPtr deliver(const FolderPtr &f, MessageRecord r) { return dynamic_cast<BackendFolder &>(*f).deliver(r); }
    // The flag status is set after the record is built, so a test can mark an item olFlagComplete,
    // which the compression test uses to keep one item uncompressed.
    ItemPtr mail(const FolderPtr &f, const QString &subject, const QDateTime &when,
                 const std::vector<std::pair<QString, QByteArray>> &atts = {}, int flag = olNoFlag)
    {
        MessageRecord r = testsupport::mailRecord(subject, when, atts);
        r.flagStatus = flag;
        return deliver(f, r);
    }
    // Each call builds a new BackupRun over the fixture's shared namespace, controls and
    // compressor, so reports and counters from earlier runs accumulate in controls.
    bool run(const QStringList &paths) { return archive::BackupRun(ns, controls, compressor).run(paths); }
    // The backslash path form that run takes: a top label, then the store, then the folder.
    QString inboxPath() const { return QStringLiteral("Cartelle di Outlook\\Personal Folders\\Inbox"); }

    QTemporaryDir dir;
    QString dest;
    Controls controls;
    // The callback is a no-op here; the compression test passes its own compressor whose callback
    // watches the folder.
    compress::AttachmentCompressor compressor{[] {}};
    std::shared_ptr<Application> app;
    NamespacePtr ns;
    FolderPtr root, inbox;
    // 2004-12-01 09:30:15 is the time that appears as the name prefix 20041201093015.
    const QDateTime when{QDate(2004, 12, 1), QTime(9, 30, 15)};
};

TEST_F(Export, WritesOneMessageFilePerItemNamedByTimeAndSubject)
{
    mail(inbox, QStringLiteral("Re: offer 1/2?"), when);
    mail(inbox, QStringLiteral("\"Bilancio\" <Q4> | *:?"), when.addSecs(60));
    mail(inbox, QStringLiteral("/<>?*:\\|"), when.addSecs(120));
    ASSERT_TRUE(run({inboxPath()}));
    // Characters unfit for a file name are dropped and double quotes become single quotes. For
    // example, "Re: offer 1/2?" loses ':', '/' and '?' and becomes "Re offer 12". In the third
    // subject every character is dropped, leaving only the time and a space.
    EXPECT_EQ(filesBelow(dest), QStringList({"Personal Folders/Inbox/20041201093015 Re offer 12.msg",
                                             "Personal Folders/Inbox/20041201093115 'Bilancio' Q4  .msg",
                                             "Personal Folders/Inbox/20041201093215 .msg"}));
    // Someone's mail: the files and the directories that name them are private.
    const QString file = dest + QStringLiteral("/Personal Folders/Inbox/20041201093015 Re offer 12.msg");
    // Masks st_mode down to the permission bits, so 0600 compares equal whatever the file type
    // bits are. If stat fails, the zeroed struct gives 0 and the expectation fails cleanly instead
    // of reading garbage.
    const auto mode = [](const QString &path) {
        struct stat st {};
        ::stat(QFile::encodeName(path).constData(), &st);
        return st.st_mode & 07777;
    };
    EXPECT_EQ(mode(file), 0600u);
    EXPECT_EQ(mode(QFileInfo(file).path()), 0700u);
    const QByteArray eml = readBack(file);
    // The subject inside the file keeps every character that was dropped from its name.
    EXPECT_EQ(MimeMessage(eml).subject(), QStringLiteral("Re: offer 1/2?"));
    // A file manager sorts the files by date as their names do.
    EXPECT_EQ(QFileInfo(dest + QStringLiteral("/Personal Folders/Inbox/20041201093015 Re offer 12.msg")).lastModified(), when);
    // On success the only report is the completion text, the progress value goes back to 0, and
    // maximum equals the item count.
    EXPECT_EQ(controls.reports, QStringList({"Operazione Completata."}));
    EXPECT_EQ(controls.value, 0);
    EXPECT_EQ(controls.maximum, 3);
    EXPECT_EQ(inbox->Items()->Count(), 3);  // nothing deleted without "Con Cancellazione"
}

// Two destinations, one given with a trailing separator and one without, must produce the same
// tree with the single file.
TEST_F(Export, DestinationWithOrWithoutTrailingSeparatorAndMissingOne)
{
    mail(inbox, QStringLiteral("uno"), when);
    controls.dest = dest + QStringLiteral("/a/");
    QDir().mkpath(controls.dest);
    run({inboxPath()});
    controls.dest = dest + QStringLiteral("/b");
    QDir().mkpath(controls.dest);
    run({inboxPath()});
    EXPECT_EQ(filesBelow(dest + QStringLiteral("/a")), filesBelow(dest + QStringLiteral("/b")));
    EXPECT_EQ(filesBelow(dest + QStringLiteral("/a")).size(), 1);

    // A destination that does not exist is not made; nothing is written.
    controls.dest = dest + QStringLiteral("/missing");
    // With a destination that does not exist, nothing is written, and the destination is not
    // created as a side effect.
    run({inboxPath()});
    EXPECT_FALSE(QFileInfo::exists(controls.dest));
}

TEST_F(Export, FolderNamesNeverLeadOutsideTheDestination)
{
    // "..", a folder beneath it, a name containing '/', and a long name each try to move or
    // overflow the directory built from folder names.
    FolderPtr dots = root->Folders()->Add(QStringLiteral(".."), olFolderInbox);
    FolderPtr below = dots->Folders()->Add(QStringLiteral("Sotto"), olFolderInbox);
    FolderPtr slash = root->Folders()->Add(QStringLiteral("a/b"), olFolderInbox);
    // Each U+00E8 takes 2 bytes in UTF-8, so this name is 400 bytes, past the 255-byte limit a
    // file name component usually has.
    FolderPtr longName = root->Folders()->Add(QString(200, QChar(0x00E8)), olFolderInbox);  // 400 bytes in UTF-8
    for (const FolderPtr &f : {dots, below, slash, longName})
        mail(f, QStringLiteral("segreto"), when);
    const QString base = QStringLiteral("Cartelle di Outlook\\Personal Folders\\");
    run({base + QStringLiteral(".."), base + QStringLiteral("..\\Sotto"), base + QStringLiteral("a/b"),
         base + QString(200, QChar(0x00E8))});
    // Only the long name is written, in a directory cut to 255 bytes; nothing
    // lands beside the destination, not even a directory.
    EXPECT_FALSE(QFileInfo::exists(dest + QStringLiteral("/Sotto")));
    EXPECT_FALSE(QFileInfo::exists(dir.filePath(QStringLiteral("Sotto"))));
    const QStringList written = filesBelow(dest);
    ASSERT_EQ(written.size(), 1);
    // Section 1 is the directory below "Personal Folders". Cutting 400 bytes to fit 255 ends at
    // 254, which is 127 whole characters of 2 bytes each, so no character is split.
    EXPECT_EQ(written[0].section(QLatin1Char('/'), 1, 1).toUtf8().size(), 254);
    // Counted over the whole temporary directory, so a file written beside dest would also show up
    // here.
    EXPECT_EQ(filesBelow(dir.path()).filter(QStringLiteral(".msg")).size(), 1);
}

TEST_F(Export, EmptySelectionMakesTheDirectoriesOnly)
{
    // The preset 77 checks that a folder with no items leaves the progress maximum untouched.
    controls.maximum = 77;
    run({inboxPath()});
    // Even with no items, the folder's directory is made.
    EXPECT_TRUE(QFileInfo(dest + QStringLiteral("/Personal Folders/Inbox")).isDir());
    EXPECT_TRUE(filesBelow(dest).isEmpty());
    EXPECT_EQ(controls.maximum, 77);
    EXPECT_TRUE(controls.visible);
    EXPECT_EQ(controls.value, 0);
}

TEST_F(Export, LongSubjectsAndClashingNames)
{
    // 7 characters × 60 makes a 420-character subject, far past what fits in the path.
    const QString longSubject = QStringLiteral("Parola ").repeated(60);
    mail(inbox, longSubject, when);
    mail(inbox, longSubject, when);
    mail(inbox, QStringLiteral("stesso"), when);
    mail(inbox, QStringLiteral("stesso"), when);
    run({inboxPath()});
    // Two runs of four items each must give 8 distinct files. The equal names get numbered
    // suffixes; the fourth "stesso" across both runs ends in " (4)".
    run({inboxPath()});  // a second run into the same directory adds, never replaces
    const QStringList files = filesBelow(dest);
    ASSERT_EQ(files.size(), 8);
    for (const QString &f : files)
        EXPECT_LE((dest + QLatin1Char('/') + f).size(), 240) << f.toStdString();
    EXPECT_TRUE(files.contains(QStringLiteral("Personal Folders/Inbox/20041201093015 stesso.msg")));
    EXPECT_TRUE(files.contains(QStringLiteral("Personal Folders/Inbox/20041201093015 stesso (4).msg")));
    const QString first = dest + QLatin1Char('/') + files.filter(QStringLiteral("Parola")).first();
    // The first long-subject file in sorted order is cut to exactly the 240-character limit.
    EXPECT_EQ(first.size(), 240);
}

TEST_F(Export, ANameCutInsideTheDirectoryIsNotWritten)
{
    mail(inbox, QStringLiteral("soggetto"), when);
    // Destination and folders leave no room for the file's own name.
    controls.dest = dest + QLatin1Char('/') + QString(200, QLatin1Char('d'));
    QDir().mkpath(controls.dest);
    controls.deleting = true;
    run({inboxPath()});
    EXPECT_TRUE(filesBelow(dir.path()).filter(QStringLiteral(".msg")).isEmpty());
    // Flush makes pending deletions reach the store before counting, so the count of 1 shows the
    // item really was kept.
    ns->Flush();
    EXPECT_EQ(inbox->Items()->Count(), 1);  // not written, so not deleted
    ASSERT_EQ(controls.reports.size(), 2);
    // Two reports come back: first the one about the unwritten item, counted as 1 of 1.
    EXPECT_TRUE(controls.reports[0].startsWith(QStringLiteral("1 elementi su 1"))) << controls.reports[0].toStdString();
}

TEST_F(Export, ItemsWithoutReceivedTimeTakeThePreviousOne)
{
    // An appointment folder is used because its items can lack a received time.
    FolderPtr cal = root->Folders()->Add(QStringLiteral("Calendario"), olFolderCalendar);
    MessageRecord appointment = testsupport::mailRecord(QStringLiteral("Riunione"), when);
    appointment.type = olAppointmentItem;
    appointment.messageClass = QStringLiteral("IPM.Appointment");
    // With no received time and no flag status, the appointment's name has to take its time from
    // elsewhere.
    appointment.received.reset();
    appointment.flagStatus.reset();
    deliver(cal, appointment);
    mail(cal, QStringLiteral("Posta"), when);
    appointment.subject = QStringLiteral("Dopo");
    deliver(cal, appointment);
    run({QStringLiteral("Cartelle di Outlook\\Personal Folders\\Calendario")});
    // The first appointment has no earlier item, so its name has an empty time prefix and starts
    // with a space, which also makes it sort first. "Dopo" comes after "Posta" and takes Posta's
    // 20041201093015.
    EXPECT_EQ(filesBelow(dest), QStringList({"Personal Folders/Calendario/ Riunione.msg",
                                             "Personal Folders/Calendario/20041201093015 Dopo.msg",
                                             "Personal Folders/Calendario/20041201093015 Posta.msg"}));
}

TEST_F(Export, CompressionWritesArchivesAndLeavesTheItem)
{
    // One item has a .doc attachment and an attachment that is already a zip, so compression has
    // something to change and something to leave alone.
    mail(inbox, QStringLiteral("allegati"), when, {{QStringLiteral("report.doc"), "rapporto"}, {QStringLiteral("photos.zip"), "PK"}});
    mail(inbox, QStringLiteral("completato"), when.addSecs(1), {{QStringLiteral("report.doc"), "rapporto"}}, olFlagComplete);
    controls.compressing = true;
    // The compressed copies never appear in the folder, not even for a moment.
    int largest = 0;
    // The callback records the largest item count the folder reaches while compressing. Staying at
    // 2 shows no temporary compressed copy was ever added to the folder.
    compress::AttachmentCompressor watching([&] { largest = std::max(largest, inbox->Items()->Count()); });
    archive::BackupRun(ns, controls, watching).run({inboxPath()});
    EXPECT_EQ(largest, 2);
    const QString dirPath = dest + QStringLiteral("/Personal Folders/Inbox/");
    MimeMessage packed(readBack(dirPath + QStringLiteral("20041201093015 allegati.msg")));
    ASSERT_EQ(packed.attachmentCount(), 2);
    // report.doc is renamed to report.zip and its content is a zip (it starts with PK). photos.zip
    // keeps its name.
    EXPECT_EQ(packed.attachmentFileName(0), QStringLiteral("report.zip"));
    EXPECT_EQ(packed.attachmentFileName(1), QStringLiteral("photos.zip"));
    EXPECT_TRUE(packed.attachmentContent(0).startsWith("PK"));
    // The item flagged olFlagComplete is written with its attachment as it was.
    MimeMessage plain(readBack(dirPath + QStringLiteral("20041201093016 completato.msg")));
    ASSERT_EQ(plain.attachmentCount(), 1);
    EXPECT_EQ(plain.attachmentFileName(0), QStringLiteral("report.doc"));
    // The items keep their own attachments, and no copy is left behind.
    ns->Flush();
    ASSERT_EQ(inbox->Items()->Count(), 2);
    // Item numbering is 1-based; the first item's first attachment is still the original .doc.
    EXPECT_EQ(inbox->Items()->Item(1)->Attachments()->Item(1)->FileName(), QStringLiteral("report.doc"));
}

TEST_F(Export, DeletionComesAfterTheLastFileAndSparesFailedSaves)
{
    for (int i = 0; i < 3; ++i)
        mail(inbox, QStringLiteral("m%1").arg(i), when.addSecs(i));
    FolderPtr blocked = root->Folders()->Add(QStringLiteral("Bloccata"), olFolderInbox);
    mail(blocked, QStringLiteral("resta"), when);
    // Where the blocked folder's directory should be there is a file: its
    // items cannot be written and must survive.
    QDir().mkpath(dest + QStringLiteral("/Personal Folders"));
    // A plain file in place of the "Bloccata" directory makes every save in that folder fail.
    QFile(dest + QStringLiteral("/Personal Folders/Bloccata")).open(QIODevice::WriteOnly);
    controls.deleting = true;
    int filesAtFirstDeletion = -1;
    // The first pump is taken as the first deletion, and the Inbox files are counted there. 3
    // means all files were written before anything was deleted.
    controls.onPump = [&] {
        if (filesAtFirstDeletion < 0)
            filesAtFirstDeletion = int(filesBelow(dest + QStringLiteral("/Personal Folders/Inbox")).size());
    };
    run({inboxPath(), QStringLiteral("Cartelle di Outlook\\Personal Folders\\Bloccata")});
    EXPECT_EQ(filesAtFirstDeletion, 3);
    ns->Flush();
    EXPECT_EQ(inbox->Items()->Count(), 0);
    EXPECT_EQ(blocked->Items()->Count(), 1);
    // Items of the inbox, its deletions, the blocked folder's item, its (no) deletions.
    EXPECT_EQ(controls.starts, QList<qint64>({3, 3, 1, 0}));
}

TEST_F(Export, StaleFoldersAndEmptyDestinationAreReportedAndTheRunGoesOn)
{
    mail(inbox, QStringLiteral("uno"), when);
    // An empty destination yields two reports, the first naming the folder path "Personal
    // Folders/Inbox".
    controls.dest.clear();
    run({inboxPath()});
    ASSERT_EQ(controls.reports.size(), 2);
    EXPECT_TRUE(controls.reports[0].contains(QStringLiteral("Personal Folders/Inbox"))) << controls.reports[0].toStdString();
    controls.reports.clear();
    controls.dest = dest;
    // "Sparita" does not exist and the bare top label names no folder. Only the missing folder is
    // reported; the run goes on and still exports the Inbox.
    run({QStringLiteral("Cartelle di Outlook\\Personal Folders\\Sparita"), QStringLiteral("Cartelle di Outlook"), inboxPath()});
    ASSERT_EQ(controls.reports.size(), 2);
    EXPECT_TRUE(controls.reports[0].contains(QStringLiteral("Sparita")));
    EXPECT_EQ(controls.reports[1], QStringLiteral("Operazione Completata."));
    EXPECT_EQ(filesBelow(dest).size(), 1);
    controls.reports.clear();
    // An empty path list is not an error: it only reports completion.
    run({});
    EXPECT_EQ(controls.reports, QStringList({"Operazione Completata."}));
}

TEST_F(Export, ASecondRunDoesNotStartInsideTheFirstAndAStopEndsItSafely)
{
    for (int i = 0; i < 5; ++i)
        mail(inbox, QStringLiteral("m%1").arg(i), when.addSecs(i));
    archive::BackupRun runner(ns, controls, compressor);
    controls.deleting = true;
    bool nested = true;
    controls.onPump = [&] {
        // A run started from inside the running one must return false and do nothing. Setting stop
        // afterwards simulates closing the window.
        nested = runner.run({inboxPath()});
        controls.stop = true;  // the window is closed during the deletions
    };
    // The outer run still returns true, runner is no longer running afterwards, and no reports are
    // written for the stop.
    EXPECT_TRUE(runner.run({inboxPath()}));
    EXPECT_FALSE(nested);
    EXPECT_FALSE(runner.running());
    ns->Flush();
    // The stop lets the deletions of the files written end, so that the
    // next run does not archive those items again.
    EXPECT_EQ(inbox->Items()->Count(), 0);
    EXPECT_TRUE(controls.reports.isEmpty());
}

TEST_F(Export, FoldersOfAnySizeAreExported)
{
    auto &f = dynamic_cast<BackendFolder &>(*inbox);
    MessageRecord r = testsupport::mailRecord(QStringLiteral("piccolo"), when);
    for (int i = 0; i < 40000; ++i) {
        // Each item is one second apart, so all 40000 names differ and no clash suffixes are
        // needed.
        r.received = when.addSecs(i);
        f.deliver(r);
    }
    run({inboxPath()});
    EXPECT_EQ(QDir(dest + QStringLiteral("/Personal Folders/Inbox")).entryList(QDir::Files).size(), 40000);
    EXPECT_EQ(controls.maximum, 40000);
}

TEST(ExportMaildir, ARealMaildirFolder)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("Maildir"));
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(tree + QLatin1Char('/') + QLatin1String(sub));
    // The name follows the Maildir convention: a cur/ file with ":2,S" info.
    QFile f(tree + QStringLiteral("/cur/1101893415.M1P2.host,S=100:2,S"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(testsupport::makeMessage(QStringLiteral("Re: offer 1/2?"), QDateTime(QDate(2004, 12, 1), QTime(9, 30, 15))));
    f.close();
    // The file is reopened only to set its modification time, which becomes the item's received
    // time and therefore its name prefix.
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));  // the received time is the file's modification time
    f.setFileTime(QDateTime(QDate(2004, 12, 1), QTime(9, 30, 15)), QFileDevice::FileModificationTime);
    f.close();
    Profile profile;
    // The Personal Folders store is backed by this Maildir tree instead of a data file.
    profile.stores.push_back({QStringLiteral("maildir"), tree, QStringLiteral("Personal Folders"), {}, 0});
    auto app = createApplication(profile);
    auto ns = app->GetNamespace(QStringLiteral("MAPI"));
    Controls controls;
    controls.dest = dir.filePath(QStringLiteral("out"));
    controls.deleting = true;
    QDir().mkpath(controls.dest);
    compress::AttachmentCompressor compressor{[] {}};
    archive::BackupRun(ns, controls, compressor).run({QStringLiteral("Cartelle di Outlook\\Personal Folders\\Inbox")});
    const QString written = controls.dest + QStringLiteral("/Personal Folders/Inbox/20041201093015 Re offer 12.msg");
    ASSERT_TRUE(QFileInfo::exists(written));
    EXPECT_EQ(MimeMessage(readBack(written)).subject(), QStringLiteral("Re: offer 1/2?"));
    ns->Flush();
    // With deleting on, the message file in cur is gone after the flush, because the export wrote
    // it.
    EXPECT_TRUE(QDir(tree + QStringLiteral("/cur")).entryList(QDir::Files).isEmpty());
}

// "Con Compressione" and "Con Cancellazione" on a Maildir: the writers see
// which messages have attachments; those are written as compressed copies,
// the others as they are, and each file proves its original away.
TEST(ExportMaildir, CompressionDecidedOnTheWritersKeepsEveryMessage)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("Maildir"));
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(tree + QLatin1Char('/') + QLatin1String(sub));
    const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
    // Three messages: two attachments with one already a zip, none, and one text attachment.
    const struct {
        const char *subject;
        std::vector<std::pair<QString, QByteArray>> attachments;
    } messages[] = {
        {"con allegati", {{QStringLiteral("report.doc"), QByteArray(3000, 'r')}, {QStringLiteral("foto.zip"), "PK"}}},
        {"senza", {}},
        {"uno solo", {{QStringLiteral("nota.txt"), "testo della nota"}}},
    };
    int i = 0;
    for (const auto &m : messages) {
        // Each name gets its own time base and M counter, so the three files in cur stay distinct.
        QFile f(tree + QStringLiteral("/cur/%1.M%2P2.host:2,S").arg(1101893415 + i).arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(testsupport::makeMessage(QString::fromUtf8(m.subject), when.addSecs(i), m.attachments));
        f.close();
        ASSERT_TRUE(f.open(QIODevice::ReadWrite));
        // Modification times one second apart give the prefixes …015, …016 and …017.
        f.setFileTime(when.addSecs(i), QFileDevice::FileModificationTime);
        f.close();
        ++i;
    }
    Profile profile;
    profile.stores.push_back({QStringLiteral("maildir"), tree, QStringLiteral("Personal Folders"), {}, 0});
    auto app = createApplication(profile);
    auto ns = app->GetNamespace(QStringLiteral("MAPI"));
    Controls controls;
    controls.dest = dir.filePath(QStringLiteral("out"));
    controls.deleting = controls.compressing = true;
    QDir().mkpath(controls.dest);
    compress::AttachmentCompressor compressor{[] {}};
    archive::BackupRun(ns, controls, compressor).run({QStringLiteral("Cartelle di Outlook\\Personal Folders\\Inbox")});
    EXPECT_EQ(controls.reports, QStringList({"Operazione Completata."}));
    const QString out = controls.dest + QStringLiteral("/Personal Folders/Inbox/");
    const struct {
        const char *file;
        QStringList names;
    } expected[] = {
        {"20041201093015 con allegati.msg", {"report.zip", "foto.zip"}},
        {"20041201093016 senza.msg", {}},
        {"20041201093017 uno solo.msg", {"nota.zip"}},
    };
    for (const auto &e : expected) {
        SCOPED_TRACE(e.file);
        MimeMessage m(readBack(out + QString::fromUtf8(e.file)));
        QStringList names;
        for (int k = 0; k < m.attachmentCount(); ++k) {
            names << m.attachmentFileName(k);
            // Every attachment written, renamed or not, must start with the PK signature of a zip.
            EXPECT_TRUE(m.attachmentContent(k).startsWith("PK"));
        }
        // The .doc and .txt attachments are renamed to .zip, foto.zip keeps its name, and the
        // message without attachments has none.
        EXPECT_EQ(names, e.names);
    }
    ns->Flush();
    EXPECT_TRUE(QDir(tree + QStringLiteral("/cur")).entryList(QDir::Files).isEmpty());
    // Hidden files are listed too, so no temporary file left by the Maildir writers in tmp goes
    // unnoticed.
    EXPECT_TRUE(QDir(tree + QStringLiteral("/tmp")).entryList(QDir::Files | QDir::Hidden).isEmpty());
}

}  // namespace
