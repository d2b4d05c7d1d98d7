/*
 * Locates the source, build, data and corpus trees, each overridable from the environment, and
 * builds fixture data: MIME messages, mail records wrapping them and profile files.
 * runUnprivileged reruns the current GoogleTest test in a child process under setpriv when the
 * process is root, and judges the child by its exit and its summary line. waitUntil and
 * settleFileTimes handle timing: one pumps the Qt event loop until a condition holds, the other
 * sleeps until the coarse clock has passed the moment of the call, with extra margin on file
 * systems that keep whole seconds.
 */
#include "testsupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonDocument>
#include <QThread>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include <array>

namespace testsupport {

QString sourceDir()
{
    // The environment variable wins when it is set; otherwise the path compiled in at build time
    // is used.
    return qEnvironmentVariable("VESTRANO_SOURCE", QStringLiteral(VESTRANO_SOURCE_DIR));
}

QString buildDir()
{
    return qEnvironmentVariable("VESTRANO_BUILD", QStringLiteral(VESTRANO_BUILD_DIR));
}

QString dataDir()
{
    return sourceDir() + QStringLiteral("/tests/data");
}

QString pstCorpusDir()
{
    // The corpora root comes from the environment when the variable is set, else from the shared
    // directory beside the source tree; only its pst subdirectory is returned, whether or not it
    // exists.
    const QString corpora = qEnvironmentVariableIsSet("VESTRANO_CORPORA")
                                ? qEnvironmentVariable("VESTRANO_CORPORA")
                                : sourceDir() + QStringLiteral("/../shared/corpora");
    return corpora + QStringLiteral("/pst");
}

QString corporaDir()
{
    const QString dir = sourceDir() +
                        QStringLiteral("/../shared/corpora/public-lists");
    // Unlike pstCorpusDir, this checks the directory: an absent one gives a null string that tests
    // can skip on, and a present one is returned in absolute form.
    return QFileInfo(dir).isDir() ? QDir(dir).absolutePath() : QString();
}

QJsonObject pstReadersOf(const std::string &path)
{
    QProcess p;
    // Waits up to five minutes and parses only standard output, so a script that fails to start,
    // times out or prints partial or invalid JSON yields an empty object.
    p.start(QStringLiteral("/usr/bin/python3"),
            {sourceDir() + QStringLiteral("/tests/pst/readers.py"), QString::fromStdString(path)});
    p.waitForFinished(300000);
    return QJsonDocument::fromJson(p.readAllStandardOutput()).object();
}

QByteArray makeMessage(const QString &subject, const QDateTime &date,
                       const std::vector<std::pair<QString, QByteArray>> &attachments, const QString &body)
{
    // One fixed boundary serves every message; the base64 alphabet has no '_', so encoded
    // attachment lines can never match it.
    const QByteArray boundary = "=_boundary_test_1";
    QByteArray m;
    m += "From: Anna Rossi <anna@example.org>\r\n";
    m += "To: Marco Bianchi <marco@example.org>\r\n";
    // The subject goes out as an RFC 2047 encoded word in base64, so any Unicode subject survives
    // in the header.
    m += "Subject: =?UTF-8?B?" + subject.toUtf8().toBase64() + "?=\r\n";
    // The C locale keeps English day and month names whatever the machine's locale; the offset
    // written is always +0000 whatever the QDateTime's time spec.
    m += "Date: " + QLocale::c().toString(date, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")).toLatin1() + " +0000\r\n";
    // Built from the subject's hash and the date in epoch seconds, so two messages with the same
    // subject and second share an ID.
    m += "Message-ID: <" + QByteArray::number(qHash(subject)) + "." + QByteArray::number(date.toSecsSinceEpoch()) +
         "@example.org>\r\n";
    m += "MIME-Version: 1.0\r\n";
    // Without attachments the message is a single text/plain part, with the body bare and no
    // trailing CRLF added.
    if (attachments.empty()) {
        m += "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
        m += body.toUtf8();
        return m;
    }
    // With attachments the text body is the first part, followed by one part per attachment in the
    // given order.
    m += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n";
    m += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: 8bit\r\n\r\n";
    m += body.toUtf8() + "\r\n";
    for (const auto &[name, content] : attachments) {
        m += "--" + boundary + "\r\nContent-Type: application/octet-stream\r\n";
        m += "Content-Disposition: attachment; filename=\"" + name.toUtf8() + "\"\r\n";
        m += "Content-Transfer-Encoding: base64\r\n\r\n";
        const QByteArray b64 = content.toBase64();
        // Lines wrap at 76 characters, the MIME limit: 100 bytes encode to 136 characters, written
        // as lines of 76 and 60.
        for (int i = 0; i < b64.size(); i += 76)
            m += b64.mid(i, 76) + "\r\n";
    }
    m += "--" + boundary + "--\r\n";
    return m;
}

store::MessageRecord mailRecord(const QString &subject, const QDateTime &received,
                                const std::vector<std::pair<QString, QByteArray>> &attachments)
{
    store::MessageRecord r;
    r.type = store::olMailItem;
    r.messageClass = QStringLiteral("IPM.Note");
    r.subject = subject;
    r.received = received;
    // Received, created and modified share one instant, and the MIME text uses the same subject
    // and date, so the record's fields and the message's headers agree.
    r.created = received;
    r.modified = received;
    r.flagStatus = store::olNoFlag;
    r.mime = makeMessage(subject, received, attachments);
    return r;
}

QString writeProfile(const QString &dir, const std::vector<std::array<QString, 3>> &stores)
{
    const QString path = dir + QStringLiteral("/profile");
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate))
        return {};
    for (const auto &[kind, location, name] : stores)
        f.write(QStringLiteral("[store]\nkind = %1\npath = %2\nname = %3\n\n").arg(kind, location, name).toUtf8());
    return path;
}

