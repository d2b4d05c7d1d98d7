// Opening a large data file: the integrity check (SQLite's quick_check)
// that every open runs, on a data file of about a gigabyte, beside reading
// the same file once from start to end (cat), measured in the same run.
//
//   datafilecheckbench [work directory] [megabytes]
//
// The file (default /tmp/vestrano-datafilecheckbench/large.pst, 1024 MB) is
// generated on the first run and reused: mail of the sample generator,
// attachments included, in ten folders. Figures are for a file that the
// page cache holds (the read beside it says how fast that is); a cold open
// adds one read of the file from the disk.
#include "sample/generator.h"
#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFileInfo>
#include <QProcess>

#include <algorithm>
#include <cstdio>
#include <vector>

namespace {

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void generate(const QString &path, qint64 bytes)
{
    std::printf("generating %lld MB in %s ...\n", bytes >> 20, qPrintable(path));
    std::fflush(stdout);
    auto app = store::createApplication(store::Profile{});
    store::NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
    ns->AddStore(path);
    store::FolderPtr root = ns->Folders()->GetLast();
    std::vector<store::FolderPtr> folders;
    for (int i = 1; i <= 10; ++i)
        folders.push_back(root->Folders()->Add(QStringLiteral("Cartella %1").arg(i), store::olFolderInbox));
    sample::MessageFactory factory(20240613);
    const QDateTime from(QDate(2015, 1, 1), QTime(0, 0)), to(QDate(2024, 12, 31), QTime(0, 0));
    qint64 written = 0;
    for (int n = 0; written < bytes; ++n) {
        const sample::Message m = factory.make(factory.dateBetween(from, to));
        dynamic_cast<store::BackendFolder &>(*folders[std::size_t(n % 10)]).deliver(sample::recordOf(m));
        written += m.mime.size();
    }
    ns->Flush();
}

}  // namespace

int main(int argc, char **argv)
{
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-datafilecheckbench");
    const qint64 megabytes = argc > 2 ? QString::fromLocal8Bit(argv[2]).toLongLong() : 1024;
    QDir().mkpath(work);
    const QString path = work + QStringLiteral("/large.pst");
    if (QFileInfo(path).size() < (megabytes << 20) * 9 / 10) {
        QFile::remove(path);
        generate(path, megabytes << 20);
    }
    const qint64 size = QFileInfo(path).size();
    std::vector<double> opens, reads;
    for (int run = 0; run < 5; ++run) {
        QElapsedTimer t;
        t.start();
        QProcess cat;
        cat.setStandardOutputFile(QProcess::nullDevice());
        cat.start(QStringLiteral("cat"), {path});
        cat.waitForFinished(-1);
        reads.push_back(double(t.nsecsElapsed()) / 1e9);
        t.restart();
        store::openDataFile(path, false)->close();  // the open runs quick_check
        opens.push_back(double(t.nsecsElapsed()) / 1e9);
    }
    std::printf("data file: %.0f MB\n", double(size) / (1 << 20));
    std::printf("open with quick_check: median %.2f s (min %.2f, max %.2f) over %zu runs\n", median(opens),
                *std::min_element(opens.begin(), opens.end()), *std::max_element(opens.begin(), opens.end()), opens.size());
    std::printf("peer, cat of the file: median %.2f s\n", median(reads));
    return 0;
}
