/*
 * Runs a throwaway Dovecot IMAP server for tests, kept entirely inside one temporary directory.
 * start() checks that dovecot, doveadm and openssl exist and chooses the user that mail is read
 * as. It also makes the run, state and home directories, a self-signed certificate with its
 * SHA-256 fingerprint, and a passwd-file of kUsers accounts that share one password. launch() then
 * writes a configuration on two freshly probed loopback ports, spawns the master in a process
 * group of its own and polls the plain port until it greets. When it fails, it leaves a reason in
 * problem_ and pid_ at -1, which running() reads. The other members build profile entries,
 * Maildirs owned by the mail user and doveadm calls on that same directory; stop() ends the master
 * or its whole group.
 */
#include "imapserver.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <QThread>

#include <arpa/inet.h>
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

// Declared so that posix_spawn can hand the test's own environment, PATH included, to the spawned
// server.
extern char **environ;

namespace testsupport {

namespace {

// Number of accounts written to the passwd file and handed out by freshUser(); after the 64th,
// freshUser() returns an empty string.
constexpr int kUsers = 64;

// Binds a loopback socket to port 0 so the kernel picks an unused port, reads the port back with
// getsockname and closes the socket. It returns 0 when socket, bind or getsockname fails. The port
// is only known to be free at that moment, which is why start() retries.
std::uint16_t freePort()
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    std::uint16_t port = 0;
    // sin_port is still 0 from the zeroing initialiser, which is what asks the kernel to choose
    // the port.
    if (fd >= 0 && ::bind(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<struct sockaddr *>(&a), &len) == 0)
        port = ntohs(a.sin_port);
    if (fd >= 0)
        ::close(fd);
    return port;
}

/// The greeting of the server on a port, or "" when it does not answer.
QByteArray greeting(std::uint16_t port)
{
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in a {};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    QByteArray line;
    // The 2-second receive timeout bounds the wait on a server that accepts the connection but has
    // not yet said anything; launch() calls this in a loop.
    struct timeval tv {2, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&a), sizeof a) == 0) {
        char buffer[512];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0)
            line = QByteArray(buffer, qsizetype(n));
    }
    ::close(fd);
    return line;
}

// Searches PATH first, then /usr/sbin and /usr/local/sbin, which a non-root PATH may lack; the
// result is empty when neither search finds the program.
QString program(const QString &name)
{
    QString found = QStandardPaths::findExecutable(name);
    if (found.isEmpty())
        found = QStandardPaths::findExecutable(name, {QStringLiteral("/usr/sbin"), QStringLiteral("/usr/local/sbin")});
    return found;
}

// Truncates any existing file and reports success only if the open worked and every byte was
// written.
bool writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    return f.open(QIODevice::WriteOnly | QIODevice::Truncate) && f.write(bytes) == bytes.size();
}

}  // namespace

// Failures do not throw: the caller checks running() and reads problem() to learn why the server
// is not up.
DovecotServer::DovecotServer(Options options)
{
    start(options);
}

// Stops politely with SIGTERM; this does nothing when the server never started or was already
// stopped.
DovecotServer::~DovecotServer()
{
    stop();
}

