// IMAP benchmark: the Inbox of an account on a private Dovecot on loopback
// (implicit TLS) exported to message files by a backup run, beside mbsync
// (isync) pulling the same folder into a Maildir in the same run, and the
// same export read from the server's own Maildir with the Maildir store.
//
//   imapbench [work directory] [messages] [kilobytes]
//                               (default /tmp/vestrano-imapbench, 10000, none)
//
// The messages come from the sample generator (mostly short mail, a third
// with attachments); with a size in kilobytes each one is instead a short
// text with one attachment that brings it to about that size. Dovecot indexes the folder and every message file is
// read once before anything is timed, so all sides read from memory. Each
// export runs in a process of its own (this program started again) and
// reports its own peak resident memory.
#include "support.h"

#include "archive/run.h"
#include "compress/compressor.h"
#include "imapserver.h"
#include "sample/generator.h"
#include "store/application.h"
#include "store/localtime.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>

#include <cstdio>
#include <random>

#include <sys/resource.h>

namespace {

// Backslash-separated folder path handed to BackupRun in every export child; its middle part
// matches the "name = Posta" line that both profiles written in main carry.
const QString kNodePath = QStringLiteral("Cartelle di Outlook\\Posta\\Inbox");

/// In the child: opens the profile, runs the export (deleting the archived
/// messages when asked), writes "seconds peak-RSS-KB reports" to `result`.
int exportChild(const QString &profile, const QString &destination, bool deleting, const QString &result)
{
    // The clock starts before the profile is read, so the reported seconds include opening the
    // store or connecting to the server, not only the export.
    QElapsedTimer t;
    t.start();
    try {
        // A store::Error thrown anywhere from here to the write of the result ends the child with
        // status 1; runExport then keeps seconds at -1, and the row is printed as failed.
        auto app = store::createApplication(store::Profile::read(profile));
        bench::PlainControls controls;
        controls.dest = destination;
        controls.deleting = deleting;
        compress::AttachmentCompressor compressor([] {});
        archive::BackupRun(app->GetNamespace(QStringLiteral("MAPI")), controls, compressor).run({kNodePath});
        // ru_maxrss of RUSAGE_SELF is this child's own peak, in kilobytes on Linux; the table
        // divides it by 1024 to show megabytes.
        struct rusage usage {};
        ::getrusage(RUSAGE_SELF, &usage);
        QFile out(result);
        if (!out.open(QIODevice::WriteOnly))
            return 1;
        // Format "seconds rss reports": e.g. "12.345 81234 Operazione Completata." gives 12.345 s
        // and 81234 KB. The reports text may itself hold spaces, so runExport joins every part
        // after the second back together.
        out.write(QByteArray::number(double(t.nsecsElapsed()) / 1e9, 'f', 3) + ' ' + QByteArray::number(usage.ru_maxrss) +
                  ' ' + controls.reports.toUtf8());
        return 0;
    } catch (const store::Error &e) {
        std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
}

/// A message of about `kilobytes`: a short text and one attachment of
/// random bytes, base64 in lines of 76.
sample::Message sizedMessage(std::mt19937 &random, const QDateTime &date, int serial, int kilobytes)
{
    // Three quarters of the target, because base64 turns 3 bytes into 4 characters: 100 KB gives
    // 76800 random bytes, then 102400 base64 characters in 1348 lines of up to 76.
    QByteArray raw(qsizetype(kilobytes) * 1024 * 3 / 4, Qt::Uninitialized);
    for (char &c : raw)
        c = char(random() & 0xff);
    const QByteArray encoded = raw.toBase64();
    QByteArray lines;
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        lines += encoded.mid(i, 76) + "\n";
    sample::Message m;
    m.subject = QStringLiteral("Resoconto %1").arg(serial);
    m.date = date;
    // Headers end in LF only; the serial makes each Message-ID distinct, and the single boundary
    // "b" frames the text part and the attachment.
    m.mime = "From: Mario Rossi <mario@example.com>\nTo: Anna Bianchi <anna@example.com>\nSubject: " + m.subject.toUtf8() +
             "\nDate: " + date.toString(Qt::RFC2822Date).toUtf8() + "\nMessage-ID: <bench" + QByteArray::number(serial) +
             "@example.com>\nMIME-Version: 1.0\nContent-Type: multipart/mixed; boundary=\"b\"\n\n--b\n"
             "Content-Type: text/plain; charset=utf-8\n\nIn allegato il resoconto.\n--b\n"
             "Content-Type: application/octet-stream; name=\"dati.bin\"\nContent-Transfer-Encoding: base64\n"
             "Content-Disposition: attachment; filename=\"dati.bin\"\n\n" + lines + "--b--\n";
    return m;
}

// One side's result: seconds stays -1 on failure, and row treats anything not above zero as
// failed; rssKb 0 means not measured (mbsync rows) and prints "-"; note holds the export's reports
// or mbsync's error text.
struct Timed {
    double seconds = -1;
    long rssKb = 0;
    qsizetype files = 0;
    QString note;
};

// Counts regular files at any depth, so a Maildir's cur, new and tmp all count.
qsizetype filesBelow(const QString &dir)
{
    qsizetype n = 0;
    for (QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories); it.hasNext(); it.next())
        ++n;
    return n;
}

// The destination is emptied first, so the file count covers only this run. The program then
// starts itself with the five arguments that main's --export branch expects, and QProcess::execute
// blocks until that child exits.
Timed runExport(const QString &profile, const QString &destination, bool deleting = false)
{
    QDir(destination).removeRecursively();
    QDir().mkpath(destination);
    // The result file sits beside the destination, not inside it, so filesBelow does not count it.
    const QString result = destination + QStringLiteral(".result");
    Timed r;
    const int status = QProcess::execute(QCoreApplication::applicationFilePath(),
                                         {QStringLiteral("--export"), profile, destination,
                                          deleting ? QStringLiteral("1") : QStringLiteral("0"), result});
    QFile f(result);
    if (status == 0 && f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> parts = f.readAll().split(' ');
        r.seconds = parts.value(0).toDouble();
        r.rssKb = parts.value(1).toLong();
        r.note = QString::fromUtf8(parts.mid(2).join(' ')).trimmed();
    }
    // Removed, so a later run with the same destination cannot read a stale result when its own
    // child fails.
    QFile::remove(result);
    r.files = filesBelow(destination);
    return r;
}

// Each FSync setting has its own directory and configuration file, both rewritten. The directory
// is removed first, and SyncState * keeps mbsync's state inside that Maildir, so every run pulls
// the whole folder again.
Timed runMbsync(const testsupport::DovecotServer &server, const QString &user, const QString &work, bool fsync)
{
    const QString local = work + (fsync ? QStringLiteral("/mbsync-fsync") : QStringLiteral("/mbsync-nofsync"));
    QDir(local).removeRecursively();
    QDir().mkpath(local);
    const QString rc = local + QStringLiteral(".rc");
    QFile f(rc);
    f.open(QIODevice::WriteOnly);
    // Placeholders: %1 port, then %2 user, %3 password, %4 certificate, %5 local path, %6 FSync;
    // the integer arg fills %1 first, and the multi-argument arg fills the rest in order. Sync
    // Pull copies from server to Maildir only.
    f.write(QStringLiteral("FSync %6\n\nIMAPAccount bench\nHost localhost\nPort %1\nUser %2\nPassCmd \"echo '%3'\"\nSSLType IMAPS\n"
                           "CertificateFile %4\n\nIMAPStore remote\nAccount bench\n\n"
                           "MaildirStore local\nPath %5/\nInbox %5/INBOX\n\n"
                           "Channel bench\nFar :remote:\nNear :local:\nPatterns INBOX\nCreate Near\nSync Pull\n"
                           "SyncState *\n")
                .arg(server.tlsPort())
                .arg(user, testsupport::DovecotServer::password(), server.certificate(), local,
                     fsync ? QStringLiteral("yes") : QStringLiteral("no"))
                .toUtf8());
    f.close();
    Timed r;
    QElapsedTimer t;
    t.start();
    QProcess p;
    p.start(QStringLiteral("mbsync"), {QStringLiteral("-c"), rc, QStringLiteral("-q"), QStringLiteral("bench")});
    // A crash, a hang that never ends or a nonzero exit all leave seconds at -1, with mbsync's
    // stderr as the note.
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        r.note = QStringLiteral("mbsync failed: ") + QString::fromUtf8(p.readAllStandardError()).trimmed();
        return r;
    }
    // Measured from process start, so mbsync's startup and TLS handshake count, as the export
    // child's do.
    r.seconds = double(t.nsecsElapsed()) / 1e9;
    r.files = filesBelow(local + QStringLiteral("/INBOX"));
    return r;
}

