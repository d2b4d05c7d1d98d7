// vestrano-archivia run as a user runs it, over real Maildirs, data files
// and a private IMAP server: the outcome of the window's jobs through the
// command, the dry run changing nothing, the exit statuses, the lock
// between two runs, and a stop by SIGTERM in the middle of a folder with
// deletion.
#include "cli/archivia.h"

#include "fixtures.h"

#include "imapserver.h"
#include "store/application.h"
#include "store/backend.h"
#include "store/pst/messaging/messaging.h"
#include "store/pststore/pststore.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>
#include <utime.h>

namespace {

const QString kInbox = QStringLiteral("Cartelle di Outlook\\Posta\\Inbox");

struct Result {
    int status = -1;
    QString out, err;
};

// A user's home of its own for each test: profile, caches and locks.
struct Home : ::testing::Test {
    QTemporaryDir dir;
    const QString maildir = dir.filePath(QStringLiteral("Maildir"));
    const QString dest = dir.filePath(QStringLiteral("Archivio"));
    const QString pst = dir.filePath(QStringLiteral("Archivio.pst"));
    const QString runtime = dir.filePath(QStringLiteral("run"));
    QString profile;
    QStringList subjects;

    void SetUp() override
    {
        QDir().mkpath(dest);
        QDir().mkpath(runtime);
        QFile::setPermissions(runtime, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        profile = testsupport::writeProfile(dir.path(), {{{"maildir", maildir, "Posta"}}});
    }

    // The Inbox of the Maildir, one message per subject, each with an attachment.
    void writeInbox(const QStringList &list)
    {
        subjects = list;
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
        const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
        for (int i = 0; i < list.size(); ++i) {
            const QString path = maildir + QStringLiteral("/cur/%1.M%2P1.test:2,S").arg(1101893415 + i).arg(i);
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
            f.write(testsupport::makeMessage(list[i], when.addSecs(i), {{QStringLiteral("report.doc"), "quarterly figures\n"}}));
            f.close();
            // A Maildir message is received when its file was delivered.
            struct utimbuf t;
            t.actime = t.modtime = time_t(when.addSecs(i).toSecsSinceEpoch());
            ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
        }
    }

    QString program() const { return testsupport::buildDir() + QStringLiteral("/cli/vestrano-archivia"); }

    QProcessEnvironment environment(const QMap<QString, QString> &extraEnv = {}) const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("HOME"), dir.path());
        env.insert(QStringLiteral("XDG_CONFIG_HOME"), dir.filePath(QStringLiteral("config")));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), dir.filePath(QStringLiteral("cache")));
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        env.insert(QStringLiteral("VESTRANO_PROFILE"), profile);
        for (auto it = extraEnv.begin(); it != extraEnv.end(); ++it)
            env.insert(it.key(), it.value());
        return env;
    }

    Result run(const QStringList &args, const QMap<QString, QString> &extraEnv = {})
    {
        QProcess p;
        p.setProcessEnvironment(environment(extraEnv));
        p.setWorkingDirectory(dir.path());
        p.start(program(), args);
        p.closeWriteChannel();
        Result r;
        if (!p.waitForFinished(120000)) {
            p.kill();
            p.waitForFinished();
            return r;
        }
        r.status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
        r.out = QString::fromUtf8(p.readAllStandardOutput());
        r.err = QString::fromUtf8(p.readAllStandardError());
        return r;
    }

    int inboxCount() const { return int(QDir(maildir + QStringLiteral("/cur")).entryList(QDir::Files).size()); }

    // The attachments of every item of a folder of a data file ("a,b" per
    // item), opened as a store of its own.
    static QStringList dataFileFolder(const QString &path, const QString &folder)
    {
        store::Profile p;
        p.stores.push_back({QStringLiteral("datafile"), path, QStringLiteral("Archivio"), {}, 0});
        auto app = store::createApplication(p);
        auto items = app->GetNamespace(QStringLiteral("MAPI"))->Folders()->Item(1)->Folders()->Item(folder)->Items();
        QStringList all;
        for (int i = 1; i <= items->Count(); ++i) {
            QStringList names;
            auto a = items->Item(i)->Attachments();
            for (int k = 1; k <= a->Count(); ++k)
                names << a->Item(k)->FileName();
            all << names.join(QLatin1Char(','));
        }
        return all;
    }

    // The attachments of the items left in the Inbox.
    QStringList inboxAttachments() const
    {
        store::Profile p;
        p.stores.push_back({QStringLiteral("maildir"), maildir, QStringLiteral("Posta"), {}, 0});
        auto app = store::createApplication(p);
        auto items = app->GetNamespace(QStringLiteral("MAPI"))->Folders()->Item(1)->Folders()->Item(QStringLiteral("Inbox"))->Items();
        QStringList all;
        for (int i = 1; i <= items->Count(); ++i) {
            auto a = items->Item(i)->Attachments();
            all << (a->Count() ? a->Item(1)->FileName() : QString());
        }
        return all;
    }
};

