// The whole command: the profile, the folders, the locks, the run on the
// window's engine (or the dry run), the summary and the exit status.
#include "archivia.h"

#include "archive/datafileroot.h"
#include "archive/run.h"
#include "compress/compressor.h"
#include "priority/priority.h"
#include "store/application.h"
#include "store/backends.h"
#include "tree/nodepath.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <unistd.h>

namespace cli {

namespace {

// The engine's closing message. CommandControls keeps it out of messages() and reports it through
// completed(), so runCommand can print it as the very last line, and only when the run was not
// stopped.
const QString kCompleted = QStringLiteral("Operazione Completata.");

// The checks run in a fixed order, so the first flag set wins. For example, --copia-completa
// together with --file-dati gives "full-copy". "message-files" is the label when none of the three
// applies.
QString modeName(const Options &o)
{
    if (o.fullCopy)
        return QStringLiteral("full-copy");
    if (o.compressOnly)
        return QStringLiteral("compress-only");
    if (!o.dataFile.isEmpty())
        return QStringLiteral("data-file");
    return QStringLiteral("message-files");
}

// The command's state on its way to the summary.
struct Command {
    // Both fields are references to the caller's objects, which must outlive this struct.
    // runCommand passes its own absolute-path copy of the options, not the caller's.
    const Options &o;
    Output &out;
    // Every failure, warning and run message lands here. Whether the list is empty is what
    // separates ExitDone from ExitIncomplete at the end.
    QStringList messages;  // what was said, for the summary
    QJsonArray folders;
    qint64 selected = 0, archived = 0;

    // Says something that keeps the run from starting.
    void fail(const QString &text)
    {
        out.error(QStringLiteral("vestrano-archivia: ") + text);
        messages << text;
    }

    // Returns `status` unchanged, so each exit path can read "return cmd.finish(...)". In JSON
    // mode it also writes the single summary object. Its "destination" is the directory, or the
    // data file when no directory was given.
    int finish(int status, const QString &outcome)
    {
        if (o.json) {
            QJsonObject summary{
                {QStringLiteral("status"), status},
                {QStringLiteral("outcome"), outcome},
                {QStringLiteral("dry_run"), o.dryRun},
                {QStringLiteral("mode"), modeName(o)},
                {QStringLiteral("destination"), o.destination.isEmpty() ? o.dataFile : o.destination},
                {QStringLiteral("folders"), folders},
                {QStringLiteral("selected"), selected},
                {QStringLiteral("messages"), QJsonArray::fromStringList(messages)},
            };
            // Only a real run with deletion counts archived items. A dry run never fills
            // `archived`, so the key is left out there.
            if (o.deleteArchived && !o.dryRun)
                summary.insert(QStringLiteral("archived_for_deletion"), archived);
            out.json(summary);
        }
        return status;
    }

