// A data-file archive run killed at any moment: the data file still passes
// SQLite's integrity check, and every original is either still in its
// Maildir folder or committed in the data file (an original goes only once
// its copy is durable). The run is a child process (store_crash_child)
// killed with SIGKILL after delays spread over the length of a whole run.
#include "store/datafile/datafile.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QThread>

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <signal.h>

namespace {

constexpr int kFolders = 3, kPerFolder = 60;

QString marker(int folder, int item)
{
    return QStringLiteral("X-Crash-Id: f%1-i%2").arg(folder).arg(item);
}

void makeSource(const QString &root)
{
    for (int f = 1; f <= kFolders; ++f) {
        const QString dir = root + QStringLiteral("/.Cartella%1").arg(f);
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
        for (int i = 1; i <= kPerFolder; ++i) {
            QFile file(dir + QStringLiteral("/cur/17000%1%2.M1P1.host:2,S").arg(f).arg(i, 3, 10, QLatin1Char('0')));
            if (!file.open(QIODevice::WriteOnly))
                return;
            file.write(marker(f, i).toLatin1() + "\r\n" +
                       testsupport::makeMessage(QStringLiteral("messaggio %1-%2").arg(f).arg(i),
                                                QDateTime(QDate(2021, f, i % 28 + 1), QTime(8, 0))));
        }
    }
}

/// The markers of the messages left in the Maildir.
QSet<QString> inMaildir(const QString &root)
{
    QSet<QString> found;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        if (QDir(root).relativeFilePath(path).contains(QLatin1String("/tmp/")))
            continue;  // not delivered
        QFile f(path);
        if (f.open(QIODevice::ReadOnly))
            found << QString::fromLatin1(f.readLine()).trimmed();
    }
    return found;
}

/// The integrity check's answer and the markers of the committed items.
std::pair<QString, QSet<QString>> inDataFile(const QString &file)
{
    sqlite3 *db = nullptr;
    QString check = QStringLiteral("cannot open");
    QSet<QString> found;
    if (sqlite3_open_v2(file.toUtf8().constData(), &db, SQLITE_OPEN_READWRITE, nullptr) == SQLITE_OK) {
        sqlite3_stmt *st = nullptr;
        if (sqlite3_prepare_v2(db, "PRAGMA integrity_check", -1, &st, nullptr) == SQLITE_OK && sqlite3_step(st) == SQLITE_ROW)
            check = QString::fromUtf8(reinterpret_cast<const char *>(sqlite3_column_text(st, 0)));
        sqlite3_finalize(st);
        if (sqlite3_prepare_v2(db, "SELECT mime FROM messages", -1, &st, nullptr) == SQLITE_OK)
            while (sqlite3_step(st) == SQLITE_ROW) {
                const QByteArray mime(static_cast<const char *>(sqlite3_column_blob(st, 0)), sqlite3_column_bytes(st, 0));
                found << QString::fromLatin1(mime.left(mime.indexOf('\r')));
            }
        sqlite3_finalize(st);
    }
    sqlite3_close(db);
    return {check, found};
}

TEST(DataFileCrash, AKilledRunLosesNothingAndLeavesTheFileIntact)
{
    const QString child = testsupport::buildDir() + QStringLiteral("/tests/store/store_crash_child");
    ASSERT_TRUE(QFileInfo(child).isExecutable()) << qPrintable(child);
    QSet<QString> all;
    for (int f = 1; f <= kFolders; ++f)
        for (int i = 1; i <= kPerFolder; ++i)
            all << marker(f, i);

    const auto runOnce = [&](int killAfterMs, const QString &where) {
        const QString root = where + QStringLiteral("/Maildir"), file = where + QStringLiteral("/Archivio.pst");
        makeSource(root);
        store::openDataFile(file, true)->close();
        QProcess p;
        p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        QElapsedTimer timer;
        timer.start();
        p.start(child, {root, file});
        EXPECT_TRUE(p.waitForStarted());
        bool killed = false;
        if (killAfterMs >= 0 && !p.waitForFinished(killAfterMs)) {
            ::kill(pid_t(p.processId()), SIGKILL);
            killed = true;
        }
        p.waitForFinished(60000);
        const qint64 took = timer.elapsed();
        const auto [check, committed] = inDataFile(file);
        const QSet<QString> left = inMaildir(root);
        // Nothing lost: each original is in its folder or committed in the file.
        EXPECT_EQ(check, QStringLiteral("ok")) << "killed after " << killAfterMs << " ms";
        const QSet<QString> lost = all - left - committed;
        EXPECT_TRUE(lost.isEmpty()) << "killed after " << killAfterMs << " ms: " << lost.size() << " lost, e.g. "
                                    << qPrintable(lost.isEmpty() ? QString() : *lost.begin());
        if (!killed) {
            EXPECT_EQ(p.exitCode(), 0);
            EXPECT_TRUE(committed == all) << committed.size() << " of " << all.size() << " committed";
            EXPECT_TRUE(left.isEmpty()) << left.size() << " left";
        }
        return took;
    };

    QTemporaryDir first;
    const qint64 whole = runOnce(-1, first.path());
    // Kill points spread over the length of a whole run (the start-up of
    // the child included), each with a random offset within its slot.
    const int points = 40;
    QRandomGenerator random(20240613);
    for (int k = 0; k < points; ++k) {
        QTemporaryDir dir;
        const int at = int(whole * k / points + random.bounded(std::max<qint64>(1, whole / points)));
        runOnce(at, dir.path());
    }
}

}  // namespace
