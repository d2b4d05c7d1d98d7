// What is particular to the Maildir store: both layouts and their detection,
// folder names, flags and keywords, file metadata, other programs working on
// the same tree, broken messages, identifiers, and a real peer (doveadm)
// reading the tree that Vestrano changed.
#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"
#include "store/maildir/maildir.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>

using namespace store;
using testsupport::mailRecord;
using testsupport::makeMessage;

// Readable failures for text values.
static void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace {

QDateTime at(int y, int m, int d, int h = 12, int min = 0, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s));
}

void writeFile(const QString &path, const QByteArray &bytes, const QDateTime &mtime = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
    f.close();
    if (mtime.isValid()) {
        struct utimbuf t;
        t.actime = t.modtime = time_t(mtime.toSecsSinceEpoch());
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
    }
}

void makeMaildir(const QString &dir)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
}

/// Every file below `dir`, relative to it.
QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

/// The folder tree below `folder` as "Name[Child,Child[...]]".
QString treeOf(const FolderPtr &folder)
{
    QStringList kids;
    FoldersPtr folders = folder->Folders();
    for (int i = 1; i <= folders->Count(); ++i)
        kids << treeOf(folders->Item(i));
    return folder->Name() + (kids.isEmpty() ? QString() : QLatin1Char('[') + kids.join(QLatin1Char(',')) + QLatin1Char(']'));
}

QStringList subjects(const ItemsPtr &items)
{
    QStringList s;
    for (int i = 1; i <= items->Count(); ++i)
        s << items->Item(i)->Subject();
    return s;
}

ErrorKind kindOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const Error &e) {
        return e.kind();
    }
    return ErrorKind::Temporary;  // stands for "did not fail"
}

ItemPtr deliver(const FolderPtr &folder, const MessageRecord &record)
{
    return dynamic_cast<BackendFolder &>(*folder).deliver(record);
}

/// A profile of Maildir stores (and, optionally, a data file) over trees in
/// a scratch directory.
class MaildirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    QString path(const QString &rel) const { return tmp.path() + QLatin1Char('/') + rel; }
    /// The entry of a new, empty data file.
    StoreEntry dataFile(const QString &name)
    {
        const QString file = path(name + QStringLiteral(".pst"));
        openDataFile(file, true)->close();
        return StoreEntry{QStringLiteral("datafile"), file, name, {}, 0};
    }

    void open(const std::vector<StoreEntry> &entries)
    {
        ns.reset();
        app.reset();
        Profile profile;
        profile.stores = entries;
        app = createApplication(profile);
        ns = app->GetNamespace(QStringLiteral("MAPI"));
    }
    FolderPtr openTree(const QString &dir, const QString &layout = {}, const QString &name = QStringLiteral("Posta"))
    {
        QDir().mkpath(dir);
        StoreEntry e{QStringLiteral("maildir"), dir, name, {}, 0};
        if (!layout.isEmpty())
            e.options.insert(QStringLiteral("layout"), layout);
        open({e});
        return ns->Folders()->Item(1);
    }

    QTemporaryDir tmp;
    std::shared_ptr<Application> app;
    NamespacePtr ns;
};

// ---------------------------------------------------------------------------
// Names

TEST(MaildirNames, ModifiedUtf7BothWays)
{
    const struct {
        const char *encoded;
        const char *name;
    } cases[] = {
        {"Posta &AOg-", "Posta è"},  {"Entw&APw-rfe", "Entwürfe"}, {"A&-B", "A&B"},
        {"&ZeVnLIqe-", "日本語"},     {"Sent", "Sent"},             {"&2D3eAA-", "\xF0\x9F\x98\x80"},  // a surrogate pair
        {"caf&AOk- &- b&AOk-b&AOk-", "café & bébé"},
    };
    for (const auto &c : cases) {
        EXPECT_EQ(maildir::encodeMutf7(QString::fromUtf8(c.name)), QByteArray(c.encoded)) << c.name;
        EXPECT_EQ(maildir::decodeMutf7(c.encoded).value_or(QStringLiteral("<invalid>")), QString::fromUtf8(c.name)) << c.encoded;
    }
    // Unterminated, bits left over, a bare "&", not base64, raw UTF-8, and
    // printable ASCII in disguise ("../.." encoded would hide a path).
    for (const char *invalid : {"&AOg", "Posta &AOh-", "&-&", "&!!-", "Posta \xC3\xA8", "&AC4ALgAvAC4ALg-"})
        EXPECT_EQ(maildir::decodeMutf7(invalid), std::nullopt) << invalid;
}

TEST(MaildirNames, DeliveryTimeAndOrderOfUniqueNames)
{
    EXPECT_EQ(maildir::deliverySeconds("1700000000.M1P2.host,S=10:2,S"), 1700000000);
    EXPECT_EQ(maildir::deliverySeconds("msg-1-1:2,"), std::nullopt);
    EXPECT_EQ(maildir::deliverySeconds("1700000000"), std::nullopt);
    EXPECT_EQ(maildir::deliverySeconds("99999999999999.M1.host"), std::nullopt);
    EXPECT_TRUE(maildir::naturalLess("1700000000.M9P1", "1700000000.M10P1"));
    EXPECT_FALSE(maildir::naturalLess("1700000000.M10P1", "1700000000.M9P1"));
    EXPECT_TRUE(maildir::naturalLess("999999999.M1", "1000000000.M1"));
    EXPECT_TRUE(maildir::naturalLess("a", "b"));
    EXPECT_NE(maildir::naturalLess("x01", "x1"), maildir::naturalLess("x1", "x01"));
}

// ---------------------------------------------------------------------------
// Layouts

/// The same folders in either layout: Lavoro/Progetti, "Posta è",
/// "Entwürfe", Solo/Figlio where Solo holds no mail of its own, and a
/// hidden directory that is no folder.
void makeTree(const QString &root, MaildirLayout layout)
{
    makeMaildir(root);
    const bool pp = layout == MaildirLayout::MaildirPlusPlus;
    const QStringList dirs = pp ? QStringList{".Lavoro", ".Lavoro.Progetti", ".Posta &AOg-", ".Entw&APw-rfe", ".Solo.Figlio"}
                                : QStringList{"Lavoro", "Lavoro/Progetti", "Posta è", "Entwürfe", "Solo/Figlio"};
    for (const QString &d : dirs)
        makeMaildir(root + QLatin1Char('/') + d);
    QDir().mkpath(root + QStringLiteral("/.notmuch/xapian"));
    writeFile(root + QStringLiteral("/dovecot-uidlist"), "3 V1 N1\n");
    writeFile(root + QLatin1Char('/') + (pp ? QStringLiteral(".Lavoro.Progetti") : QStringLiteral("Lavoro/Progetti")) +
                  QStringLiteral("/cur/1700000000.M1P1.host:2,S"),
              makeMessage(QStringLiteral("progetto"), at(2023, 11, 14)));
}

