#include "dataexport.h"

#include "causes.h"
#include "deletion.h"
#include "filter.h"
#include "foldercopy.h"
#include "itemwalk.h"

#include "compress/compressor.h"
#include "store/backend.h"
#include "tree/nodepath.h"

#include <QLocale>

#include <optional>
#include <vector>

namespace archive {

int fldtype(store::Folder &fold)
{
    switch (fold.DefaultItemType()) {
    case store::olAppointmentItem: return store::olFolderCalendar;
    case store::olContactItem: return store::olFolderContacts;
    case store::olTaskItem: return store::olFolderTasks;
    case store::olJournalItem: return store::olFolderJournal;
    case store::olNoteItem: return store::olFolderNotes;
    default: return store::olFolderInbox;
    }
}

Mirror mirrorWalk(store::Namespace &ns, RunControls &controls, const QString &strnodo, const store::FolderPtr &root)
{
    Mirror m;
    m.folder = root;
    m.complete = bool(root);
    const QStringList components = tree::nodePathComponents(strnodo);
    for (int i = 0; i < components.size(); ++i) {
        const QString &name = components[i];
        m.source = i == 0 ? ns.Folders()->Item(name) : m.source->Folders()->Item(name);
        if (i == 0 && !controls.storeLevel())
            continue;  // the store level gets no mirror of its own
        // A new level, or the one of that name that is there already.
        if (!m.folder)
            continue;
        try {
            m.folder = m.folder->Folders()->Add(name, fldtype(*m.source));
        } catch (const store::Error &made) {
            try {
                m.folder = m.folder->Folders()->Item(name);
            } catch (const store::Error &found) {
                // Not there: why it could not be made is what tells.
                m.complete = false;
                m.failure = causeOf(found.kind() == store::ErrorKind::NotFound ? made : found);
            }
        }
    }
    return m;
}

namespace {

// Whether `folder` is `ancestor` itself or lies below it.
bool within(store::Folder &folder, store::Folder &ancestor)
{
    const QString id = ancestor.EntryID();
    if (folder.StoreID() != ancestor.StoreID())
        return false;
    if (folder.EntryID() == id)
        return true;
    std::shared_ptr<store::Parent> up = folder.Parent();
    for (int depth = 0; up && up->Class() == store::olFolder && depth < 10000; ++depth) {
        if (up->EntryID() == id)
            return true;
        const auto above = std::dynamic_pointer_cast<store::Folder>(up);
        if (!above)
            break;
        up = above->Parent();
    }
    return false;
}

// The flag status as every test reads it: a kind without a flag counts as
// not completed.
bool completed(store::Item &item)
{
    int flag = store::olNoFlag;
    store::ignoreFailure([&] { flag = item.FlagStatus(); });
    return flag == store::olFlagComplete;
}

// The work on one folder's items, walked by index.
struct FolderArchive {
    store::Namespace &ns;
    RunControls &controls;
    compress::AttachmentCompressor &compressor;
    store::FolderPtr mirror;
    std::vector<Archived> archived;
    qint64 notArchived = 0, notSaved = 0;
    Causes archiveCauses, saveCauses;
    QString destination;  // the mirror's path, for the run's record