Unprivileged runUnprivileged()
{
    // Any effective uid other than 0 runs the test in place; only root needs the child.
    if (::geteuid() != 0)
        return Unprivileged::RunHere;
    const QString setpriv = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
    if (setpriv.isEmpty())
        return Unprivileged::Unavailable;
    // current_test_info is non-null only while a test runs, so this must be called from inside a
    // test body; the filter then selects just that suite.name.
    const ::testing::TestInfo *test = ::testing::UnitTest::GetInstance()->current_test_info();
    const QString name = QString::fromUtf8(test->test_suite_name()) + QLatin1Char('.') + QString::fromUtf8(test->name());
    QProcess child;
    // Merged channels put the child's stderr into the failure message alongside its stdout.
    child.setProcessChannelMode(QProcess::MergedChannels);
    // The user nobody, with no groups; its scratch files go to /tmp.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("HOME"), QStringLiteral("/tmp"));
    env.remove(QStringLiteral("XDG_CACHE_HOME"));
    env.remove(QStringLiteral("XDG_CONFIG_HOME"));
    env.remove(QStringLiteral("TMPDIR"));
    child.setProcessEnvironment(env);
    child.setWorkingDirectory(QStringLiteral("/tmp"));
    // --clear-groups drops root's supplementary groups so that no group permission carries over to
    // the child.
    child.start(setpriv, {QStringLiteral("--reuid=65534"), QStringLiteral("--regid=65534"), QStringLiteral("--clear-groups"),
                          QCoreApplication::applicationFilePath(), QStringLiteral("--gtest_filter=") + name});
    // A child still running after five minutes counts as a failure.
    const bool finished = child.waitForFinished(300000);
    const QString output = QString::fromLocal8Bit(child.readAll());
    // A test that skipped itself in the child did not run at all.
    EXPECT_TRUE(finished && child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0 &&
                output.contains(QLatin1String("[  PASSED  ] 1 test")))
        << "as the user nobody:\n" << output.toStdString();
    // RanInChild is returned whether the child passed or failed; EXPECT_TRUE has already recorded
    // the verdict in this process.
    return Unprivileged::RanInChild;
}

bool waitUntil(const std::function<bool()> &done, int ms)
{
    QElapsedTimer t;
    t.start();
    // done is checked before any wait, so a condition that already holds returns at once even with
    // ms of 0; each round processes events for up to 20 ms and sleeps 1 ms, so the timeout can be
    // overrun by about that much.
    while (!done()) {
        if (t.elapsed() > ms)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(1);
    }
    return true;
}

void settleFileTimes(const QString &dir)
{
    // The moment of the call, taken at full resolution; the loop waits until the coarse clock is
    // strictly past it.
    struct timespec changed {};
    ::clock_gettime(CLOCK_REALTIME, &changed);
    // Times in whole seconds (FAT, some network file systems) need longer.
    struct stat st {};
    // Zero nanoseconds in both the modification and the change time marks a whole-second file
    // system; a failed stat leaves the deadline unchanged.
    if (::stat(QFile::encodeName(dir).constData(), &st) == 0 && st.st_mtim.tv_nsec == 0 && st.st_ctim.tv_nsec == 0)
        changed.tv_sec += 3;
    while (true) {
        struct timespec now {};
        ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
        // The coarse clock trails CLOCK_REALTIME, so once it is past the precise start, any stamp
        // taken later falls strictly after every earlier one.
        if (now.tv_sec > changed.tv_sec || (now.tv_sec == changed.tv_sec && now.tv_nsec > changed.tv_nsec))
            return;
        ::usleep(1000);
    }
}

}  // namespace testsupport