// Every file and directory below `root` with its size, times and content.
QMap<QString, QString> snapshot(const QString &root)
{
    QMap<QString, QString> s;
    QDirIterator it(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        const QFileInfo info(path);
        QString what = QStringLiteral("%1 %2 %3").arg(info.size()).arg(info.lastModified().toMSecsSinceEpoch()).arg(int(info.permissions()));
        if (info.isFile()) {
            QFile f(path);
            if (f.open(QIODevice::ReadOnly))
                what += QLatin1Char(' ') + QString::fromLatin1(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha1).toHex());
        }
        s.insert(path.mid(root.size()), what);
    }
    return s;
}

TEST_F(Home, TheWindowsJobsGiveTheWindowsOutcomes)
{
    const struct Case {
        const char *name;
        QStringList args;
        int files;             // message files below the destination
        QStringList mirrored;  // the data file's Inbox ("" for no data file)
        QStringList source;    // attachments of the items left in the Inbox
    } cases[] = {
        {"message files", {"--destinazione", "Archivio"}, 2, {}, {"report.doc", "report.doc"}},
        {"message files, deleted", {"--to", "Archivio", "--cancella"}, 2, {}, {}},
        {"data file, deleted", {"--file-dati", "Archivio.pst", "--delete"}, 0, {"report.doc", "report.doc"}, {}},
        {"data file, compressed", {"--file-dati", "Archivio.pst", "--comprimi"}, 0, {"report.zip", "report.zip"},
         {"report.doc", "report.doc"}},
        {"compression in place", {"--solo-compressione"}, 0, {}, {"report.zip", "report.zip"}},
        {"whole folder", {"--file-dati", "Archivio.pst", "--copia-completa"}, 0, {"report.doc", "report.doc"},
         {"report.doc", "report.doc"}},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.name);
        QDir(maildir).removeRecursively();
        QDir(dest).removeRecursively();
        QDir().mkpath(dest);
        QFile::remove(pst);
        writeInbox({QStringLiteral("Bilancio"), QStringLiteral("Ferie")});
        const Result r = run(QStringList{"--nodo", kInbox} + c.args);
        EXPECT_EQ(r.status, 0) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE(r.out.contains(QStringLiteral("Operazione Completata."))) << r.out.toStdString();
        EXPECT_EQ(testsupport::filesBelow(dest).size(), c.files);
        if (!c.mirrored.isEmpty()) {
            EXPECT_EQ(dataFileFolder(pst, QStringLiteral("Inbox")), c.mirrored);
        }
        EXPECT_EQ(inboxAttachments(), c.source);
    }
    // Not on a terminal, each item gives a plain line, and the files are where the tree says.
    QDir(maildir).removeRecursively();
    writeInbox({QStringLiteral("Bilancio")});
    const Result r = run({"--node", "Posta\\Inbox", "--to", dest});
    EXPECT_TRUE(r.out.contains(QStringLiteral("elemento 1/1 Posta/Inbox"))) << r.out.toStdString();
    EXPECT_TRUE(QFileInfo::exists(dest + QStringLiteral("/Posta/Inbox/20041201093015 Bilancio.msg")));
}