    void handle(const store::ItemPtr &item);
};

void FolderArchive::handle(const store::ItemPtr &item)
{
    // The worked item: the item itself when it only gets compressed or is
    // completed; otherwise a duplicate, made in memory, so that no copy ever
    // appears in the user's folder.
    QString id, subject;  // for the run's record
    store::ignoreFailure([&] { id = item->EntryID(); });
    store::ignoreFailure([&] { subject = item->Subject(); });
    RunRecord &record = controls.record();
    store::ItemPtr worked = item;
    if (!controls.compressOnly() && !completed(*item)) {
        try {
            worked = store::detachedCopy(*item);
        } catch (const store::Error &e) {
            record.notArchived(id, subject, causeOf(e));
            ++notArchived;
            archiveCauses.add(causeOf(e));
            return;
        }
    }
    if (controls.compress()) {
        // The attachment count, the box and the flag are all read; a count
        // that cannot be read counts as attachments.
        bool attachments = true;
        store::ignoreFailure([&] { attachments = worked->Attachments()->Count() > 0; });
        const bool only = controls.compressOnly();
        const bool done = completed(*worked);
        if (attachments && (only || !done))
            store::ignoreFailure([&] { compressor.comprimiallegati(*worked); });
    }
    if (controls.compressOnly()) {
        try {
            worked->Save();
            record.archived(id, subject, QStringLiteral("allegati compressi nella cartella stessa"));
        } catch (const store::Error &e) {
            record.notArchived(id, subject, causeOf(e));
            ++notSaved;
            saveCauses.add(causeOf(e));
        }
        return;
    }
    if (completed(*worked)) {
        record.skipped(id, subject, QStringLiteral("contrassegno completato"));
        return;
    }
    // Only an item whose duplicate is in the mirror folder is recorded for
    // deletion, with the duplicate's identifier to check it is still there.
    if (!mirror) {
        ++notArchived;  // the cause is the mirror's
        record.notArchived(id, subject, archiveCauses.text());
        return;
    }
    try {
        // What the copy must hold, taken from what is handed to the data
        // file: the deletion pass reads the copy back and compares.
        const store::Fingerprint expected = store::fingerprintOf(*worked);
        store::ItemPtr placed = worked->Move(mirror);
        record.archived(id, subject, destination);
        Archived a;
        store::ignoreFailure([&] { a.original = item->EntryID(); });
        QString copy;
        store::ignoreFailure([&] { copy = placed->EntryID(); });
        a.proof = [&ns = ns, copy, expected] { store::proveCopy(ns, copy, expected); };
        archived.push_back(std::move(a));
    } catch (const store::Error &e) {
        record.notArchived(id, subject, causeOf(e));
        ++notArchived;
        archiveCauses.add(causeOf(e));
    }
}

}  // namespace

void vestranoout(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
                 const QString &strnodo, bool &durable)
{
    // 1: the mirror walk.
    Mirror m;
    try {
        m = mirrorWalk(ns, controls, strnodo, controls.dataFileRoot());
    } catch (const store::Error &e) {
        // A store that cannot answer (a server that went away) says why.
        controls.report(e.kind() == store::ErrorKind::NotFound
                            ? QStringLiteral("La cartella \"%1\" non esiste più: non è stata archiviata.").arg(folderText(strnodo))
                            : QStringLiteral("La cartella \"%1\" non è stata archiviata: %2").arg(folderText(strnodo), causeOf(e)));
        return;
    }
    // A folder of the chosen data file that is its own mirror, or lies
    // inside it, would be replaced by (or filled with) copies of itself: a
    // copy never touches its source, so such a folder is left as it is.
    bool inside = false;
    if (m.source && m.folder && !store::ignoreFailure([&] { inside = within(*m.source, *m.folder); }))
        inside = true;  // what cannot be told is not risked
    if (inside) {
        controls.report(QStringLiteral("La cartella \"%1\" si trova nel file dati di destinazione, dentro la cartella "
                                       "che ne riceverebbe la copia: non è stata archiviata né copiata.")
                            .arg(folderText(strnodo)));
        controls.progressEnd();
        return;
    }
    // 3: the whole folder, in the full-backup mode.
    if (controls.fullBackup()) {
        controls.record().folderStarted(strnodo, folderPathOf(m.folder));
        controls.record().copiedWhole();
        copyWholeFolder(ns, controls, m);
        controls.progressEnd();
        return;
    }
    if (!m.source)
        return;  // the root names no folder
    // A mirror one level up would take another folder's items: nothing is
    // moved there (compression in place needs no mirror).
    FolderArchive work{ns, controls, compressor, m.complete ? m.folder : nullptr, {}, 0, 0, {}, {}, {}};
    if (!m.complete)
        work.archiveCauses.add(m.folder ? QStringLiteral("la cartella non ha potuto esservi creata: %1").arg(m.failure)
                                        : QStringLiteral("nessun file dati è stato scelto"));

    // 4-6: the selection, then every item by index.
    const QString folder = folderText(strnodo);
    controls.folderStarted(folder);
    work.destination = folderPathOf(work.mirror);
    controls.record().folderStarted(strnodo, work.destination);
    const qint64 n = walkItems(controls, m.source, folder, [&](const store::ItemPtr &item) { work.handle(item); });
    // 7: the deletion pass, once every duplicate is committed to the data
    // file. "Con Cancellazione" is read here, once; after a stop too, for
    // the duplicates made so far.
    QString syncFailure;
    Kept kept;
    bool lostSome = false;
    if (controls.deleteArchived() && !work.archived.empty()) {
        try {
            ns.Flush();
        } catch (const store::Error &e) {
            syncFailure = causeOf(e);
            controls.record().nothingDeleted(syncFailure);
            durable = false;
        }
        // A failure that cost earlier copies only (a transaction rolled
        // back) leaves the later ones committed: once a second commit
        // holds, each copy is proven by itself before its original goes.
        if (!syncFailure.isEmpty())
            lostSome = store::ignoreFailure([&] { ns.Flush(); });
        if (syncFailure.isEmpty() || lostSome)
            kept = deletionPass(ns, controls, work.archived);
    }

    // What the folder kept, said once, with the causes.
    QStringList said;
    if (work.notArchived > 0)
        said << QStringLiteral("%1 elementi su %2 della cartella \"%3\" non sono stati archiviati nel file dati "
                               "e restano nella cartella: %4.")
                    .arg(work.notArchived)
                    .arg(n)
                    .arg(folder, work.archiveCauses.text());
    if (work.notSaved > 0)
        said << QStringLiteral("%1 elementi su %2 della cartella \"%3\" non sono stati salvati con gli allegati "
                               "compressi e restano come erano: %4.")
                    .arg(work.notSaved)
                    .arg(n)
                    .arg(folder, work.saveCauses.text());
    if (lostSome)
        said << QStringLiteral("Una parte delle copie della cartella \"%1\" è andata persa nel file dati: %2; "
                               "i loro originali restano nella cartella.")
                    .arg(folder, syncFailure);
    else if (!syncFailure.isEmpty())
        said << QStringLiteral("Le copie della cartella \"%1\" non sono state registrate nel file dati: %2: "
                               "nessun elemento è stato cancellato.")
                    .arg(folder, syncFailure);
    if (kept.count > 0)
        said << keptText(kept, folder);
    if (!said.isEmpty() && !controls.stopRequested())
        controls.report(said.join(QLatin1Char('\n')));
    // 8
    controls.progressEnd();
}

}  // namespace archive
