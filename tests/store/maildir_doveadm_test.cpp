// A real peer reading what Vestrano changed: doveadm, over a private
// configuration, sees the same folders, messages and flags.
#include "maildirtest.h"

using namespace store;
using namespace maildirtest;
using testsupport::mailRecord;
using testsupport::makeMessage;

namespace {

// ---------------------------------------------------------------------------
// A real peer: doveadm over a private configuration (no service, no port)

class Doveadm {
public:
    /// A configuration for the tree; doveadm refuses mail access as root,
    /// so a root test hands the tree to "nobody" before each call.
    Doveadm(const QString &work, const QString &tree, const QString &location)
        : work_(work), tree_(tree), uid_(::geteuid() == 0 ? 65534 : ::geteuid()), gid_(::geteuid() == 0 ? 65534 : ::getegid())
    {
        // The home directory serves both as the static user's home in the configuration and as
        // HOME in run(); logs go to stderr so run() can scan them for errors.
        QDir().mkpath(work + QStringLiteral("/home"));
        QFile conf(work + QStringLiteral("/dovecot.conf"));
        conf.open(QIODevice::WriteOnly);
        // A static userdb and a passdb with nopassword let doveadm act as one fixed user with no
        // authentication service, while base_dir and state_dir inside work keep runtime files out
        // of system directories.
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
    // Empty when doveadm is not on PATH, which the test asserts before doing anything else.
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("doveadm")); }

    /// Runs doveadm; fails the test on an exit status or any error it reports.
    QString run(const QStringList &args)
    {
        // As root, every ancestor of work and tree gets mode 0755 up to the temp directory, or up
        // to "/", whose size is 1; for example /tmp/x/Maildir and /tmp/x are opened, and the loop
        // stops at /tmp, so the unprivileged id can reach the tree.
        if (::geteuid() == 0) {
            for (QString dir = work_; dir.size() > 1 && dir != QDir::tempPath(); dir = QFileInfo(dir).path())
                ::chmod(QFile::encodeName(dir).constData(), 0755);
            for (QString dir = tree_; dir.size() > 1 && dir != QDir::tempPath(); dir = QFileInfo(dir).path())
                ::chmod(QFile::encodeName(dir).constData(), 0755);
            // Repeated before every call because the store, running as root, may have created
            // files since the last one; lchown changes links themselves rather than their targets.
            for (const auto &e : std::filesystem::recursive_directory_iterator(QFile::encodeName(tree_).toStdString()))
                ::lchown(e.path().c_str(), uid_t(uid_), gid_t(gid_));
            ::lchown(QFile::encodeName(tree_).constData(), uid_t(uid_), gid_t(gid_));
        }
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // USER and HOME match the static userdb, so no -u option is needed on the command line.
        env.insert(QStringLiteral("USER"), QStringLiteral("vestrano"));
        env.insert(QStringLiteral("HOME"), work_ + QStringLiteral("/home"));
        p.setProcessEnvironment(env);
        // -c makes doveadm read only this private configuration, never the system's.
        p.start(program(), QStringList{QStringLiteral("-c"), work_ + QStringLiteral("/dovecot.conf")} + args);
        p.waitForFinished(60000);
        const QString err = QString::fromUtf8(p.readAllStandardError());
        // These are expectations, not assertions, so a failed call still returns its output and
        // the test goes on reporting later differences.
        EXPECT_EQ(p.exitCode(), 0) << qPrintable(args.join(QLatin1Char(' '))) << ": " << qPrintable(err);
        // doveadm can exit with 0 while logging a problem; with every log sent to stderr, these
        // words catch such cases.
        EXPECT_FALSE(err.contains(QStringLiteral("Error")) || err.contains(QStringLiteral("Panic")) || err.contains(QStringLiteral("Fatal")))
            << qPrintable(err);
        return QString::fromUtf8(p.readAllStandardOutput());
    }

