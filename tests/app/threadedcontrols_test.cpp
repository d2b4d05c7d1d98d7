// A run on its own thread reads the window's controls at the same moments,
// in the same order and with the same values as a run on the window's
// thread: the same run is made both ways over the same mail and the two
// logs of what it read and did are compared.
#include "app/storegate.h"
#include "app/threadedcontrols.h"
#include "archive/run.h"
#include "archive/testcontrols.h"
#include "compress/compressor.h"
#include "store/application.h"
#include "store/backend.h"
#include "support/testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

namespace {

// The controls of the archive tests, with a log of every call and what it
// answered, and of the thread it was made on.
struct Logged : testsupport::RunControlsValues {
    mutable QStringList log;
    mutable bool offThread = false;
    template <class T>
    T note(const char *what, T value) const
    {
        log << QStringLiteral("%1=%2").arg(QLatin1String(what), QVariant::fromValue(value).toString());
        offThread = offThread || QThread::currentThread() != QCoreApplication::instance()->thread();
        return value;
    }
    void did(const char *what, const QString &arg = {}) const
    {
        log << QStringLiteral("%1(%2)").arg(QLatin1String(what), arg);
        offThread = offThread || QThread::currentThread() != QCoreApplication::instance()->thread();
    }
    bool anyDate() const override { return note("anyDate", date); }
    bool anySize() const override { return note("anySize", size); }
    QString dateChoice() const override { return note("dateChoice", RunControlsValues::dateChoice()); }
    QString sizeOperator() const override { return note("sizeOperator", RunControlsValues::sizeOperator()); }
    std::int32_t sizeKilobytes() const override { return note("sizeKilobytes", RunControlsValues::sizeKilobytes()); }
    QDateTime startDate() const override { return note("startDate", from); }
    QDateTime endDate() const override { return note("endDate", to); }
    void setStartTime(const QTime &t) override { did("setStartTime", t.toString()); }
    void setEndTime(const QTime &t) override { did("setEndTime", t.toString()); }
    bool fileSystemDestination() const override { return note("fileSystemDestination", fileSystem); }
    QString destination() const override
    {
        did("destination");  // a scratch directory of its own in each run
        return dest;
    }
    bool compress() const override { return note("compress", compressing); }
    bool deleteArchived() const override { return note("deleteArchived", deleting); }
    bool compressOnly() const override { return note("compressOnly", only); }
    bool fullBackup() const override { return note("fullBackup", whole); }
    bool storeLevel() const override { return note("storeLevel", storeLvl); }
    store::FolderPtr dataFileRoot() const override
    {
        did("dataFileRoot");
        return dataRoot;
    }
    void copyStatus(const QString &text) override { did("copyStatus", text); }
    void folderStarted(const QString &folder) override { did("folderStarted", folder); }
    void progressStart(qint64 n) override { did("progressStart", QString::number(n)); }
    void progressStep(qint64 j) override { did("progressStep", QString::number(j)); }
    void progressEnd() override { did("progressEnd"); }
    void report(const QString &text) override { did("report", text); }
};

// A Maildir of a few messages, one with an attachment, exported with
// compression, a date window and deletion; returns the log.
Logged runOnce(bool onItsOwnThread)
{
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("Maildir"));
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(tree + QLatin1Char('/') + QLatin1String(sub));
    store::Profile profile;
    profile.stores.push_back({QStringLiteral("maildir"), tree, QStringLiteral("Posta"), {}, 0});
    auto app = store::createApplication(profile);
    store::NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
    store::FolderPtr inbox = ns->Folders()->Item(1)->Folders()->Item(QStringLiteral("Inbox"));
    const QDateTime when(QDate(2004, 12, 1), QTime(9, 30));
    for (int i = 0; i < 4; ++i)
        store::backendFolder(*inbox).deliver(testsupport::mailRecord(
            QStringLiteral("m%1").arg(i), when.addDays(i),
            i == 1 ? std::vector<std::pair<QString, QByteArray>>{{QStringLiteral("a.doc"), QByteArray("x\n")}}
                   : std::vector<std::pair<QString, QByteArray>>{}));
    Logged controls;
    controls.dest = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(controls.dest);
    controls.date = false;
    controls.from = when.addDays(-1);
    controls.to = when.addDays(2);
    controls.compressing = controls.deleting = true;
    compress::AttachmentCompressor compressor([] {});
    const QStringList paths = {QStringLiteral("Cartelle di Outlook\\Posta\\Inbox"), QStringLiteral("Cartelle di Outlook\\Posta\\Sparita")};
    if (!onItsOwnThread) {
        archive::BackupRun(ns, controls, compressor).run(paths);
        return controls;
    }
    QObject window;
    app::StoreGate gate;
    app::ThreadedControls threaded(controls, &window, gate);
    std::atomic<bool> done{false};
    std::thread run([&] {
        gate.enter();
        archive::BackupRun(ns, threaded, compressor).run(paths);
        gate.leave();
        done = true;
    });
    EXPECT_TRUE(testsupport::waitUntil([&] { return done.load(); }));
    run.join();
    return controls;
}

