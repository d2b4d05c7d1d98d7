// What is particular to the Maildir store: folder names, both layouts and
// their detection, items made from file names and metadata (broken messages
// included), and the listing cache of a large folder.
#include "maildirtest.h"

using namespace store;
using namespace maildirtest;
using testsupport::mailRecord;
using testsupport::makeMessage;

namespace {

// ---------------------------------------------------------------------------
// Names

TEST(MaildirNames, ModifiedUtf7BothWays)
{
    // Each pair is checked in both directions, encoding the name and decoding the bytes.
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
        // A failed decode turns into "<invalid>", so the failing input shows in the message
        // instead of a bare nullopt.
        EXPECT_EQ(maildir::decodeMutf7(c.encoded).value_or(QStringLiteral("<invalid>")), QString::fromUtf8(c.name)) << c.encoded;
    }
    // Unterminated, bits left over, a bare "&", not base64, raw UTF-8, and
    // printable ASCII in disguise ("../.." encoded would hide a path).
    for (const char *invalid : {"&AOg", "Posta &AOh-", "&-&", "&!!-", "Posta \xC3\xA8", "&AC4ALgAvAC4ALg-"})
        EXPECT_EQ(maildir::decodeMutf7(invalid), std::nullopt) << invalid;
}

TEST(MaildirNames, DeliveryTimeAndOrderOfUniqueNames)
{
    // The seconds come from the leading number of the unique name; a name that is not of that
    // form, a bare number with nothing after it, and a number too large all give nullopt.
    EXPECT_EQ(maildir::deliverySeconds("1700000000.M1P2.host,S=10:2,S"), 1700000000);
    EXPECT_EQ(maildir::deliverySeconds("msg-1-1:2,"), std::nullopt);
    EXPECT_EQ(maildir::deliverySeconds("1700000000"), std::nullopt);
    EXPECT_EQ(maildir::deliverySeconds("99999999999999.M1.host"), std::nullopt);
    // Digit runs compare as numbers: M9 comes before M10 although '1' sorts before '9' as text,
    // and 999999999 comes before 1000000000.
    EXPECT_TRUE(maildir::naturalLess("1700000000.M9P1", "1700000000.M10P1"));
    EXPECT_FALSE(maildir::naturalLess("1700000000.M10P1", "1700000000.M9P1"));
    EXPECT_TRUE(maildir::naturalLess("999999999.M1", "1000000000.M1"));
    EXPECT_TRUE(maildir::naturalLess("a", "b"));
    // "01" and "1" have the same value, yet exactly one order must hold, so equal numbers still
    // give a strict order.
    EXPECT_NE(maildir::naturalLess("x01", "x1"), maildir::naturalLess("x1", "x01"));
}

// ---------------------------------------------------------------------------
// Layouts