TEST_F(Home, ADryRunChangesNothingAndNamesTheFilesTheRunWrites)
{
    // Two items of one name: the second gets " (2)" in the listing as in the run.
    writeInbox({QStringLiteral("Bilancio"), QStringLiteral("Ferie"), QStringLiteral("Ferie")});
    QDir().mkpath(dest + QStringLiteral("/Posta/Inbox"));
    QFile taken(dest + QStringLiteral("/Posta/Inbox/20041201093015 Bilancio.msg"));
    ASSERT_TRUE(taken.open(QIODevice::WriteOnly));
    taken.write("someone else's");
    taken.close();
    testsupport::settleFileTimes(dir.path());
    const QMap<QString, QString> before = snapshot(maildir), destBefore = snapshot(dest);

    const Result dry = run({"--nodo", kInbox, "--destinazione", dest, "--cancella", "--prova", "--json"});
    ASSERT_EQ(dry.status, 0) << dry.err.toStdString();
    EXPECT_EQ(snapshot(maildir), before);
    EXPECT_EQ(snapshot(dest), destBefore);
    const QJsonObject summary = QJsonDocument::fromJson(dry.out.toUtf8()).object();
    EXPECT_TRUE(summary.value(QStringLiteral("dry_run")).toBool());
    QStringList listed;
    for (const QJsonValue item : summary[QStringLiteral("folders")][0][QStringLiteral("items")].toArray()) {
        listed << item[QStringLiteral("file")].toString().mid(dest.size() + 1);
        EXPECT_TRUE(item[QStringLiteral("delete")].toBool());
    }
    EXPECT_EQ(listed, QStringList({"Posta/Inbox/20041201093015 Bilancio (2).msg", "Posta/Inbox/20041201093016 Ferie.msg",
                                   "Posta/Inbox/20041201093017 Ferie.msg"}));
    // A data file that is not there is not made by a dry run.
    EXPECT_EQ(run({"--nodo", kInbox, "--file-dati", pst, "--prova"}).status, 0);
    EXPECT_FALSE(QFileInfo::exists(pst));
    EXPECT_EQ(snapshot(maildir), before);

    // The run writes what the dry run listed, beside the file that was there.
    const Result real = run({"--nodo", kInbox, "--destinazione", dest, "--cancella"});
    ASSERT_EQ(real.status, 0) << real.out.toStdString();
    QStringList written = testsupport::filesBelow(dest);
    written.removeAll(QStringLiteral("Posta/Inbox/20041201093015 Bilancio.msg"));
    listed.sort();
    EXPECT_EQ(written, listed);
    EXPECT_EQ(inboxCount(), 0);
}