TEST_F(MaildirTest, BothLayoutsAreDetectedAndShowTheSameFolders)
{
    for (const MaildirLayout layout : {MaildirLayout::MaildirPlusPlus, MaildirLayout::Nested}) {
        const QString root = path(layout == MaildirLayout::Nested ? QStringLiteral("nested") : QStringLiteral("pp"));
        makeTree(root, layout);
        EXPECT_EQ(detectMaildirLayout(root), layout);
        FolderPtr top = openTree(root);
        EXPECT_EQ(treeOf(top), QStringLiteral("Posta[Inbox,Entwürfe,Lavoro[Progetti],Posta è,Solo[Figlio]]"));
        FolderPtr progetti = top->Folders()->Item(QStringLiteral("Lavoro"))->Folders()->Item(QStringLiteral("Progetti"));
        EXPECT_EQ(subjects(progetti->Items()), QStringList{QStringLiteral("progetto")});
        EXPECT_EQ(progetti->DefaultItemType(), olMailItem);
        EXPECT_EQ(progetti->DefaultMessageClass(), QStringLiteral("IPM.Note"));
        EXPECT_EQ(progetti->Parent()->EntryID(), top->Folders()->Item(QStringLiteral("Lavoro"))->EntryID());
        EXPECT_EQ(top->Items()->Count(), 0);
        EXPECT_EQ(top->Folders()->Item(QStringLiteral("Solo"))->Items()->Count(), 0);
    }
    // The profile's layout wins over detection; a layout it does not know is refused.
    FolderPtr asNested = openTree(path(QStringLiteral("pp")), QStringLiteral("nested"));
    EXPECT_EQ(treeOf(asNested), QStringLiteral("Posta[Inbox]"));
    EXPECT_EQ(kindOf([&] { openTree(path(QStringLiteral("pp")), QStringLiteral("mbox")); }), ErrorKind::InvalidData);
    EXPECT_EQ(kindOf([&] { open({StoreEntry{QStringLiteral("maildir"), path(QStringLiteral("missing")), QStringLiteral("x"), {}, 0}}); }),
              ErrorKind::NotFound);
    // An empty tree is Maildir++ (Dovecot's default) and has no Inbox until one is added.
    QDir().mkpath(path(QStringLiteral("empty")));
    EXPECT_EQ(detectMaildirLayout(path(QStringLiteral("empty"))), MaildirLayout::MaildirPlusPlus);
}

TEST_F(MaildirTest, NewFoldersFollowTheLayoutAndUnsafeNamesAreRefused)
{
    const struct {
        const char *layout;
        const char *made;     // where "Posta è" under "Lavoro" goes
        const char *refused;  // names this layout refuses (besides those both refuse)
    } cases[] = {
        {"maildir++", ".Lavoro.Posta &AOg-", "a.b|.hidden|..x"},
        {"nested", "Lavoro/Posta è", "cur|new|tmp|.hidden"},
    };
    for (const auto &c : cases) {
        const QString root = path(QString::fromLatin1(c.layout).remove(QLatin1Char('+')));
        FolderPtr top = openTree(root, QLatin1String(c.layout));
        FolderPtr inbox = top->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
        EXPECT_EQ(inbox->Name(), QStringLiteral("Inbox"));
        EXPECT_EQ(kindOf([&] { top->Folders()->Add(QStringLiteral("INBOX"), olFolderInbox); }), ErrorKind::Exists);
        FolderPtr lavoro = top->Folders()->Add(QStringLiteral("Lavoro"), olFolderInbox);
        FolderPtr posta = lavoro->Folders()->Add(QStringLiteral("Posta è"), olFolderInbox);
        EXPECT_TRUE(QFileInfo(root + QLatin1Char('/') + QString::fromUtf8(c.made) + QStringLiteral("/cur")).isDir()) << c.layout;
        EXPECT_TRUE(QFileInfo(root + QLatin1Char('/') + QString::fromUtf8(c.made) + QStringLiteral("/tmp")).isDir());
        EXPECT_EQ(kindOf([&] { lavoro->Folders()->Add(QStringLiteral("Posta è"), olFolderInbox); }), ErrorKind::Exists);
        EXPECT_EQ(ns->GetFolderFromID(posta->EntryID())->Name(), QStringLiteral("Posta è"));

        const QStringList before = filesBelow(tmp.path());
        QStringList refused = QString::fromUtf8(c.refused).split(QLatin1Char('|'));
        refused << QStringLiteral("a/b") << QStringLiteral("..") << QStringLiteral(".") << QStringLiteral("../../escape")
                << QString() << QStringLiteral("x") + QChar(0) + QStringLiteral("y");
        for (const QString &name : refused) {
            EXPECT_EQ(kindOf([&] { lavoro->Folders()->Add(name, olFolderInbox); }), ErrorKind::InvalidData)
                << c.layout << " " << qPrintable(name);
            EXPECT_NE(kindOf([&] { posta->SetName(name); }), ErrorKind::Temporary) << qPrintable(name);
        }
        EXPECT_EQ(filesBelow(tmp.path()), before);
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("escape"))));
        EXPECT_EQ(kindOf([&] { top->Folders()->Add(QStringLiteral("Calendario"), olFolderCalendar); }), ErrorKind::NotPossible);
        EXPECT_EQ(kindOf([&] { inbox->Folders()->Add(QStringLiteral("Sotto"), olFolderInbox); }), ErrorKind::NotPossible);
        EXPECT_EQ(kindOf([&] { inbox->Delete(); }), ErrorKind::NotPossible);

        // Renaming and deleting take the folder's subfolders along.
        deliver(posta, mailRecord(QStringLiteral("dentro"), at(2020, 2, 2)));
        lavoro->SetName(QStringLiteral("Ufficio"));
        EXPECT_EQ(treeOf(top), QStringLiteral("Posta[Inbox,Ufficio[Posta è]]"));
        EXPECT_EQ(subjects(top->Folders()->Item(QStringLiteral("Ufficio"))->Folders()->Item(1)->Items()),
                  QStringList{QStringLiteral("dentro")});
        lavoro->Delete();
        EXPECT_EQ(treeOf(top), QStringLiteral("Posta[Inbox]"));
        EXPECT_EQ(QDir(root).entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name),
                  (QStringList{"cur", "new", "tmp"}));
    }
}

