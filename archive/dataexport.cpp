#include "dataexport.h"

#include "causes.h"
#include "deletion.h"
#include "filter.h"
#include "foldercopy.h"

#include "compress/compressor.h"
#include "store/backend.h"
#include "tree/nodepath.h"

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
    QString cause;  // the first failure's, in Italian

    void failed(const store::Error &e)
    {
        if (cause.isEmpty())
            cause = causeOf(e);
    }
    void handle(const store::ItemPtr &item);
};

void FolderArchive::handle(const store::ItemPtr &item)
{
    // The worked item: the item itself when it only gets compressed or is
    // completed; otherwise a duplicate, made in memory, so that no copy ever
    // appears in the user's folder.
    store::ItemPtr worked = item;
    if (!controls.compressOnly() && !completed(*item)) {
        try {
            worked = store::detachedCopy(*item);
        } catch (const store::Error &e) {
            ++notArchived;
            failed(e);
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
        } catch (const store::Error &e) {
            ++notSaved;
            failed(e);
        }
        return;
    }
    if (completed(*worked))
        return;
    // Only an item whose duplicate is in the mirror folder is recorded for
    // deletion, with the duplicate's identifier to check it is still there.
    if (!mirror) {
        ++notArchived;  // the cause is the mirror's
        return;
    }
    try {
        store::ItemPtr placed = worked->Move(mirror);
        Archived a;
        store::ignoreFailure([&] { a.original = item->EntryID(); });
        store::ignoreFailure([&] { a.copy = placed->EntryID(); });
        archived.push_back(std::move(a));
    } catch (const store::Error &e) {
        ++notArchived;
        failed(e);
    }
}

QString folderText(const QString &strnodo)
{
    return tree::nodePathComponents(strnodo).join(QLatin1Char('/'));
}

}  // namespace

void vestranoout(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
                 const QString &strnodo)
{
    // 1: the mirror walk.
    Mirror m;
    try {
        m = mirrorWalk(ns, controls, strnodo, controls.dataFileRoot());
    } catch (const store::Error &) {
        controls.report(QStringLiteral("La cartella \"%1\" non esiste più: non è stata archiviata.").arg(folderText(strnodo)));
        return;
    }
    // 3: the whole folder, in the full-backup mode.
    if (controls.fullBackup()) {
        copyWholeFolder(ns, controls, m);
        controls.progressEnd();
        return;
    }
    if (!m.source)
        return;  // the root names no folder
    // A mirror one level up would take another folder's items: nothing is
    // moved there (compression in place needs no mirror).
    FolderArchive work{ns, controls, compressor, m.complete ? m.folder : nullptr, {}, 0, 0, {}};
    if (!m.complete)
        work.cause = m.folder ? QStringLiteral("la cartella non ha potuto esservi creata: %1").arg(m.failure)
                              : QStringLiteral("nessun file dati è stato scelto");
    store::ItemsPtr selection = filtraoggetti(controls, m.source);
    qint64 n = 0;
    if (selection)
        store::ignoreFailure([&] { n = selection->Count(); });
    controls.progressStart(n);
    work.archived.reserve(std::size_t(n));
    for (qint64 j = 1; j <= n && !controls.stopRequested(); ++j) {
        controls.progressStep(j);
        store::ItemPtr item;
        if (!store::ignoreFailure([&] { item = selection->Item(int(j)); }) || !item)
            continue;
        work.handle(item);
    }
    const QString folder = folderText(strnodo);
    if (work.notArchived > 0 && !controls.stopRequested())
        controls.report(QStringLiteral("%1 elementi su %2 della cartella \"%3\" non sono stati archiviati nel file dati "
                                       "(%4) e restano nella cartella.")
                            .arg(work.notArchived)
                            .arg(n)
                            .arg(folder, work.cause));
    if (work.notSaved > 0 && !controls.stopRequested())
        controls.report(QStringLiteral("%1 elementi su %2 della cartella \"%3\" non sono stati salvati con gli allegati "
                                       "compressi (%4) e restano come erano.")
                            .arg(work.notSaved)
                            .arg(n)
                            .arg(folder, work.cause));
    // 7: the deletion pass, once every duplicate is durable.
    if (!controls.stopRequested()) {
        const DeletionOutcome d = deletionPass(ns, controls, work.archived, [&] { ns.Flush(); });
        if (!d.durable)
            controls.report(QStringLiteral("Il file dati non ha potuto salvare le copie della cartella \"%1\" (%2): "
                                           "nessun elemento è stato cancellato.")
                                .arg(folder, d.cause));
        else if (d.notDeleted > 0)
            controls.report(QStringLiteral("%1 elementi archiviati della cartella \"%2\" non sono stati cancellati (%3) "
                                           "e restano nella cartella.")
                                .arg(d.notDeleted)
                                .arg(folder, d.cause));
    }
    // 8
    controls.progressEnd();
}

}  // namespace archive