TEST_F(Home, ExitStatusesSayWhatWentWrong)
{
    writeInbox({QStringLiteral("Bilancio")});
    QTemporaryDir other;
    const QString badProfile = other.filePath(QStringLiteral("bad"));
    QFile f(badProfile);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[stores]\n");
    f.close();
    const QString missingStore = testsupport::writeProfile(other.path(), {{{"maildir", other.filePath("nessuna"), "Posta"}}});
    const QString noPassword = other.filePath(QStringLiteral("imap"));
    QFile g(noPassword);
    ASSERT_TRUE(g.open(QIODevice::WriteOnly));
    g.write("[store]\nkind = imap\nname = Lavoro\nhost = 127.0.0.1\nport = 1\ntls = none\nuser = mario\n");
    g.close();
    // A file where the folder's directory belongs: its items cannot be written.
    QDir().mkpath(dir.filePath(QStringLiteral("blocked")));
    QFile block(dir.filePath(QStringLiteral("blocked/Posta")));
    ASSERT_TRUE(block.open(QIODevice::WriteOnly));
    block.close();

    const struct {
        QStringList args;
        int status;
        const char *said;  // contained in the output or the errors
    } cases[] = {
        {{"--help"}, 0, "Uso: vestrano-archivia --nodo PERCORSO"},
        {{"--version"}, 0, "vestrano-archivia "},
        {{"--nodo", kInbox, "--destinazione"}, 2, "senza il valore"},
        {{"--nodo", kInbox, "--destinazione", dest, "--profilo", badProfile}, 2, "sezione sconosciuta [stores]"},
        {{"--nodo", "Posta\\Nessuna", "--destinazione", dest}, 2, "\"Cartelle di Outlook\\Posta\\Nessuna\" non esiste (archivi del profilo: Posta)"},
        {{"--nodo", kInbox, "--destinazione", dir.filePath("nessuna")}, 3, "non esiste: non è stato archiviato nulla"},
        {{"--nodo", kInbox, "--destinazione", dest, "--profilo", missingStore}, 3, "non può essere aperto"},
        {{"--nodo", "Lavoro\\Inbox", "--destinazione", dest, "--profilo", noPassword}, 3, "manca la password"},
        {{"--nodo", kInbox, "--destinazione", dir.filePath("blocked"), "--cancella"}, 1, "non sono stati archiviati"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Result r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.out.toStdString() << r.err.toStdString();
        EXPECT_TRUE((r.out + r.err).contains(QString::fromUtf8(c.said))) << r.out.toStdString() << r.err.toStdString();
    }
    EXPECT_EQ(inboxCount(), 1);  // nothing was lost on the way

    // The JSON summary carries the status and what was said.
    const Result r = run({"--nodo", kInbox, "--destinazione", dir.filePath("nessuna"), "--json"});
    const QJsonObject summary = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(summary[QStringLiteral("status")].toInt(), 3);
    EXPECT_EQ(summary[QStringLiteral("outcome")].toString(), QStringLiteral("unusable"));
    EXPECT_EQ(summary[QStringLiteral("messages")].toArray().size(), 1);
}

TEST_F(Home, TwoRunsNeverWorkOnTheSameStoreOrDestination)
{
    writeInbox({QStringLiteral("Bilancio")});
    qputenv("XDG_RUNTIME_DIR", runtime.toUtf8());
    const QString pid = QString::number(QCoreApplication::applicationPid());
    const QString stores[] = {
        cli::storeIdentity({QStringLiteral("maildir"), maildir, QStringLiteral("Posta"), {}, 0}),
        // The same directory through a link is the same destination.
        QStringLiteral("dir://") + QFileInfo(dest).canonicalFilePath(),
    };
    ASSERT_TRUE(QFile::link(dest, dir.filePath(QStringLiteral("link"))));
    for (const QString &key : stores) {
        SCOPED_TRACE(key.toStdString());
        {
            cli::RunLocks held;
            QString why;
            ASSERT_TRUE(held.take(key, QStringLiteral("x"), &why)) << why.toStdString();
            const Result r = run({"--nodo", kInbox, "--destinazione", dir.filePath("link"), "--cancella"});
            EXPECT_EQ(r.status, 3);
            EXPECT_TRUE(r.err.contains(QStringLiteral("un'altra archiviazione (processo %1) sta già lavorando").arg(pid)))
                << r.err.toStdString();
            EXPECT_EQ(inboxCount(), 1);
            // A dry run changes nothing and waits for no one.
            EXPECT_EQ(run({"--nodo", kInbox, "--destinazione", dest, "--prova"}).status, 0);
        }
    }
    const Result r = run({"--nodo", kInbox, "--destinazione", dest, "--cancella"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(inboxCount(), 0);
}

TEST_F(Home, SigtermInAFolderWithDeletionStopsAfterTheItemAndLosesNothing)
{
    QStringList list;
    for (int i = 0; i < 60; ++i)
        list << QStringLiteral("Messaggio %1").arg(i, 2, 10, QLatin1Char('0'));
    writeInbox(list);
    // The stop comes at the third call that gives a file its name or makes it durable.
    const Result r = run({"--nodo", kInbox, "--destinazione", dest, "--cancella"},
                         {{"LD_PRELOAD", QStringLiteral(VESTRANO_INTERPOSE)}, {"VESTRANO_TERM_AT", "3"}});
    EXPECT_EQ(r.status, 1) << r.out.toStdString() << r.err.toStdString();
    EXPECT_TRUE(r.out.contains(QStringLiteral("Archiviazione interrotta"))) << r.out.toStdString();
    EXPECT_FALSE(r.out.contains(QStringLiteral("Operazione Completata.")));
    // Every message is in its folder or in a complete file, and the run
    // stopped before the end of the folder.
    const QStringList files = testsupport::filesBelow(dest);
    QStringList archived;
    for (const QString &file : files) {
        EXPECT_TRUE(file.endsWith(QLatin1String(".msg"))) << file.toStdString();  // no temporary file left
        archived << file.section(QLatin1Char(' '), 1).chopped(4);
    }
    EXPECT_LT(archived.size(), list.size());
    QStringList left;
    for (const QString &name : QDir(maildir + QStringLiteral("/cur")).entryList(QDir::Files)) {
        QFile f(maildir + QStringLiteral("/cur/") + name);
        ASSERT_TRUE(f.open(QIODevice::ReadOnly));
        const QByteArray text = f.readAll();
        const qsizetype at = text.indexOf("\nSubject: ");
        QString subject = QString::fromUtf8(text.mid(at + 10, text.indexOf('\n', at + 1) - at - 10)).trimmed();
        // The test messages may carry their subjects as one base64 encoded-word.
        if (subject.startsWith(QStringLiteral("=?UTF-8?B?")))
            subject = QString::fromUtf8(QByteArray::fromBase64(subject.mid(10, subject.size() - 12).toLatin1()));
        left << subject;
    }
    for (const QString &subject : list)
        EXPECT_TRUE(left.contains(subject) || archived.contains(subject)) << subject.toStdString();
    // Only what was archived may have left the folder.
    for (const QString &subject : list) {
        if (!left.contains(subject)) {
            EXPECT_TRUE(archived.contains(subject)) << subject.toStdString();
        }
    }
}

TEST_F(Home, AnImapPasswordComesFromItsCommandOrFromATerminalOnly)
{
    testsupport::DovecotServer server;
    if (!server.running())
        GTEST_SKIP() << "no private IMAP server: " << server.problem().toStdString();
    const QString user = server.freshUser();
    const QString box = server.maildirOf(user);
    for (int i = 0; i < 3; ++i) {
        const QString path = box + QStringLiteral("/cur/%1.M%2P1.test:2,S").arg(1101893415 + i).arg(i);
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(testsupport::makeMessage(QStringLiteral("Remoto %1").arg(i), QDateTime(QDate(2004, 12, 1), QTime(9, 30, i))));
        f.close();
        server.handOver(path, false);
    }
    const store::StoreEntry e = server.entry(user, QStringLiteral("Lavoro"));
    QFile p(profile);
    ASSERT_TRUE(p.open(QIODevice::WriteOnly | QIODevice::Truncate));
    p.write("[store]\nkind = imap\nname = Lavoro\n");
    for (auto it = e.options.begin(); it != e.options.end(); ++it)
        p.write(QStringLiteral("%1 = %2\n").arg(it.key(), it.value()).toUtf8());
    p.close();
    const Result r = run({"--nodo", "Lavoro\\Inbox", "--destinazione", dest, "--cancella", "--json"});
    EXPECT_EQ(r.status, 0) << r.err.toStdString();
    EXPECT_EQ(testsupport::filesBelow(dest).size(), 3);
    const QJsonObject summary = QJsonDocument::fromJson(r.out.toUtf8()).object();
    EXPECT_EQ(summary[QStringLiteral("folders")][0][QStringLiteral("archived_for_deletion")].toInt(), 3);
    EXPECT_EQ(server.doveadm({"search", "-u", user, "mailbox", "INBOX", "ALL"}).trimmed(), QString());

    // Without a password-command, the password is asked on a terminal (and
    // only there: without one the run fails at once, see the exit statuses),
    // with its echo off.
    ASSERT_TRUE(p.open(QIODevice::WriteOnly | QIODevice::Truncate));
    p.write("[store]\nkind = imap\nname = Lavoro\n");
    for (auto it = e.options.begin(); it != e.options.end(); ++it)
        if (it.key() != QLatin1String("password-command"))
            p.write(QStringLiteral("%1 = %2\n").arg(it.key(), it.value()).toUtf8());
    p.close();
    QProcess terminal;
    terminal.setProcessEnvironment(environment());
    terminal.setProcessChannelMode(QProcess::MergedChannels);
    // script(1) gives the command a terminal of its own.
    terminal.start(QStringLiteral("script"), {"-qec", program() + QStringLiteral(" --nodo 'Lavoro\\Inbox' --destinazione '%1' --prova").arg(dest), "/dev/null"});
    QByteArray seen;
    while (!seen.contains("Password per") && terminal.waitForReadyRead(30000))
        seen += terminal.readAll();
    ASSERT_TRUE(seen.contains("Password per")) << seen.toStdString();
    terminal.write(server.password().toUtf8() + "\n");
    ASSERT_TRUE(terminal.waitForFinished(60000));
    seen += terminal.readAll();
    EXPECT_EQ(terminal.exitCode(), 0) << seen.toStdString();
    EXPECT_FALSE(seen.contains(server.password().toUtf8())) << seen.toStdString();
    EXPECT_TRUE(seen.contains("Prova: 1 cartelle")) << seen.toStdString();
}

// A PST with a password, as a store of the profile: the password is asked
// on the terminal with its echo off and checked against the CRC the file
// keeps; a wrong one, and none given, are refused in Italian; without a
// terminal the run fails at once and says why, never waiting for input.
TEST_F(Home, APstPasswordIsAskedOnTheTerminalAndChecked)
{
    const QString file = dir.filePath(QStringLiteral("protetto.pst"));
    {
        const store::BackendPtr b = store::openPstStore(file, true);
        const store::FolderPtr inbox = b->root()->Folders()->Add(QStringLiteral("Inbox"), store::olFolderInbox);
        store::backendFolder(*inbox).deliver(
            testsupport::mailRecord(QStringLiteral("Riservato"), QDateTime(QDate(2004, 12, 1), QTime(9, 30))));
        b->close();
        const auto ms = pst::messaging::MessageStore::open(QFile::encodeName(file).toStdString());
        ms->setPasswordCrc(store::pstPasswordCrc(QStringLiteral("città")));
        ms->commit();
        ms->close();
    }
    profile = testsupport::writeProfile(dir.path(), {{{"datafile", file, "Protetto"}}});

    struct Case {
        const char *typed;  // on the terminal, after the prompt
        int status;
        const char *said;
    };
    const Case cases[] = {
        {"sbagliata\n", 3, "La password del file"},
        {"\x04", 3, "è protetto da password"},  // the end of input: no password
        {"città\n", 0, "Operazione Completata."},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.typed);
        QProcess terminal;
        terminal.setProcessEnvironment(environment());
        terminal.setProcessChannelMode(QProcess::MergedChannels);
        // script(1) gives the command a terminal of its own.
        terminal.start(QStringLiteral("script"),
                       {"-qec", program() + QStringLiteral(" --nodo 'Protetto\\Inbox' --destinazione '%1'").arg(dest),
                        "/dev/null"});
        QByteArray seen;
        while (!seen.contains("Password del file") && terminal.waitForReadyRead(30000))
            seen += terminal.readAll();
        ASSERT_TRUE(seen.contains("Password del file \"" + file.toUtf8() + "\"")) << seen.toStdString();
        const QByteArray typed(c.typed);
        terminal.write(typed);
        ASSERT_TRUE(terminal.waitForFinished(60000)) << seen.toStdString();
        seen += terminal.readAll();
        EXPECT_EQ(terminal.exitCode(), c.status) << seen.toStdString();
        EXPECT_TRUE(QString::fromUtf8(seen).contains(QString::fromUtf8(c.said))) << seen.toStdString();
        if (typed.endsWith('\n')) {  // never echoed
            EXPECT_FALSE(seen.contains(typed.chopped(1))) << seen.toStdString();
        }
    }
    EXPECT_EQ(testsupport::filesBelow(dest).size(), 1);

    const Result r = run({"--nodo", "Protetto\\Inbox", "--destinazione", dest});
    EXPECT_EQ(r.status, 3) << r.err.toStdString();
    EXPECT_TRUE(r.err.contains(QStringLiteral("è protetto da password: senza la password non può essere aperto")))
        << r.err.toStdString();
    EXPECT_EQ(testsupport::filesBelow(dest).size(), 1);
}

}  // namespace