/// The same folders in either layout: Lavoro/Progetti, "Posta è",
/// "Entwürfe", Solo/Figlio where Solo holds no mail of its own, and a
/// hidden directory that is no folder.
void makeTree(const QString &root, MaildirLayout layout)
{
    // The root maildir itself becomes Inbox when the tree is opened.
    makeMaildir(root);
    const bool pp = layout == MaildirLayout::MaildirPlusPlus;
    const QStringList dirs = pp ? QStringList{".Lavoro", ".Lavoro.Progetti", ".Posta &AOg-", ".Entw&APw-rfe", ".Solo.Figlio"}
                                : QStringList{"Lavoro", "Lavoro/Progetti", "Posta è", "Entwürfe", "Solo/Figlio"};
    for (const QString &d : dirs)
        makeMaildir(root + QLatin1Char('/') + d);
    // Neither the hidden .notmuch directory nor the dovecot-uidlist file may show up as a folder.
    QDir().mkpath(root + QStringLiteral("/.notmuch/xapian"));
    writeFile(root + QStringLiteral("/dovecot-uidlist"), "3 V1 N1\n");
    // The only message, in Progetti, for the subject check below.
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
        // The store root is "Posta", with Inbox first and the other folders after it; Solo appears
        // although only Figlio has a maildir of its own.
        EXPECT_EQ(treeOf(top), QStringLiteral("Posta[Inbox,Entwürfe,Lavoro[Progetti],Posta è,Solo[Figlio]]"));
        FolderPtr progetti = top->Folders()->Item(QStringLiteral("Lavoro"))->Folders()->Item(QStringLiteral("Progetti"));
        EXPECT_EQ(subjects(progetti->Items()), QStringList{QStringLiteral("progetto")});
        EXPECT_EQ(progetti->DefaultItemType(), olMailItem);
        EXPECT_EQ(progetti->DefaultMessageClass(), QStringLiteral("IPM.Note"));
        EXPECT_EQ(progetti->Parent()->EntryID(), top->Folders()->Item(QStringLiteral("Lavoro"))->EntryID());
        // The top folder has no items of its own; the root's mail belongs to Inbox.
        EXPECT_EQ(top->Items()->Count(), 0);
        EXPECT_EQ(top->Folders()->Item(QStringLiteral("Solo"))->Items()->Count(), 0);
    }
    // The profile's layout wins over detection; a layout it does not know is refused.
    FolderPtr asNested = openTree(path(QStringLiteral("pp")), QStringLiteral("nested"));
    // Read as nested, the Maildir++ dot directories count as hidden, so only Inbox remains.
    EXPECT_EQ(treeOf(asNested), QStringLiteral("Posta[Inbox]"));
    // An unknown layout name gives InvalidData, and a missing root gives NotFound.
    EXPECT_EQ(kindOf([&] { openTree(path(QStringLiteral("pp")), QStringLiteral("mbox")); }), ErrorKind::InvalidData);
    EXPECT_EQ(kindOf([&] { open({StoreEntry{QStringLiteral("maildir"), path(QStringLiteral("missing")), QStringLiteral("x"), {}, 0}}); }),
              ErrorKind::NotFound);
    // An empty tree is Maildir++ (Dovecot's default) and has no Inbox until one is added.
    QDir().mkpath(path(QStringLiteral("empty")));
    // A directory with no maildirs in it is detected as Maildir++.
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
        // Each layout gets its own root, named after the layout without '+'.
        const QString root = path(QString::fromLatin1(c.layout).remove(QLatin1Char('+')));
        FolderPtr top = openTree(root, QLatin1String(c.layout));
        FolderPtr inbox = top->Folders()->Add(QStringLiteral("Inbox"), olFolderInbox);
        EXPECT_EQ(inbox->Name(), QStringLiteral("Inbox"));
        // "INBOX" counts as the same folder as "Inbox", so adding it gives Exists.
        EXPECT_EQ(kindOf([&] { top->Folders()->Add(QStringLiteral("INBOX"), olFolderInbox); }), ErrorKind::Exists);
        FolderPtr lavoro = top->Folders()->Add(QStringLiteral("Lavoro"), olFolderInbox);
        FolderPtr posta = lavoro->Folders()->Add(QStringLiteral("Posta è"), olFolderInbox);
        // The subfolder lands where its layout puts it, with its cur/ and tmp/ created.
        EXPECT_TRUE(QFileInfo(root + QLatin1Char('/') + QString::fromUtf8(c.made) + QStringLiteral("/cur")).isDir()) << c.layout;
        EXPECT_TRUE(QFileInfo(root + QLatin1Char('/') + QString::fromUtf8(c.made) + QStringLiteral("/tmp")).isDir());
        EXPECT_EQ(kindOf([&] { lavoro->Folders()->Add(QStringLiteral("Posta è"), olFolderInbox); }), ErrorKind::Exists);
        EXPECT_EQ(ns->GetFolderFromID(posta->EntryID())->Name(), QStringLiteral("Posta è"));

        // A snapshot of the whole temp directory shows later that no refused name created
        // anything.
        const QStringList before = filesBelow(tmp.path());
        QStringList refused = QString::fromUtf8(c.refused).split(QLatin1Char('|'));
        // Both layouts refuse these: a slash, "." and "..", a path that climbs out, an empty name
        // and an embedded NUL.
        refused << QStringLiteral("a/b") << QStringLiteral("..") << QStringLiteral(".") << QStringLiteral("../../escape")
                << QString() << QStringLiteral("x") + QChar(0) + QStringLiteral("y");
        for (const QString &name : refused) {
            EXPECT_EQ(kindOf([&] { lavoro->Folders()->Add(name, olFolderInbox); }), ErrorKind::InvalidData)
                << c.layout << " " << qPrintable(name);
            EXPECT_NE(kindOf([&] { posta->SetName(name); }), ErrorKind::Temporary) << qPrintable(name);
        }
        EXPECT_EQ(filesBelow(tmp.path()), before);
        EXPECT_FALSE(QFileInfo::exists(path(QStringLiteral("escape"))));
        // Only mail folders can be made; Inbox can have no subfolders and cannot be deleted.
        EXPECT_EQ(kindOf([&] { top->Folders()->Add(QStringLiteral("Calendario"), olFolderCalendar); }), ErrorKind::NotPossible);
        EXPECT_EQ(kindOf([&] { inbox->Folders()->Add(QStringLiteral("Sotto"), olFolderInbox); }), ErrorKind::NotPossible);
        EXPECT_EQ(kindOf([&] { inbox->Delete(); }), ErrorKind::NotPossible);

        // Renaming and deleting take the folder's subfolders along.
        deliver(posta, mailRecord(QStringLiteral("dentro"), at(2020, 2, 2)));
        // The rename carries the subfolder and its mail along, which in Maildir++ means renaming
        // every ".Lavoro.*" directory as well.
        lavoro->SetName(QStringLiteral("Ufficio"));
        EXPECT_EQ(treeOf(top), QStringLiteral("Posta[Inbox,Ufficio[Posta è]]"));
        EXPECT_EQ(subjects(top->Folders()->Item(QStringLiteral("Ufficio"))->Folders()->Item(1)->Items()),
                  QStringList{QStringLiteral("dentro")});
        lavoro->Delete();
        EXPECT_EQ(treeOf(top), QStringLiteral("Posta[Inbox]"));
        // After the delete the root holds only cur, new and tmp, so no directory of Lavoro or its
        // subfolder is left behind.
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
    // Keyword lines number the letters of the info suffix: 0 is 'a' ($Label1) and 1 is 'b'
    // ($completed), so "Sb" reads as completed and "Sa" only as another keyword.
    writeFile(root + QStringLiteral("/dovecot-keywords"), "0 $Label1\n1 $completed\n");
    const QDateTime mtime = at(2021, 6, 1, 8, 0, 0);
    const struct {
        const char *file;
        const char *subject;
        int flagStatus;
        // The creation time comes from the seconds in the name, or from the file's mtime when the
        // name has none.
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
        // Every file got the same mtime, so ReceivedTime is equal for all of them.
        EXPECT_EQ(item->ReceivedTime(), mtime);
        EXPECT_EQ(item->CreationTime().toSecsSinceEpoch(), c.created ? c.created : mtime.toSecsSinceEpoch());
        EXPECT_GE(item->LastModificationTime(), mtime);
        // Size is the size of the file on disk, not of a parsed message.
        EXPECT_EQ(item->Size(), info.size());
        EXPECT_EQ(item->Type(), olMailItem);
        EXPECT_EQ(item->MessageClass(), QStringLiteral("IPM.Note"));
    }
    // Restrict answers from the same metadata.
    EXPECT_EQ(items->Restrict(QStringLiteral("[CreationTime] > '01/01/2022'"))->Count(), 5);
    // All six mtimes fall on 1 June 2021 at 08:00, inside the one-day range.
    EXPECT_EQ(items->Restrict(QStringLiteral("[ReceivedTime] >= '01/06/2021' AND [ReceivedTime] < '02/06/2021'"))->Count(), 6);
    // The untimed message has the longest body, so it alone reaches the largest size.
    const qint64 largest = bySubject.at(QStringLiteral("no time in the name"))->Size();
    EXPECT_EQ(subjects(items->Restrict(QStringLiteral("[Size] >= %1").arg(largest))), QStringList{QStringLiteral("no time in the name")});
}