// ---------------------------------------------------------------------------
// Items from files

TEST_F(MaildirTest, ItemsComeFromFileNamesAndMetadata)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    writeFile(root + QStringLiteral("/dovecot-keywords"), "0 $Label1\n1 $completed\n");
    const QDateTime mtime = at(2021, 6, 1, 8, 0, 0);
    const struct {
        const char *file;
        const char *subject;
        int flagStatus;
        qint64 created;  // 0: the modification time
    } cases[] = {
        {"cur/1700000000.M10P7.host,S=1:2,FS", "marked", olFlagMarked, 1700000000},
        {"cur/1700000000.M9P7.host:2,Sb", "completed", olFlagComplete, 1700000000},
        {"cur/1700000000.M11P7.host:2,Fab", "completed and marked", olFlagComplete, 1700000000},
        {"cur/1700000000.M12P7.host:2,Sa", "other keyword", olNoFlag, 1700000000},
        {"new/1700000001.M1P7.host", "just delivered", olNoFlag, 1700000001},
        {"cur/msg-1-1:2,", "no time in the name", olNoFlag, 0},
    };
    int n = 0;
    for (const auto &c : cases)
        writeFile(root + QLatin1Char('/') + QLatin1String(c.file),
                  makeMessage(QString::fromUtf8(c.subject), mtime, {}, QString(++n * 50, QLatin1Char('x'))), mtime);
    // Not items: hidden files, directories, and a message left in tmp/ by a crash.
    writeFile(root + QStringLiteral("/cur/.1700000000.hidden"), "Subject: hidden\n\n");
    writeFile(root + QStringLiteral("/tmp/1700000002.M1P7.host"), "Subject: half written\n\n");
    QDir().mkpath(root + QStringLiteral("/cur/subdir"));

    FolderPtr inbox = openTree(root)->Folders()->Item(QStringLiteral("Inbox"));
    ItemsPtr items = inbox->Items();
    // Delivery order: the digits of the unique names compare as numbers.
    EXPECT_EQ(subjects(items), (QStringList{"completed", "marked", "completed and marked", "other keyword", "just delivered",
                                            "no time in the name"}));
    std::map<QString, ItemPtr> bySubject;
    for (int i = 1; i <= items->Count(); ++i)
        bySubject[items->Item(i)->Subject()] = items->Item(i);
    for (const auto &c : cases) {
        SCOPED_TRACE(c.file);
        ItemPtr item = bySubject.at(QString::fromUtf8(c.subject));
        const QFileInfo info(root + QLatin1Char('/') + QLatin1String(c.file));
        EXPECT_EQ(item->FlagStatus(), c.flagStatus);
        EXPECT_EQ(item->ReceivedTime(), mtime);
        EXPECT_EQ(item->CreationTime().toSecsSinceEpoch(), c.created ? c.created : mtime.toSecsSinceEpoch());
        EXPECT_GE(item->LastModificationTime(), mtime);
        EXPECT_EQ(item->Size(), info.size());
        EXPECT_EQ(item->Type(), olMailItem);
        EXPECT_EQ(item->MessageClass(), QStringLiteral("IPM.Note"));
    }
    // Restrict answers from the same metadata.
    EXPECT_EQ(items->Restrict(QStringLiteral("[CreationTime] > '01/01/2022'"))->Count(), 5);
    EXPECT_EQ(items->Restrict(QStringLiteral("[ReceivedTime] >= '01/06/2021' AND [ReceivedTime] < '02/06/2021'"))->Count(), 6);
    const qint64 largest = bySubject.at(QStringLiteral("no time in the name"))->Size();
    EXPECT_EQ(subjects(items->Restrict(QStringLiteral("[Size] >= %1").arg(largest))), QStringList{QStringLiteral("no time in the name")});
}

TEST_F(MaildirTest, BrokenMessagesAreItemsLikeAnyOther)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    const std::vector<QByteArray> broken = {
        QByteArray(),                                            // empty
        QByteArray("\x00\xff\xfe binary \x00 garbage", 20),      // no headers at all
        "Subject: =?UTF-8?B?////?=\nContent-Type: multipart/mixed; boundary=\"x\"\n\n--x\nContent-Type: message/rfc822\n\n",
        "From: a@b\nContent-Type: multipart/mixed\n\nno boundary given\n",
    };
    for (std::size_t i = 0; i < broken.size(); ++i)
        writeFile(root + QStringLiteral("/cur/17000000%1.M1P1.host:2,S").arg(i + 10), broken[i], at(2022, 1, 1));
    // The broken corpus, when present, joins them.
    if (const QString corpora = testsupport::corporaDir(); !corpora.isEmpty()) {
        QDirIterator it(corpora + QStringLiteral("/broken"), QDir::Files, QDirIterator::Subdirectories);
        int n = 0;
        while (it.hasNext()) {
            QFile f(it.next());
            ASSERT_TRUE(f.open(QIODevice::ReadOnly));
            writeFile(root + QStringLiteral("/cur/18000000%1.M1P1.corpus:2,").arg(++n + 10), f.readAll(), at(2022, 1, 2));
        }
    }
    open({StoreEntry{QStringLiteral("maildir"), root, QStringLiteral("Posta"), {}, 0},
          dataFile(QStringLiteral("Archivio"))});
    FolderPtr inbox = ns->Folders()->Item(1)->Folders()->Item(1);
    FolderPtr archive = ns->Folders()->Item(2)->Folders()->Add(QStringLiteral("Rotti"), olFolderInbox);
    FolderPtr other = ns->Folders()->Item(1)->Folders()->Add(QStringLiteral("Altro"), olFolderInbox);
    ItemsPtr items = inbox->Items();
    const int count = items->Count();
    ASSERT_GE(count, 4);
    std::map<QString, QByteArray> bytesById;
    for (int i = 1; i <= count; ++i) {
        ItemPtr item = items->Item(i);
        (void)item->Subject();
        AttachmentsPtr atts = item->Attachments();
        for (int a = 1; a <= atts->Count(); ++a)
            (void)atts->Item(a)->FileName();
        ItemPtr copy = item->Copy();
        bytesById[copy->EntryID()] = dynamic_cast<MimeItem &>(*item).record().mime;
    }
    EXPECT_EQ(items->Item(1)->Subject(), QString());
    EXPECT_EQ(items->Item(2)->Subject(), QString());
    // The copies go as they are into the data file and into another folder.
    int i = 0;
    for (const auto &[id, bytes] : bytesById) {
        ItemPtr moved = ns->GetItemFromID(id)->Move(++i % 2 ? archive : other);
        EXPECT_EQ(dynamic_cast<MimeItem &>(*moved).record().mime, bytes);
    }
    ns->Flush();
    EXPECT_EQ(inbox->Items()->Count(), count);
    EXPECT_EQ(archive->Items()->Count() + other->Items()->Count(), count);
}