// Each early return leaves problem_ set and pid_ at -1. The steps run in order because launch()
// needs the certificate, the passwd file and the mail user's identity already in place.
void DovecotServer::start(const Options &options)
{
    const QString dovecot = program(QStringLiteral("dovecot"));
    const QString openssl = program(QStringLiteral("openssl"));
    // doveadm is required as well, because doveadm() runs it against this server's configuration.
    if (dovecot.isEmpty() || openssl.isEmpty() || program(QStringLiteral("doveadm")).isEmpty()) {
        problem_ = QStringLiteral("dovecot, doveadm or openssl is not installed");
        return;
    }
    if (!dir_.isValid()) {
        problem_ = QStringLiteral("no temporary directory");
        return;
    }
    const QString d = dir_.path();

    // Who the server reads mail as: never root (Dovecot refuses it), so a
    // test run by root hands the mail to "nobody".
    QByteArray internalUser, loginUser;
    if (::geteuid() == 0) {
        const struct passwd *nobody = ::getpwnam("nobody");
        if (!nobody) {
            problem_ = QStringLiteral("no user \"nobody\" to read mail as");
            return;
        }
        mailUid_ = nobody->pw_uid;
        mailGid_ = nobody->pw_gid;
        // Internal and login users fall back to root and nobody when the dovecot or dovenull
        // accounts are missing. The temporary directory then gets mode 0711, so processes running
        // as nobody can pass through it to home/ without listing it.
        internalUser = ::getpwnam("dovecot") ? "dovecot" : "root";
        loginUser = ::getpwnam("dovenull") ? "dovenull" : "nobody";
        ::chmod(QFile::encodeName(d).constData(), 0711);
    } else {
        // Without root, the running user serves as mail user, internal user and login user.
        // internalGroup_ carries the group's name into the configuration and stays empty when the
        // gid has no name.
        mailUid_ = ::getuid();
        mailGid_ = ::getgid();
        const struct passwd *me = ::getpwuid(mailUid_);
        // Falls back to the numeric uid as text when the uid has no passwd entry.
        internalUser = loginUser = me ? QByteArray(me->pw_name) : QByteArray::number(mailUid_);
        const struct group *mine = ::getgrgid(mailGid_);
        internalGroup_ = mine ? QByteArray(mine->gr_name) : QByteArray();
    }
    QDir().mkpath(d + QStringLiteral("/run"));
    QDir().mkpath(d + QStringLiteral("/state"));
    QDir().mkpath(d + QStringLiteral("/home"));
    // Gives home/, still empty at this point, to the mail user, so Dovecot can create each user's
    // home below it.
    handOver(d + QStringLiteral("/home"));

    QProcess ssl;
    ssl.start(openssl, {QStringLiteral("req"), QStringLiteral("-x509"), QStringLiteral("-newkey"), QStringLiteral("rsa:2048"),
                        QStringLiteral("-nodes"), QStringLiteral("-keyout"), d + QStringLiteral("/key.pem"),
                        QStringLiteral("-out"), d + QStringLiteral("/cert.pem"), QStringLiteral("-days"), QStringLiteral("2"),
                        QStringLiteral("-subj"), QStringLiteral("/CN=localhost"), QStringLiteral("-addext"),
                        QStringLiteral("subjectAltName=DNS:localhost,IP:127.0.0.1")});
    // Key generation can be slow, hence the generous 60-second wait.
    ssl.waitForFinished(60000);
    QProcess print;
    print.start(openssl, {QStringLiteral("x509"), QStringLiteral("-in"), d + QStringLiteral("/cert.pem"), QStringLiteral("-noout"),
                          QStringLiteral("-fingerprint"), QStringLiteral("-sha256")});
    print.waitForFinished(30000);
    const QString printed = QString::fromLatin1(print.readAllStandardOutput()).trimmed();
    // openssl prints a line such as "sha256 Fingerprint=AB:CD:…". A missing '=' is taken as proof
    // that either command failed.
    if (ssl.exitCode() != 0 || !printed.contains(QLatin1Char('='))) {
        problem_ = QStringLiteral("openssl could not make a certificate");
        return;
    }
    // Keeps only the text after '=' and prefixes it, so "sha256 Fingerprint=AB:CD" becomes
    // "SHA256:AB:CD".
    fingerprint_ = QStringLiteral("SHA256:") + printed.mid(printed.indexOf(QLatin1Char('=')) + 1);

    QByteArray users;
    // Each line reads "utente<i>:{PLAIN}<password>::::::". The uid, gid and home fields stay empty
    // because the static userdb supplies them.
    for (int i = 1; i <= kUsers; ++i)
        users += "utente" + QByteArray::number(i) + ":{PLAIN}" + password().toUtf8() + "::::::\n";
    if (!writeFile(d + QStringLiteral("/passwd"), users)) {
        problem_ = QStringLiteral("cannot write the users");
        return;
    }
    // A port found free may be taken by another test before the server
    // binds it: then the server stops at once, and other ports are tried.
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Only an early exit of the master, such as a port taken in the meantime, earns another
        // attempt. A timeout or an unwritable configuration returns at once, and after three early
        // exits the last reason stays in problem_.
        if (launch(options, internalUser, loginUser) || !problem_.startsWith(QStringLiteral("dovecot stopped at start")))
            return;
    }
}