void writeProfile(const QString &path, const QString &lines)
{
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(("[store]\n" + lines).toUtf8());
}

}  // namespace

int main(int argc, char **argv)
{
    store::readLocalTimeOnce();  // as the program does
    QCoreApplication qapp(argc, argv);
    // Child mode: exactly six arguments with --export first; argv[4] beginning with '1' asks for
    // deletion of the archived messages.
    if (argc == 6 && QByteArray(argv[1]) == "--export")
        return exportChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), argv[4][0] == '1',
                           QString::fromLocal8Bit(argv[5]));

    // Made absolute, because the paths end up in profiles and an mbsync configuration that other
    // processes read.
    const QString work =
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-imapbench")).absolutePath();
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    // Zero, or no third argument, selects the sample generator's mail instead of sized messages.
    const int kilobytes = argc > 3 ? std::atoi(argv[3]) : 0;
    QDir().mkpath(work);
    // Set before any child starts, so each export child inherits it and keeps under the work
    // directory whatever it caches there.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work + QStringLiteral("/cache")));

    testsupport::DovecotServer server;
    if (!server.running()) {
        std::fprintf(stderr, "the private Dovecot does not start: %s\n", qPrintable(server.problem()));
        return 1;
    }
    const QString user = server.freshUser();
    const QString maildir = server.maildirOf(user);
    std::printf("generating %d messages ...\n", count);
    std::fflush(stdout);
    sample::MessageFactory factory(20241213);
    // A second generator with the same seed feeds sizedMessage, while dates still come from the
    // factory in both modes.
    std::mt19937 random(20241213);
    const QDateTime from(QDate(2020, 1, 1), QTime(0, 0)), to(QDate(2024, 12, 31), QTime(23, 0));
    qint64 bytes = 0;
    for (int i = 0; i < count; ++i) {
        const QDateTime date = factory.dateBetween(from, to);
        const sample::Message m = kilobytes > 0 ? sizedMessage(random, date, i, kilobytes) : factory.make(date);
        bytes += m.mime.size();
        // Every tenth message (i = 0, 10, 20 …) gets flags FS, the others only S.
        sample::writeMaildirMessage(maildir, m, i % 10 == 0 ? QStringLiteral("FS") : QStringLiteral("S"), i);
    }
    // Handed over only after every file is written, and before the warm-up that makes Dovecot
    // index the folder.
    server.handOver(maildir);
    // Warm-up: Dovecot indexes the folder, and every file is read once.
    server.doveadm({QStringLiteral("mailbox"), QStringLiteral("status"), QStringLiteral("-u"), user,
                    QStringLiteral("messages vsize"), QStringLiteral("INBOX")});
    // Reading each file in cur once and discarding the bytes leaves them in the page cache for
    // every timed side.
    for (QDirIterator it(maildir + QStringLiteral("/cur"), QDir::Files); it.hasNext();) {
        QFile f(it.next());
        if (f.open(QIODevice::ReadOnly))
            f.readAll();
    }
    // Decimal megabytes; the MB/s column divides this same figure by each side's seconds.
    const double mb = double(bytes) / 1e6;
    std::printf("source: %d messages, %.1f MB (mean %.1f KB)\n", count, mb, double(bytes) / count / 1e3);

    const QString imapProfile = work + QStringLiteral("/imap.profile"), maildirProfile = work + QStringLiteral("/maildir.profile");
    writeProfile(imapProfile, QStringLiteral("kind = imap\nname = Posta\nhost = 127.0.0.1\nport = %1\ntls = implicit\n"
                                             "fingerprint = %2\nuser = %3\npassword-command = echo '%4'\n")
                                  .arg(server.tlsPort())
                                  .arg(server.fingerprint(), user, testsupport::DovecotServer::password()));
    writeProfile(maildirProfile, QStringLiteral("kind = maildir\nname = Posta\npath = %1\n").arg(maildir));

    // The FSync-yes mbsync run comes first, and again after the exports, so the two runs see
    // different cache states; the faster of the two is reported.
    const Timed sync1 = runMbsync(server, user, work, true);
    const Timed imap = runExport(imapProfile, work + QStringLiteral("/imap"));
    const Timed local = runExport(maildirProfile, work + QStringLiteral("/maildir"));
    const Timed nosync = runMbsync(server, user, work, false);
    const Timed sync2 = runMbsync(server, user, work, true);
    // Last, as it empties the folder: the export with deletion of the archived messages.
    const Timed deleting = runExport(imapProfile, work + QStringLiteral("/imap-deleting"), true);
    const QString left = server.doveadm({QStringLiteral("mailbox"), QStringLiteral("status"), QStringLiteral("-u"), user,
                                         QStringLiteral("messages"), QStringLiteral("INBOX")}).trimmed();
    // sync1 when it succeeded and sync2 either failed or was not faster; otherwise sync2, which
    // may itself be failed. E.g. 4.1 s and 3.8 s pick sync2.
    const Timed &mbsync = sync1.seconds > 0 && (sync2.seconds < 0 || sync1.seconds <= sync2.seconds) ? sync1 : sync2;

    std::printf("\n%d messages (%.1f MB) of one folder, Dovecot %s on loopback, implicit TLS\n\n", count, mb, "2.3");
    std::printf("  %-46s %8s %10s %8s %8s %12s\n", "", "wall s", "msgs/s", "MB/s", "files", "peak RSS MB");
    // msgs/s is count over seconds: 10000 messages in 2.5 s print 4000.
    const auto row = [&](const char *what, const Timed &t) {
        if (t.seconds <= 0) {
            std::printf("  %-46s failed %s\n", what, qPrintable(t.note));
            return;
        }
        std::printf("  %-46s %8.2f %10.0f %8.1f %8lld %12s\n", what, t.seconds, count / t.seconds, mb / t.seconds,
                    static_cast<long long>(t.files),
                    t.rssKb ? qPrintable(QString::number(double(t.rssKb) / 1024, 'f', 1)) : "-");
    };
    row("Vestrano: IMAP -> message files", imap);
    row("Vestrano: same Maildir, local -> message files", local);
    row("Vestrano: IMAP -> message files, then deleted", deleting);
    row("mbsync: IMAP -> Maildir (FSync yes, best of 2)", mbsync);
    row("mbsync: IMAP -> Maildir (FSync no)", nosync);
    // mbsync's seconds over the export's: mbsync 3 s and export 2 s print 1.50 x, so above 1 means
    // the export was faster.
    if (imap.seconds > 0 && mbsync.seconds > 0)
        std::printf("\n  Vestrano over IMAP: %.2f x mbsync's message rate, %.2f x the local Maildir export's\n",
                    mbsync.seconds / imap.seconds, local.seconds / imap.seconds);
    std::printf("  left on the server after the export with deletion: %s\n", qPrintable(left));
    // Notes are shown only when they differ from the plain completion text.
    for (const Timed *t : {&imap, &local, &deleting})
        if (!t->note.isEmpty() && t->note != QLatin1String("Operazione Completata."))
            std::printf("  reports: %s\n", qPrintable(t->note));
    return 0;
}
