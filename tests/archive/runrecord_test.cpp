// What a run records of each item, over real stores: the tally of each
// folder (archived, skipped, left, deleted, and where) and the run log's
// lines, for the data file and for message files, with the reasons why an
// item was not archived or not deleted.
#include "archive/run.h"
#include "archive/runrecord.h"
#include "compress/compressor.h"
#include "testcontrols.h"
#include "store/application.h"
#include "store/backend.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace store;

namespace {

struct Recorded : testsupport::RunControlsValues {
    explicit Recorded(const QString &log) : rec(log) {}
    archive::RunRecord &record() override { return rec; }
    archive::RunRecord rec;
};

struct RunRecordTest : ::testing::Test {
    void SetUp() override
    {
        // The Maildir store is named "Posta", and its cur, new and tmp subdirectories are created
        // before createApplication is called on the profile.
        profile.stores.push_back({QStringLiteral("maildir"), maildir, QStringLiteral("Posta"), {}, 0});
        for (const char *sub : {"/cur", "/new", "/tmp"})
            QDir().mkpath(maildir + QLatin1String(sub));
        app = createApplication(profile);
        ns = app->GetNamespace(QStringLiteral("MAPI"));
        // The Inbox is reached through the store's display name, the same path ("Posta\Inbox")
        // that run() passes as "Cartelle di Outlook\Posta\Inbox".
        inbox = ns->Folders()->Item(QStringLiteral("Posta"))->Folders()->Item(QStringLiteral("Inbox"));
    }
    void mail(const QString &subject, int flag = olNoFlag)
    {
        // Every message gets the same received time, so in these tests only the subject and the
        // flag status tell the items apart.
        MessageRecord r = testsupport::mailRecord(subject, QDateTime(QDate(2004, 12, 1), QTime(9, 30, 15)), {});
        r.flagStatus = flag;
        backendFolder(*inbox).deliver(r);
    }
    void run(Recorded &controls)
    {
        // finish(false) is called after the run and before items() reads the log file, so each
        // test reads the log only once the record has been finished.
        archive::BackupRun(ns, controls, compressor).run({QStringLiteral("Cartelle di Outlook\\Posta\\Inbox")});
        controls.rec.finish(false);
    }
    // The item lines of the log, split into their fields, by subject.
    QMap<QString, QStringList> items() const
    {
        QFile f(log);
        EXPECT_TRUE(f.open(QIODevice::ReadOnly));
        QMap<QString, QStringList> bysubject;
        // Lines starting with '#' are skipped. Each remaining line must split into seven tab
        // fields. Field 3 is the subject and the key, so a repeated subject replaces the earlier
        // entry. Fields 4 to 6 hold where the item went (or "non archiviato"), whether it was
        // deleted, and the cause.
        for (const QString &line : QString::fromUtf8(f.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (line.startsWith(QLatin1Char('#')))
                continue;
            const QStringList fields = line.split(QLatin1Char('\t'));
            EXPECT_EQ(fields.size(), 7) << line.toStdString();
            bysubject.insert(fields.value(3), fields);
        }
        return bysubject;
    }

    QTemporaryDir dir;
    // The members are initialised in declaration order, so dir exists before maildir and log take
    // their paths from it.
    const QString maildir = dir.filePath(QStringLiteral("Maildir"));
    const QString log = dir.filePath(QStringLiteral("state/vestrano/vestrano.log"));
    store::Profile profile;
    compress::AttachmentCompressor compressor{[] {}};
    std::shared_ptr<Application> app;
    NamespacePtr ns;
    FolderPtr inbox;
};

TEST_F(RunRecordTest, IntoADataFileCompletedFollowUpsAreSkippedAndTheRestDeleted)
{
    mail(QStringLiteral("uno"));
    mail(QStringLiteral("due\tcon tab"));
    // The follow-up flag is marked complete. The test expects this item to be skipped, not
    // deleted, and to have the cause "contrassegno completato".
    mail(QStringLiteral("fatto"), olFlagComplete);
    Recorded controls(log);
    // GetLast takes the newly added data file as the destination root. Renaming it "Archivio"
    // gives the expected destination "Archivio/Inbox".
    ns->AddStore(dir.filePath(QStringLiteral("Archivio.pst")));
    controls.dataRoot = ns->Folders()->GetLast();
    controls.dataRoot->SetName(QStringLiteral("Archivio"));
    controls.fileSystem = false;
    controls.deleting = true;
    run(controls);

    ASSERT_EQ(controls.rec.folders().size(), 1u);
    const archive::FolderTally &t = controls.rec.folders()[0];
    EXPECT_EQ(t.store, QStringLiteral("Posta"));
    EXPECT_EQ(t.folder, QStringLiteral("Inbox"));
    EXPECT_EQ(t.destination, QStringLiteral("Archivio/Inbox"));
    // The tally adds up as 3 selected = 2 archived + 1 skipped. Both archived items were deleted,
    // so none are left.
    EXPECT_EQ(t.selected, 3);
    EXPECT_EQ(t.archived, 2);
    EXPECT_EQ(t.skipped, 1);
    EXPECT_EQ(t.left, 0);
    EXPECT_EQ(t.deleted, 2);

    const auto lines = items();
    ASSERT_EQ(lines.size(), 3);
    EXPECT_EQ(lines.value(QStringLiteral("uno")).mid(4), QStringList({"Archivio/Inbox", "cancellato", ""}));
    EXPECT_EQ(lines.value(QStringLiteral("due con tab")).mid(4), QStringList({"Archivio/Inbox", "cancellato", ""}));
    EXPECT_EQ(lines.value(QStringLiteral("fatto")).mid(4),
              QStringList({"non archiviato", "non cancellato", "contrassegno completato"}));
}

TEST_F(RunRecordTest, MessageFilesThatCannotBeWrittenAreLeftWithTheirCause)
{
    mail(QStringLiteral("uno"));
    mail(QStringLiteral("due"));
    // The folder's level below the destination is a file: nothing can be written there.
    const QString dest = dir.filePath(QStringLiteral("out"));
    // Posta/Inbox below the destination is created as a regular file, so the folder's message
    // directory cannot be made at that path.
    QDir().mkpath(dest + QStringLiteral("/Posta"));
    QFile blocker(dest + QStringLiteral("/Posta/Inbox"));
    ASSERT_TRUE(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    Recorded controls(log);
    controls.dest = dest;
    controls.deleting = true;
    run(controls);

    ASSERT_EQ(controls.rec.folders().size(), 1u);
    const archive::FolderTally &t = controls.rec.folders()[0];
    EXPECT_EQ(t.destination, dest + QStringLiteral("/Posta/Inbox"));
    EXPECT_EQ(t.archived, 0);
    EXPECT_EQ(t.left, 2);
    EXPECT_EQ(t.deleted, 0);
    const auto lines = items();
    ASSERT_EQ(lines.size(), 2);
    for (const QStringList &fields : lines) {
        EXPECT_EQ(fields.mid(4, 2), QStringList({"non archiviato", "non cancellato"}));
        EXPECT_FALSE(fields[6].isEmpty()) << "the cause is said";
    }
    EXPECT_EQ(inbox->Items()->Count(), 2);
}

TEST(RunRecord, DeletionsTheStoreCouldNotRecordAreUndone)
{
    // This record has no log path. Its tally is driven directly through its calls, with no run
    // involved.
    archive::RunRecord r;
    r.folderStarted(QStringLiteral("Cartelle di Outlook\\Posta\\Inbox"), QStringLiteral("/out"));
    r.selected(3);
    r.archived(QStringLiteral("a"), QStringLiteral("A"), QStringLiteral("/out/a.msg"));
    r.archived(QStringLiteral("b"), QStringLiteral("B"), QStringLiteral("/out/b.msg"));
    r.archived(QStringLiteral("c"), QStringLiteral("C"), QStringLiteral("/out/c.msg"));
    r.deleted(QStringLiteral("a"));
    r.notDeleted(QStringLiteral("b"), QStringLiteral("permesso negato"));
    r.deleted(QStringLiteral("c"));
    // Undoing the two recorded deletions (a and c) sets deleted back to 0. Left becomes 3: b,
    // which was never deleted, plus a and c. Archived stays 3.
    r.deletionsUndone(QStringLiteral("disco pieno"));
    const archive::FolderTally &t = r.folders()[0];
    EXPECT_EQ(t.archived, 3);
    EXPECT_EQ(t.deleted, 0);
    EXPECT_EQ(t.left, 3);
    // stopText gives an empty string for this record over the Inbox path.
    EXPECT_EQ(archive::stopText(r, {QStringLiteral("Cartelle di Outlook\\Posta\\Inbox")}), QString());
    // The record that keeps nothing stays empty whatever it is told.
    archive::RunRecord::none().folderStarted(QStringLiteral("Cartelle di Outlook\\Posta"), QString());
    archive::RunRecord::none().archived(QStringLiteral("a"), QString(), QString());
    EXPECT_TRUE(archive::RunRecord::none().folders().empty());
}

}  // namespace
