// How a message file gets its name, both ways: made unnamed (O_TMPFILE) and
// linked to its name once complete, or, where the file system refuses
// unnamed files, made under a temporary name and renamed. Either way a name
// that another writer takes at the last moment is never replaced: the
// message goes to the next numbered name, and nothing is left behind.
#include "childrun.h"
#include "fixtures.h"
#include "store/msg/messagedir.h"
#include "store/msg/tempfile.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

using namespace testsupport;

namespace {

struct Way {
    const char *name;
    bool refused;      // O_TMPFILE refused, as on FUSE or NFS
    const char *call;  // the call that gives a message file its name
    const char *from;  // what that call names: part of its first path
};

void PrintTo(const Way &w, std::ostream *os)
{
    *os << w.name;
}

struct Naming : ::testing::TestWithParam<Way> {};

TEST_P(Naming, FilesGetTheirNamesThisWayAndATakenNameIsNeverReplaced)
{
    QTemporaryDir dir;
    const QString dest = dir.filePath(QStringLiteral("dest")), log = dir.filePath(QStringLiteral("calls.log"));
    QDir().mkpath(dest);
    if (!GetParam().refused) {
        const int fd = ::open(QFile::encodeName(dest).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool unnamed = store::MessageDirectory::syncfsCoversFiles(fd) &&
                             store::msg::probeLinkWay(fd) != store::msg::LinkWay::None;
        ::close(fd);
        if (!unnamed)
            GTEST_SKIP() << "the temporary directory's file system makes no unnamed files to link";
    }
    const DriverStore store{QStringLiteral("maildir"), dir.filePath(QStringLiteral("Maildir")), QStringLiteral("Posta"),
                            QStringLiteral("Cartelle di Outlook\\Posta\\Inbox")};
    writeMaildir(store.location, {QStringLiteral("Uno"), QStringLiteral("Due"), QStringLiteral("Tre")});
    QMap<QString, QString> env{{QStringLiteral("VESTRANO_CALL_LOG"), log},
                               {QStringLiteral("VESTRANO_TAKE_NAME"), QStringLiteral(" Due.msg")}};
    if (GetParam().refused)
        env.insert(QStringLiteral("VESTRANO_TMPFILE_REFUSED"), QStringLiteral("1"));

    const DriverResult r = runDriver(store, dest, true, env);
    ASSERT_EQ(r.exitCode, 0) << r.errors.toStdString();
    EXPECT_EQ(r.lines, QStringList({"Operazione Completata."}));
    EXPECT_TRUE(subjectsIn(store).isEmpty());

    // Every message file got its name this way (the one that found its
    // name taken twice), and no other way.
    QFile calls(log);
    ASSERT_TRUE(calls.open(QIODevice::ReadOnly));
    int named = 0;
    for (const QString &line : QString::fromUtf8(calls.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char(' '));
        if (!line.endsWith(QLatin1String(".msg")))
            continue;
        ++named;
        EXPECT_EQ(f[0], QLatin1String(GetParam().call)) << line.toStdString();
        EXPECT_TRUE(f.value(1).contains(QLatin1String(GetParam().from))) << line.toStdString();
    }
    EXPECT_EQ(named, 4);

    // The name taken meanwhile keeps the other writer's file; the message
    // went to " (2)"; no temporary file is left.
    const QStringList files = filesBelow(dest);
    ASSERT_EQ(files.size(), 4) << files.join(QLatin1Char(' ')).toStdString();
    const auto ending = [&](const QString &end) {
        const QStringList found = files.filter(QRegularExpression(QRegularExpression::escape(end) + QLatin1Char('$')));
        return found.size() == 1 ? found[0] : QString();
    };
    const QString taken = ending(QStringLiteral(" Due.msg"));
    ASSERT_FALSE(taken.isEmpty());
    QFile takenFile(dest + QLatin1Char('/') + taken);
    ASSERT_TRUE(takenFile.open(QIODevice::ReadOnly));
    EXPECT_EQ(takenFile.readAll(), QByteArray("taken"));
    EXPECT_FALSE(ending(QStringLiteral(" Due (2).msg")).isEmpty()) << files.join(QLatin1Char(' ')).toStdString();
    const DestinationContent c = readDestination(dest);
    EXPECT_EQ(c.subjects, QStringList({"Due", "Tre", "Uno"}));
    EXPECT_EQ(c.bad, QStringList{taken});
    EXPECT_TRUE(c.other.isEmpty()) << c.other.join(QLatin1Char(' ')).toStdString();
}

INSTANTIATE_TEST_SUITE_P(Ways, Naming,
                         ::testing::Values(Way{"unnamed", false, "linkat", "/proc/self/fd/"},
                                           Way{"named_where_unnamed_is_refused", true, "renameat2", ".vestrano-"}),
                         [](const auto &info) { return std::string(info.param.name); });

}  // namespace
