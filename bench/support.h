// What the benchmarks share: a realistic Maildir generated once and reused,
// child processes whose wall time and peak memory are their own, and a
// private Dovecot configuration for doveadm as the peer measured beside us.
#pragma once

#include "archive/runcontrols.h"

#include <QString>
#include <QStringList>

#include <random>

namespace bench {

/// What a child process took.
struct Child {
    double wall = 0;     // from start to end of the process
    long maxRssKb = 0;   // its peak resident memory
    int status = -1;
};

/// Runs a program (args[0] is its path), waits for it, and reads its
/// resource use.
Child spawn(const QStringList &args);

/// Content of an attachment: words, or half-compressible binary blocks.
QByteArray content(std::mt19937 &rng, bool textual, int bytes);

/// The messages of a Maildir folder directory (its cur/).
struct Source {
    int messages = 0;
    qint64 bytes = 0;
};

/// Counts the messages of `maildir`'s cur/ and, with `read`, reads each
/// once (so that what follows reads from the page cache).
Source measureSource(const QString &maildir, bool read);

/// Makes (once; later calls reuse it) a Maildir of `count` realistic
/// messages in its cur/: about 50 KB on average, a third with one or two
/// attachments (text and binary), dated over five years, one in ten flagged.
bool generate(const QString &maildir, int count);

/// The window's controls as plain values, set by the benchmark: every date,
/// every size, nothing pumped, nothing stopped; reports kept.
struct PlainControls : archive::RunControls {
    bool fileSystem = true, compressing = false, deleting = false, whole = false;
    QString dest;
    store::FolderPtr dataRoot;
    QString reports;

    bool anyDate() const override { return true; }
    bool anySize() const override { return true; }
    QString dateChoice() const override { return QStringLiteral("Ricevuto"); }
    QString sizeOperator() const override { return QStringLiteral(">"); }
    std::int32_t sizeKilobytes() const override { return 0; }
    QDateTime startDate() const override { return {}; }
    QDateTime endDate() const override { return {}; }
    void setStartTime(const QTime &) override {}
    void setEndTime(const QTime &) override {}
    bool fileSystemDestination() const override { return fileSystem; }
    QString destination() const override { return dest; }
    bool compress() const override { return compressing; }
    bool deleteArchived() const override { return deleting; }
    bool compressOnly() const override { return false; }
    bool fullBackup() const override { return whole; }
    bool storeLevel() const override { return false; }
    store::FolderPtr dataFileRoot() const override { return dataRoot; }
    void copyStatus(const QString &) override {}
    void progressStart(qint64) override {}
    void progressStep(qint64) override {}
    void progressEnd() override {}
    void pumpEvents() override {}
    bool stopRequested() const override { return false; }
    void report(const QString &text) override { reports += text + QLatin1Char('\n'); }
};

/// doveadm over a private configuration (no service, no port), its mail in
/// `mailLocation` (such as "mdbox:/dir"). doveadm refuses mail access as
/// root, so a root caller hands `tree` to "nobody" first.
class Doveadm {
public:
    Doveadm(const QString &work, const QString &mailLocation);
    static bool available();
    /// Makes `dir` and everything below it the mail user's.
    void own(const QString &dir) const;
    /// Runs doveadm with `args` as a child; its resource use.
    Child run(const QStringList &args) const;

private:
    QString work_;
    int uid_, gid_;
};

}  // namespace bench
