// vestrano-archivia: the window's four jobs from a command line, for
// scheduled runs and for many accounts at once. The command reads its
// options from its arguments, runs the same engine as the window
// (archive::BackupRun) over the folders it names, tells its progress and
// ends with a summary and an exit status.
#pragma once

#include "archive/runcontrols.h"
#include "store/profile.h"

#include <QDate>
#include <QJsonArray>
#include <QJsonObject>
#include <QStringList>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <vector>

namespace cli {

/// The exit statuses of the command.
enum ExitStatus : int {
    ExitDone = 0,         // everything asked was done
    ExitIncomplete = 1,   // some items were not archived or not deleted, or the run was stopped
    ExitBadArguments = 2, // a wrong command line or profile
    ExitUnusable = 3,     // a store or destination that cannot be used (or is in use by another run)
};

/// What the command line asks for.
struct Options {
    QStringList nodes;         // --nodo: node paths, "Cartelle di Outlook\" first
    bool subfolders = false;   // --sottocartelle: each node with everything below it
    QString destination;       // --destinazione: the directory of the message files
    QString dataFile;          // --file-dati: the data file
    bool fullCopy = false;     // --copia-completa
    bool compressOnly = false; // --solo-compressione
    bool deleteArchived = false; // --cancella
    bool compress = false;     // --comprimi
    bool storeLevel = false;   // --struttura: the store's own level mirrored in the data file
    QString dateChoice = QStringLiteral("Ricevuto");  // --data, as the window's list names it
    std::optional<QDate> from, until;                 // --dal, --al
    QString sizeOperator;      // --dimensione: ">" or "<"; empty for any size
    std::int32_t sizeKilobytes = 0;
    std::optional<std::int32_t> priorityClass;  // --priorita
    QString profile;           // --profilo; empty for the user's profile
    bool dryRun = false;       // --prova
    bool json = false;         // --json
    bool help = false, version = false;
};

/// A command line read: the options, or why it is wrong (in Italian).
struct ParsedArguments {
    Options options;
    QString error;
};

/// Reads the arguments (without the program's name). Every option has an
/// Italian and an English long name ("--nodo" and "--node"); a value
/// follows as the next argument or after "=". Checks that the options go
/// together (one destination, no filter with a whole-folder copy, ...);
/// `error` says what is wrong otherwise.
ParsedArguments parseArguments(const QStringList &args);

/// The help text of the command, in Italian.
QString helpText();

/// The node paths that a run walks: each path named, or with `subfolders`
/// that path and every folder below it, in the order in which the window's
/// tree adds their nodes (stores in profile order, each folder before its
/// subfolders), each once. The root path with `subfolders` is every store.
struct Selection {
    QStringList paths;
    QStringList missing;      // paths given that name no folder
    QStringList unreachable;  // folders below whose path a name holds "\"
    std::vector<int> storeIndices;  // the stores touched (1-based, namespace order)
};

/// A node path as the user may type it: with or without the root caption
/// first. "Posta\Inbox" becomes "Cartelle di Outlook\Posta\Inbox".
QString fullNodePath(const QString &typed);

/// Resolves the node paths of `nodes` in the namespace. Throws
/// store::Error when a store cannot answer.
Selection selectFolders(store::Namespace &ns, const QStringList &nodes, bool subfolders);

/// Where the command writes: its output (the per-item lines, progress, the
/// run's messages, the summary) and its errors. With JSON only the summary
/// goes to `out`; the rest goes to `err`. On a terminal progress is a bar
/// redrawn in place; otherwise plain lines.
class Output {
public:
    Output(std::FILE *out, std::FILE *err, bool json);
    /// A line of the run's output.
    void line(const QString &text);
    /// A line on the error output.
    void error(const QString &text);
    /// The progress bar: `n` of `total` in `folder` (a terminal only).
    void bar(qint64 n, qint64 total, const QString &what);
    /// The JSON summary on the output.
    void json(const QJsonObject &summary);
    /// Whether the output is a terminal (a bar rather than plain lines).
    bool terminal() const { return terminal_; }

private:
    void clearBar();
    std::FILE *out_, *err_, *text_;
    bool terminal_ = false;
    bool barShown_ = false;
};

/// What a run did with one folder, as the command counts it.
struct FolderCount {
    QString folder;
    qint64 selected = 0;   // items the filter selected
    qint64 archived = 0;   // items handed to the deletion pass (archived and durable)
    bool copiedWhole = false;
};

/// The run's controls over the options: the values the command line gave,
/// progress and messages to the output, a stop asked for by a signal.
class CommandControls : public archive::RunControls {
public:
    CommandControls(const Options &options, Output &output, const std::atomic<bool> &stop);