    /// Every message as "mailbox|guid|flags" (the guid of a Maildir message is its unique base name).
    std::set<QString> messages()
    {
        std::set<QString> rows;
        // "-f tab" prints tab-separated columns under a header row, one row per message in every
        // mailbox.
        const QStringList lines = run({QStringLiteral("-f"), QStringLiteral("tab"), QStringLiteral("fetch"),
                                       QStringLiteral("mailbox guid flags"), QStringLiteral("all")})
                                      .split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        for (int i = 1; i < lines.size(); ++i)  // the first line names the columns
            rows.insert(lines.at(i).split(QLatin1Char('\t')).join(QLatin1Char('|')));
        return rows;
    }
    std::set<QString> mailboxes()
    {
        // Each non-empty output line is one mailbox name.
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
    // Folder and item collections are 1-based, so the loops run from 1 to Count().
    FoldersPtr kids = folder->Folders();
    for (int i = 1; i <= kids->Count(); ++i) {
        FolderPtr kid = kids->Item(i);
        // Only a top-level "Inbox" becomes "INBOX"; deeper names append to the parent's path with
        // sep, giving "Lavoro.Progetti" in Maildir++ or "Lavoro/Progetti" nested.
        const QString name = isRoot && kid->Name() == QLatin1String("Inbox") ? QStringLiteral("INBOX")
                                                                             : (path.isEmpty() ? QString() : path + sep) + kid->Name();
        boxes.insert(name);
        ItemsPtr items = kid->Items();
        for (int j = 1; j <= items->Count(); ++j) {
            ItemPtr item = items->Item(j);
            const int flag = item->FlagStatus();
            // The row ends with the subject, not a guid; callers use only the first two columns,
            // and the multiset keeps duplicate rows such as copies.
            msgs.insert(name + QLatin1Char('|') + QString::number(flag) + QLatin1Char('|') + item->Subject());
        }
        // isRoot is false below the top, so a subfolder named Inbox keeps its own name.
        vestranoView(kid, name, sep, boxes, msgs, false);
    }
}

// The parameter is the layout name, passed both to openTree and to the store profile.
class MaildirDoveadm : public MaildirTest, public ::testing::WithParamInterface<const char *> {};

TEST_P(MaildirDoveadm, SeesWhatVestranoSeesBeforeAndAfterChanges)
{
    // A missing doveadm fails the test rather than skipping it.
    ASSERT_FALSE(Doveadm::program().isEmpty()) << "doveadm is missing: install the dovecot-core package to run this test";
    const bool nested = QLatin1String(GetParam()) == QLatin1String("nested");
    const QString root = path(QStringLiteral("Maildir"));
    makeMaildir(root);
    // Maildir++ directories start with a dot, join levels with '.' and write non-ASCII in modified
    // UTF-7; the nested layout uses plain paths and UTF-8, matching LAYOUT=fs:UTF-8 below.
    const QStringList dirs = nested ? QStringList{"Lavoro", "Lavoro/Progetti", "Entwürfe"}
                                    : QStringList{".Lavoro", ".Lavoro.Progetti", ".Entw&APw-rfe"};
    int serial = 0;
    // The empty entry stands for the root maildir, that is INBOX; each of the four maildirs gets
    // three seen messages in cur/, and serials 1..12 give names such as
    // "1700000011.M11P99.peer,S=1:2,S".
    for (const QString &d : QStringList{QString()} + dirs) {
        const QString dir = d.isEmpty() ? root : root + QLatin1Char('/') + d;
        makeMaildir(dir);
        for (int i = 0; i < 3; ++i) {
            ++serial;
            writeFile(dir + QStringLiteral("/cur/17000000%1.M%1P99.peer,S=1:2,S").arg(serial + 10),
                      makeMessage(QStringLiteral("msg %1").arg(serial), at(2023, 3, serial)), at(2023, 3, serial));
        }
    }
    // A fourth INBOX message sits in new/ with no info suffix, so INBOX holds four messages when
    // flags are set below.
    writeFile(root + QStringLiteral("/new/1700000099.M99P99.peer"), makeMessage(QStringLiteral("nuovo"), at(2023, 4, 1)), at(2023, 4, 1));
    const QChar sep = nested ? QLatin1Char('/') : QLatin1Char('.');
    Doveadm dove(path(QStringLiteral("dovecot")), root,
                 QStringLiteral("maildir:%1:INDEX=MEMORY%2").arg(root, nested ? QStringLiteral(":LAYOUT=fs:UTF-8") : QString()));

    // Each call reopens the tree so the store reads it again from disk, compares mailbox names
    // exactly, then compares message counts and flag multisets per mailbox, and returns the opened
    // top folder.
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
            // doveadm flags map onto the store's numbers: the completed keyword gives 1, \Flagged
            // gives 2 and anything else gives 0; completed wins when both are present, and the
            // guid column is not compared.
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
    // This is the baseline, taken before either side writes anything.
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
    // Four INBOX messages: two unflagged, one completed, one flagged.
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
    // In turn: an in-place copy, a move within the tree, a move out to the data file, and a copy
    // whose result is moved into the new folder Città.
    items->Item(1)->Copy();
    items->Item(2)->Move(progetti);
    items->Item(3)->Move(archive);
    items->Item(4)->Copy()->Move(made);
    MessageRecord done = mailRecord(QStringLiteral("fatto"), at(2020, 1, 1));
    // A completed item has to reach the Maildir as something doveadm reports with the completed
    // keyword, which compare maps to 1.
    done.flagStatus = olFlagComplete;
    deliver(made, done);
    lavoro->Items()->Item(1)->Delete();
    // Pending changes are flushed before doveadm and the reopened tree read the directory.
    ns->Flush();
    compare("after Vestrano's changes");
    // The non-ASCII folder must show up under the name its layout gives it.
    EXPECT_EQ(dove.mailboxes().count(nested ? QStringLiteral("Lavoro/Città") : QStringLiteral("Lavoro.Città")), 1u);
}

// Test names may only be alphanumeric, so "maildir++" is renamed "maildirplusplus".
INSTANTIATE_TEST_SUITE_P(Layouts, MaildirDoveadm, ::testing::Values("maildir++", "nested"),
                         [](const auto &info) { return std::string(info.param[0] == 'n' ? "nested" : "maildirplusplus"); });

}  // namespace
