// What is particular to mbox stores and Thunderbird profiles: the variants
// of the format, received times and flags, mboxrd quoting, the profile's
// accounts and folder tree, and changes made by rewriting the file.
#include "store/application.h"
#include "store/backend.h"
#include "store/mbox/mbox.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace store;

namespace {

// Parent directories are made first, so nested paths such as "Archives.sbd/2024.sbd/Gennaio" need
// one call. QFile opened WriteOnly alone truncates, so the tests that rewrite profiles.ini or
// prefs.js replace the old content. A failed open only returns from this helper: the failure is
// recorded but the calling test goes on.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    // Nothing closes the file here; QFile closes and flushes it when it goes out of scope, so the
    // bytes are on disk before the helper returns.
    f.write(bytes);
}

// A file that cannot be opened reads as empty bytes, so a missing file compares equal to an empty
// one; tests that must tell them apart use QFileInfo::exists.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// The application is kept in a function-level static so that it outlives this call. Each call
// assigns a new application to the same static, so the one made by an earlier call is released
// here unless something else still holds it.
NamespacePtr open(const std::vector<StoreEntry> &entries)
{
    Profile profile;
    profile.stores = entries;
    static std::shared_ptr<Application> app;
    app = createApplication(profile);
    return app->GetNamespace(QStringLiteral("MAPI"));
}

// Collections are numbered from 1 to Count. The subjects come back in collection order, which the
// tests compare with file order.
QStringList subjects(const ItemsPtr &items)
{
    QStringList s;
    for (int i = 1; i <= items->Count(); ++i)
        s << items->Item(i)->Subject();
    return s;
}

// Everything up to and including the first "\n\n" is dropped. For "Subject: uno\n\ntesto\n",
// indexOf gives 12, so mid(14) yields "testo\n". CRLF text holds no "\n\n", which is why the CRLF
// case compares the whole record instead.
QByteArray bodyOf(const ItemPtr &item)
{
    const QByteArray mime = recordOf(*item).mime;
    return mime.mid(mime.indexOf("\n\n") + 2);
}

// Without a time spec, Qt reads this value as local time. It matches From-line dates that carry no
// zone; zoned dates are compared with explicit Qt::UTC values.
QDateTime local(int y, int m, int d, int h, int min, int s)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s));
}

// ---------------------------------------------------------------------------
// Reading

TEST(MboxRead, VariantsOfTheFormat)
{
    // Each case lists the subjects expected in file order and the first message's body. With
    // Content-Length 35, the bytes after the header's blank line cover "ab\n" (3) plus the 32-byte
    // unquoted From line with its newline, so that line stays in the body. A length of 3 would end
    // inside "abcdef", and the expected body shows the header being ignored.
    const struct {
        const char *name;
        QByteArray file;
        QStringList subjects;
        QByteArray firstBody;
    } cases[] = {
        {"mboxo",
         "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\n\ntesto\n\nFrom c@d Tue Jan  4 10:00:00 2005\nSubject: due\n\nfine\n",
         {"uno", "due"}, "testo\n"},
        {"mboxrd quoting undone once",
         "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\n\n>From here\n>>From there\n\n"
         "From c@d Tue Jan  4 10:00:00 2005\nSubject: due\n\nx\n",
         {"uno", "due"}, "From here\n>From there\n"},
        {"a From line without a date is body",
         "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\n\nciao\n\nFrom the start of time\n",
         {"uno"}, "ciao\n\nFrom the start of time\n"},
        {"Content-Length frames a body with an unquoted From line",
         "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\nContent-Length: 35\n\nab\nFrom x Mon Jan  3 10:00:00 2005\n\n"
         "From c@d Tue Jan  4 10:00:00 2005\nSubject: due\n\nx\n",
         {"uno", "due"}, "ab\nFrom x Mon Jan  3 10:00:00 2005\n"},
        {"a wrong Content-Length is ignored",
         "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\nContent-Length: 3\n\nabcdef\n\n"
         "From c@d Tue Jan  4 10:00:00 2005\nSubject: due\n\nx\n",
         {"uno", "due"}, "abcdef\n"},
        {"CRLF line ends",
         "From a@b Mon Jan  3 10:00:00 2005\r\nSubject: uno\r\n\r\nriga\r\n\r\nFrom c@d Tue Jan  4 10:00:00 2005\r\nSubject: due\r\n\r\nx\r\n",
         {"uno", "due"}, "riga\r\n\r\n"},
        {"no blank line between messages",
         "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\n\nriga\nFrom c@d Tue Jan  4 10:00:00 2005\nSubject: due\n\nx\n",
         {"uno", "due"}, "riga\n"},
    };
    // Each case gets its own temporary directory and application, so no case sees another's file.
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("posta"));
        writeFile(path, c.file);
        // The entry names the kind "mbox", the file and the display name; the store's root is the
        // namespace's first folder.
        NamespacePtr ns = open({{QStringLiteral("mbox"), path, QStringLiteral("Posta"), {}, 0}});
        ItemsPtr items = ns->Folders()->Item(1)->Items();
        EXPECT_EQ(subjects(items), c.subjects);
        // bodyOf needs a first item, so an empty folder skips the body checks after its subjects
        // are compared.
        if (items->Count() == 0)
            continue;
        const QByteArray body = bodyOf(items->Item(1));
        // Here the whole record is expected. The CRLF line ends are kept, but the blank "\r\n"
        // that separates messages is dropped.
        if (QByteArray(c.name).startsWith("CRLF"))
            EXPECT_EQ(recordOf(*items->Item(1)).mime, QByteArray("Subject: uno\r\n\r\nriga\r\n"));
        else
            EXPECT_EQ(body, c.firstBody);
        // Size is expected to equal the length of the stored MIME record, after framing and
        // unquoting, not the span the message took in the file.
        EXPECT_EQ(items->Item(1)->Size(), recordOf(*items->Item(1)).mime.size());
    }
}