/// Sets the modification time of a directory (to make it look settled).
void setDirTime(const QString &dir, const QDateTime &when)
{
    struct utimbuf t;
    t.actime = t.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(::utime(QFile::encodeName(dir).constData(), &t), 0);
}

TEST_F(MaildirTest, LargeFolderListingCacheFollowsEveryChange)
{
    const QByteArray savedCache = qgetenv("XDG_CACHE_HOME");
    qputenv("XDG_CACHE_HOME", QFile::encodeName(path(QStringLiteral("cache"))));
    struct Restore {
        QByteArray value;
        ~Restore() { value.isNull() ? qunsetenv("XDG_CACHE_HOME") : qputenv("XDG_CACHE_HOME", value); }
    } restore{savedCache};

    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    const int count = 1200;
    QStringList names;
    for (int i = 0; i < count; ++i) {
        const QByteArray m = makeMessage(QStringLiteral("n%1").arg(i), at(2020, 1, 1), {}, QString(i % 3 ? 100 : 3000, QLatin1Char('x')));
        names << QStringLiteral("%1.M1P1.host,S=%2:2,S").arg(1600000000 + i).arg(m.size());
        writeFile(root + QStringLiteral("/cur/") + names.last(), m, at(2020, 1, 1).addDays(i % 100));
    }
    const QString week = QStringLiteral("[ReceivedTime] >= '01/01/2020' AND [ReceivedTime] < '08/01/2020' AND [Size] > 2000");
    int expected = 0;
    for (int i = 0; i < count; ++i)
        expected += (i % 100 < 7 && i % 3 == 0) ? 1 : 0;
    int round = 0;
    const auto check = [&](int items, int matches, const char *when) {
        SCOPED_TRACE(when);
        // Settled: changed an hour ago (a different time in every round, as real changes leave).
        const QDateTime settled = QDateTime::currentDateTime().addSecs(-3600 - 60 * ++round);
        setDirTime(root + QStringLiteral("/cur"), settled);
        setDirTime(root + QStringLiteral("/new"), settled);
        for (int pass = 0; pass < 2; ++pass) {  // from the directory, then from the cache
            FolderPtr inbox = openTree(root)->Folders()->Item(1);
            ItemsPtr all = inbox->Items();
            EXPECT_EQ(all->Count(), items);
            EXPECT_EQ(all->Restrict(week)->Count(), matches);
            EXPECT_EQ(all->Item(1)->Subject(), QStringLiteral("n0"));
            EXPECT_EQ(QDir(path(QStringLiteral("cache/vestrano/maildir"))).entryList(QDir::Files).size(), 1);
        }
    };
    check(count, expected, "as written");
    // Another program expunges a matching message, flags one, delivers one;
    // the changed directories make the cache stale.
    QFile::remove(root + QStringLiteral("/cur/") + names.at(3));
    QFile::rename(root + QStringLiteral("/cur/") + names.at(6), root + QStringLiteral("/cur/") + names.at(6) + QLatin1Char('F'));
    writeFile(root + QStringLiteral("/new/1700000000.M1P1.host"), makeMessage(QStringLiteral("new"), at(2020, 1, 2)), at(2020, 1, 2));
    check(count, expected - 1, "after another program's changes");
    // A damaged cache is not used.
    for (const QString &f : QDir(path(QStringLiteral("cache/vestrano/maildir"))).entryList(QDir::Files))
        writeFile(path(QStringLiteral("cache/vestrano/maildir/")) + f, "vestrano-maildir-listing 1\ngarbage\n");
    check(count, expected - 1, "after damage");
}

// ---------------------------------------------------------------------------
// Other programs on the same tree

TEST_F(MaildirTest, MessagesRenamedByAnotherProgramAreStillFound)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    for (int i = 1; i <= 5; ++i)
        writeFile(root + QStringLiteral("/new/170000000%1.M1P1.host").arg(i), makeMessage(QStringLiteral("m%1").arg(i), at(2023, 1, i)),
                  at(2023, 1, i));
    FolderPtr inbox = openTree(root)->Folders()->Item(1);
    ItemsPtr items = inbox->Items();
    ASSERT_EQ(items->Count(), 5);
    const QString id3 = items->Item(3)->EntryID();

    // A server takes the messages from new/ to cur/ after the listing, and
    // delivers more into new/ while the walk goes on.
    QStringList seen;
    for (int i = 1; i <= items->Count(); ++i) {
        if (i == 2) {
            for (int j = 1; j <= 5; ++j)
                QFile::rename(root + QStringLiteral("/new/170000000%1.M1P1.host").arg(j),
                              root + QStringLiteral("/cur/170000000%1.M1P1.host:2,S").arg(j));
            for (int j = 6; j <= 8; ++j)
                writeFile(root + QStringLiteral("/new/170000000%1.M1P1.host").arg(j), makeMessage(QStringLiteral("m%1").arg(j), at(2023, 1, j)));
        }
        seen << items->Item(i)->Subject();
    }
    EXPECT_EQ(seen, (QStringList{"m1", "m2", "m3", "m4", "m5"}));
    EXPECT_EQ(items->Restrict(QStringLiteral("[ReceivedTime] >= '02/01/2023' AND [ReceivedTime] < '05/01/2023'"))->Count(), 3);
    EXPECT_EQ(inbox->Items()->Count(), 8);

    // A flag set by a mail client renames the file again: the EntryID holds.
    QFile::rename(root + QStringLiteral("/cur/1700000003.M1P1.host:2,S"), root + QStringLiteral("/cur/1700000003.M1P1.host:2,FS"));
    ItemPtr m3 = ns->GetItemFromID(id3);
    EXPECT_EQ(m3->Subject(), QStringLiteral("m3"));
    EXPECT_EQ(m3->FlagStatus(), olFlagMarked);
    // So does a second process: the identifiers of a tree do not depend on the session.
    openTree(root);
    EXPECT_EQ(ns->GetItemFromID(id3)->Subject(), QStringLiteral("m3"));
    QFile::remove(root + QStringLiteral("/cur/1700000003.M1P1.host:2,FS"));
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(id3); }), ErrorKind::NotFound);
}

