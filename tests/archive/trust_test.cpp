// Nothing is deleted that is not kept: each case makes one way of losing
// mail (or of a failure passing as success) with a small fixture and runs
// the archive as the window does. Afterwards every original is in its
// folder or its copy is in the destination, nothing is there twice, no
// temporary file is left, and "Operazione Completata." is said only when
// all that was archived is durable.
#include "archive/messagefileproof.h"
#include "archive/run.h"
#include "compress/compressor.h"
#include "fixtures.h"
#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"
#include "support/testsupport.h"
#include "testcontrols.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>

#include <gtest/gtest.h>

using namespace store;

namespace {

const QString kInbox = QStringLiteral("Cartelle di Outlook\\Posta\\Inbox");
const QString kDone = QStringLiteral("Operazione Completata.");

bool succeeds(const QStringList &command)
{
    QProcess p;
    p.start(command[0], command.mid(1));
    return p.waitForFinished(30000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
}

// A Maildir "Posta" as the source, a data file or a directory as the
// destination, and the run as the window makes it.
struct Trust {
    QTemporaryDir dir;
    QString maildir = dir.filePath(QStringLiteral("Maildir"));
    QString dest = dir.filePath(QStringLiteral("dest"));
    QString pst = dir.filePath(QStringLiteral("Archivio.pst"));
    testsupport::RunControlsValues controls;
    std::shared_ptr<Application> app;
    NamespacePtr ns;
    compress::AttachmentCompressor compressor{[] {}};
    std::vector<QString> mounts;
    const QDateTime when{QDate(2004, 12, 1), QTime(9, 30, 15)};

    Trust() { QDir().mkpath(dest); }
    ~Trust()
    {
        ns.reset();
        app.reset();
        for (const QString &m : mounts)
            succeeds({"umount", "-l", m});
    }
    // A small tmpfs at `at` (root only).
    bool tmpfs(const QString &at, const QString &size)
    {
        QDir().mkpath(at);
        if (::geteuid() != 0 || !succeeds({"mount", "-t", "tmpfs", "-o", "size=" + size, "tmpfs", at}))
            return false;
        mounts.push_back(at);
        return true;
    }
    // One message per (subject, attachment bytes) in the Maildir's Inbox.
    void mail(const std::vector<std::pair<QString, int>> &messages)
    {
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
        int i = 0;
        for (const auto &[subject, bytes] : messages) {
            QFile f(maildir + QStringLiteral("/cur/%1.M%2P1.host:2,S").arg(1101893415 + i).arg(i));
            EXPECT_TRUE(f.open(QIODevice::WriteOnly));
            std::vector<std::pair<QString, QByteArray>> atts;
            if (bytes > 0) {
                QByteArray content(bytes, 'a');
                for (int k = 0; k < bytes; k += 61)
                    content[k] = char('a' + (k / 61 + i) % 26);  // not all alike, so not squeezed away
                atts.push_back({QStringLiteral("allegato.bin"), content});
            }
            f.write(testsupport::makeMessage(subject, when.addSecs(i), atts));
            ++i;
        }
    }
    void open(bool dataFile)
    {
        ns.reset();
        app.reset();
        store::Profile profile;
        profile.stores.push_back({QStringLiteral("maildir"), maildir, QStringLiteral("Posta"), {}, 0});
        app = createApplication(profile);
        ns = app->GetNamespace(QStringLiteral("MAPI"));
        controls.fileSystem = !dataFile;
        controls.dest = dest;
        if (dataFile) {
            ns->AddStore(pst);
            controls.dataRoot = ns->Folders()->GetLast();
        }
    }
    void run(const QStringList &paths = {kInbox})
    {
        controls.reports.clear();
        archive::BackupRun(ns, controls, compressor).run(paths);
    }
    FolderPtr folder(const QString &path)
    {
        FolderPtr f;
        const QStringList parts = path.split(QLatin1Char('\\')).mid(1);
        for (int i = 0; i < parts.size(); ++i)
            f = i == 0 ? ns->Folders()->Item(parts[i]) : f->Folders()->Item(parts[i]);
        return f;
    }
    // The subjects of the items of a folder and of its subfolders.
    static void subjectsBelow(const FolderPtr &f, QStringList &out)
    {
        ItemsPtr items = f->Items();
        for (int i = 1; i <= items->Count(); ++i)
            out << items->Item(i)->Subject();
        FoldersPtr subs = f->Folders();
        for (int i = 1; i <= subs->Count(); ++i)
            subjectsBelow(subs->Item(i), out);
    }
    QStringList subjectsIn(const QString &path)
    {
        QStringList out;
        subjectsBelow(folder(path), out);
        out.sort();
        return out;
    }
    // The message files below the destination, by subject (the name after the time).
    QStringList filesWritten() const
    {
        QStringList out;
        for (const QString &f : testsupport::filesBelow(dest))
            out << f.section(QLatin1Char('/'), -1).section(QLatin1Char(' '), 1).chopped(4);
        out.sort();
        return out;
    }
    QStringList temporaries() const
    {
        QStringList left = QDir(maildir + QStringLiteral("/tmp")).entryList(QDir::Files | QDir::Hidden);
        for (const QString &f : testsupport::filesBelow(dest))
            if (!f.endsWith(QLatin1String(".msg")))
                left << f;
        return left;
    }
};

struct Case {
    const char *name;
    // Makes the fixture and runs; false when this machine cannot (skipped).
    std::function<bool(Trust &)> act;
    // Each subject once: in the source, or in the destination; what the
    // last run said (its first report starting with it, "" for nothing
    // but kDone).
    QStringList source, destination;
    const char *said;
    bool done;  // the last run said kDone
};

void PrintTo(const Case &c, std::ostream *os)
{
    *os << c.name;
}

struct Faults : ::testing::TestWithParam<Case> {};

TEST_P(Faults, EveryMessageIsKeptOnceAndFailuresAreSaid)
{
    const Case &c = GetParam();
    Trust t;
    if (!c.act(t))
        GTEST_SKIP() << "this machine cannot make the condition (root and tmpfs needed)";
    QStringList source, destination;
    Trust::subjectsBelow(t.folder(kInbox), source);
    source.sort();
    if (t.controls.fileSystem) {
        destination = t.filesWritten();
    } else {
        t.ns->Flush();
        Trust::subjectsBelow(t.controls.dataRoot, destination);
        destination.sort();
    }
    EXPECT_EQ(source, c.source);
    EXPECT_EQ(destination, c.destination);
    EXPECT_EQ(t.temporaries(), QStringList());
    EXPECT_EQ(t.controls.reports.contains(kDone), c.done) << t.controls.reports.join(QLatin1Char('|')).toStdString();
    if (*c.said) {
        ASSERT_FALSE(t.controls.reports.isEmpty());
        EXPECT_TRUE(t.controls.reports.first().startsWith(QString::fromUtf8(c.said)))
            << t.controls.reports.first().toStdString();
    } else {
        EXPECT_EQ(t.controls.reports, QStringList({kDone}));
    }
}

// Asks the run to stop when item `at` of the folder is reached: that item is
// the one in hand, and is handled.
void stopAt(Trust &t, qint64 at)
{
    t.controls.onStep = [&t, at](qint64 j) {
        if (j == at && t.controls.starts.size() == 1)
            t.controls.stop = true;
    };
}

const Case kCases[] = {
    // The disk fills in the middle of a folder: SQLite rolls back the
    // duplicates made so far, and later ones must not take their places.
    {"FullDiskInTheMiddleOfADataFileArchive",
     [](Trust &t) {
         if (!t.tmpfs(t.dir.filePath(QStringLiteral("small")), QStringLiteral("20m")))
             return false;
         t.pst = t.dir.filePath(QStringLiteral("small/Archivio.pst"));
         t.mail({{"primo", 0}, {"secondo", 0}, {"enorme", 40 << 20}, {"quarto", 0}, {"quinto", 0}});
         t.open(true);
         // The mirror folder is there from an earlier run.
         t.controls.dataRoot->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
         t.ns->Flush();
         t.controls.deleting = true;
         t.run();
         // The cause is the one the system gave, in the user's words.
         EXPECT_TRUE(t.controls.reports.join(QLatin1Char('|')).contains(QStringLiteral("spazio esaurito")))
             << t.controls.reports.join(QLatin1Char('|')).toStdString();
         return true;
     },
     {"enorme", "primo", "secondo"},
     {"quarto", "quinto"},
     "1 elementi su 5 della cartella \"Posta/Inbox\" non sono stati archiviati",
     false},
    // Without deletion the data file commits once, at the end.
    {"AFinalCommitThatFails",
     [](Trust &t) {
         if (!t.tmpfs(t.dir.filePath(QStringLiteral("small")), QStringLiteral("2m")))
             return false;
         t.pst = t.dir.filePath(QStringLiteral("small/Archivio.pst"));
         // The SQLite data file, which writes at its commit: a PST writes
         // each message's blocks as it comes, so its disk fills in the
         // middle of the archive (the case above).
         store::openDataFile(t.pst, true)->close();
         t.mail({{"uno", 500000}, {"due", 500000}, {"tre", 500000}, {"quattro", 500000}});
         t.open(true);
         t.run();
         return true;
     },
     {"due", "quattro", "tre", "uno"},
     {},
     "L'archivio non è stato registrato su disco in modo permanente: ",
     false},
    // A whole-folder copy of a folder that lives in the chosen data file,
    // onto itself.
    {"AWholeFolderCopyOntoItself",
     [](Trust &t) {
         t.mail({{"fonte", 0}});
         t.open(true);
         t.controls.dataRoot->SetName(QStringLiteral("Archivio"));
         FolderPtr inbox = t.controls.dataRoot->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
         FolderPtr sub = inbox->Folders()->Add(QStringLiteral("Sotto"), olFolderInbox);
         backendFolder(*inbox).deliver(testsupport::mailRecord(QStringLiteral("sopra"), t.when));
         backendFolder(*sub).deliver(testsupport::mailRecord(QStringLiteral("sotto"), t.when));
         t.controls.whole = true;
         t.run({QStringLiteral("Cartelle di Outlook\\Archivio\\Inbox")});
         return true;
     },
     {"fonte"},
     {"sopra", "sotto"},
     "La cartella \"Archivio/Inbox\" si trova nel file dati di destinazione",
     true},
    // "Lavoro" archived with deletion, then copied whole into the same file:
    // the old mirror holds the only copy of what was archived.
    {"AWholeFolderCopyOverAnArchiveMirror",
     [](Trust &t) {
         t.mail({{"archiviato", 0}, {"anche", 0}});
         t.open(true);
         t.controls.deleting = true;
         t.run();
         // An archive of a subfolder below the mirror, and a new message.
         FolderPtr inbox = t.folder(kInbox);
         backendFolder(*inbox).deliver(testsupport::mailRecord(QStringLiteral("nuovo"), t.when));
         FolderPtr sub = t.controls.dataRoot->Folders()->Item(QStringLiteral("Inbox"))->Folders()->Add(
             QStringLiteral("2004"), olFolderInbox);
         backendFolder(*sub).deliver(testsupport::mailRecord(QStringLiteral("vecchio"), t.when));
         t.controls.deleting = false;
         t.controls.whole = true;
         t.run();
         t.run();  // a second copy finds its own first one as the old copy
         return true;
     },
     {"nuovo"},
     {"anche", "archiviato", "nuovo", "vecchio"},
     "",
     true},
    // A compressed duplicate in the old copy is the same message as the
    // original in the new one (the same Message-ID and received time).
    {"AWholeFolderCopyOverACompressedArchive",
     [](Trust &t) {
         t.mail({{"compresso", 2000}});
         t.open(true);
         t.controls.compressing = true;
         t.run();
         t.controls.compressing = false;
         t.controls.whole = true;
         t.run();
         return true;
     },
     {"compresso"},
     {"compresso"},
     "",
     true},
    // "Uscita" in the middle of a folder with deletion, then a second run.
    {"AStopInTheMiddleOfAFolderThenASecondRun",
     [](Trust &t) {
         t.mail({{"a", 0}, {"b", 2000}, {"c", 0}, {"d", 2000}});
         t.open(false);
         t.controls.deleting = true;
         stopAt(t, 3);
         t.run();
         if (t.subjectsIn(kInbox) != QStringList({"d"}))
             ADD_FAILURE() << "after the stop: " << t.subjectsIn(kInbox).join(QLatin1Char(' ')).toStdString();
         t.controls.onStep = nullptr;
         t.controls.stop = false;
         t.controls.starts.clear();
         t.run();
         return true;
     },
     {},
     {"a", "b", "c", "d"},
     "",
     true},
    {"AStopInTheMiddleOfADataFileFolderThenASecondRun",
     [](Trust &t) {
         t.mail({{"a", 0}, {"b", 2000}, {"c", 0}, {"d", 2000}});
         t.open(true);
         t.controls.deleting = true;
         stopAt(t, 3);
         t.run();
         if (t.subjectsIn(kInbox) != QStringList({"d"}))
             ADD_FAILURE() << "after the stop: " << t.subjectsIn(kInbox).join(QLatin1Char(' ')).toStdString();
         t.controls.onStep = nullptr;
         t.controls.stop = false;
         t.controls.starts.clear();
         t.run();
         return true;
     },
     {},
     {"a", "b", "c", "d"},
     "",
     true},
    // A run that wrote its files but was killed before its deletions: the
    // next run finds each message's file and deletes the original instead
    // of writing " (2)".
    {"FilesOfAnEarlierRunAreRecognised",
     [](Trust &t) {
         t.mail({{"a", 0}, {"b", 2000}, {"c", 0}});
         t.open(false);
         t.run();
         t.controls.deleting = true;
         t.run();
         return true;
     },
     {},
     {"a", "b", "c"},
     "",
     true},
};

INSTANTIATE_TEST_SUITE_P(Cases, Faults, ::testing::ValuesIn(kCases),
                         [](const auto &info) { return std::string(info.param.name); });

// The proof reads the copy back: a message file replaced by another
// message's file after it was written does not let its original go.
TEST(Proof, AMessageFileThatHoldsAnotherMessageKeepsTheOriginal)
{
    Trust t;
    t.mail({{"vero", 0}, {"altro", 0}});
    t.open(false);
    t.controls.deleting = true;
    // At the first step of the deletion pass, the file of "vero" is
    // replaced by a copy of the file of "altro".
    t.controls.onStep = [&](qint64 k) {
        if (t.controls.starts.size() != 2 || k != 1)
            return;
        QString vero, altro;
        for (const QString &f : testsupport::filesBelow(t.dest)) {
            if (f.endsWith(QLatin1String(" vero.msg")))
                vero = t.dest + QLatin1Char('/') + f;
            if (f.endsWith(QLatin1String(" altro.msg")))
                altro = t.dest + QLatin1Char('/') + f;
        }
        ASSERT_TRUE(QFile::remove(vero));
        ASSERT_TRUE(QFile::copy(altro, vero));
    };
    t.run();
    EXPECT_EQ(t.subjectsIn(kInbox), QStringList({"vero"}));
    ASSERT_EQ(t.controls.reports.size(), 2) << t.controls.reports.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(t.controls.reports[0].contains(QStringLiteral("il file archiviato contiene un altro messaggio")))
        << t.controls.reports[0].toStdString();
}

// The read-back made ahead of the deletions holds the file open; right
// before the original goes, a file that is no longer the one read back, or
// that changed since, is read back and proven again. Each case changes a
// proven copy in one way after its proof.
TEST(Proof, ACopyChangedAfterItsReadBackIsProvenAgain)
{
    Trust t;
    t.mail({{"vero", 0}, {"altro", 0}});
    t.open(false);
    t.run();
    const QString inbox = t.dest + QStringLiteral("/Posta/Inbox");
    QString vero, altro;
    for (const QString &f : QDir(inbox).entryList(QDir::Files)) {
        if (f.endsWith(QLatin1String(" vero.msg")))
            vero = inbox + QLatin1Char('/') + f;
        if (f.endsWith(QLatin1String(" altro.msg")))
            altro = inbox + QLatin1Char('/') + f;
    }
    ASSERT_FALSE(vero.isEmpty());
    ASSERT_FALSE(altro.isEmpty());
    const int dirFd = ::open(QFile::encodeName(inbox).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(dirFd, 0);
    const QString expected = archive::readTransportHeaders(dirFd, QFileInfo(vero).fileName());
    ASSERT_FALSE(expected.isEmpty());
    const auto confirmed = [&](const archive::ProvenMessageFile &proven, const QString &name) -> QString {
        try {
            proven.confirm(dirFd, name, expected);
            return QString();
        } catch (const store::Error &e) {
            return e.message().isEmpty() ? QStringLiteral("?") : e.message();
        }
    };

    struct Change {
        const char *name;
        std::function<void(const QString &path)> make;  // after the proof
        const char *cause;                              // "" when the copy still holds
    };
    const auto replaceBy = [](const QString &from) {
        return [from](const QString &path) {
            ASSERT_TRUE(QFile::copy(from, path + QStringLiteral(".new")));
            ASSERT_EQ(::rename(QFile::encodeName(path + QStringLiteral(".new")).constData(),
                               QFile::encodeName(path).constData()),
                      0);
        };
    };
    const std::vector<Change> changes = {
        {"unchanged", [](const QString &) {}, ""},
        {"the same bytes under a new file", replaceBy(vero), ""},
        {"another message's file", replaceBy(altro), "contiene un altro messaggio"},
        {"its first byte overwritten in place",  // the size stays: only the times tell
         [](const QString &path) {
             const int fd = ::open(QFile::encodeName(path).constData(), O_WRONLY | O_CLOEXEC);
             ASSERT_GE(fd, 0);
             EXPECT_EQ(::pwrite(fd, "X", 1, 0), 1);
             ::close(fd);
         },
         "non è un file di messaggio completo"},
        {"removed", [](const QString &path) { ASSERT_TRUE(QFile::remove(path)); }, "non c'è più"},
        {"a link to the proven file",
         [](const QString &path) {
             ASSERT_EQ(::rename(QFile::encodeName(path).constData(),
                                QFile::encodeName(path + QStringLiteral(".moved")).constData()),
                       0);
             ASSERT_TRUE(QFile::link(path + QStringLiteral(".moved"), path));
         },
         "collegamento simbolico"},
    };
    // One copy of the file per case, written well before the proofs, so
    // that a change after a proof shows in the change time.
    int i = 0;
    for (const Change &c : changes)
        ASSERT_TRUE(QFile::copy(vero, inbox + QStringLiteral("/case%1.msg").arg(i++))) << c.name;
    ::usleep(50000);
    i = 0;
    for (const Change &c : changes) {
        SCOPED_TRACE(c.name);
        const QString name = QStringLiteral("case%1.msg").arg(i++);
        archive::ProvenMessageFile proven(dirFd, name, expected);
        c.make(inbox + QLatin1Char('/') + name);
        const QString cause = confirmed(proven, name);
        if (*c.cause == 0)
            EXPECT_TRUE(cause.isEmpty()) << cause.toStdString();
        else
            EXPECT_TRUE(cause.contains(QString::fromUtf8(c.cause))) << cause.toStdString();
    }
    // A copy stamped in the tick of its proof, rewritten in place at once
    // (its times may not tell): another message's bytes are refused, its
    // own pass.
    for (const auto &[from, holds] : {std::pair{altro, false}, std::pair{vero, true}}) {
        const QString name = QStringLiteral("fresh.msg");
        QFile::remove(inbox + QLatin1Char('/') + name);
        ASSERT_TRUE(QFile::copy(vero, inbox + QLatin1Char('/') + name));
        archive::ProvenMessageFile proven(dirFd, name, expected);
        QFile f(inbox + QLatin1Char('/') + name);
        QFile source(from);
        ASSERT_TRUE(f.open(QIODevice::ReadWrite) && source.open(QIODevice::ReadOnly));
        const QByteArray bytes = source.readAll();
        f.resize(0);
        f.write(bytes);
        f.close();
        EXPECT_EQ(confirmed(proven, name).isEmpty(), holds) << from.toStdString();
    }
    ::close(dirFd);
}

// A deletion run over more copies than are read back ahead at once: every
// original goes once its copy is proven, and a copy replaced by another
// message's file in the middle of the pass keeps its original.
TEST(Proof, ReadBackAheadKeepsExactlyTheOriginalOfAReplacedCopy)
{
    Trust t;
    std::vector<std::pair<QString, int>> messages;
    for (int i = 0; i < 200; ++i)
        messages.push_back({QStringLiteral("messaggio %1").arg(i, 3, 10, QLatin1Char('0')), 0});
    t.mail(messages);
    t.open(false);
    t.controls.deleting = true;
    t.controls.onStep = [&](qint64 k) {
        if (t.controls.starts.size() != 2 || k != 100)
            return;
        const QString inbox = t.dest + QStringLiteral("/Posta/Inbox");
        QString target, other;
        for (const QString &f : QDir(inbox).entryList(QDir::Files)) {
            if (f.endsWith(QLatin1String(" messaggio 150.msg")))
                target = inbox + QLatin1Char('/') + f;
            if (f.endsWith(QLatin1String(" messaggio 010.msg")))
                other = inbox + QLatin1Char('/') + f;
        }
        ASSERT_TRUE(QFile::remove(target));
        ASSERT_TRUE(QFile::copy(other, target));
    };
    t.run();
    EXPECT_EQ(t.subjectsIn(kInbox), QStringList({"messaggio 150"}));
    EXPECT_EQ(t.filesWritten().size(), 200);
    ASSERT_EQ(t.controls.reports.size(), 2) << t.controls.reports.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(t.controls.reports[0].contains(QStringLiteral("1 elementi archiviati")))
        << t.controls.reports[0].toStdString();
}

// What a Maildir holds besides messages is not archived, and is said: a
// link (which could lead the archive to any file the user may read, and
// whose deletion would remove the link only) and a FIFO.
TEST(Skipped, ALinkAndAFifoInAMaildirAreLeftAndSaid)
{
    Trust t;
    t.mail({{"vero", 0}});
    const QString secret = t.dir.filePath(QStringLiteral("segreto"));
    {
        QFile f(secret);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(testsupport::makeMessage(QStringLiteral("segreto"), t.when));
    }
    const QString link = t.maildir + QStringLiteral("/cur/1101893500.M1P1.host:2,S");
    ASSERT_TRUE(QFile::link(secret, link));
    ASSERT_EQ(::mkfifo(QFile::encodeName(t.maildir + QStringLiteral("/cur/1101893600.M1P1.host:2,S")).constData(), 0600), 0);
    t.open(false);
    t.controls.deleting = true;
    t.run();
    EXPECT_EQ(t.filesWritten(), QStringList({"vero"}));
    EXPECT_TRUE(QFileInfo(link).isSymLink());
    ASSERT_EQ(t.controls.reports.size(), 2) << t.controls.reports.join(QLatin1Char('|')).toStdString();
    EXPECT_TRUE(t.controls.reports[0].contains(QStringLiteral("è un collegamento simbolico"))) << t.controls.reports[0].toStdString();
    QStringList notices;
    for (const Notice &n : t.ns->takeNotices())
        notices << QStringLiteral("%1 %2 %3").arg(int(n.kind)).arg(n.name, n.path.section(QLatin1Char('/'), -2));
    EXPECT_EQ(notices, QStringList({QStringLiteral("%1 una FIFO cur/1101893600.M1P1.host:2,S").arg(int(Notice::FileSkipped))}));
}

}  // namespace
