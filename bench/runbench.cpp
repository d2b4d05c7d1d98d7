// Archive-run benchmark: one run of BackupRun exporting the Inbox of a
// Maildir (opened through a profile) to message files, plain and with
// attachment compression, beside `cp -r` of the same Maildir in the same
// run. Every export runs in a process of its own (this program started
// again), so that its peak resident memory is its own and not the
// generator's.
//
//   runbench [work directory] [messages] [keep]
//                                 (default /tmp/vestrano-runbench, 10000)
//
// With "keep" the plain export stays in <work directory>/plain, to compare
// the files of two builds (diff -r).
//
// The Maildir (Maildir++ layout; the root's cur/ is the Inbox) is generated
// on the first run and reused: messages of about 50 KB on average, a third
// of them with one or two attachments (text and binary), dated over five
// years. The page cache is warmed by reading every message once before
// anything is timed, so all sides read from memory.
#include "support.h"

#include "archive/run.h"
#include "compress/compressor.h"
#include "sample/generator.h"
#include "store/application.h"
#include "store/localtime.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>
#include <random>


namespace {

using bench::Child;
using bench::generate;
using bench::measureSource;
using bench::Source;
using bench::spawn;

const QString kNodePath = QStringLiteral("Cartelle di Outlook\\Posta\\Inbox");

// ---------------------------------------------------------------------------
// The export (in its own process)

/// Opens the profile, exports, and writes "seconds open run" and the
/// reports to `resultFile`.
int exportChild(const QString &maildir, const QString &destination, bool compress, const QString &resultFile)
{
    QElapsedTimer t;
    t.start();
    store::Profile profile;
    profile.stores.push_back(store::StoreEntry{QStringLiteral("maildir"), maildir, QStringLiteral("Posta"), {}, 0});
    auto app = store::createApplication(profile);
    const double open = double(t.nsecsElapsed()) / 1e9;
    bench::PlainControls controls;
    controls.dest = destination;
    controls.compressing = compress;
    compress::AttachmentCompressor compressor([] {});
    archive::BackupRun run(app->GetNamespace(QStringLiteral("MAPI")), controls, compressor);
    t.restart();
    run.run({kNodePath});
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    QFile out(resultFile);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(QByteArray::number(open, 'f', 6) + ' ' + QByteArray::number(seconds, 'f', 6) + '\n' +
              controls.reports.toUtf8());
    return 0;
}

// ---------------------------------------------------------------------------
// The parent

struct Output {
    int files = 0;
    qint64 bytes = 0;
};

Output measureOutput(const QString &dir)
{
    Output o;
    QDirIterator it(dir, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++o.files;
        o.bytes += it.fileInfo().size();
    }
    return o;
}

struct Export {
    Child process;
    double open = 0, run = 0;
    QString reports;
    Output output;
};

Export runExport(const QString &self, const QString &maildir, const QString &destination, bool compress)
{
    QDir(destination).removeRecursively();
    QDir().mkpath(destination);
    const QString result = destination + QStringLiteral(".result");
    QFile::remove(result);
    Export e;
    e.process = spawn({self, QStringLiteral("--export"), maildir, destination,
                       compress ? QStringLiteral("1") : QStringLiteral("0"), result});
    QFile f(result);
    if (f.open(QIODevice::ReadOnly)) {
        const QList<QByteArray> head = f.readLine().trimmed().split(' ');
        if (head.size() == 2) {
            e.open = head[0].toDouble();
            e.run = head[1].toDouble();
        }
        e.reports = QString::fromUtf8(f.readAll()).trimmed();
    }
    QFile::remove(result);
    e.output = measureOutput(destination);
    return e;
}

}  // namespace

