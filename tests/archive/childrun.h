// The archive run in a child process (tests/archive/archivedriver), with the
// interposing shim when asked, and what the tests read back afterwards: the
// subjects left in the source folder and the files in the destination.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QProcess>
#include <QProcessEnvironment>
#include <QStringList>

namespace testsupport {

/// One store of the child's profile and the folder it archives.
struct DriverStore {
    QString kind;      // "maildir" or "datafile"
    QString location;
    QString name;
    QString nodePath;  // "Cartelle di Outlook\<name>\Inbox"
};

struct DriverResult {
    bool killed = false;  // ended by a signal
    int exitCode = -1;
    QStringList lines;    // its standard output
    QByteArray errors;
};

/// Runs the driver: `run` with the destination, or `list` without one.
/// `env` adds to the environment; `shim` loads the interposing shim.
DriverResult runDriver(const DriverStore &store, const QString &destination, bool shim = false,
                       const QMap<QString, QString> &env = {});

/// The subjects of the items in the store's folder.
QStringList subjectsIn(const DriverStore &store);

/// What the destination holds, read with python3-olefile: the subject of
/// every message file; files that do not open as message files ("bad") and
/// other files (temporary ones).
struct DestinationContent {
    QStringList subjects, bad, other;
    bool readerFailed = false;
};
DestinationContent readDestination(const QString &dir);

/// Whether a directory is on a FUSE file system.
bool isFuse(const QString &dir);

/// A bindfs mount (a FUSE file system over a directory) run in the
/// foreground, with its debug log (every request it received, in order)
/// when a log file is given. Unmounted when dropped.
struct BindMount {
    QProcess bindfs;
    QString mountPoint;

    /// False when FUSE cannot mount here (no bindfs, no /dev/fuse, no right).
    bool mount(const QString &from, const QString &to, const QString &log);
    void unmount();
    ~BindMount() { unmount(); }
};

}  // namespace testsupport
