// What a run did, item by item and folder by folder: the exports tell it
// what became of each item (its copy, or why there is none; its deletion,
// or why the original stays), and it keeps a tally per folder for the
// window's summary and appends one plain-text line per item to the run log.
// Used by the window and by the command line alike; Qt Core only.
#pragma once

#include "store/store.h"

#include <QDateTime>
#include <QHash>
#include <QString>
#include <QStringList>

#include <memory>
#include <vector>

class QFile;

namespace archive {

/// What one folder of a run came to.
struct FolderTally {
    QString store;        // the store's name in the tree
    QString folder;       // the folder below the store ("Inbox/Lavoro"); "" for the store's top level
    QString destination;  // where its copies went: a directory, or a folder of the data file
    qint64 selected = 0;  // items the filter chose
    qint64 archived = 0;  // copies written (or, compressing in place, items rewritten)
    qint64 skipped = 0;   // chosen items that are not archived by design (completed follow-ups)
    qint64 left = 0;      // items that stay in the folder because something failed
    qint64 deleted = 0;   // originals deleted after their copy was durable
    qint64 handled = 0;   // chosen items the run reached (archived, skipped or not archived)
    bool wholeCopy = false;  // copied whole ("Backup Completo per Cartelle")
    QString failure;         // why the folder itself could not be handled, when it could not
};

/// The tally of a whole run.
struct RunTotals {
    qint64 folders = 0, selected = 0, archived = 0, skipped = 0, left = 0, deleted = 0;
};

/// The per-item record of one run. Calls for a folder go between
/// folderStarted() and the next folderStarted() or finish(); an item is
/// known by its identifier (EntryID) from the first call that names it.
class RunRecord {
public:
    /// A record that appends its lines to the log file `logPath` (its
    /// directory is made private, the file is private: it holds subjects).
    /// An empty path keeps no log.
    explicit RunRecord(QString logPath = QString());
    ~RunRecord();
    /// A record that keeps nothing, for a run that nobody reads back.
    static RunRecord &none();
    RunRecord(const RunRecord &) = delete;
    RunRecord &operator=(const RunRecord &) = delete;

    /// The run starts: a header line in the log with what the run is
    /// (`what`, such as "Backup su file system").
    void runStarted(const QString &what);
    /// A folder's work starts: `nodePath` is its node path
    /// ("Cartelle di Outlook\Posta\Inbox"), `destination` where its copies go.
    void folderStarted(const QString &nodePath, const QString &destination);
    /// How many items the filter chose in the folder in hand.
    void selected(qint64 count);
    /// The folder in hand could not be handled at all, and why.
    void folderFailed(const QString &why);
    /// The folder in hand was copied whole.
    void copiedWhole();
    /// An item's copy is written: `copy` is the message file, or the data
    /// file's folder that holds it.
    void archived(const QString &id, const QString &subject, const QString &copy);
    /// An item was not archived by design (`why`: a completed follow-up).
    void skipped(const QString &id, const QString &subject, const QString &why);
    /// An item could not be archived and stays in its folder, and why.
    void notArchived(const QString &id, const QString &subject, const QString &why);
    /// An archived item's original was deleted.
    void deleted(const QString &id);
    /// An archived item's original could not be deleted, and why.
    void notDeleted(const QString &id, const QString &why);
    /// Every deletion recorded in the folder in hand did not reach its
    /// store after all (the store could not record them), and why.
    void deletionsUndone(const QString &why);
    /// The archived items of the folder in hand that were not deleted
    /// although deletion was asked, with why (the copies not durable).
    void nothingDeleted(const QString &why);
    /// The run ends: the last folder's lines go to the log, with a closing
    /// line (`stopped` when the user stopped the run). Only the first call
    /// counts.
    void finish(bool stopped);

    /// Every folder the run worked on, in order.
    const std::vector<FolderTally> &folders() const { return folders_; }
    /// The sums over every folder.
    RunTotals totals() const;
    /// The log file, empty when none is kept.
    QString logPath() const { return logPath_; }
    /// Why the log could not be written; empty when it was.
    QString logFailure() const { return logFailure_; }

private:
    struct Line {
        QDateTime time;
        QString subject, copy, why;
        bool written = false, skipped = false, deleted = false;
        QString deletionWhy;
    };
    Line &line(const QString &id, const QString &subject);
    void flushFolder();
    void write(const QString &text);

    QString logPath_, logFailure_;
    std::unique_ptr<QFile> log_;
    std::vector<FolderTally> folders_;
    std::vector<Line> lines_;        // of the folder in hand
    QHash<QString, qsizetype> byId_;  // identifiers of the folder in hand
    bool open_ = false;               // a folder is in hand
    bool keeps_ = true;               // false for none()
    bool finished_ = false;
};

/// A folder's path in its store, for the record: the names from the store's
/// top-level folder down, joined by "/"; "" for no folder. Never fails (a
/// level that cannot be read ends the path there).
QString folderPathOf(const store::FolderPtr &folder);

/// What a stopped run left, in Italian: the items of the stopped folder it
/// did not reach, and the ticked folders (`tickedPaths`, node paths) it did
/// not start. Empty when it left nothing.
QString stopText(const RunRecord &record, const QStringList &tickedPaths);

/// The run log's place: $XDG_STATE_HOME/vestrano/vestrano.log
/// (~/.local/state/vestrano/vestrano.log without it).
QString defaultRunLogPath();

/// The summary of a run for the user, in Italian: one paragraph of totals,
/// and what to say when nothing was ticked or nothing matched the filters.
/// `tickedFolders` is how many folders were ticked.
QString summaryText(const RunRecord &record, qsizetype tickedFolders);

}  // namespace archive