TEST_F(MaildirTest, BrokenMessagesAreItemsLikeAnyOther)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    // An empty file, binary bytes, an invalid encoded subject with an unfinished multipart, and a
    // multipart with no boundary.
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
            // Corpus files get unique names and an empty info suffix, so they carry no flags.
            writeFile(root + QStringLiteral("/cur/18000000%1.M1P1.corpus:2,").arg(++n + 10), f.readAll(), at(2022, 1, 2));
        }
    }
    open({StoreEntry{QStringLiteral("maildir"), root, QStringLiteral("Posta"), {}, 0},
          dataFile(QStringLiteral("Archivio"))});
    // The first folder of the first store is Inbox.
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
        // Each copy's EntryID is keyed to the original's raw bytes, for comparison once the copy
        // has moved.
        bytesById[copy->EntryID()] = dynamic_cast<MimeItem &>(*item).record().mime;
    }
    // The empty and binary messages sort first and have no subject.
    EXPECT_EQ(items->Item(1)->Subject(), QString());
    EXPECT_EQ(items->Item(2)->Subject(), QString());
    // The copies go as they are into the data file and into another folder.
    int i = 0;
    for (const auto &[id, bytes] : bytesById) {
        // Copies alternate between the data file and another Maildir folder, and their bytes must
        // come through unchanged.
        ItemPtr moved = ns->GetItemFromID(id)->Move(++i % 2 ? archive : other);
        EXPECT_EQ(dynamic_cast<MimeItem &>(*moved).record().mime, bytes);
    }
    ns->Flush();
    // The originals stay in Inbox, and every copy has left it.
    EXPECT_EQ(inbox->Items()->Count(), count);
    EXPECT_EQ(archive->Items()->Count() + other->Items()->Count(), count);
}

