// Maildir benchmark: a date-and-size Restrict on one folder of many
// messages, cold (page cache dropped, where the system allows it) and warm,
// beside `doveadm search` with the same query on the same folder in the
// same run.
//
//   maildirbench [tree] [messages]
//
// The tree (default /tmp/vestrano-maildirbench) is generated on the first
// run and reused afterwards: small realistic messages with CRLF line ends
// (so that the IMAP size that doveadm compares equals the file size),
// modification times spread over ten years, sizes from half a kilobyte to
// about a hundred.
#include "store/application.h"
#include "store/maildir/maildir.h"

#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QLocale>
#include <QProcess>
#include <QStandardPaths>

#include <algorithm>
#include <cmath>
#include <optional>
#include <cstdio>
#include <filesystem>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The query, in both syntaxes: received in 2020 or 2021, larger than 10 KB.
const char *const kRestriction = "[ReceivedTime] >= '01/01/2020' AND [ReceivedTime] < '01/01/2022' AND [Size] > 10240";
// The same query as IMAP search keys for doveadm: SINCE and BEFORE bound the date, LARGER the size
// in bytes.
const QStringList kSearch = {"SINCE", "1-Jan-2020", "BEFORE", "1-Jan-2022", "LARGER", "10240"};

const char *const kWords[] = {"riunione", "progetto", "fattura", "consegna", "ordine", "report", "budget", "cliente",
                              "release", "meeting", "invoice", "update", "schedule", "review", "draft", "proposal",
                              "contratto", "verbale", "offerta", "scadenza", "the", "and", "per", "con", "della"};

// Appends random words until at least `bytes` are written, so the text overruns by up to one word
// and its separator, then ends with CRLF.
QByteArray words(std::mt19937 &rng, int bytes)
{
    QByteArray text;
    std::uniform_int_distribution<int> pick(0, int(std::size(kWords)) - 1);
    int line = 0;
    while (text.size() < bytes) {
        const QByteArray w = kWords[pick(rng)];
        text += w;
        // The counter includes the separator: after ten seven-letter words it reaches 80, above
        // 70, so a CRLF follows instead of a space.
        line += int(w.size()) + 1;
        if (line > 70) {
            text += "\r\n";
            line = 0;
        } else {
            text += ' ';
        }
    }
    return text + "\r\n";
}

/// Sizes: most messages small, some medium, a few large.
int bodySize(std::mt19937 &rng)
{
    // 85% of bodies fall in 400–4000 bytes, 13% in 4000–30000, 2% in 30000–120000. logUniform is
    // lo·(hi/lo)^u, so u = 0.5 gives the geometric mean, e.g. about 1265 for the smallest range.
    std::uniform_real_distribution<double> u(0, 1);
    const double r = u(rng);
    const auto logUniform = [&](double lo, double hi) { return int(lo * std::pow(hi / lo, u(rng))); };
    if (r < 0.85)
        return logUniform(400, 4000);
    if (r < 0.98)
        return logUniform(4000, 30000);
    return logUniform(30000, 120000);
}