// ---------------------------------------------------------------------------
// Changes

TEST_F(MaildirTest, ChangesFollowTheMaildirRules)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    writeFile(root + QStringLiteral("/dovecot-keywords"), "0 $Label1\n");
    const QByteArray original = makeMessage(QStringLiteral("allegato"), at(2019, 5, 5), {{QStringLiteral("a.txt"), "AAA"}});
    writeFile(root + QStringLiteral("/cur/1600000000.M1P1.host:2,FSa"), original, at(2019, 5, 5));
    FolderPtr top = openTree(root);
    FolderPtr inbox = top->Folders()->Item(1);
    FolderPtr other = top->Folders()->Add(QStringLiteral("Altro"), olFolderInbox);
    ItemPtr item = inbox->Items()->Item(1);
    const QString id = item->EntryID();
    EXPECT_GT(id.size(), 60);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]+$")).match(id).hasMatch());

    // Copy: a fresh unique name in cur/, the same flags and received time, the sizes in the name.
    ItemPtr copy = item->Copy();
    QStringList cur = QDir(root + QStringLiteral("/cur")).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(cur.size(), 2);
    cur.removeAll(QStringLiteral("1600000000.M1P1.host:2,FSa"));
    ASSERT_EQ(cur.size(), 1);
    const QString copyName = cur.at(0);
    EXPECT_TRUE(copyName.endsWith(QStringLiteral(":2,FSa"))) << qPrintable(copyName);
    EXPECT_TRUE(copyName.contains(QStringLiteral(",S=%1,").arg(original.size()))) << qPrintable(copyName);
    EXPECT_EQ(copy->ReceivedTime(), at(2019, 5, 5));
    EXPECT_GE(copy->CreationTime(), QDateTime::currentDateTime().addSecs(-60));
    EXPECT_EQ(QDir(root + QStringLiteral("/tmp")).entryList(QDir::Files).size(), 0);

    // Save rewrites under a fresh name; the EntryID still finds the item.
    copy->Attachments()->Remove(1);
    const QString copyId = copy->EntryID();
    copy->Save();
    EXPECT_EQ(copy->EntryID(), copyId);
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/cur/") + copyName));
    EXPECT_EQ(ns->GetItemFromID(copyId)->Attachments()->Count(), 0);
    EXPECT_EQ(ns->GetItemFromID(copyId)->ReceivedTime(), at(2019, 5, 5));
    EXPECT_EQ(inbox->Items()->Count(), 2);

    // Move within the tree is a rename: the same file, its flags, its keyword under the new folder's letter.
    struct stat before;
    ASSERT_EQ(::stat(QFile::encodeName(root + QStringLiteral("/cur/1600000000.M1P1.host:2,FSa")).constData(), &before), 0);
    writeFile(root + QStringLiteral("/.Altro/dovecot-keywords"), "0 $Other\n");
    ItemPtr moved = item->Move(other);
    const QStringList there = QDir(root + QStringLiteral("/.Altro/cur")).entryList(QDir::Files);
    ASSERT_EQ(there.size(), 1);
    EXPECT_EQ(there.at(0), QStringLiteral("1600000000.M1P1.host:2,FSb"));
    QFile kw(root + QStringLiteral("/.Altro/dovecot-keywords"));
    ASSERT_TRUE(kw.open(QIODevice::ReadOnly));
    EXPECT_EQ(kw.readAll(), QByteArray("0 $Other\n1 $Label1\n"));
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(root + QStringLiteral("/.Altro/cur/") + there.at(0)).constData(), &after), 0);
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(ns->GetItemFromID(id)->Subject(), QStringLiteral("allegato"));  // the old EntryID follows the move
    EXPECT_EQ(moved->FlagStatus(), olFlagMarked);

    // Delete unlinks.
    ns->GetItemFromID(copyId)->Delete();
    EXPECT_EQ(QDir(root + QStringLiteral("/cur")).entryList(QDir::Files).size(), 0);
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(copyId); }), ErrorKind::NotFound);
}

TEST_F(MaildirTest, MovesToAnotherStoreLeaveTheSourceUntilTheBarrier)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    writeFile(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S"), makeMessage(QStringLiteral("via"), at(2019, 5, 5)), at(2019, 5, 5));
    open({StoreEntry{QStringLiteral("maildir"), root, QStringLiteral("Posta"), {}, 0},
          dataFile(QStringLiteral("Archivio"))});
    FolderPtr inbox = ns->Folders()->Item(1)->Folders()->Item(1);
    FolderPtr archive = ns->Folders()->Item(2)->Folders()->Add(QStringLiteral("Archivio"), olFolderInbox);
    const QString id = inbox->Items()->Item(1)->EntryID();
    ItemPtr there = inbox->Items()->Item(1)->Move(archive);
    // Hidden at once, on disk until the copy is durable.
    EXPECT_EQ(inbox->Items()->Count(), 0);
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(id); }), ErrorKind::NotFound);
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S")));
    ns->Flush();
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S")));

    // And back: a completed flag travels as the completed keyword.
    dynamic_cast<BackendFolder &>(*archive).deliver([] {
        MessageRecord r = mailRecord(QStringLiteral("fatto"), at(2018, 3, 3));
        r.flagStatus = olFlagComplete;
        return r;
    }());
    archive->Items()->Item(2)->Move(inbox);
    ns->Flush();
    ItemPtr back = inbox->Items()->Item(1);
    EXPECT_EQ(back->Subject(), QStringLiteral("fatto"));
    EXPECT_EQ(back->FlagStatus(), olFlagComplete);
    EXPECT_EQ(back->ReceivedTime(), at(2018, 3, 3));
    QFile kw(root + QStringLiteral("/dovecot-keywords"));
    ASSERT_TRUE(kw.open(QIODevice::ReadOnly));
    EXPECT_EQ(kw.readAll(), QByteArray("0 ") + kCompletedKeyword + "\n");
}