/// Sets the modification time of a directory (to make it look settled).
void setDirTime(const QString &dir, const QDateTime &when)
{
    struct utimbuf t;
    // Access and modification times are both set to the given moment.
    t.actime = t.modtime = time_t(when.toSecsSinceEpoch());
    ASSERT_EQ(::utime(QFile::encodeName(dir).constData(), &t), 0);
}

TEST_F(MaildirTest, LargeFolderListingCacheFollowsEveryChange)
{
    // The cache goes to a directory under the test's temp dir; Restore puts the old value back, or
    // unsets it, however the test ends.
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
        // Every third message gets a 3000-character body, above the Size > 2000 limit, and mtimes
        // cycle over 100 days from 1 January 2020.
        const QByteArray m = makeMessage(QStringLiteral("n%1").arg(i), at(2020, 1, 1), {}, QString(i % 3 ? 100 : 3000, QLatin1Char('x')));
        names << QStringLiteral("%1.M1P1.host,S=%2:2,S").arg(1600000000 + i).arg(m.size());
        writeFile(root + QStringLiteral("/cur/") + names.last(), m, at(2020, 1, 1).addDays(i % 100));
    }
    // Matches are days 0 to 6 with i a multiple of 3: three per block of 100 when the block index
    // is a multiple of 3 and two otherwise, so the 12 blocks give 4*3 + 8*2 = 28.
    const QString week = QStringLiteral("[ReceivedTime] >= '01/01/2020' AND [ReceivedTime] < '08/01/2020' AND [Size] > 2000");
    int expected = 0;
    for (int i = 0; i < count; ++i)
        expected += (i % 100 < 7 && i % 3 == 0) ? 1 : 0;
    int round = 0;
    const auto check = [&](int items, int matches, const char *when) {
        SCOPED_TRACE(when);
        // Settled: changed an hour ago (a different time in every round, as real changes leave).
        const QDateTime settled = QDateTime::currentDateTime().addSecs(-3600 - 60 * ++round);
        // The directory mtimes are set after the writes, since the writes themselves change them.
        setDirTime(root + QStringLiteral("/cur"), settled);
        setDirTime(root + QStringLiteral("/new"), settled);
        // The first pass builds the listing from the directories, and the second must give the
        // same answers from the cache.
        for (int pass = 0; pass < 2; ++pass) {  // from the directory, then from the cache
            FolderPtr inbox = openTree(root)->Folders()->Item(1);
            ItemsPtr all = inbox->Items();
            EXPECT_EQ(all->Count(), items);
            EXPECT_EQ(all->Restrict(week)->Count(), matches);
            EXPECT_EQ(all->Item(1)->Subject(), QStringLiteral("n0"));
            // Exactly one cache file is kept for the folder.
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

}  // namespace