// The marker's name holds the count, so a tree made for another count is wiped and rebuilt. The
// marker is written last, so an interrupted or failed generation is redone on the next run.
bool generate(const QString &tree, int count)
{
    const QString marker = tree + QStringLiteral("/vestrano-bench-%1").arg(count);
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating %d messages in %s ...\n", count, qPrintable(tree));
    std::fflush(stdout);
    QElapsedTimer t;
    t.start();
    QDir(tree).removeRecursively();
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(tree + QLatin1Char('/') + QLatin1String(sub));
    // Fixed seed: every generation of a given count writes the same tree.
    std::mt19937 rng(20240601);
    const qint64 from = QDateTime(QDate(2015, 1, 1), QTime(0, 0)).toSecsSinceEpoch();
    const qint64 to = QDateTime(QDate(2025, 1, 1), QTime(0, 0)).toSecsSinceEpoch();
    std::uniform_int_distribution<qint64> when(from, to);
    std::uniform_int_distribution<int> flag(0, 9);
    // Messages go straight into cur, with their flags in the file name.
    const std::string cur = QFile::encodeName(tree).toStdString() + "/cur/";
    for (int i = 0; i < count; ++i) {
        const qint64 secs = when(rng);
        const QDateTime date = QDateTime::fromSecsSinceEpoch(secs);
        QByteArray m;
        // Senders cycle every 977 messages.
        m += "Return-Path: <mittente" + QByteArray::number(i % 977) + "@example.org>\r\n";
        m += "From: Mittente " + QByteArray::number(i % 977) + " <mittente" + QByteArray::number(i % 977) + "@example.org>\r\n";
        m += "To: Archivio <archivio@example.com>\r\n";
        m += "Subject: " + words(rng, 30).trimmed() + "\r\n";
        m += "Date: " + QLocale::c().toString(date, QStringLiteral("ddd, dd MMM yyyy HH:mm:ss")).toLatin1() + " +0000\r\n";
        m += "Message-ID: <bench." + QByteArray::number(i) + "@example.org>\r\n";
        m += "MIME-Version: 1.0\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n";
        m += words(rng, bodySize(rng));
        char name[160];
        // S= and W= both carry m.size(): with CRLF line ends the file size and the IMAP size
        // agree. About one message in ten (flag value 0 of 0–9) is flagged FS.
        std::snprintf(name, sizeof name, "%lld.M%dP4242.bench,S=%lld,W=%lld:2,%s", static_cast<long long>(secs), i,
                      static_cast<long long>(m.size()), static_cast<long long>(m.size()), flag(rng) == 0 ? "FS" : "S");
        const std::string path = cur + name;
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        // A failed open or a short write stops generation with no marker.
        if (fd < 0 || ::write(fd, m.constData(), std::size_t(m.size())) != m.size()) {
            std::perror(path.c_str());
            return false;
        }
        // Access and modification times both become the message's time, so file times spread over
        // the same ten years as the Date headers.
        struct timespec times[2] = {{time_t(secs), 0}, {time_t(secs), 0}};
        ::futimens(fd, times);
        ::close(fd);
    }
    QFile(marker).open(QIODevice::WriteOnly);
    std::printf("generated in %.1f s\n", double(t.elapsed()) / 1000);
    return true;
}

// sync first, so dirty pages are written out and can be dropped too; writing 3 drops the page
// cache with dentries and inodes. Only main's first call looks at the result.
bool dropCaches()
{
    ::sync();
    QFile f(QStringLiteral("/proc/sys/vm/drop_caches"));
    // The comma expression closes the file inside the chain, so true means open, full write and
    // close all happened.
    return f.open(QIODevice::WriteOnly) && f.write("3\n") == 2 && (f.close(), true);
}

// matches -1 means not measured; the three phase fields are filled only by vestrano(), while
// doveadm's Timing carries just seconds and matches.
struct Timing {
    double seconds = 0;
    long matches = -1;
    double open = 0, list = 0, restrict = 0;  // Vestrano's phases
};

// Builds a fresh profile and application on every call, so each timing includes opening the store.
// Phases: open up to the Inbox, Items() listing, then Restrict with Count.
Timing vestrano(const QString &tree)
{
    QElapsedTimer t;
    t.start();
    store::Profile profile;
    profile.stores.push_back(store::StoreEntry{QStringLiteral("maildir"), tree, QStringLiteral("Bench"), {}, 0});
    auto app = store::createApplication(profile);
    // The profile holds only the bench store, which is reached through Item(1) of the namespace's
    // folders.
    auto inbox = app->GetNamespace(QStringLiteral("MAPI"))->Folders()->Item(1)->Folders()->Item(QStringLiteral("Inbox"));
    const qint64 opened = t.nsecsElapsed();
    auto items = inbox->Items();
    const qint64 listed = t.nsecsElapsed();
    const long n = items->Restrict(QLatin1String(kRestriction))->Count();
    const qint64 done = t.nsecsElapsed();
    // Positional, in Timing's field order: total seconds, matches, then the three phase lengths
    // computed as differences of the time marks.
    return {double(done) / 1e9, n, double(opened) / 1e9, double(listed - opened) / 1e9, double(done - listed) / 1e9};
}