// The log without what the threaded form hands over differently: the
// boxes read for every item (kept beside the run as the window changes
// them) and the progress bar's steps (at most one a frame).
QStringList withoutPerItem(const QStringList &log)
{
    QStringList kept;
    for (const QString &line : log)
        if (!line.startsWith(QLatin1String("compress=")) && !line.startsWith(QLatin1String("compressOnly=")) &&
            !line.startsWith(QLatin1String("progressStep(")))
            kept << line;
    return kept;
}

// The steps shown between each start of the bar and its end: increasing,
// and the last one of each stretch shown.
QList<QList<qint64>> stepsShown(const QStringList &log)
{
    QList<QList<qint64>> stretches;
    for (const QString &line : log) {
        if (line.startsWith(QLatin1String("progressStart(")))
            stretches.append(QList<qint64>());
        else if (line.startsWith(QLatin1String("progressStep(")))
            stretches.last().append(line.mid(13, line.size() - 14).toLongLong());
    }
    return stretches;
}

TEST(ThreadedControls, ARunOnItsOwnThreadReadsWhatARunOnTheWindowsThreadReads)
{
    const Logged here = runOnce(false);
    const Logged there = runOnce(true);
    EXPECT_EQ(withoutPerItem(there.log).join(QLatin1Char('\n')).toStdString(),
              withoutPerItem(here.log).join(QLatin1Char('\n')).toStdString());
    // The bar moves forward and ends on the same last value in every stretch.
    const auto shownHere = stepsShown(here.log), shownThere = stepsShown(there.log);
    ASSERT_EQ(shownThere.size(), shownHere.size());
    for (qsizetype i = 0; i < shownHere.size(); ++i) {
        EXPECT_TRUE(std::is_sorted(shownThere[i].begin(), shownThere[i].end()));
        EXPECT_EQ(shownThere[i].isEmpty() ? -1 : shownThere[i].last(), shownHere[i].isEmpty() ? -1 : shownHere[i].last());
    }
    EXPECT_FALSE(there.offThread) << "a control was read off the window's thread";
    // The log shows the reads of a folder: the destination, the filter with
    // the pickers' times, "Con Compressione" per item, "Con Cancellazione" once.
    EXPECT_EQ(here.log.count(QStringLiteral("deleteArchived=true")), 1);
    EXPECT_EQ(here.log.count(QStringLiteral("setStartTime(00:00:01)")), 1);
    EXPECT_TRUE(here.log.contains(QStringLiteral("report(Operazione Completata.)")));
}

}  // namespace

// The run lets go of the store while it waits, once, however its waits nest
// (the writers' wait inside the deletion's), and a writer's own wait leaves
// the run's hold alone: taking the store twice would stop the run for good.
TEST(ThreadedControls, AWaitWithinAWaitLetsGoOfTheStoreOnce)
{
    struct Shared {
        Logged controls;
        QObject window;
        app::StoreGate gate;
        app::ThreadedControls threaded{controls, &window, gate};
        std::atomic<bool> done{false};
        bool awayOuter = false, awayInner = false, heldAfter = false, keptByWriter = false;
    };
    // Left behind if the run never ends, so that its thread keeps what it uses.
    auto *s = new Shared;
    std::thread run([s] {
        s->gate.enter();
        s->threaded.awayFromStore([s] {
            s->awayOuter = !s->gate.heldByRun();
            s->threaded.awayFromStore([s] { s->awayInner = !s->gate.heldByRun(); });
        });
        s->heldAfter = s->gate.heldHere();
        std::thread writer([s] { s->threaded.awayFromStore([s] { s->keptByWriter = s->gate.heldByRun(); }); });
        writer.join();
        s->gate.leave();
        s->done = true;
    });
    if (!testsupport::waitUntil([s] { return s->done.load(); }, 20000)) {
        run.detach();
        FAIL() << "the run stopped taking the store back";
    }
    run.join();
    EXPECT_TRUE(s->awayOuter);
    EXPECT_TRUE(s->awayInner);
    EXPECT_TRUE(s->heldAfter);
    EXPECT_TRUE(s->keptByWriter);
    auto lock = s->gate.enterFromWindow();  // the window still gets in
    EXPECT_TRUE(lock.owns_lock());
    lock.unlock();
    delete s;
}
