// Data-file benchmark, two parts:
//
//  1. Restrict: a date-and-size restriction on one folder of many items,
//     median of several runs, with the phases (open, Items(), Restrict).
//  2. Move: many items moved from one data file into another, the loop of
//     Move plus the final Flush(), beside the naive way measured in the same
//     run (Flush() after every Move: one synchronous commit per item). A
//     read-only SQLite connection looks at both files between the steps and
//     checks that no original is gone before its copy is committed.
//
//   datafilebench [work directory] [restrict items] [moved items] [naive moves]
//
// The folder of part 1 (default /tmp/vestrano-datafilebench/restrict.pst) is
// generated on the first run and reused; the files of part 2 are made anew
// on every run. Messages are small (bodies of a few hundred bytes, one in
// twelve of ten to sixteen kilobytes), dated over nine years.
#include "sample/generator.h"
#include "store/application.h"
#include "store/backend.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <cstdio>
#include <set>
#include <vector>

#include <sqlite3.h>

namespace {

const char *const kRestriction = "[ReceivedTime] >= '01/01/2020' AND [ReceivedTime] < '01/01/2022' AND [Size] > 10240";
const QString kFolderName = QStringLiteral("Posta in arrivo");

double seconds(qint64 nsecs)
{
    return double(nsecs) / 1e9;
}

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

/// A small realistic message: no attachment, a body of a few hundred bytes,
/// now and then one of ten to sixteen kilobytes.
sample::Message smallMessage(sample::MessageFactory &factory, const QDateTime &date)
{
    std::uniform_int_distribution<int> pick(0, 11);
    std::uniform_int_distribution<int> small(200, 900), large(10000, 16000);
    const int body = pick(factory.random()) == 0 ? large(factory.random()) : small(factory.random());
    return factory.make(date, 0, body);
}

struct Opened {
    std::shared_ptr<store::Application> app;
    store::NamespacePtr ns;
};

Opened openProfileWithout()
{
    Opened o;
    o.app = store::createApplication(store::Profile{});
    o.ns = o.app->GetNamespace(QStringLiteral("MAPI"));
    return o;
}

/// The folder kFolderName of the data file attached last, made when absent.
store::FolderPtr folderOfLastStore(store::Namespace &ns)
{
    store::FolderPtr root = ns.Folders()->GetLast();
    try {
        return root->Folders()->Item(kFolderName);
    } catch (const store::Error &) {
        return root->Folders()->Add(kFolderName, store::olFolderInbox);
    }
}

/// Delivers `count` small messages dated 2016..2024 into `folder`; returns
/// how many of them the restriction should select.
long deliver(store::Folder &folder, int count, std::uint32_t seed)
{
    auto &target = dynamic_cast<store::BackendFolder &>(folder);
    sample::MessageFactory factory(seed);
    const QDateTime from(QDate(2016, 1, 1), QTime(0, 0)), to(QDate(2024, 12, 31), QTime(23, 0));
    const qint64 lo = QDate(2020, 1, 1).startOfDay().toSecsSinceEpoch();
    const qint64 hi = QDate(2022, 1, 1).startOfDay().toSecsSinceEpoch();
    long expected = 0;
    for (int i = 0; i < count; ++i) {
        const sample::Message m = smallMessage(factory, factory.dateBetween(from, to));
        const qint64 t = m.date.toSecsSinceEpoch();
        if (t >= lo && t < hi && m.mime.size() > 10240)
            ++expected;
        target.deliver(sample::recordOf(m));
    }
    return expected;
}

// ---------------------------------------------------------------------------
// 1. Restrict

struct RestrictFigures {
    double open = 0, items = 0, firstRestrict = 0, medianRestrict = 0, minRestrict = 0, maxRestrict = 0;
    long count = -1, expected = -1;
    int runs = 0;
};

RestrictFigures restrictPart(const QString &work, int count)
{
    const QString path = work + QStringLiteral("/restrict.pst");
    const QString marker = work + QStringLiteral("/restrict-%1.expected").arg(count);
    RestrictFigures f;
    if (!QFileInfo::exists(marker)) {
        QFile::remove(path);
        QFile::remove(path + QStringLiteral("-wal"));
        QFile::remove(path + QStringLiteral("-shm"));
        std::printf("generating %d items in %s ...\n", count, qPrintable(path));
        std::fflush(stdout);
        QElapsedTimer t;
        t.start();
        Opened o = openProfileWithout();
        o.ns->AddStore(path);
        store::FolderPtr folder = folderOfLastStore(*o.ns);
        const long expected = deliver(*folder, count, 20240601);
        o.ns->Flush();
        QFile m(marker);
        m.open(QIODevice::WriteOnly);
        m.write(QByteArray::number(qint64(expected)));
        std::printf("generated in %.1f s (%.0f MB)\n", double(t.elapsed()) / 1000,
                    double(QFileInfo(path).size()) / 1e6);
    }
    {
        QFile m(marker);
        m.open(QIODevice::ReadOnly);
        f.expected = m.readAll().toLong();
    }

    QElapsedTimer t;
    t.start();
    Opened o = openProfileWithout();
    o.ns->AddStore(path);
    store::FolderPtr folder = folderOfLastStore(*o.ns);
    f.open = seconds(t.nsecsElapsed());
    t.restart();
    store::ItemsPtr items = folder->Items();
    f.items = seconds(t.nsecsElapsed());
    if (items->Count() != count)
        std::printf("WARNING: the folder holds %d items, not %d\n", items->Count(), count);

    const QString restriction = QLatin1String(kRestriction);
    std::vector<double> runs;
    for (int i = 0; i < 9; ++i) {
        t.restart();
        store::ItemsPtr selected = items->Restrict(restriction);
        const long n = selected->Count();
        const double s = seconds(t.nsecsElapsed());
        if (i == 0)
            f.firstRestrict = s;
        else
            runs.push_back(s);
        f.count = n;
    }
    f.runs = int(runs.size());
    f.medianRestrict = median(runs);
    f.minRestrict = *std::min_element(runs.begin(), runs.end());
    f.maxRestrict = *std::max_element(runs.begin(), runs.end());
    return f;
}

// ---------------------------------------------------------------------------
// 2. Move

/// What a read-only connection sees committed in a data file.
struct Committed {
    long items = -1;
    std::set<QByteArray> messageIds;  // filled only when asked
};

Committed committed(const QString &path, bool withIds)
{
    Committed c;
    sqlite3 *db = nullptr;
    if (sqlite3_open_v2(QFile::encodeName(path).constData(), &db, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
        std::fprintf(stderr, "cannot open %s read-only: %s\n", qPrintable(path), sqlite3_errmsg(db));
        sqlite3_close(db);
        return c;
    }
    sqlite3_stmt *q = nullptr;
    if (sqlite3_prepare_v2(db, "SELECT COUNT(*) FROM items", -1, &q, nullptr) == SQLITE_OK && sqlite3_step(q) == SQLITE_ROW)
        c.items = sqlite3_column_int64(q, 0);
    sqlite3_finalize(q);
    if (withIds && sqlite3_prepare_v2(db, "SELECT mime FROM messages", -1, &q, nullptr) == SQLITE_OK) {
        while (sqlite3_step(q) == SQLITE_ROW) {
            const QByteArray mime(static_cast<const char *>(sqlite3_column_blob(q, 0)), sqlite3_column_bytes(q, 0));
            const qsizetype at = mime.indexOf("\r\nMessage-ID: <");
            const qsizetype end = at < 0 ? -1 : mime.indexOf('>', at);
            if (end > at)
                c.messageIds.insert(mime.mid(at + 15, end - at - 15));
        }
        sqlite3_finalize(q);
    }
    sqlite3_close(db);
    return c;
}

struct MoveFigures {
    int moved = 0;
    double loop = 0, flush = 0;
    double rate() const { return moved / (loop + flush); }
};

struct Check {
    QString when;
    long source = -1, destination = -1;
    std::size_t distinct = 0;  // messages committed in at least one of the two files
};

/// Two fresh data files; `count` items delivered into the first and
/// flushed. Then `moves` Moves into the second, Flush() after every
/// `flushEvery` moves (0: once, after the loop). Between the steps, with the
/// clock stopped, `checks` records what is committed where.
MoveFigures movePart(const QString &work, const QString &tag, int count, int flushEvery, std::vector<Check> *checks)
{
    const QString src = work + QStringLiteral("/move-%1-source.pst").arg(tag);
    const QString dst = work + QStringLiteral("/move-%1-destination.pst").arg(tag);
    for (const QString &p : {src, dst})
        for (const char *suffix : {"", "-wal", "-shm"})
            QFile::remove(p + QLatin1String(suffix));

    Opened o = openProfileWithout();
    o.ns->AddStore(src);
    store::FolderPtr from = folderOfLastStore(*o.ns);
    o.ns->AddStore(dst);
    store::FolderPtr to = folderOfLastStore(*o.ns);
    deliver(*from, count, 7 + std::uint32_t(count));
    o.ns->Flush();

    const auto check = [&](const QString &when, bool withIds) {
        if (!checks)
            return;
        const Committed s = committed(src, withIds), d = committed(dst, withIds);
        Check c{when, s.items, d.items, 0};
        if (withIds) {
            std::set<QByteArray> all = s.messageIds;
            all.insert(d.messageIds.begin(), d.messageIds.end());
            c.distinct = all.size();
        }
        checks->push_back(c);
    };
    check(QStringLiteral("before the loop"), true);

    store::ItemsPtr items = from->Items();
    MoveFigures f;
    f.moved = items->Count();
    QElapsedTimer t;
    qint64 loop = 0, flush = 0;
    for (int i = 1; i <= f.moved; ++i) {
        t.start();
        items->Item(i)->Move(to);
        if (flushEvery > 0 && i % flushEvery == 0)
            o.ns->Flush();
        loop += t.nsecsElapsed();
        if (checks && i % 2500 == 0 && i < f.moved)
            check(QStringLiteral("after %1 moves").arg(i), false);
    }
    check(QStringLiteral("after the loop, before Flush"), true);
    t.start();
    o.ns->Flush();
    flush = t.nsecsElapsed();
    check(QStringLiteral("after Flush"), true);
    f.loop = seconds(loop);
    f.flush = seconds(flush);
    return f;
}

}  // namespace

int main(int argc, char **argv)
{
    const QString work =
        QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-datafilebench")).absolutePath();
    const int restrictCount = argc > 2 ? std::atoi(argv[2]) : 100000;
    const int moveCount = argc > 3 ? std::atoi(argv[3]) : 10000;
    const int naiveCount = argc > 4 ? std::atoi(argv[4]) : 1000;
    QDir().mkpath(work);

    const RestrictFigures r = restrictPart(work, restrictCount);

    std::printf("moving %d items (batched) and %d items (Flush after each) ...\n", moveCount, naiveCount);
    std::fflush(stdout);
    std::vector<Check> checks;
    const MoveFigures batched = movePart(work, QStringLiteral("batched"), moveCount, 0, &checks);
    const MoveFigures naive = movePart(work, QStringLiteral("naive"), naiveCount, 1, nullptr);
    for (const char *tag : {"batched", "naive"})
        for (const char *side : {"source", "destination"})
            for (const char *suffix : {"", "-wal", "-shm"})
                QFile::remove(work + QStringLiteral("/move-%1-%2.pst%3").arg(QLatin1String(tag), QLatin1String(side),
                                                                              QLatin1String(suffix)));

    std::printf("\nRestrict on a data-file folder of %d items\n  %s\n", restrictCount, kRestriction);
    std::printf("  %-40s %10.1f ms\n", "open (createApplication + AddStore)", r.open * 1e3);
    std::printf("  %-40s %10.1f ms\n", "Items() (the whole folder)", r.items * 1e3);
    std::printf("  %-40s %10.2f ms\n", "first Restrict + Count", r.firstRestrict * 1e3);
    std::printf("  %-40s %10.2f ms  (min %.2f, max %.2f, %d runs)\n", "Restrict + Count, median", r.medianRestrict * 1e3,
                r.minRestrict * 1e3, r.maxRestrict * 1e3, r.runs);
    std::printf("  %-40s %10ld     (expected %ld)\n", "items selected", r.count, r.expected);

    std::printf("\nMove between two data files\n");
    std::printf("  %-34s %8s %10s %10s %12s\n", "", "items", "loop s", "Flush s", "items/s");
    std::printf("  %-34s %8d %10.3f %10.3f %12.0f\n", "batched (Flush once, at the end)", batched.moved, batched.loop,
                batched.flush, batched.rate());
    std::printf("  %-34s %8d %10.3f %10.3f %12.0f\n", "naive (Flush after every Move)", naive.moved, naive.loop,
                naive.flush, naive.rate());
    std::printf("  batched / naive: %.1fx\n", batched.rate() / naive.rate());

    std::printf("\nCommitted rows seen by a read-only connection during the batched move\n");
    std::printf("  %-32s %10s %12s %22s\n", "", "source", "destination", "distinct messages");
    bool neverLost = true;
    for (const Check &c : checks) {
        if (c.source + c.destination < moveCount)
            neverLost = false;
        if (c.distinct)
            std::printf("  %-32s %10ld %12ld %22zu\n", qPrintable(c.when), c.source, c.destination, c.distinct);
        else
            std::printf("  %-32s %10ld %12ld %22s\n", qPrintable(c.when), c.source, c.destination, "-");
        if (c.distinct && c.distinct != std::size_t(moveCount))
            neverLost = false;
    }
    const Check &beforeFlush = checks[checks.size() - 2];
    const Check &afterFlush = checks.back();
    // Copies may be committed early (the barrier passes every few thousand
    // waiting deletions); originals may not go before Flush.
    const bool originalsKept = beforeFlush.source == moveCount;
    const bool allMoved = afterFlush.destination == moveCount && afterFlush.source == 0;

    std::printf("\nverdicts\n");
    std::printf("  Restrict median under 50 ms:                      %s (%.2f ms)\n",
                r.medianRestrict < 0.050 ? "met" : "MISSED", r.medianRestrict * 1e3);
    std::printf("  Restrict selects the expected items:              %s\n", r.count == r.expected ? "yes" : "NO");
    std::printf("  Move at least 5,000 items/s:                      %s (%.0f items/s)\n",
                batched.rate() >= 5000 ? "met" : "MISSED", batched.rate());
    std::printf("  every message committed in one file or the other: %s\n", neverLost ? "yes" : "NO");
    std::printf("  before Flush: every original still committed:     %s\n", originalsKept ? "yes" : "NO");
    std::printf("  after Flush: all in the destination, none left:   %s\n", allMoved ? "yes" : "NO");
    return 0;
}