/// doveadm over a private configuration: no service, no port; its indexes
/// live beside the tree. As root it works as "nobody" (doveadm refuses root).
class Doveadm {
public:
    // Creates the home and index directories under work. As root, re-owns the directories of tree
    // and work and any file whose name starts with "dovecot", then writes the configuration.
    Doveadm(const QString &tree, const QString &work) : work_(work)
    {
        QDir().mkpath(work + QStringLiteral("/home"));
        QDir().mkpath(work + QStringLiteral("/index"));
        const bool root = ::geteuid() == 0;
        const int uid = root ? 65534 : int(::geteuid()), gid = root ? 65534 : int(::getegid());
        if (root) {
            // Message files keep their owner; lchown changes a link itself rather than its target.
            for (const QString &dir : {tree, work})
                for (const auto &e : std::filesystem::recursive_directory_iterator(QFile::encodeName(dir).toStdString()))
                    if (e.is_directory() || e.path().filename().string().rfind("dovecot", 0) == 0)
                        ::lchown(e.path().c_str(), uid_t(uid), gid_t(gid));
            ::chown(QFile::encodeName(tree).constData(), uid_t(uid), gid_t(gid));
            ::chown(QFile::encodeName(work).constData(), uid_t(uid), gid_t(gid));
        }
        QFile conf(work + QStringLiteral("/dovecot.conf"));
        conf.open(QIODevice::WriteOnly);
        // Logs go to stderr, no protocols run and SSL is off; INDEX puts Dovecot's indexes under
        // work, so removing work in main leaves Dovecot with none.
        conf.write(QStringLiteral("log_path = /dev/stderr\ninfo_log_path = /dev/null\nbase_dir = %1/run\nstate_dir = %1/state\n"
                                  "ssl = no\nprotocols =\nfirst_valid_uid = 0\nfirst_valid_gid = 0\nmail_uid = %2\nmail_gid = %3\n"
                                  "mail_location = maildir:%4:INDEX=%1/index\n"
                                  "userdb {\n  driver = static\n  args = uid=%2 gid=%3 home=%1/home\n}\n")
                       .arg(work)
                       .arg(uid)
                       .arg(gid)
                       .arg(tree)
                       .toUtf8());
    }
    // Empty when doveadm is not on PATH; main then skips every peer figure.
    static QString program() { return QStandardPaths::findExecutable(QStringLiteral("doveadm")); }

    // Timed from process start to exit; the match count is the number of output lines.
    Timing search()
    {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert(QStringLiteral("USER"), QStringLiteral("bench"));
        env.insert(QStringLiteral("HOME"), work_ + QStringLiteral("/home"));
        p.setProcessEnvironment(env);
        QElapsedTimer t;
        t.start();
        p.start(program(), QStringList{"-c", work_ + "/dovecot.conf", "search", "mailbox", "INBOX"} + kSearch);
        p.waitForFinished(-1);
        const double secs = double(t.nsecsElapsed()) / 1e9;
        const QByteArray out = p.readAllStandardOutput();
        if (p.exitCode() != 0)
            std::fprintf(stderr, "doveadm failed: %s\n", p.readAllStandardError().constData());
        // A failed search still returns its time and line count; only stderr tells of the failure.
        return {secs, long(out.count('\n'))};
    }

private:
    QString work_;
};

// The minimum of a non-empty vector; main calls it on theirs only when doveadm ran.
double best(std::vector<double> v)
{
    return *std::min_element(v.begin(), v.end());
}

}  // namespace