int main(int argc, char **argv)
{
    store::readLocalTimeOnce();  // as the program does
    if (argc == 6 && QByteArray(argv[1]) == "--export")
        return exportChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]), argv[4][0] == '1',
                           QString::fromLocal8Bit(argv[5]));

    const QString work =
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-runbench")).absolutePath();
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const bool keep = argc > 3 && QByteArray(argv[3]) == "keep";
    const QString maildir = work + QStringLiteral("/Maildir");
    QDir().mkpath(work);
    if (!generate(maildir, count))
        return 1;
    // The Maildir backend's listing cache goes into a private directory.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work + QStringLiteral("/cache")));
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();

    // Warm-up: every message read once, so that every side reads from the
    // page cache.
    QElapsedTimer t;
    t.start();
    const Source source = measureSource(maildir, true);
    const double warmup = double(t.nsecsElapsed()) / 1e9;
    const double mb = double(source.bytes) / 1e6;
    std::printf("source: %d messages, %.1f MB (mean %.1f KB); warm-up read %.2f s\n", source.messages, mb,
                double(source.bytes) / source.messages / 1e3, warmup);
    std::fflush(stdout);

    const QString cpDest = work + QStringLiteral("/cp");
    const auto cp = [&] {
        QDir(cpDest).removeRecursively();
        return spawn({QStringLiteral("/bin/cp"), QStringLiteral("-r"), maildir, cpDest});
    };
    const Child cp1 = cp();
    const Export plain = runExport(self, maildir, work + QStringLiteral("/plain"), false);
    const Export packed = runExport(self, maildir, work + QStringLiteral("/compressed"), true);
    const Child cp2 = cp();
    const Child &cpBest = cp1.wall <= cp2.wall ? cp1 : cp2;

    std::printf("\nexport of \"%s\" (%d messages, %.1f MB) to message files, beside cp -r of the Maildir\n",
                qPrintable(kNodePath), source.messages, mb);
    std::printf("page cache: warm (every message read once before the first timing)\n\n");
    std::printf("  %-30s %9s %9s %10s %11s %8s %12s\n", "", "wall s", "run s", "MB/s", "items/s", "files",
                "peak RSS MB");
    const auto row = [&](const char *what, const Child &c, double run, int files) {
        std::printf("  %-30s %9.2f %9.2f %10.1f %11.0f %8d %12.1f\n", what, c.wall, run, mb / c.wall,
                    source.messages / c.wall, files, double(c.maxRssKb) / 1024);
    };
    row("export, plain", plain.process, plain.run, plain.output.files);
    row("export, with compression", packed.process, packed.run, packed.output.files);
    row("cp -r (first)", cp1, cp1.wall, source.messages);
    row("cp -r (after the exports)", cp2, cp2.wall, source.messages);
    std::printf("\n  export open (profile, Maildir listing): plain %.2f s, compressed %.2f s\n", plain.open, packed.open);
    std::printf("  message files written: plain %.1f MB, compressed %.1f MB\n", double(plain.output.bytes) / 1e6,
                double(packed.output.bytes) / 1e6);
    std::printf("  reports: plain \"%s\"; compressed \"%s\"\n", qPrintable(plain.reports), qPrintable(packed.reports));
    if (plain.process.status != 0 || packed.process.status != 0)
        std::printf("  WARNING: an export ended with status %d / %d\n", plain.process.status, packed.process.status);
    if (plain.output.files != source.messages || packed.output.files != source.messages)
        std::printf("  WARNING: not one message file per message\n");

    const double ratio = cpBest.wall / plain.process.wall;  // plain throughput / cp throughput
    const long peakKb = std::max(plain.process.maxRssKb, packed.process.maxRssKb);
    std::printf("\n  plain / cp throughput: %.1f%% (against the faster cp)\n", ratio * 100);
    std::printf("\nverdicts\n");
    std::printf("  plain export at least 40%% of cp's throughput: %s (%.1f%%)\n", ratio >= 0.40 ? "met" : "MISSED",
                ratio * 100);
    std::printf("  peak resident memory under 150 MB:            %s (plain %.1f MB, compressed %.1f MB)\n",
                peakKb < 150 * 1024 ? "met" : "MISSED", double(plain.process.maxRssKb) / 1024,
                double(packed.process.maxRssKb) / 1024);

    for (const char *dir : {"/cp", "/plain", "/compressed"})
        if (!keep || QByteArray(dir) != "/plain")
            QDir(work + QLatin1String(dir)).removeRecursively();
    return 0;
}
