// mbox benchmark: one run of BackupRun exporting a Thunderbird-style mbox
// folder to message files, beside the same export of the same messages
// from a Maildir in the same run. Every export runs in a process of its own
// (this program started again), so that its time and peak memory are its
// own.
//
//   mboxbench [work directory] [messages]   (default /tmp/vestrano-mboxbench, 10000)
//
// The Maildir (about 50 KB a message, a third with attachments, dated over
// five years) is generated on the first run and reused; the mbox tree is
// made from it: its folder "Inbox" holds the same messages, each with a
// "From " line of its received time, quoted the mboxrd way. Both are read
// once before anything is timed, so that both sides read from the page
// cache.
#include "support.h"

#include "archive/run.h"
#include "compress/compressor.h"
#include "store/application.h"
#include "store/localtime.h"
#include "store/mbox/mbox.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <cstdio>

namespace {

const QString kNodePath = QStringLiteral("Cartelle di Outlook\\Posta\\Inbox");

/// Opens the store, exports its Inbox, writes the run's seconds to `resultFile`.
int exportChild(const QString &kind, const QString &location, const QString &destination, const QString &resultFile)
{
    store::Profile profile;
    profile.stores.push_back(store::StoreEntry{kind, location, QStringLiteral("Posta"), {}, 0});
    auto app = store::createApplication(profile);
    bench::PlainControls controls;
    controls.dest = destination;
    compress::AttachmentCompressor compressor([] {});
    archive::BackupRun run(app->GetNamespace(QStringLiteral("MAPI")), controls, compressor);
    QElapsedTimer t;
    t.start();
    run.run({kNodePath});
    const double seconds = double(t.nsecsElapsed()) / 1e9;
    QFile out(resultFile);
    if (!out.open(QIODevice::WriteOnly))
        return 1;
    out.write(QByteArray::number(seconds, 'f', 6) + '\n' + controls.reports.toUtf8());
    return 0;
}

/// The mbox tree of the Maildir's messages, made once.
bool makeMbox(const QString &maildir, const QString &tree)
{
    const QString inbox = tree + QStringLiteral("/Inbox");
    if (QFileInfo::exists(inbox))
        return true;
    QDir().mkpath(tree);
    QFile out(inbox + QStringLiteral(".part"));
    if (!out.open(QIODevice::WriteOnly))
        return false;
    QStringList names = QDir(maildir + QStringLiteral("/cur")).entryList(QDir::Files);
    names.sort();
    for (const QString &name : names) {
        QFile in(maildir + QStringLiteral("/cur/") + name);
        if (!in.open(QIODevice::ReadOnly))
            return false;
        const QDateTime received = QFileInfo(in).lastModified();
        out.write(store::mbox::quoteMessage(store::mbox::makeFromLine(received), in.readAll()));
    }
    out.close();
    return QFile::rename(inbox + QStringLiteral(".part"), inbox);
}

struct Export {
    bench::Child process;
    double run = 0;
    int files = 0;
    QString reports;
};

Export runExport(const QString &self, const QString &kind, const QString &location, const QString &destination)
{
    QDir(destination).removeRecursively();
    QDir().mkpath(destination);
    const QString result = destination + QStringLiteral(".result");
    Export e;
    e.process = bench::spawn({self, QStringLiteral("--export"), kind, location, destination, result});
    QFile f(result);
    if (f.open(QIODevice::ReadOnly)) {
        e.run = f.readLine().trimmed().toDouble();
        e.reports = QString::fromUtf8(f.readAll()).trimmed();
    }
    QFile::remove(result);
    QDirIterator it(destination, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        it.next();
        ++e.files;
    }
    return e;
}

}  // namespace

int main(int argc, char **argv)
{
    store::readLocalTimeOnce();  // as the program does
    if (argc == 6 && QByteArray(argv[1]) == "--export")
        return exportChild(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]),
                           QString::fromLocal8Bit(argv[4]), QString::fromLocal8Bit(argv[5]));

    const QString work =
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-mboxbench")).absolutePath();
    const int count = argc > 2 ? std::atoi(argv[2]) : 10000;
    const QString maildir = work + QStringLiteral("/Maildir");
    const QString tree = work + QStringLiteral("/Mail");
    QDir().mkpath(work);
    if (!bench::generate(maildir, count) || !makeMbox(maildir, tree))
        return 1;
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work + QStringLiteral("/cache")));
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();

    const bench::Source source = bench::measureSource(maildir, true);
    {
        QFile mbox(tree + QStringLiteral("/Inbox"));
        if (mbox.open(QIODevice::ReadOnly))
            while (!mbox.read(1 << 20).isEmpty()) {
            }
    }
    const double mb = double(source.bytes) / 1e6;
    std::printf("source: %d messages, %.1f MB (mean %.1f KB), as a Maildir and as one mbox file\n", source.messages, mb,
                double(source.bytes) / source.messages / 1e3);
    std::fflush(stdout);

    // Each side twice, alternating, and the better of each counts.
    const Export m1 = runExport(self, QStringLiteral("maildir"), maildir, work + QStringLiteral("/out-maildir"));
    const Export x1 = runExport(self, QStringLiteral("mbox"), tree, work + QStringLiteral("/out-mbox"));
    const Export m2 = runExport(self, QStringLiteral("maildir"), maildir, work + QStringLiteral("/out-maildir"));
    const Export x2 = runExport(self, QStringLiteral("mbox"), tree, work + QStringLiteral("/out-mbox"));
    const Export &m = m1.process.wall <= m2.process.wall ? m1 : m2;
    const Export &x = x1.process.wall <= x2.process.wall ? x1 : x2;

    std::printf("\nexport of \"%s\" to message files, page cache warm\n\n", qPrintable(kNodePath));
    std::printf("  %-22s %9s %9s %11s %8s %12s\n", "", "wall s", "run s", "items/s", "files", "peak RSS MB");
    const auto row = [&](const char *what, const Export &e) {
        std::printf("  %-22s %9.2f %9.2f %11.0f %8d %12.1f\n", what, e.process.wall, e.run, source.messages / e.process.wall,
                    e.files, double(e.process.maxRssKb) / 1024);
    };
    row("from the Maildir", m);
    row("from the mbox", x);
    if (m.files != source.messages || x.files != source.messages)
        std::printf("  WARNING: not one message file per message (reports: \"%s\" / \"%s\")\n", qPrintable(m.reports),
                    qPrintable(x.reports));
    const double ratio = m.process.wall / x.process.wall;
    std::printf("\nverdict\n  mbox at least 90%% of the Maildir's rate: %s (%.1f%%)\n", ratio >= 0.90 ? "met" : "MISSED",
                ratio * 100);
    return 0;
}