// The subjects name the state each status header carries: 0001 read and unflagged, 0005 flagged,
// 0009 dropped as deleted. The last message uses Status and X-Status headers instead.
TEST(MboxRead, ReceivedTimesFlagsAndDeletedMessages)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("posta"));
    writeFile(path,
              "From someone\nDate: Fri, 07 Jan 2005 08:00:00 +0000\nSubject: dalla data\n\nx\n\n"
              "From - Mon Jan  3 10:00:00 2005\nX-Mozilla-Status: 0001\nSubject: letto\n\nx\n\n"
              "From - Tue Jan  4 11:30:15 2005\nX-Mozilla-Status: 0005\nSubject: contrassegnato\n\nx\n\n"
              "From - Wed Jan  5 12:00:00 2005\nX-Mozilla-Status: 0009\nSubject: cancellato\n\nx\n\n"
              "From MAILER-DAEMON Thu Jan  6 12:00:00 +0100 2005\nSubject: con fuso\n\nx\n\n"
              "From anon Sat Jan  8 09:00:00 2005\nStatus: RO\nX-Status: F\nSubject: mutt\n\nx\n");
    NamespacePtr ns = open({{QStringLiteral("mbox"), path, QStringLiteral("Posta"), {}, 0}});
    ItemsPtr items = ns->Folders()->Item(1)->Items();
    // A "From " line without a date starts a message only at the start of
    // the file; its Date header gives the received time.
    ASSERT_EQ(subjects(items), QStringList({"dalla data", "letto", "contrassegnato", "con fuso", "mutt"}));
    // The Date header's +0000 zone gives a UTC instant.
    EXPECT_EQ(items->Item(1)->ReceivedTime(), QDateTime(QDate(2005, 1, 7), QTime(8, 0, 0), Qt::UTC));
    EXPECT_EQ(items->Item(2)->ReceivedTime(), local(2005, 1, 3, 10, 0, 0));
    EXPECT_EQ(items->Item(2)->FlagStatus(), olNoFlag);
    EXPECT_EQ(items->Item(3)->ReceivedTime(), local(2005, 1, 4, 11, 30, 15));
    EXPECT_EQ(items->Item(3)->FlagStatus(), olFlagMarked);
    // The From line's own zone is honoured: 12:00 at +0100 is 11:00 UTC.
    EXPECT_EQ(items->Item(4)->ReceivedTime(), QDateTime(QDate(2005, 1, 6), QTime(11, 0, 0), Qt::UTC));
    // X-Status: F makes the message flagged.
    EXPECT_EQ(items->Item(5)->FlagStatus(), olFlagMarked);
    // The dates read day first, so the range covers 4 January only and matches just
    // "contrassegnato", received at 11:30:15. A month-first reading would span April and match
    // nothing.
    EXPECT_EQ(items->Restrict(QStringLiteral("[ReceivedTime] >= '04/01/2005' AND [ReceivedTime] < '05/01/2005'"))->Count(), 1);
}

