#include "childrun.h"

#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <sys/vfs.h>
#include <unistd.h>

#include <gtest/gtest.h>

namespace testsupport {

DriverResult runDriver(const DriverStore &store, const QString &destination, bool shim,
                       const QMap<QString, QString> &env)
{
    QProcess p;
    QProcessEnvironment e = QProcessEnvironment::systemEnvironment();
    if (shim) {
        e.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(VESTRANO_INTERPOSE));
        // A sanitized driver wants its own runtime first; the shim is harmless after it.
        e.insert(QStringLiteral("ASAN_OPTIONS"),
                 e.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
    }
    for (auto it = env.begin(); it != env.end(); ++it)
        e.insert(it.key(), it.value());
    p.setProcessEnvironment(e);
    QStringList args{destination.isNull() ? QStringLiteral("list") : QStringLiteral("run"), store.kind,
                     store.location, store.name, store.nodePath};
    if (!destination.isNull())
        args << destination;
    p.start(QStringLiteral(VESTRANO_ARCHIVEDRIVER), args);
    DriverResult r;
    if (!p.waitForFinished(120000)) {
        ADD_FAILURE() << "archivedriver did not finish: " << p.errorString().toStdString();
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.killed = p.exitStatus() == QProcess::CrashExit;
    r.exitCode = p.exitCode();
    const QString out = QString::fromUtf8(p.readAllStandardOutput());
    r.lines = out.split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    r.errors = p.readAllStandardError();
    return r;
}

QStringList subjectsIn(const DriverStore &store)
{
    const DriverResult r = runDriver(store, QString());
    EXPECT_EQ(r.exitCode, 0) << r.errors.toStdString();
    QStringList subjects = r.lines;
    subjects.sort();
    return subjects;
}

DestinationContent readDestination(const QString &dir)
{
    DestinationContent c;
    QProcess p;
    // Debian's Python, which has python3-olefile, before any other in PATH.
    const QString python = QFileInfo::exists(QStringLiteral("/usr/bin/python3")) ? QStringLiteral("/usr/bin/python3")
                                                                                 : QStringLiteral("python3");
    p.start(python, {sourceDir() + QStringLiteral("/tests/archive/msgsubjects.py"), dir});
    if (!p.waitForFinished(120000) || p.exitCode() != 0) {
        ADD_FAILURE() << "msgsubjects.py failed (install python3-olefile): " << p.readAllStandardError().toStdString();
        c.readerFailed = true;
        return c;
    }
    for (const QString &line : QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
        const QStringList f = line.split(QLatin1Char('\t'));
        if (f[0] == QLatin1String("MSG") && f.size() == 3)
            c.subjects << f[2];
        else if (f[0] == QLatin1String("BAD"))
            c.bad << f.value(1);
        else
            c.other << f.value(1);
    }
    c.subjects.sort();
    return c;
}

namespace {
constexpr long kFuseMagic = 0x65735546;
}  // namespace

bool isFuse(const QString &dir)
{
    struct statfs fs;
    return ::statfs(QFile::encodeName(dir).constData(), &fs) == 0 && fs.f_type == kFuseMagic;
}

bool BindMount::mount(const QString &from, const QString &to, const QString &log)
{
    mountPoint = to;
    const QString program = QStandardPaths::findExecutable(QStringLiteral("bindfs"));
    if (program.isEmpty() || ::access("/dev/fuse", R_OK | W_OK) != 0)
        return false;
    bindfs.setProcessChannelMode(QProcess::MergedChannels);
    bindfs.setStandardOutputFile(log.isEmpty() ? QProcess::nullDevice() : log);
    QStringList args{QStringLiteral("-f"), from, to};
    if (!log.isEmpty())
        args.prepend(QStringLiteral("-d"));
    bindfs.start(program, args);
    for (int i = 0; i < 100 && !isFuse(to); ++i) {
        if (bindfs.state() == QProcess::NotRunning)
            return false;
        QThread::msleep(50);
    }
    return isFuse(to);
}

void BindMount::unmount()
{
    if (bindfs.state() == QProcess::NotRunning)
        return;
    for (const char *tool : {"fusermount3", "fusermount", "umount"}) {
        const QString program = QStandardPaths::findExecutable(QLatin1String(tool));
        const QStringList args =
            QLatin1String(tool) == QLatin1String("umount") ? QStringList{mountPoint} : QStringList{"-u", mountPoint};
        if (!program.isEmpty() && QProcess::execute(program, args) == 0)
            break;
    }
    if (!bindfs.waitForFinished(10000))
        bindfs.kill();
    bindfs.waitForFinished();
}

}  // namespace testsupport