// Returns true once the plain port greets. On false, problem_ holds the reason and no master is
// left running from this attempt.
bool DovecotServer::launch(const Options &options, const QByteArray &internalUser, const QByteArray &loginUser)
{
    const QString d = dir_.path();
    // Cleared so that a retry reports this attempt's failure rather than the previous one.
    problem_.clear();
    // Each attempt probes new ports, so a retry does not reuse a port that has just been taken.
    plainPort_ = freePort();
    tlsPort_ = freePort();
    const QByteArray dir = QFile::encodeName(d);
    QByteArray conf;
    // Every path the server writes to lies under the temporary directory, so no system location is
    // touched.
    conf += "base_dir = " + dir + "/run\n";
    conf += "state_dir = " + dir + "/state\n";
    conf += "log_path = " + dir + "/dovecot.log\n";
    conf += "protocols = imap\n";
    conf += "listen = 127.0.0.1\n";
    conf += "ssl = yes\n";
    // The leading '<' makes Dovecot read the file's contents rather than take the path as the
    // value.
    conf += "ssl_cert = <" + dir + "/cert.pem\n";
    conf += "ssl_key = <" + dir + "/key.pem\n";
    conf += "default_internal_user = " + internalUser + "\n";
    conf += "default_login_user = " + loginUser + "\n";
    if (!internalGroup_.isEmpty())
        conf += "default_internal_group = " + internalGroup_ + "\n";
    // Lets the static userdb's uid be accepted whatever the running user's uid is, as long as it
    // is not root.
    conf += "first_valid_uid = 1\n";
    // Allows plain logins without TLS, which the "none" entries on the plain port rely on.
    conf += "disable_plaintext_auth = no\n";
    conf += "auth_mechanisms = plain\n";
    // scheme=PLAIN matches the {PLAIN} prefix written in the passwd file, and %u looks up the full
    // login name.
    conf += "passdb {\n  driver = passwd-file\n  args = scheme=PLAIN username_format=%u " + dir + "/passwd\n}\n";
    // Maps every user to mailUid_ and mailGid_ with home <dir>/home/<user>, the path that
    // maildirOf() fills.
    conf += "userdb {\n  driver = static\n  args = uid=" + QByteArray::number(mailUid_) + " gid=" +
            QByteArray::number(mailGid_) + " home=" + dir + "/home/%u\n}\n";
    conf += "mail_location = maildir:~/Maildir\n";
    // An empty chroot lets these services run without the privileges a chroot needs.
    conf += "service anvil {\n  chroot =\n}\n";
    conf += "service imap-login {\n  chroot =\n";
    conf += "  inet_listener imap {\n    port = " + QByteArray::number(plainPort_) + "\n  }\n";
    conf += "  inet_listener imaps {\n    port = " + QByteArray::number(tlsPort_) + "\n    ssl = yes\n  }\n}\n";
    // An explicit capability list leaves out UIDPLUS and MOVE, so clients must manage without
    // them.
    if (!options.uidplus)
        conf += "imap_capability = IMAP4rev1 SASL-IR LITERAL+ ID ENABLE IDLE UNSELECT CHILDREN NAMESPACE\n";
    if (!writeFile(d + QStringLiteral("/dovecot.conf"), conf)) {
        problem_ = QStringLiteral("cannot write the configuration");
        return false;
    }

    // The master in a process group of its own, so that stop(true) ends
    // every process it started at once, as a crash would; through setpriv
    // it also stops when this process ends without stopping it (a test that
    // crashed).
    const QByteArray exe = QFile::encodeName(program(QStringLiteral("dovecot"))), confPath = dir + "/dovecot.conf";
    const QByteArray setpriv = QFile::encodeName(program(QStringLiteral("setpriv")));
    std::vector<char *> argv;
    // Without setpriv, dovecot itself becomes argv[0] and gets no death signal when this process
    // ends.
    if (!setpriv.isEmpty())
        for (const char *a : {setpriv.constData(), "--pdeathsig", "TERM"})
            argv.push_back(const_cast<char *>(a));
    // -F keeps the master in the foreground, so the spawned pid is the master (setpriv execs into
    // it) and waitpid sees its exit.
    for (const char *a : {exe.constData(), "-F", "-c", confPath.constData()})
        argv.push_back(const_cast<char *>(a));
    // posix_spawn needs argv terminated by a null pointer.
    argv.push_back(nullptr);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // Process group 0 makes the child lead a new group whose id equals its pid, which lets stop()
    // address every server process as -pid_.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const QByteArray out = dir + "/dovecot.out";
    // Redirects stdout, and through the dup2 below stderr too, into dovecot.out, whose text
    // becomes problem_ when the master quits at start.
    posix_spawn_file_actions_addopen(&actions, 1, out.constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    pid_t pid = -1;
    // posix_spawn does not search PATH; argv[0] is already an absolute path found by program().
    const int r = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (r != 0) {
        problem_ = QStringLiteral("dovecot does not start");
        return false;
    }
    pid_ = pid;
    QElapsedTimer waited;
    waited.start();
    // Polls for up to 15 seconds. A reaped master means an early exit, while a "* OK" greeting
    // without "Waiting" means the server is ready.
    while (waited.elapsed() < 15000) {
        int status = 0;
        // With WNOHANG this returns the pid only once the master has exited, and it also reaps it.
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            QFile log(d + QStringLiteral("/dovecot.out"));
            log.open(QIODevice::ReadOnly);
            problem_ = QStringLiteral("dovecot stopped at start: ") + QString::fromUtf8(log.readAll()).trimmed();
            return false;
        }
        const QByteArray hello = greeting(plainPort_);
        if (hello.startsWith("* OK") && !hello.contains("Waiting"))
            return true;
        // A 50 ms pause between probes, each of which may itself wait up to 2 seconds for the
        // greeting.
        QThread::msleep(50);
    }
    // Kills the whole group so that nothing from this attempt lingers before the failure is
    // reported.
    stop(true);
    problem_ = QStringLiteral("dovecot did not answer within 15 seconds");
    return false;
}