    bool anyDate() const override;
    bool anySize() const override;
    QString dateChoice() const override;
    QString sizeOperator() const override;
    std::int32_t sizeKilobytes() const override;
    QDateTime startDate() const override;
    QDateTime endDate() const override;
    void setStartTime(const QTime &time) override;
    void setEndTime(const QTime &time) override;

    bool fileSystemDestination() const override;
    QString destination() const override;
    bool compress() const override;
    bool deleteArchived() const override;
    bool compressOnly() const override;
    bool fullBackup() const override;
    bool storeLevel() const override;
    store::FolderPtr dataFileRoot() const override { return dataFileRoot_; }
    void copyStatus(const QString &text) override;
    void folderStarted(const QString &folder) override;
    void progressStart(qint64 n) override;
    void progressStep(qint64 j) override;
    void progressEnd() override;
    void pumpEvents() override {}
    bool stopRequested() const override { return stop_.load(); }
    void report(const QString &text) override;

    /// The top-level folder of the attached data file.
    void setDataFileRoot(store::FolderPtr root) { dataFileRoot_ = std::move(root); }
    /// The folders of the run, in order.
    const std::vector<FolderCount> &folders() const { return folders_; }
    /// What the run said, "Operazione Completata." left out.
    const QStringList &messages() const { return messages_; }
    /// Whether the run said it was done ("Operazione Completata.").
    bool completed() const { return completed_; }

private:
    const Options &o_;
    Output &out_;
    const std::atomic<bool> &stop_;
    store::FolderPtr dataFileRoot_;
    QDateTime start_, end_;
    std::vector<FolderCount> folders_;
    QStringList messages_;
    bool completed_ = false;
    int startsInFolder_ = 0;  // the item walk first, then the deletion pass
    qint64 total_ = 0;
};

/// The dry run: lists, folder by folder, which items the run would archive
/// (and into which file or data file folder), delete, compress or copy,
/// and changes nothing: no directory, file or folder is made, nothing is
/// written into a store. The data file is not opened. Returns one JSON
/// object per folder for the summary; what cannot be listed goes into
/// `problems`.
QJsonArray listDryRun(store::Namespace &ns, const Options &options, const QStringList &paths, Output &output,
                      QStringList &problems);

/// Exclusive locks on what a run changes (its stores and its destination),
/// held until the object goes; they go with the process too. A lock is a
/// file below $XDG_RUNTIME_DIR/vestrano/locks (or the cache directory)
/// named after the thing it guards, holding the process id of its holder.
class RunLocks {
public:
    RunLocks() = default;
    ~RunLocks();
    RunLocks(const RunLocks &) = delete;
    RunLocks &operator=(const RunLocks &) = delete;

    /// Takes the lock named `key` (a store's or destination's identity);
    /// `what` names it to the user. False when another process holds it:
    /// `error` then says which and which process.
    bool take(const QString &key, const QString &what, QString *error);

private:
    std::vector<int> fds_;
};

/// The identity of a profile's store for its lock: the canonical path of
/// a Maildir tree or data file, "imap://user@host:port" for an account.
QString storeIdentity(const store::StoreEntry &entry);

/// Installs the handlers of SIGINT and SIGTERM: the first sets `stop` (the
/// run ends after the item in hand), a second one of the same ends the
/// program at once. A broken output pipe no longer ends the program.
void stopOnSignals(std::atomic<bool> &stop);

/// When the standard input is a terminal, makes the terminal (echo off)
/// the way IMAP passwords without a password-command are asked; otherwise
/// no password is ever asked for.
void askPasswordsOnTerminal();

/// The whole command: opens the profile, selects the folders, takes the
/// locks, runs (or lists, with --prova) and writes the summary. Returns
/// the exit status.
int runCommand(const Options &options, Output &output, std::atomic<bool> &stop);

}  // namespace cli