int main(int argc, char **argv)
{
    const QString tree = QDir(argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-maildirbench")).absolutePath();
    const int count = argc > 2 ? std::atoi(argv[2]) : 100000;
    if (!generate(tree, count))
        return 1;
    // Both sides start without their index: Dovecot's index files and
    // Vestrano's listing cache live in a private directory, emptied here.
    const QString work = tree + QStringLiteral("-peer");
    QDir(work).removeRecursively();
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work + QStringLiteral("/cache")));
    // Empty when doveadm is missing; measure, the rows and the goal line all check it.
    std::optional<Doveadm> dove;
    if (!Doveadm::program().isEmpty())
        dove.emplace(tree, work);
    else
        std::printf("doveadm not found: install dovecot-core for the peer figures\n");
    // Probed once here; later calls in measure ignore the result.
    const bool canDrop = dropCaches();
    if (!canDrop)
        std::printf("the page cache cannot be dropped here (not root?): the cold figures are warm\n");

    std::printf("\nfolder: %d messages; restriction: %s\n", count, kRestriction);
    std::printf("doveadm search %s\n", qPrintable(kSearch.join(QLatin1Char(' '))));
    // Caches are dropped before each side, so neither reads pages the other just loaded; Vestrano
    // runs first.
    const auto measure = [&](Timing &ours, Timing &theirs) {
        dropCaches();
        ours = vestrano(tree);
        if (dove) {
            dropCaches();
            theirs = dove->search();
        }
    };
    Timing ourFirst, doveFirst, ourCold, doveCold;
    // The first pair runs with no index and no listing cache; the second has both already built,
    // with only the page cache dropped.
    measure(ourFirst, doveFirst);
    std::printf("Vestrano first run phases: open %.3f s, Items() %.3f s, Restrict %.3f s\n", ourFirst.open, ourFirst.list,
                ourFirst.restrict);
    measure(ourCold, doveCold);
    std::printf("Vestrano cold phases:      open %.3f s, Items() %.3f s, Restrict %.3f s\n", ourCold.open, ourCold.list,
                ourCold.restrict);

    std::vector<double> ours, theirs;
    long ourMatches = -1, doveMatches = -1;
    // Five warm runs alternate the two sides; phases are printed for the last run only, and the
    // match counts kept are the last ones.
    for (int i = 0; i < 5; ++i) {
        const Timing o = vestrano(tree);
        if (i == 4)
            std::printf("Vestrano warm phases:      open %.3f s, Items() %.3f s, Restrict %.3f s\n", o.open, o.list, o.restrict);
        ours.push_back(o.seconds);
        ourMatches = o.matches;
        if (dove) {
            const Timing d = dove->search();
            theirs.push_back(d.seconds);
            doveMatches = d.matches;
        }
    }
    // Ratio is Vestrano over doveadm: 0.30 s against 0.15 s prints 2.00x, so above 1 means
    // Vestrano was slower.
    const auto row = [&](const char *what, double a, double b) {
        if (dove)
            std::printf("%-44s %10.3f s %10.3f s %9.2fx\n", what, a, b, a / b);
        else
            std::printf("%-44s %10.3f s\n", what, a);
    };
    std::printf("\n%-44s %12s %12s %10s\n", "", "Vestrano", "doveadm", "ratio");
    row("first run, cold (no listing cache / no index)", ourFirst.seconds, doveFirst.seconds);
    row("cold (page cache dropped)", ourCold.seconds, doveCold.seconds);
    row("warm (best of 5)", best(ours), dove ? best(theirs) : 0.0);
    std::printf("%-44s %12ld %12ld\n", "matches", ourMatches, doveMatches);
    // The cold goal reads "not measured" when caches could not be dropped or doveadm is missing.
    std::printf("\ngoals: warm under 0.5 s: %s; cold not slower than doveadm cold: %s\n", best(ours) < 0.5 ? "met" : "MISSED",
                !canDrop || !dove ? "not measured" : ourCold.seconds <= doveCold.seconds ? "met" : "MISSED");
    // Warns when the two sides disagree, or when either side's first-run count differs from its
    // warm count.
    if (dove && (ourMatches != doveMatches || ourFirst.matches != ourMatches || doveFirst.matches != doveMatches))
        std::printf("WARNING: the answers differ\n");
    return 0;
}