// A polite stop signals only the master, while kill signals the whole group with SIGKILL. Either
// way it waits for the master to be reaped and leaves pid_ at -1, so a later call does nothing.
void DovecotServer::stop(bool kill)
{
    if (pid_ <= 0)
        return;
    ::kill(kill ? -pid_ : pid_, kill ? SIGKILL : SIGTERM);
    int status = 0;
    QElapsedTimer waited;
    waited.start();
    // Polls every 20 ms. After 10 seconds without an exit it escalates to SIGKILL on the group and
    // a blocking wait.
    while (::waitpid(pid_, &status, WNOHANG) == 0) {
        if (waited.elapsed() > 10000) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, &status, 0);
            break;
        }
        QThread::msleep(20);
    }
    if (kill)
        ::kill(-pid_, SIGKILL);  // anything of the group that is left
    pid_ = -1;
}

// Hands out the accounts in order: the first call moves nextUser_ from 0 to 1 and returns
// "utente1". Once all 64 are used, it returns empty.
QString DovecotServer::freshUser()
{
    if (nextUser_ >= kUsers)
        return QString();
    return QStringLiteral("utente%1").arg(++nextUser_);
}

// "implicit" uses tlsPort_, while any other value uses plainPort_. For example, "starttls" gets
// the plain port plus the fingerprint, and only "none" gets no fingerprint. The password-command
// echoes the shared password in single quotes.
store::StoreEntry DovecotServer::entry(const QString &user, const QString &name, const QString &tls) const
{
    store::StoreEntry e;
    e.kind = QStringLiteral("imap");
    e.name = name;
    e.options.insert(QStringLiteral("host"), QStringLiteral("127.0.0.1"));
    e.options.insert(QStringLiteral("user"), user);
    e.options.insert(QStringLiteral("tls"), tls);
    e.options.insert(QStringLiteral("port"), QString::number(tls == QLatin1String("implicit") ? tlsPort_ : plainPort_));
    if (tls != QLatin1String("none"))
        e.options.insert(QStringLiteral("fingerprint"), fingerprint_);
    e.options.insert(QStringLiteral("password-command"), QStringLiteral("echo '%1'").arg(password()));
    return e;
}

// The presence of Maildir/tmp marks a Maildir as already made. Otherwise cur, new and tmp are
// created and the whole home is handed over, but files added later need their own handOver().
QString DovecotServer::maildirOf(const QString &user)
{
    const QString home = dir_.path() + QStringLiteral("/home/") + user;
    const QString maildir = home + QStringLiteral("/Maildir");
    if (!QFileInfo::exists(maildir + QStringLiteral("/tmp"))) {
        for (const char *sub : {"cur", "new", "tmp"})
            QDir().mkpath(maildir + QLatin1Char('/') + QLatin1String(sub));
        handOver(home);
    }
    return maildir;
}

// chown follows a symlink for the path itself, while lchown is used below it so that links are
// re-owned instead of their targets.
void DovecotServer::handOver(const QString &path, bool below) const
{
    ::chown(QFile::encodeName(path).constData(), mailUid_, mailGid_);
    if (!below)
        return;
    // Hidden entries are included so that Maildir++ folders, whose names start with '.', are
    // handed over too.
    QDirIterator it(path, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        ::lchown(QFile::encodeName(it.next()).constData(), mailUid_, mailGid_);
}

// Returns an empty string until the server has written its log file.
QString DovecotServer::log() const
{
    QFile f(dir_.path() + QStringLiteral("/dovecot.log"));
    return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()) : QString();
}

// Waits up to two minutes. *status receives the exit code, or -1 when doveadm crashed, and only
// standard output is returned.
QString DovecotServer::doveadm(const QStringList &arguments, int *status) const
{
    QProcess p;
    p.start(program(QStringLiteral("doveadm")), QStringList{QStringLiteral("-c"), dir_.path() + QStringLiteral("/dovecot.conf")} + arguments);
    p.waitForFinished(120000);
    if (status)
        *status = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace testsupport