TEST_F(MaildirTest, IdentifiersCannotReachOutsideTheTree)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    writeFile(path(QStringLiteral("secret")), makeMessage(QStringLiteral("secret"), at(2019, 5, 5)));
    writeFile(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S"), makeMessage(QStringLiteral("ok"), at(2019, 5, 5)));
    FolderPtr inbox = openTree(root)->Folders()->Item(1);
    const QString id = inbox->Items()->Item(1)->EntryID();
    const QString head = id.left(id.size() - QByteArray("I/1600000000.M1P1.host").toHex().size());
    ASSERT_TRUE(id.endsWith(QString::fromLatin1(QByteArray("I/1600000000.M1P1.host").toHex().toUpper())));
    for (const char *forged : {"I/../../secret", "P../cur/x", "P..//secret", "I/", "R/x", "P/1600000000.M1P1.host", "I/.hidden"}) {
        const QString forgedId = head + QString::fromLatin1(QByteArray(forged).toHex().toUpper());
        EXPECT_EQ(kindOf([&] { ns->GetItemFromID(forgedId); }), ErrorKind::NotFound) << forged;
    }
    const QString folderHead = inbox->EntryID().chopped(2);  // "I" in hexadecimal
    for (const char *forged : {"P..", "P.", "P../tree", "Pa/../..", "X", "P"})
        EXPECT_EQ(kindOf([&] { ns->GetFolderFromID(folderHead + QString::fromLatin1(QByteArray(forged).toHex().toUpper())); }),
                  ErrorKind::NotFound)
            << forged;
    EXPECT_EQ(ns->GetItemFromID(id)->Subject(), QStringLiteral("ok"));
}

// ---------------------------------------------------------------------------
// Folder lists

