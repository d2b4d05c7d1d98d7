// A destination on FUSE (bindfs), whose file system syncfs() never reaches:
// every message file must have been fsynced through the file system, and
// the directory too, before the first original is unlinked. bindfs's debug
// log lists the requests it received, in order; the source Maildir lives on
// the same mount, so its unlinks are in the same log.
#include "childrun.h"
#include "fixtures.h"
#include "store/msg/messagedir.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

// What the file system was asked before the first unlink below `source`.
struct BeforeFirstUnlink {
    QSet<QString> fsynced;  // files, by their path on the mount
    int directorySyncs = 0;
    bool unlinked = false;
};

BeforeFirstUnlink readLog(const QString &log, const QString &source)
{
    QFile f(log);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly));
    static const QRegularExpression opened(QStringLiteral(R"(^\s*(?:create|open)\[(\d+)\] flags: 0x[0-9a-f]+ (/.*)$)"));
    // A temporary name (ending in ".tmp") and the name it gets: by a rename,
    // or by a hard link where the file system has no rename that keeps an
    // existing file (FUSE through libfuse 2).
    static const QRegularExpression named(QStringLiteral(R"(^(rename|link) (/.*?\.tmp) (/.*)$)"));
    static const QRegularExpression fsynced(QStringLiteral(R"(^fsync\[(\d+)\] datasync: \d)"));
    QMap<QString, QStringList> handles;  // file handle -> the names of its file
    BeforeFirstUnlink seen;
    while (!f.atEnd()) {
        const QString line = QString::fromUtf8(f.readLine()).chopped(1);
        QRegularExpressionMatch m;
        if ((m = opened.match(line)).hasMatch()) {
            handles[m.captured(1)] = QStringList{m.captured(2)};
        } else if ((m = named.match(line)).hasMatch()) {
            for (QStringList &names : handles)
                if (names.contains(m.captured(2)))
                    names << m.captured(3);
        } else if ((m = fsynced.match(line)).hasMatch()) {
            for (const QString &name : handles.value(m.captured(1)))
                seen.fsynced.insert(name);
        } else if (line.contains(QLatin1String("opcode: FSYNCDIR"))) {
            ++seen.directorySyncs;
        } else if (line.startsWith(QLatin1String("unlink ") + source)) {
            seen.unlinked = true;
            break;
        }
    }
    return seen;
}

TEST(FuseDestination, EveryFileIsSyncedBeforeTheFirstOriginalGoes)
{
    QTemporaryDir dir;
    const QString under = dir.filePath(QStringLiteral("under")), mnt = dir.filePath(QStringLiteral("mnt"));
    const QString log = dir.filePath(QStringLiteral("bindfs.log"));
    QDir().mkpath(under + QStringLiteral("/dest"));
    QDir().mkpath(mnt);
    const QStringList subjects = {QStringLiteral("Uno"), QStringLiteral("Due"), QStringLiteral("Tre"),
                                  QStringLiteral("Quattro"), QStringLiteral("Cinque")};
    writeMaildir(under + QStringLiteral("/src"), subjects);
    BindMount bind;
    if (!bind.mount(under, mnt, log))
        GTEST_SKIP() << "FUSE cannot mount here (bindfs, /dev/fuse and the right to mount are needed)";
    {
        const int fd = ::open(QFile::encodeName(mnt).constData(), O_RDONLY | O_DIRECTORY);
        EXPECT_FALSE(store::MessageDirectory::syncfsCoversFiles(fd));
        ::close(fd);
    }
    const DriverStore store{QStringLiteral("maildir"), mnt + QStringLiteral("/src"), QStringLiteral("Posta"),
                            QStringLiteral("Cartelle di Outlook\\Posta\\Inbox")};
    const DriverResult r = runDriver(store, mnt + QStringLiteral("/dest"));
    ASSERT_EQ(r.exitCode, 0) << r.errors.toStdString();
    EXPECT_EQ(r.lines, QStringList({"Operazione Completata."})) << r.lines.join(QLatin1Char('|')).toStdString();
    bind.unmount();

    const QStringList written = filesBelow(under + QStringLiteral("/dest"));
    ASSERT_EQ(written.size(), subjects.size()) << written.join(QLatin1Char(' ')).toStdString();
    EXPECT_TRUE(filesBelow(under + QStringLiteral("/src/cur")).isEmpty());
    const BeforeFirstUnlink seen = readLog(log, QStringLiteral("/src/"));
    ASSERT_TRUE(seen.unlinked) << "no unlink of an original in the log";
    for (const QString &file : written)
        EXPECT_TRUE(seen.fsynced.contains(QStringLiteral("/dest/") + file)) << "not synced first: " << file.toStdString();
    EXPECT_GE(seen.directorySyncs, 1);
}

}  // namespace