TEST(MboxRead, AFileThatIsNoMboxIsRefusedWithItsName)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("note.txt"));
    writeFile(path, "Caro diario,\n");
    // Opening must throw, either while the application is created or while the namespace is
    // fetched; FAIL() records a success to open.
    try {
        open({{QStringLiteral("mbox"), path, QStringLiteral("Note"), {}, 0}});
        FAIL() << "opened";
    } catch (const Error &e) {
        // The message must carry both the refusal text and the file's path, so the user can tell
        // which file was refused.
        EXPECT_TRUE(e.message().contains(QStringLiteral("non è un file mbox"))) << e.what();
        EXPECT_TRUE(e.message().contains(path)) << e.what();
    }
}

TEST(MboxRead, FromLineDates)
{
    const struct {
        const char *line;
        std::optional<QDateTime> when;
    } cases[] = {
        {"From a@b Mon Jan  3 10:00:00 2005", local(2005, 1, 3, 10, 0, 0)},
        {"From - Tue Mar 12 09:05:07 2024\r\n", local(2024, 3, 12, 9, 5, 7)},
        {"From a@b Mon Jan 3 10:00:00 -0500 2005", QDateTime(QDate(2005, 1, 3), QTime(15, 0, 0), Qt::UTC)},
        {"From a@b Mon, 3 Jan 2005 10:00 UTC", QDateTime(QDate(2005, 1, 3), QTime(10, 0, 0), Qt::UTC)},
        {"From a@b", std::nullopt},
        {"From the start of time", std::nullopt},
        {"From a@b Mon Feb 30 10:00:00 2005", std::nullopt},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.line);
        // fromLineTime returns optional seconds since the epoch. Cases without a date, with words
        // after "From", or with an impossible day like Feb 30 yield nothing.
        const auto secs = mbox::fromLineTime(c.line);
        // ASSERT stops the case before *c.when is dereferenced when only one side has a value.
        ASSERT_EQ(secs.has_value(), c.when.has_value());
        if (secs) {
            // QDateTime equality compares instants, so the -0500 case (10:00 plus 5 h, 15:00 UTC)
            // matches whatever spec the converted value carries.
            EXPECT_EQ(QDateTime::fromSecsSinceEpoch(*secs), *c.when);
        }
    }
}

// ---------------------------------------------------------------------------
// Writing

TEST(MboxWrite, MboxrdQuotingRoundTrips)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("posta"));
    // An empty file must open as an mbox with no messages, unlike the text file refused above.
    writeFile(path, QByteArray());
    NamespacePtr ns = open({{QStringLiteral("mbox"), path, QStringLiteral("Posta"), {}, 0}});
    const QByteArray mime = "Subject: citazioni\nDate: Mon, 03 Jan 2005 10:00:00 +0000\n\n"
                            "From the start\n>From quoted\n>>From twice\n> From not\nFrom\n";
    MessageRecord r = testsupport::mailRecord(QStringLiteral("x"), local(2005, 1, 3, 10, 0, 0));
    r.mime = mime;
    // The record is delivered twice, so the first message's quoted lines sit before the separator
    // From line of the second.
    backendFolder(*ns->Folders()->Item(1)).deliver(r);
    backendFolder(*ns->Folders()->Item(1)).deliver(r);
    ns->Flush();
    const QByteArray file = readFile(path);
    // Writing adds one '>' to each line of the form ">*From ": zero, one and two quotes become
    // one, two and three. "> From not", with a space after '>', and a bare "From" with no
    // following space are left alone.
    EXPECT_TRUE(file.contains("\n>From the start\n>>From quoted\n>>>From twice\n> From not\nFrom\n")) << file.constData();
    // A fresh application reads the file anew. One '>' is removed from each quoted line, so both
    // records read back byte for byte.
    NamespacePtr again = open({{QStringLiteral("mbox"), path, QStringLiteral("Posta"), {}, 0}});
    ItemsPtr items = again->Folders()->Item(1)->Items();
    ASSERT_EQ(items->Count(), 2);
    EXPECT_EQ(recordOf(*items->Item(1)).mime, mime);
    EXPECT_EQ(recordOf(*items->Item(2)).mime, mime);
    EXPECT_EQ(items->Item(2)->Size(), mime.size());
    // The expected value is the record's local received time, not the Date header's 10:00 +0000,
    // so it comes from the From line that was written.
    EXPECT_EQ(items->Item(1)->ReceivedTime(), local(2005, 1, 3, 10, 0, 0));
}

// ---------------------------------------------------------------------------
// Thunderbird profiles

