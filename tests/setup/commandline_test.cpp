// The command lines of the installed programs: vestrano answers --help and
// --version on the terminal without a display, refuses what it does not
// know, and hands Qt's own options to Qt; vestrano-sample writes a sample
// only into a directory it was given.
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Result {
    int exitCode = -1;
    QString out, err;
};

/// Runs a built program without any display: a window it tried to open
/// would end it at once.
Result run(const QString &program, const QStringList &args, const QString &workDir = QString())
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove(QStringLiteral("DISPLAY"));
    env.remove(QStringLiteral("WAYLAND_DISPLAY"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    p.setProcessEnvironment(env);
    if (!workDir.isEmpty())
        p.setWorkingDirectory(workDir);
    p.start(program, args);
    Result r;
    if (!p.waitForFinished(60000)) {
        p.kill();
        p.waitForFinished();
        return r;
    }
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.out = QString::fromLocal8Bit(p.readAllStandardOutput());
    r.err = QString::fromLocal8Bit(p.readAllStandardError());
    return r;
}

QString vestrano() { return testsupport::buildDir() + QStringLiteral("/app/vestrano"); }
QString sampleProgram() { return testsupport::buildDir() + QStringLiteral("/bench/vestrano-sample"); }

TEST(CommandLine, VestranoAnswersOnTheTerminal)
{
    const QString version = QStringLiteral("Vestrano " VESTRANO_VERSION "\n");
    const struct {
        QStringList args;
        int exitCode;
        const char *out;  // the start of stdout (exit 0)
        const char *err;  // contained in stderr (otherwise)
    } cases[] = {
        {{"--help"}, 0, "Uso: vestrano [opzioni]\n", ""},
        {{"-h"}, 0, "Uso: vestrano [opzioni]\n", ""},
        {{"--version"}, 0, "Vestrano " VESTRANO_VERSION "\n", ""},
        {{"-v"}, 0, "Vestrano " VESTRANO_VERSION "\n", ""},
        {{"--archive"}, 2, "", "opzione sconosciuta: --archive\n"},
        {{"-x"}, 2, "", "opzione sconosciuta: -x\n"},
        {{"-style", "Fusion", "-nonsense"}, 2, "", "opzione sconosciuta: -nonsense\n"},
        {{"Posta"}, 2, "", "argomento inatteso: Posta\n"},
        {{"-platform"}, 2, "", "vestrano: opzione senza il valore"},
        {{"--help=yes"}, 2, "", "vestrano: opzione senza il valore"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Result r = run(vestrano(), c.args);
        EXPECT_EQ(r.exitCode, c.exitCode) << r.err.toStdString();
        if (c.exitCode == 0) {
            EXPECT_TRUE(r.out.startsWith(QString::fromUtf8(c.out))) << r.out.toStdString();
            EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
        } else {
            EXPECT_TRUE(r.out.isEmpty()) << r.out.toStdString();
            EXPECT_TRUE(r.err.contains(QString::fromUtf8(c.err))) << r.err.toStdString();
            EXPECT_TRUE(r.err.contains(QLatin1String("vestrano --help"))) << r.err.toStdString();
        }
    }
    EXPECT_EQ(run(vestrano(), {QStringLiteral("--version")}).out, version);
}

TEST(CommandLine, WithoutADisplayVestranoSaysSoAndEndsWithOne)
{
    // No display at all, and one that names no X server.
    for (const char *display : {"", ":97"}) {
        SCOPED_TRACE(display);
        QTemporaryDir home;
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("DISPLAY"));
        env.remove(QStringLiteral("WAYLAND_DISPLAY"));
        env.remove(QStringLiteral("QT_QPA_PLATFORM"));
        if (*display)
            env.insert(QStringLiteral("DISPLAY"), QLatin1String(display));
        env.insert(QStringLiteral("HOME"), home.path());
        p.setProcessEnvironment(env);
        p.start(vestrano(), {});
        ASSERT_TRUE(p.waitForFinished(60000));
        const QString err = QString::fromLocal8Bit(p.readAllStandardError());
        EXPECT_EQ(p.exitStatus(), QProcess::NormalExit) << err.toStdString();
        EXPECT_EQ(p.exitCode(), 1) << err.toStdString();
        EXPECT_TRUE(err.contains(QString::fromUtf8("nessuno schermo disponibile"))) << err.toStdString();
    }
}

TEST(CommandLine, QtOptionsReachQt)
{
    // The window starts offscreen on an empty profile (a message box, since
    // there is no mail): it must not be refused as a wrong command line.
    QTemporaryDir home;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), home.path());
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), home.filePath(QStringLiteral("config")));
    env.remove(QStringLiteral("VESTRANO_PROFILE"));
    p.setProcessEnvironment(env);
    p.start(vestrano(), {QStringLiteral("-platform"), QStringLiteral("offscreen"), QStringLiteral("-style"),
                         QStringLiteral("Fusion")});
    ASSERT_TRUE(p.waitForStarted());
    const bool ended = p.waitForFinished(1500);
    const QString err = QString::fromLocal8Bit(p.readAllStandardError());
    EXPECT_FALSE(err.contains(QLatin1String("opzione"))) << err.toStdString();
    if (ended) {
        EXPECT_NE(p.exitCode(), 2);
    }
    p.kill();
    p.waitForFinished();
}

TEST(CommandLine, SampleWritesOnlyIntoTheGivenDirectory)
{
    QTemporaryDir cwd;
    const struct {
        QStringList args;
        int exitCode;
        const char *output;  // contained in stdout (exit 0) or stderr
    } refused[] = {
        {{"--help"}, 0, "Uso: vestrano-sample [opzioni] DIR\n"},
        {{"-h"}, 0, "Uso: vestrano-sample"},
        {{"--version"}, 0, "vestrano-sample " VESTRANO_VERSION "\n"},
        {{"--bogus"}, 2, "opzione sconosciuta: bogus"},
        {{}, 2, "nessuna directory indicata"},
        {{"a", "b"}, 2, "una directory sola"},
    };
    for (const auto &c : refused) {
        SCOPED_TRACE(c.args.join(QLatin1Char(' ')).toStdString());
        const Result r = run(sampleProgram(), c.args, cwd.path());
        EXPECT_EQ(r.exitCode, c.exitCode);
        EXPECT_TRUE((c.exitCode == 0 ? r.out : r.err).contains(QString::fromUtf8(c.output)))
            << r.out.toStdString() << r.err.toStdString();
        EXPECT_EQ(QDir(cwd.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden), QStringList())
            << "nothing is written for a help or a wrong command line";
    }

    // After "--" a name that starts with "-" is the directory.
    Result r = run(sampleProgram(), {QStringLiteral("--"), QStringLiteral("--help")}, cwd.path());
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(QFile::exists(cwd.filePath(QStringLiteral("--help/profile"))));
    // A second run leaves the profile alone.
    r = run(sampleProgram(), {QStringLiteral("--"), QStringLiteral("--help")}, cwd.path());
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QString::fromUtf8("contiene già un profilo"))) << r.err.toStdString();

    // A directory that cannot be made is reported, not a crash.
    QFile file(cwd.filePath(QStringLiteral("plain-file")));
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    r = run(sampleProgram(), {cwd.filePath(QStringLiteral("plain-file/sample"))});
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_TRUE(r.err.contains(QLatin1String("impossibile scrivere in"))) << r.err.toStdString();
}

}  // namespace