    // The checks of the destination before anything is opened for it: a
    // directory that exists (it is never created) and may be written.
    bool destinationUsable()
    {
        if (!o.destination.isEmpty()) {
            const QFileInfo dir(o.destination);
            if (!dir.exists()) {
                fail(QStringLiteral("la directory di destinazione \"%1\" non esiste: non è stato archiviato nulla.").arg(o.destination));
                return false;
            }
            if (!dir.isDir()) {
                fail(QStringLiteral("la destinazione \"%1\" non è una directory: non è stato archiviato nulla.").arg(o.destination));
                return false;
            }
            // Creating files inside a directory needs both write and search permission, so both
            // are checked.
            if (::access(QFile::encodeName(o.destination).constData(), W_OK | X_OK) != 0) {
                fail(QStringLiteral("nella directory di destinazione \"%1\" non si può scrivere: non è stato archiviato nulla.").arg(o.destination));
                return false;
            }
        }
        // A data file that does not exist yet is accepted as long as its directory exists. An
        // existing path must be a regular file. Writability is not checked here.
        if (!o.dataFile.isEmpty()) {
            const QFileInfo file(o.dataFile);
            const QFileInfo dir(file.absolutePath());
            if (file.exists() && !file.isFile()) {
                fail(QStringLiteral("il file dati \"%1\" non è un file.").arg(o.dataFile));
                return false;
            }
            if (!file.exists() && !dir.isDir()) {
                fail(QStringLiteral("la directory del file dati \"%1\" non esiste.").arg(o.dataFile));
                return false;
            }
        }
        return true;
    }
};

// The profile named on the command line, or the user's.
store::Profile readProfile(const Options &o)
{
    // A relative profile path is resolved against the current directory before it is read.
    if (!o.profile.isEmpty())
        return store::Profile::read(QFileInfo(o.profile).absoluteFilePath());
    return store::Profile::load();
}

}  // namespace

// The order sets the exit status. Problems with the profile or the folder names end with
// ExitBadArguments before the destination is looked at. The dry run returns before any lock is
// taken or any data file is attached.
int runCommand(const Options &options, Output &out, std::atomic<bool> &stop)
{
    // Relative paths are the caller's, made absolute once.
    Options o = options;
    // The absolute paths are used from here on: in the destination checks, the lock keys and the
    // summary. cleanPath drops a trailing "/" and any "..", so the same directory gives the same
    // text.
    if (!o.destination.isEmpty())
        o.destination = QDir::cleanPath(QFileInfo(o.destination).absoluteFilePath());
    if (!o.dataFile.isEmpty())
        o.dataFile = QFileInfo(o.dataFile).absoluteFilePath();
    Command cmd{o, out, {}, {}, 0, 0};

    // The profile: what cannot be read is a wrong profile.
    store::Profile profile;
    try {
        profile = readProfile(o);
    } catch (const store::Error &e) {
        cmd.fail(e.message());
        return cmd.finish(ExitBadArguments, QStringLiteral("bad-arguments"));
    }
    // Each store's kind must match the name of a known backend. The first unknown kind stops the
    // command, and the message cites the profile path and line.
    for (const store::StoreEntry &entry : profile.stores) {
        bool known = false;
        for (const store::BackendKind &kind : store::backendKinds())
            known = known || entry.kind == QLatin1String(kind.name);
        if (!known) {
            cmd.fail(QStringLiteral("profilo %1, riga %2: tipo di archivio sconosciuto \"%3\"")
                         .arg(profile.path)
                         .arg(entry.line)
                         .arg(entry.kind));
            return cmd.finish(ExitBadArguments, QStringLiteral("bad-arguments"));
        }
    }

    // The stores: one that cannot be opened cannot be used.
    askPasswordsOnTerminal();
    std::shared_ptr<store::Application> application;
    store::NamespacePtr ns;
    try {
        application = store::createApplication(profile);
        ns = application->GetNamespace(QStringLiteral("MAPI"));
    } catch (const store::Error &e) {
        cmd.fail(e.message());
        return cmd.finish(ExitUnusable, QStringLiteral("unusable"));
    }

    // The folders.
    Selection selection;
    try {
        selection = selectFolders(*ns, o.nodes, o.subfolders);
    } catch (const store::Error &e) {
        cmd.fail(QStringLiteral("le cartelle non possono essere lette: %1").arg(e.message()));
        return cmd.finish(ExitUnusable, QStringLiteral("unusable"));
    }
    // Every missing path gets its own message before the single exit. The store names are gathered
    // on a best-effort basis; if the listing fails, the message says "nessuno". The bare root
    // caption gets a hint to add --sottocartelle. A typed "Posta/Inbox", which forms one
    // component, gets a hint that levels are separated by "\".
    if (!selection.missing.isEmpty()) {
        QStringList stores;
        store::ignoreFailure([&] {
            const store::FoldersPtr roots = ns->Folders();
            for (int i = 1; i <= roots->Count(); ++i)
                stores << roots->Item(i)->Name();
        });
        for (const QString &path : std::as_const(selection.missing))
            cmd.fail(path == tree::kRootCaption
                         ? QStringLiteral("\"%1\" non è una cartella: indicare un archivio o una cartella, o aggiungere "
                                          "--sottocartelle per tutti gli archivi")
                               .arg(path)
                         : QStringLiteral("la cartella \"%1\" non esiste (archivi del profilo: %2)%3")
                               .arg(path, stores.isEmpty() ? QStringLiteral("nessuno") : stores.join(QStringLiteral(", ")),
                                    path.contains(QLatin1Char('/')) && tree::nodePathComponents(path).size() == 1
                                        ? QStringLiteral("; i livelli del percorso si separano con \"\\\"")
                                        : QString()));
        return cmd.finish(ExitBadArguments, QStringLiteral("bad-arguments"));
    }
    // Unreachable folders are warnings, not failures. The run goes on, but the added message makes
    // the final status at least ExitIncomplete.
    for (const QString &path : std::as_const(selection.unreachable)) {
        const QString text = QStringLiteral("Il percorso della cartella \"%1\" contiene una cartella con \"\\\" nel nome: "
                                            "la cartella non è stata archiviata.")
                                 .arg(path);
        out.line(text);
        cmd.messages << text;
    }

    if (!cmd.destinationUsable())
        return cmd.finish(ExitUnusable, QStringLiteral("unusable"));

    // The dry run's total is the sum of each folder object's "selected" value. Any listing problem
    // becomes a message, so the status becomes ExitIncomplete.
    if (o.dryRun) {
        QStringList problems;
        cmd.folders = listDryRun(*ns, o, selection.paths, out, problems);
        for (const QJsonValue &f : std::as_const(cmd.folders))
            cmd.selected += f.toObject().value(QStringLiteral("selected")).toInteger();
        cmd.messages << problems;
        out.line(QStringLiteral("Prova: %1 cartelle, %2 elementi selezionati; non è stato cambiato nulla.")
                     .arg(cmd.folders.size())
                     .arg(cmd.selected));
        return cmd.finish(cmd.messages.isEmpty() ? ExitDone : ExitIncomplete,
                          cmd.messages.isEmpty() ? QStringLiteral("completed") : QStringLiteral("incomplete"));
    }

    // One run at a time on each store and destination.
    RunLocks locks;
    QStringList keys, names;
    // storeIndices are 1-based, hence the i - 1. `keys` and `names` stay parallel lists, one entry
    // per thing to lock.
    for (const int i : selection.storeIndices) {
        const store::StoreEntry &entry = profile.stores[std::size_t(i - 1)];
        keys << storeIdentity(entry);
        names << QStringLiteral("l'archivio \"%1\"").arg(entry.name.isEmpty() ? entry.location : entry.name);
    }
    if (!o.destination.isEmpty()) {
        // The canonical path resolves symbolic links, so two spellings of one directory share a
        // lock. destinationUsable has already confirmed that the directory exists.
        keys << QStringLiteral("dir://") + QFileInfo(o.destination).canonicalFilePath();
        names << QStringLiteral("la directory \"%1\"").arg(o.destination);
    }
    if (!o.dataFile.isEmpty()) {
        // The data file is keyed the way a profile store of kind "datafile" would be. A data file
        // that is also a store in the profile therefore gives the same key.
        keys << storeIdentity({QStringLiteral("datafile"), o.dataFile, {}, {}, 0});
        names << QStringLiteral("il file dati \"%1\"").arg(o.dataFile);
    }
    // Duplicates are skipped by comparing each key's first index with its own position. For
    // example, with keys [A, B, A], k = 2 finds index 0 and skips. If a take fails, the locks
    // already held are released when `locks` goes out of scope on return.
    for (qsizetype k = 0; k < keys.size(); ++k) {
        if (keys.indexOf(keys[k]) < k)
            continue;  // one lock for a thing named twice
        QString why;
        if (!locks.take(keys[k], names[k], &why)) {
            cmd.fail(why + QStringLiteral(": riprovare quando avrà finito."));
            return cmd.finish(ExitUnusable, QStringLiteral("unusable"));
        }
    }

    // The priority is changed only after every lock has been taken.
    if (o.priorityClass)
        priority::impostapriorita(*o.priorityClass);

    CommandControls controls(o, out, stop);
    store::FolderPtr dataRoot;
    // When there is no top-level folder, the last store in the namespace is removed, which is
    // taken to be the one just attached.
    if (!o.dataFile.isEmpty()) {
        try {
            dataRoot = archive::attachDataFile(*ns, o.dataFile);
        } catch (const store::Error &e) {
            cmd.fail(QStringLiteral("il file dati \"%1\" non può essere usato: %2").arg(o.dataFile, e.message()));
            return cmd.finish(ExitUnusable, QStringLiteral("unusable"));
        }
        if (!dataRoot) {
            cmd.fail(QStringLiteral("il file dati \"%1\" non ha una cartella principale.").arg(o.dataFile));
            store::ignoreFailure([&] { ns->RemoveStore(ns->Folders()->GetLast()); });
            return cmd.finish(ExitUnusable, QStringLiteral("unusable"));
        }
        controls.setDataFileRoot(dataRoot);
    }

    compress::AttachmentCompressor compressor{[] {}};
    archive::BackupRun(ns, controls, compressor).run(selection.paths);
    // The stop flag is read once, after the run returns. A stopped run is flushed so that what was
    // written stays durable, and the attached data file is detached in every case.
    const bool stopped = stop.load();
    if (stopped)
        store::ignoreFailure([&] { ns->Flush(); });  // what was written stays written
    if (dataRoot)
        store::ignoreFailure([&] { ns->RemoveStore(dataRoot); });

    // Folders copied whole carry no counts in their JSON entry, but their counts are still added
    // to the totals.
    for (const FolderCount &f : controls.folders()) {
        QJsonObject entry{{QStringLiteral("folder"), f.folder}};
        if (f.copiedWhole) {
            entry.insert(QStringLiteral("copied_whole"), true);
        } else {
            entry.insert(QStringLiteral("selected"), f.selected);
            if (o.deleteArchived)
                entry.insert(QStringLiteral("archived_for_deletion"), f.archived);
        }
        cmd.folders.append(entry);
        cmd.selected += f.selected;
        cmd.archived += f.archived;
    }
    cmd.messages << controls.messages();
    // A run message about the destination directory turns the final status into ExitUnusable, even
    // though the run went on.
    bool unusable = false;
    for (const QString &m : controls.messages())
        unusable = unusable || m.startsWith(QLatin1String("La directory di destinazione"));

    QString summary = QStringLiteral("Riepilogo: %1 cartelle, %2 elementi selezionati").arg(cmd.folders.size()).arg(cmd.selected);
    if (o.deleteArchived)
        summary += QStringLiteral(", %1 archiviati e passati alla cancellazione").arg(cmd.archived);
    // The warning count is taken before the stop notice is appended to messages, so that notice is
    // not counted.
    summary += cmd.messages.isEmpty() ? QStringLiteral(".") : QStringLiteral("; %1 avvisi (vedere sopra).").arg(cmd.messages.size());
    if (stopped) {
        const QString text = QStringLiteral("Archiviazione interrotta: si è fermata dopo l'elemento in corso; "
                                            "gli elementi non ancora archiviati restano nelle cartelle.");
        out.line(text);
        cmd.messages << text;
    }
    out.line(summary);
    if (controls.completed() && !stopped)
        out.line(kCompleted);
    // Precedence: a stop gives ExitIncomplete with the outcome "stopped", then a destination
    // problem gives ExitUnusable, then any message gives ExitIncomplete.
    if (stopped)
        return cmd.finish(ExitIncomplete, QStringLiteral("stopped"));
    if (unusable)
        return cmd.finish(ExitUnusable, QStringLiteral("unusable"));
    return cmd.finish(cmd.messages.isEmpty() ? ExitDone : ExitIncomplete,
                      cmd.messages.isEmpty() ? QStringLiteral("completed") : QStringLiteral("incomplete"));
}

}  // namespace cli