struct ThunderbirdProfile : ::testing::Test {
    // The profile lists three accounts in the order account2, account3, account1. server2 is IMAP;
    // server1 and server3 keep mbox files under the profile's Mail directory.
    void SetUp() override
    {
        home = dir.filePath(QStringLiteral("home"));
        profile = home + QStringLiteral("/.thunderbird/abcd1234.default-release");
        // Profile1 carries Default=1, but the [Install…] section names abcd1234.default-release.
        // The first check in WithoutAPath… expects the Install entry to win.
        writeFile(home + QStringLiteral("/.thunderbird/profiles.ini"),
                  "[Profile1]\nName=vecchio\nIsRelative=1\nPath=old.default\nDefault=1\n\n"
                  "[Profile0]\nName=default-release\nIsRelative=1\nPath=abcd1234.default-release\n\n"
                  "[Install4F96D1932A9F858E]\nDefault=abcd1234.default-release\nLocked=1\n\n"
                  "[General]\nStartWithLastProfile=1\nVersion=2\n");
        // old.default exists, so the Default=1 choice in a later test resolves to a real
        // directory.
        QDir().mkpath(home + QStringLiteral("/.thunderbird/old.default"));
        // server3's name holds escaped quotes and reads back as mario "casa". The [ProfD] prefix
        // resolves against the profile directory, where the tests find each account's files.
        writeFile(profile + QStringLiteral("/prefs.js"),
                  "// Mozilla User Preferences\n"
                  "user_pref(\"mail.accountmanager.accounts\", \"account2,account3,account1\");\n"
                  "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                  "user_pref(\"mail.account.account2.server\", \"server2\");\n"
                  "user_pref(\"mail.account.account3.server\", \"server3\");\n"
                  "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                  "user_pref(\"mail.server.server1.name\", \"Local Folders\");\n"
                  "user_pref(\"mail.server.server1.type\", \"none\");\n"
                  "user_pref(\"mail.server.server2.directory-rel\", \"[ProfD]ImapMail/imap.example.com\");\n"
                  "user_pref(\"mail.server.server2.name\", \"lavoro@example.com\");\n"
                  "user_pref(\"mail.server.server2.type\", \"imap\");\n"
                  "user_pref(\"mail.server.server3.directory-rel\", \"[ProfD]Mail/pop.example.com\");\n"
                  "user_pref(\"mail.server.server3.name\", \"mario \\\"casa\\\"\");\n"
                  "user_pref(\"mail.server.server3.type\", \"pop3\");\n");
        // Besides mbox files, this directory holds .msf index files, a .sbd directory of
        // subfolders, a filter-rules file and a link. The expected tree shows only the mbox files
        // and the .sbd directory's folders.
        const QString local = profile + QStringLiteral("/Mail/Local Folders/");
        writeFile(local + QStringLiteral("Trash"), QByteArray());
        writeFile(local + QStringLiteral("Trash.msf"), "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
        // The third message carries status 0009, so readers drop it and Inbox shows two items.
        writeFile(local + QStringLiteral("Inbox"),
                  "From - Mon Jan  3 10:00:00 2005\nX-Mozilla-Status: 0001\nX-Mozilla-Status2: 00000000\nSubject: letto\n\nx\n\n"
                  "From - Tue Jan  4 10:00:00 2005\nX-Mozilla-Status: 0004\nSubject: contrassegnato\n\nx\n\n"
                  "From - Wed Jan  5 10:00:00 2005\nX-Mozilla-Status: 0009\nSubject: cancellato\n\nx\n");
        writeFile(local + QStringLiteral("Inbox.msf"), "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
        // Archives exists only as Archives.sbd, with no mbox file of its own, yet the tree expects
        // an Archives folder with 0 items.
        writeFile(local + QStringLiteral("Archives.sbd/2024"),
                  "From - Mon Jan  1 10:00:00 2024\nSubject: archiviato\n\nx\n");
        writeFile(local + QStringLiteral("Archives.sbd/2024.sbd/Gennaio"),
                  "From - Tue Jan  2 10:00:00 2024\nSubject: profondo\n\nx\n");
        writeFile(local + QStringLiteral("msgFilterRules.dat"), "version=\"9\"\nlogging=\"no\"\n");
        // Empty mbox files such as this one and Trash still appear as folders with no items.
        writeFile(local + QStringLiteral("Unsent Messages"), QByteArray());
        writeFile(profile + QStringLiteral("/Mail/pop.example.com/Inbox"),
                  "From - Mon Jan  3 10:00:00 2005\nSubject: pop\n\nx\n");
        writeFile(profile + QStringLiteral("/Mail/pop.example.com/popstate.dat"), "# POP3 State File\n");
        writeFile(profile + QStringLiteral("/ImapMail/imap.example.com/INBOX"),
                  "From - Mon Jan  3 10:00:00 2005\nSubject: imap\n\nx\n");
        // A link in the tree is not followed.
        ::symlink(QFile::encodeName(profile + QStringLiteral("/ImapMail/imap.example.com/INBOX")).constData(),
                  QFile::encodeName(local + QStringLiteral("Collegamento")).constData());
    }

    // The listing is depth-first, "Name (count)", two spaces of indent per level; the folder
    // passed in is not listed itself.
    QStringList tree(const FolderPtr &folder, const QString &indent = {})
    {
        QStringList lines;
        FoldersPtr kids = folder->Folders();
        for (int i = 1; i <= kids->Count(); ++i) {
            FolderPtr kid = kids->Item(i);
            lines << indent + kid->Name() + QStringLiteral(" (%1)").arg(kid->Items()->Count());
            lines += tree(kid, indent + QStringLiteral("  "));
        }
        return lines;
    }

    QTemporaryDir dir;
    QString home, profile;
};

TEST_F(ThunderbirdProfile, LocalAccountsAreStoresWithTheirFolderTrees)
{
    NamespacePtr ns = open({{QStringLiteral("thunderbird"), profile, QString(), {}, 0}});
    // Three accounts are listed, but only the two mbox ones become stores. They keep the account
    // list's order, so server3's store comes before Local Folders.
    ASSERT_EQ(ns->Folders()->Count(), 2);  // no IMAP account
    EXPECT_EQ(ns->Folders()->Item(1)->Name(), QStringLiteral("mario \"casa\""));
    FolderPtr local = ns->Folders()->Item(2);
    EXPECT_EQ(local->Name(), QStringLiteral("Local Folders"));
    // Inbox is expected first and the others in name order. The link Collegamento, the .msf and
    // .dat files and "Archives.sbd" do not appear as names.
    EXPECT_EQ(tree(local), QStringList({"Inbox (2)", "Archives (0)", "  2024 (1)", "    Gennaio (1)", "Trash (0)",
                                        "Unsent Messages (0)"}));
    ItemsPtr inbox = local->Folders()->Item(QStringLiteral("Inbox"))->Items();
    EXPECT_EQ(subjects(inbox), QStringList({"letto", "contrassegnato"}));
    // "contrassegnato" carries status 0004 here, which also reads as flagged.
    EXPECT_EQ(inbox->Item(2)->FlagStatus(), olFlagMarked);
    EXPECT_EQ(tree(ns->Folders()->Item(1)), QStringList({"Inbox (1)"}));
}

TEST_F(ThunderbirdProfile, WithoutAPathTheDefaultProfileOfProfilesIni)
{
    EXPECT_EQ(thunderbirdDefaultProfile(home + QStringLiteral("/.thunderbird/profiles.ini")), profile);
    // Without an [Install] section, the profile marked Default=1.
    writeFile(home + QStringLiteral("/.thunderbird/profiles.ini"),
              "[Profile0]\nName=a\nIsRelative=1\nPath=abcd1234.default-release\n\n"
              "[Profile1]\nName=b\nIsRelative=1\nPath=old.default\nDefault=1\n");
    // Without an [Install] section, the Default=1 profile wins even though Profile0 comes first.
    EXPECT_EQ(thunderbirdDefaultProfile(home + QStringLiteral("/.thunderbird/profiles.ini")),
              home + QStringLiteral("/.thunderbird/old.default"));
    // A relative path that leads out of the directory is refused.
    writeFile(home + QStringLiteral("/.thunderbird/profiles.ini"), "[Profile0]\nIsRelative=1\nPath=../../etc\n");
    EXPECT_THROW(thunderbirdDefaultProfile(home + QStringLiteral("/.thunderbird/profiles.ini")), Error);

    // HOME is pointed at the scratch home so that a store with no path finds
    // ~/.thunderbird/profiles.ini. It is restored before any assertion can return early.
    const QByteArray oldHome = qgetenv("HOME");
    qputenv("HOME", QFile::encodeName(home));
    writeFile(home + QStringLiteral("/.thunderbird/profiles.ini"),
              "[Install1]\nDefault=abcd1234.default-release\n");
    const QString profilePath = dir.filePath(QStringLiteral("profile"));
    // The profile file's [store] section gives only a kind and a name, no path, so the default
    // profile is looked up.
    writeFile(profilePath, "[store]\nkind = thunderbird\nname = TB\n");
    const Profile read = Profile::read(profilePath);
    NamespacePtr ns = open(read.stores);
    qputenv("HOME", oldHome);
    ASSERT_EQ(ns->Folders()->Count(), 2);
    // The store's name prefixes each account's name: "TB - Local Folders".
    EXPECT_EQ(ns->Folders()->Item(2)->Name(), QStringLiteral("TB - Local Folders"));
}

TEST_F(ThunderbirdProfile, DeletionRewritesTheFileAndDropsTheIndex)
{
    const QString inboxPath = profile + QStringLiteral("/Mail/Local Folders/Inbox");
    ::chmod(QFile::encodeName(inboxPath).constData(), 0640);
    const QByteArray before = readFile(inboxPath);
    NamespacePtr ns = open({{QStringLiteral("thunderbird"), profile, QString(), {}, 0}});
    FolderPtr inbox = ns->Folders()->Item(2)->Folders()->Item(QStringLiteral("Inbox"));
    ItemsPtr items = inbox->Items();
    items->Item(1)->Delete();
    // The item list already leaves out the deleted message, while the file is untouched until
    // Flush.
    EXPECT_EQ(readFile(inboxPath), before);  // nothing changes before the store is flushed
    EXPECT_EQ(subjects(inbox->Items()), QStringList({"contrassegnato"}));
    ns->Flush();
    const QByteArray after = readFile(inboxPath);
    // The deleted message is gone; the others are there byte for byte, the
    // one Thunderbird marked deleted included.
    EXPECT_EQ(after, before.mid(before.indexOf("From - Tue")));
    // The folder's .msf index is expected to be gone once the file is rewritten.
    EXPECT_FALSE(QFileInfo::exists(inboxPath + QStringLiteral(".msf")));
    struct stat st;
    ASSERT_EQ(::stat(QFile::encodeName(inboxPath).constData(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0640u);
    // No file whose name contains "vestrano" may be left in the folder's directory, hidden ones
    // included.
    EXPECT_EQ(QDir(profile + QStringLiteral("/Mail/Local Folders")).entryList(QDir::Hidden | QDir::Files).filter(QStringLiteral("vestrano")),
              QStringList());
    EXPECT_FALSE(QFileInfo::exists(inboxPath + QStringLiteral(".lock")));
    // The item handed out before the rewrite still reads its message.
    EXPECT_EQ(items->Item(2)->Subject(), QStringLiteral("contrassegnato"));
}

TEST_F(ThunderbirdProfile, WhileThunderbirdHasTheProfileOpenNothingIsChanged)
{
    // A lock link in the profile directory marks the profile as open. The code then refuses every
    // change to the profile until the link is removed.
    ASSERT_EQ(::symlink("127.0.1.1:+4242", QFile::encodeName(profile + QStringLiteral("/lock")).constData()), 0);
    const QString inboxPath = profile + QStringLiteral("/Mail/Local Folders/Inbox");
    const QByteArray before = readFile(inboxPath);
    NamespacePtr ns = open({{QStringLiteral("thunderbird"), profile, QString(), {}, 0}});
    FolderPtr inbox = ns->Folders()->Item(2)->Folders()->Item(QStringLiteral("Inbox"));
    // Reading (archiving without deletion) works.
    ItemPtr item = inbox->Items()->Item(1);
    EXPECT_EQ(item->Subject(), QStringLiteral("letto"));
    try {
        item->Delete();
        FAIL() << "deleted while Thunderbird runs";
    } catch (const Error &e) {
        // The error must be InUse and marked as already told to the user.
        EXPECT_TRUE(e.told());
        EXPECT_EQ(e.kind(), ErrorKind::InUse);
        EXPECT_TRUE(e.message().startsWith(QStringLiteral("Thunderbird ha aperto il profilo"))) << e.what();
    }
    item->Attachments()->Add(testsupport::dataDir() + QStringLiteral("/mime/plain.eml"));
    // Saving a changed item fails too, and the Flush after it leaves the file as it was.
    EXPECT_THROW(item->Save(), Error);
    ns->Flush();
    EXPECT_EQ(readFile(inboxPath), before);
    // Once Thunderbird is closed the deletion goes through.
    QFile::remove(profile + QStringLiteral("/lock"));
    // A freshly fetched item list is used, and its first item is "letto" again, since the refused
    // deletion was not kept.
    inbox->Items()->Item(1)->Delete();
    ns->Flush();
    EXPECT_EQ(subjects(inbox->Items()), QStringList({"contrassegnato"}));
}

TEST_F(ThunderbirdProfile, ChangedMessagesAreRewrittenInTheirPlace)
{
    const QString inboxPath = profile + QStringLiteral("/Mail/Local Folders/Inbox");
    NamespacePtr ns = open({{QStringLiteral("thunderbird"), profile, QString(), {}, 0}});
    FolderPtr inbox = ns->Folders()->Item(2)->Folders()->Item(QStringLiteral("Inbox"));
    ItemPtr first = inbox->Items()->Item(1);
    const QString attachment = dir.filePath(QStringLiteral("nota.txt"));
    // The attachment starts with a From line, which must survive being written into the mbox; it
    // is read back unchanged below.
    writeFile(attachment, "From the archive\nnota\n");
    first->Attachments()->Add(attachment);
    first->Save();
    EXPECT_EQ(first->Attachments()->Count(), 1);
    ns->Flush();
    const QByteArray file = readFile(inboxPath);
    // The file still opens with the first message's original From line, so the changed message
    // keeps its place and date.
    EXPECT_TRUE(file.startsWith("From - Mon Jan  3 10:00:00 2005\n")) << file.left(80).constData();
    // The message the profile's client marked deleted is kept with its status header.
    EXPECT_TRUE(file.contains("X-Mozilla-Status: 0009\nSubject: cancellato"));
    NamespacePtr again = open({{QStringLiteral("thunderbird"), profile, QString(), {}, 0}});
    ItemsPtr items = again->Folders()->Item(2)->Folders()->Item(QStringLiteral("Inbox"))->Items();
    ASSERT_EQ(subjects(items), QStringList({"letto", "contrassegnato"}));
    ASSERT_EQ(items->Item(1)->Attachments()->Count(), 1);
    EXPECT_EQ(items->Item(1)->Attachments()->Item(1)->FileName(), QStringLiteral("nota.txt"));
    const QString saved = dir.filePath(QStringLiteral("letta.txt"));
    items->Item(1)->Attachments()->Item(1)->SaveAsFile(saved);
    EXPECT_EQ(readFile(saved), QByteArray("From the archive\nnota\n"));
    EXPECT_EQ(items->Item(1)->ReceivedTime(), local(2005, 1, 3, 10, 0, 0));
}

TEST(MboxLocks, AnotherProgramsLockFileIsHonoured)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("posta"));
    writeFile(path, "From a@b Mon Jan  3 10:00:00 2005\nSubject: uno\n\nx\n\nFrom a@b Mon Jan  3 11:00:00 2005\nSubject: due\n\nx\n");
    const QByteArray before = readFile(path);
    // A lock file of a live process (this one, as a stand-in) holds; one
    // whose process is gone is taken over.
    writeFile(path + QStringLiteral(".lock"), QByteArray::number(qint64(::getpid())) + '\n');
    // While the lock file is held, the pending deletion makes Flush throw and leaves the file byte
    // for byte as it was.
    NamespacePtr ns = open({{QStringLiteral("mbox"), path, QStringLiteral("Posta"), {}, 0}});
    ns->Folders()->Item(1)->Items()->Item(1)->Delete();
    EXPECT_THROW(ns->Flush(), Error);
    EXPECT_EQ(readFile(path), before);
    // After the failed Flush, both messages are listed again, so the deletion is not kept pending.
    EXPECT_EQ(subjects(ns->Folders()->Item(1)->Items()), QStringList({"uno", "due"}));
    // The lock is rewritten to name pid 999999999. The next Flush goes through and removes the
    // lock file.
    writeFile(path + QStringLiteral(".lock"), "999999999\n");
    ns->Folders()->Item(1)->Items()->Item(1)->Delete();
    ns->Flush();
    EXPECT_EQ(subjects(ns->Folders()->Item(1)->Items()), QStringList({"due"}));
    EXPECT_FALSE(QFileInfo::exists(path + QStringLiteral(".lock")));
}

}  // namespace

namespace {

// Maildir trees as other mail programs lay them out: each folder a maildir,
// its subfolders in a directory beside it. The layout is told from the tree.
TEST(ProgramMaildirs, ThunderbirdAndKMailTreesShowTheirFolders)
{
    // Two layouts are covered: subfolders in a "Name.sbd" directory beside the folder, and
    // subfolders in ".name.directory". Each listed path is a maildir holding one message.
    const struct {
        const char *name;
        std::vector<const char *> maildirs;  // below the root
        QStringList tree;
    } cases[] = {
        {"Thunderbird's Maildir storage",
         {"Inbox", "Inbox.sbd/Progetti", "Inbox.sbd/Progetti.sbd/Vecchi", "Trash", "Archives.sbd/2024"},
         {"Archives (0)", "  2024 (1)", "Inbox (1)", "  Progetti (1)", "    Vecchi (1)", "Trash (1)"}},
        {"KMail", {"inbox", ".inbox.directory/clienti", ".inbox.directory/.clienti.directory/rossi", "sent-mail"},
         {"inbox (1)", "  clienti (1)", "    rossi (1)", "sent-mail (1)"}},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.name);
        QTemporaryDir dir;
        // n runs across all folders, so every file name and subject differ: the first folder's
        // file is 1100000001.M1P1.host:2,S with subject m1.
        int n = 0;
        for (const char *m : c.maildirs) {
            const QString folder = dir.filePath(QString::fromUtf8(m));
            // Only new and tmp are made here; cur comes from writeFile's mkpath for the message
            // file.
            QDir().mkpath(folder + QStringLiteral("/new"));
            QDir().mkpath(folder + QStringLiteral("/tmp"));
            ++n;
            writeFile(folder + QStringLiteral("/cur/%1.M1P1.host:2,S").arg(1100000000 + n),
                      testsupport::makeMessage(QStringLiteral("m%1").arg(n), local(2004, 12, 1, 9, 0, 0)));
        }
        // A stray .msf file in the root must not show as a folder or change how the layout is
        // read.
        writeFile(dir.filePath(QStringLiteral("Inbox.msf")), "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
        NamespacePtr ns = open({{QStringLiteral("maildir"), dir.path(), QStringLiteral("Posta"), {}, 0}});
        // The lambda calls itself, so it is held in a std::function declared before it is
        // assigned.
        std::function<QStringList(const FolderPtr &, const QString &)> tree = [&](const FolderPtr &f, const QString &indent) {
            QStringList lines;
            FoldersPtr kids = f->Folders();
            for (int i = 1; i <= kids->Count(); ++i) {
                lines << indent + kids->Item(i)->Name() + QStringLiteral(" (%1)").arg(kids->Item(i)->Items()->Count());
                lines += tree(kids->Item(i), indent + QStringLiteral("  "));
            }
            return lines;
        };
        // Folders are expected in name order. Archives, present only as Archives.sbd, shows with 0
        // items.
        EXPECT_EQ(tree(ns->Folders()->Item(1), QString()), c.tree);
    }
}

TEST_F(ThunderbirdProfile, AnAccountInMaildirStorageIsReadAsMaildir)
{
    // The storeContractID preference marks the account as kept in maildirs rather than mbox files.
    writeFile(profile + QStringLiteral("/prefs.js"),
              "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
              "user_pref(\"mail.account.account1.server\", \"server1\");\n"
              "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Locale\");\n"
              "user_pref(\"mail.server.server1.name\", \"Cartelle locali\");\n"
              "user_pref(\"mail.server.server1.storeContractID\", \"@mozilla.org/msgstore/maildirstore;1\");\n"
              "user_pref(\"mail.server.server1.type\", \"none\");\n");
    const QString inbox = profile + QStringLiteral("/Mail/Locale/Inbox");
    // Inbox gets tmp, and cur through the message file, but no new directory. The file name
    // carries no ":2," suffix, and Lavoro has only cur, yet both are read as maildirs.
    QDir().mkpath(inbox + QStringLiteral("/tmp"));
    writeFile(inbox + QStringLiteral("/cur/1100000000.M1P1.host"), testsupport::makeMessage(QStringLiteral("maildir"), local(2004, 12, 1, 9, 0, 0)));
    QDir().mkpath(inbox + QStringLiteral(".sbd/Lavoro/cur"));
    NamespacePtr ns = open({{QStringLiteral("thunderbird"), profile, QString(), {}, 0}});
    // Only the one account listed in the new prefs.js becomes a store.
    ASSERT_EQ(ns->Folders()->Count(), 1);
    FolderPtr root = ns->Folders()->Item(1);
    EXPECT_EQ(root->Name(), QStringLiteral("Cartelle locali"));
    FolderPtr in = root->Folders()->Item(QStringLiteral("Inbox"));
    EXPECT_EQ(subjects(in->Items()), QStringList({"maildir"}));
    EXPECT_EQ(in->Folders()->Item(1)->Name(), QStringLiteral("Lavoro"));
}

}  // namespace