// The store keeps a tree's folder list while its directories are unchanged.
// Another program changes the tree, one step at a time, and every step shows
// at the next look: with the list kept from a look long enough before the
// change that only the directories' times can tell, and with the change
// right after a look, within the same tick of the file system's clock.
TEST_F(MaildirTest, FoldersMadeOrRemovedBehindTheStoreAreSeenAtTheNextLook)
{
    struct Step {
        const char *what;
        std::function<void(const std::function<QString(const QString &)> &dir, const QString &root)> change;
        const char *tree;
    };
    const Step steps[] = {
        {"a folder made", [](auto dir, auto) { makeMaildir(dir(QStringLiteral("Nuova"))); },
         "Posta[Inbox,A,B,Nuova,Posta è,Solo[Figlio]]"},
        {"a folder removed", [](auto dir, auto) { QDir(dir(QStringLiteral("B"))).removeRecursively(); },
         "Posta[Inbox,A,Nuova,Posta è,Solo[Figlio]]"},
        {"a directory that is no folder yet", [](auto dir, auto) { QDir().mkpath(dir(QStringLiteral("Vuota"))); },
         "Posta[Inbox,A,Nuova,Posta è,Solo[Figlio]]"},
        {"which then becomes one", [](auto dir, auto) { makeMaildir(dir(QStringLiteral("Vuota"))); },
         "Posta[Inbox,A,Nuova,Posta è,Solo[Figlio],Vuota]"},
        {"a folder renamed", [](auto dir, auto) { QDir().rename(dir(QStringLiteral("A")), dir(QStringLiteral("Altro"))); },
         "Posta[Inbox,Altro,Nuova,Posta è,Solo[Figlio],Vuota]"},
        {"two levels of directories, no folder yet",
         [](auto dir, auto) { QDir().mkpath(dir(QStringLiteral("Solo/Figlio/Nipote/Sotto"))); },
         "Posta[Inbox,Altro,Nuova,Posta è,Solo[Figlio],Vuota]"},
        {"the deeper one becomes a folder", [](auto dir, auto) { makeMaildir(dir(QStringLiteral("Solo/Figlio/Nipote/Sotto"))); },
         "Posta[Inbox,Altro,Nuova,Posta è,Solo[Figlio[Nipote[Sotto]]],Vuota]"},
        {"a folder made, and the times of its parent put back (as tar and rsync -t do)",
         [](auto dir, const QString &root) {
             struct stat before {};
             ::stat(QFile::encodeName(root).constData(), &before);
             makeMaildir(dir(QStringLiteral("Copiata")));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, QFile::encodeName(root).constData(), times, 0);
         },
         "Posta[Inbox,Altro,Copiata,Nuova,Posta è,Solo[Figlio[Nipote[Sotto]]],Vuota]"},
        {"the Inbox removed",
         [](auto, const QString &root) {
             for (const char *sub : {"/cur", "/new", "/tmp"})
                 QDir(root + QLatin1String(sub)).removeRecursively();
         },
         "Posta[Altro,Copiata,Nuova,Posta è,Solo[Figlio[Nipote[Sotto]]],Vuota]"},
    };
    for (const bool settled : {true, false}) {
        for (const MaildirLayout layout : {MaildirLayout::MaildirPlusPlus, MaildirLayout::Nested}) {
            const bool pp = layout == MaildirLayout::MaildirPlusPlus;
            SCOPED_TRACE(std::string(pp ? "maildir++" : "nested") + (settled ? ", settled" : ", right away"));
            const QString root = path(QStringLiteral("%1-%2").arg(pp ? "pp" : "nested").arg(settled));
            // The directory of a folder path such as "Solo/Figlio", in the tree's layout.
            const auto dir = [&](const QString &folder) {
                if (!pp)
                    return root + QLatin1Char('/') + folder;
                QString d = root + QLatin1Char('/');
                for (const QString &c : folder.split(QLatin1Char('/')))
                    d += QLatin1Char('.') + QString::fromLatin1(maildir::encodeMutf7(c));
                return d;
            };
            makeMaildir(root);
            for (const char *f : {"A", "B", "Posta è", "Solo/Figlio"})
                makeMaildir(dir(QString::fromUtf8(f)));
            FolderPtr top = openTree(root, pp ? QStringLiteral("maildir++") : QStringLiteral("nested"));
            EXPECT_EQ(treeOf(top).toStdString(), "Posta[Inbox,A,B,Posta è,Solo[Figlio]]");
            for (const Step &step : steps) {
                if (settled) {
                    testsupport::settleFileTimes(root);
                    treeOf(top);
                    // Looked at again unchanged: nothing is read again.
                    const std::uint64_t reads = maildir::directoryReads();
                    treeOf(top);
                    EXPECT_EQ(maildir::directoryReads(), reads) << step.what;
                } else {
                    treeOf(top);
                }
                step.change(dir, root);
                EXPECT_EQ(treeOf(top).toStdString(), step.tree) << step.what;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Real mail

TEST_F(MaildirTest, PublicListArchiveReadsThroughTheStore)
{
    const QString corpora = testsupport::corporaDir();
    if (corpora.isEmpty() || !QFileInfo(corpora + QStringLiteral("/lkml/cur")).isDir())
        GTEST_SKIP() << "the public-lists corpus is absent";
    // The corpus is read-only: open it where it lies, changing nothing.
    const QStringList before = filesBelow(corpora + QStringLiteral("/lkml"));
    FolderPtr inbox = openTree(corpora + QStringLiteral("/lkml"))->Folders()->Item(QStringLiteral("Inbox"));
    ItemsPtr items = inbox->Items();
    const QStringList files = QDir(corpora + QStringLiteral("/lkml/cur")).entryList(QDir::Files);
    ASSERT_EQ(items->Count(), files.size());
    std::multiset<qint64> fileSizes, itemSizes;
    for (const QString &f : files)
        fileSizes.insert(QFileInfo(corpora + QStringLiteral("/lkml/cur/") + f).size());
    int withSubject = 0;
    for (int i = 1; i <= items->Count(); ++i) {
        ItemPtr item = items->Item(i);
        withSubject += item->Subject().isEmpty() ? 0 : 1;
        itemSizes.insert(item->Size());
    }
    EXPECT_EQ(itemSizes, fileSizes);
    EXPECT_GT(withSubject, items->Count() * 9 / 10);
    const ItemsPtr large = items->Restrict(QStringLiteral("[Size] > 10240"));
    for (int i = 1; i <= large->Count(); ++i)
        EXPECT_GT(large->Item(i)->Size(), 10240);
    EXPECT_EQ(filesBelow(corpora + QStringLiteral("/lkml")), before);
}

// ---------------------------------------------------------------------------
// A real peer: doveadm over a private configuration (no service, no port)

class Doveadm {
public:
    /// A configuration for the tree; doveadm refuses mail access as root,
    /// so a root test hands the tree to "nobody" before each call.
    Doveadm(const QString &work, const QString &tree, const QString &location)
        : work_(work), tree_(tree), uid_(::geteuid() == 0 ? 65534 : ::geteuid()), gid_(::geteuid() == 0 ? 65534 : ::getegid())
    {
        QDir().mkpath(work + QStringLiteral("/home"));
        QFile conf(work + QStringLiteral("/dovecot.conf"));
        conf.open(QIODevice::WriteOnly);
        conf.write(QStringLiteral("log_path = /dev/stderr\ninfo_log_path = /dev/stderr\nbase_dir = %1/run\nstate_dir = %1/state\n"
                                  "ssl = no\nprotocols =\nfirst_valid_uid = 0\nfirst_valid_gid = 0\nmail_uid = %2\nmail_gid = %3\n"
                                  "mail_location = %4\n"
                                  "userdb {\n  driver = static\n  args = uid=%2 gid=%3 home=%1/home\n}\n"
                                  "passdb {\n  driver = static\n  args = nopassword=y\n}\n")
                       .arg(work)
                       .arg(uid_)
                       .arg(gid_)
                       .arg(location)
                       .toUtf8());
    }
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("doveadm")); }

    /// Runs doveadm; fails the test on an exit status or any error it reports.
    QString run(const QStringList &args)
    {
        if (::geteuid() == 0) {
            for (QString dir = work_; dir.size() > 1 && dir != QDir::tempPath(); dir = QFileInfo(dir).path())
                ::chmod(QFile::encodeName(dir).constData(), 0755);
            for (QString dir = tree_; dir.size() > 1 && dir != QDir::tempPath(); dir = QFileInfo(dir).path())
                ::chmod(QFile::encodeName(dir).constData(), 0755);
            for (const auto &e : std::filesystem::recursive_directory_iterator(QFile::encodeName(tree_).toStdString()))
                ::lchown(e.path().c_str(), uid_t(uid_), gid_t(gid_));
            ::lchown(QFile::encodeName(tree_).constData(), uid_t(uid_), gid_t(gid_));
        }
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("USER"), QStringLiteral("vestrano"));
        env.insert(QStringLiteral("HOME"), work_ + QStringLiteral("/home"));
        p.setProcessEnvironment(env);
        p.start(program(), QStringList{QStringLiteral("-c"), work_ + QStringLiteral("/dovecot.conf")} + args);
        p.waitForFinished(60000);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        EXPECT_EQ(p.exitCode(), 0) << qPrintable(args.join(QLatin1Char(' '))) << ": " << qPrintable(err);
        EXPECT_FALSE(err.contains(QStringLiteral("Error")) || err.contains(QStringLiteral("Panic")) || err.contains(QStringLiteral("Fatal")))
            << qPrintable(err);
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    /// Every message as "mailbox|guid|flags" (the guid of a Maildir message is its unique base name).
    std::set<QString> messages()
    {
        std::set<QString> rows;
        const QStringList lines = run({QStringLiteral("-f"), QStringLiteral("tab"), QStringLiteral("fetch"),
                                       QStringLiteral("mailbox guid flags"), QStringLiteral("all")})
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (int i = 1; i < lines.size(); ++i)  // the first line names the columns
            rows.insert(lines.at(i).split(QLatin1Char('\t')).join(QLatin1Char('|')));
        return rows;
    }
    std::set<QString> mailboxes()
    {
        const QStringList names = run({QStringLiteral("mailbox"), QStringLiteral("list")}).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        return std::set<QString>(names.begin(), names.end());
    }

private:
    QString work_, tree_;
    int uid_, gid_;
};

/// What Vestrano sees, in doveadm's terms: mailboxes ("INBOX", levels
/// joined by the separator) and messages as "mailbox|base name|flags".
void vestranoView(const FolderPtr &folder, const QString &path, QChar sep, std::set<QString> &boxes, std::multiset<QString> &msgs,
                  bool isRoot = true)
{
    FoldersPtr kids = folder->Folders();
    for (int i = 1; i <= kids->Count(); ++i) {
        FolderPtr kid = kids->Item(i);
        const QString name = isRoot && kid->Name() == QLatin1String("Inbox") ? QStringLiteral("INBOX")
                                                                             : (path.isEmpty() ? QString() : path + sep) + kid->Name();
        boxes.insert(name);
        ItemsPtr items = kid->Items();
        for (int j = 1; j <= items->Count(); ++j) {
            ItemPtr item = items->Item(j);
            const int flag = item->FlagStatus();
            msgs.insert(name + QLatin1Char('|') + QString::number(flag) + QLatin1Char('|') + item->Subject());
        }
        vestranoView(kid, name, sep, boxes, msgs, false);
    }
}

class MaildirDoveadm : public MaildirTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(MaildirDoveadm, SeesWhatVestranoSeesBeforeAndAfterChanges)
{
    ASSERT_FALSE(Doveadm::program().isEmpty()) << "doveadm is missing: install the dovecot-core package to run this test";
    const bool nested = QLatin1String(GetParam()) == QLatin1String("nested");
    const QString root = path(QStringLiteral("Maildir"));
    makeMaildir(root);
    const QStringList dirs = nested ? QStringList{"Lavoro", "Lavoro/Progetti", "Entwürfe"}
                                    : QStringList{".Lavoro", ".Lavoro.Progetti", ".Entw&APw-rfe"};
    int serial = 0;
    for (const QString &d : QStringList{QString()} + dirs) {
        const QString dir = d.isEmpty() ? root : root + QLatin1Char('/') + d;
        makeMaildir(dir);
        for (int i = 0; i < 3; ++i) {
            ++serial;
            writeFile(dir + QStringLiteral("/cur/17000000%1.M%1P99.peer,S=1:2,S").arg(serial + 10),
                      makeMessage(QStringLiteral("msg %1").arg(serial), at(2023, 3, serial)), at(2023, 3, serial));
        }
    }
    writeFile(root + QStringLiteral("/new/1700000099.M99P99.peer"), makeMessage(QStringLiteral("nuovo"), at(2023, 4, 1)), at(2023, 4, 1));
    const QChar sep = nested ? QLatin1Char('/') : QLatin1Char('.');
    Doveadm dove(path(QStringLiteral("dovecot")), root,
                 QStringLiteral("maildir:%1:INDEX=MEMORY%2").arg(root, nested ? QStringLiteral(":LAYOUT=fs:UTF-8") : QString()));

    const auto compare = [&](const char *when) {
        SCOPED_TRACE(when);
        FolderPtr top = openTree(root, QLatin1String(GetParam()));
        std::set<QString> boxes;
        std::multiset<QString> msgs;
        vestranoView(top, QString(), sep, boxes, msgs);
        EXPECT_EQ(dove.mailboxes(), boxes);
        // doveadm's messages by base name: the same count per mailbox, the same flags.
        std::map<QString, int> doveCount, ourCount;
        std::multiset<QString> doveFlags, ourFlags;
        for (const QString &row : dove.messages()) {
            const QStringList cols = row.split(QLatin1Char('|'));
            ++doveCount[cols.at(0)];
            const int flag = cols.at(2).contains(QLatin1String(kCompletedKeyword)) ? 1 : cols.at(2).contains(QStringLiteral("\\Flagged")) ? 2 : 0;
            doveFlags.insert(cols.at(0) + QLatin1Char('|') + QString::number(flag));
        }
        for (const QString &row : msgs) {
            const QStringList cols = row.split(QLatin1Char('|'));
            ++ourCount[cols.at(0)];
            ourFlags.insert(cols.at(0) + QLatin1Char('|') + cols.at(1));
        }
        EXPECT_EQ(doveCount, ourCount);
        EXPECT_EQ(doveFlags, ourFlags);
        return top;
    };
    compare("as found");

    // doveadm sets flags; Vestrano reads them.
    dove.run({QStringLiteral("flags"), QStringLiteral("add"), QStringLiteral("\\Flagged"), QStringLiteral("mailbox"), QStringLiteral("INBOX"), QStringLiteral("1")});
    dove.run({QStringLiteral("flags"), QStringLiteral("add"), QString::fromLatin1(kCompletedKeyword), QStringLiteral("mailbox"),
              QStringLiteral("INBOX"), QStringLiteral("2")});
    FolderPtr top = compare("after doveadm set flags");
    FolderPtr inbox = top->Folders()->Item(QStringLiteral("Inbox"));
    std::multiset<int> flags;
    for (int i = 1; i <= inbox->Items()->Count(); ++i)
        flags.insert(inbox->Items()->Item(i)->FlagStatus());
    EXPECT_EQ(flags, (std::multiset<int>{0, 0, 1, 2}));

    // Vestrano copies, moves within the tree and out of it, delivers a completed item, deletes.
    open({StoreEntry{QStringLiteral("maildir"), root, QStringLiteral("Posta"), {{QStringLiteral("layout"), QLatin1String(GetParam())}}, 0},
          dataFile(QStringLiteral("Archivio"))});
    top = ns->Folders()->Item(1);
    inbox = top->Folders()->Item(QStringLiteral("Inbox"));
    FolderPtr lavoro = top->Folders()->Item(QStringLiteral("Lavoro"));
    FolderPtr progetti = lavoro->Folders()->Item(QStringLiteral("Progetti"));
    FolderPtr archive = ns->Folders()->Item(2)->Folders()->Add(QStringLiteral("A"), olFolderInbox);
    FolderPtr made = lavoro->Folders()->Add(QStringLiteral("Città"), olFolderInbox);
    ItemsPtr items = inbox->Items();
    items->Item(1)->Copy();
    items->Item(2)->Move(progetti);
    items->Item(3)->Move(archive);
    items->Item(4)->Copy()->Move(made);
    MessageRecord done = mailRecord(QStringLiteral("fatto"), at(2020, 1, 1));
    done.flagStatus = olFlagComplete;
    deliver(made, done);
    lavoro->Items()->Item(1)->Delete();
    ns->Flush();
    compare("after Vestrano's changes");
    EXPECT_EQ(dove.mailboxes().count(nested ? QStringLiteral("Lavoro/Città") : QStringLiteral("Lavoro.Città")), 1u);
}

INSTANTIATE_TEST_SUITE_P(Layouts, MaildirDoveadm, ::testing::Values("maildir++", "nested"),
                         [](const auto &info) { return std::string(info.param[0] == 'n' ? "nested" : "maildirplusplus"); });

}  // namespace
