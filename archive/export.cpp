#include "export.h"

#include "causes.h"
#include "deletion.h"
#include "mirror.h"

#include "compress/compressor.h"
#include "store/backend.h"
#include "store/msg/msgfile.h"
#include "tree/nodepath.h"

#include <QFile>
#include <QLocale>

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <optional>
#include <vector>

namespace archive {

namespace {

// The items of one folder's export, walked by index; deletions are made by
// identifier after the walk, so the walk never sees them.
struct FolderExport {
    store::Namespace &ns;
    RunControls &controls;
    compress::AttachmentCompressor &compressor;
    QString direc;
    std::unique_ptr<store::MessageDirectory> target;  // nullptr: no level could be made safely
    QString levelCause;                               // why not
    std::vector<Archived> deletionList;
    QString time;  // carried over from the previous item when unreadable
    QString base;
    qint64 failed = 0;  // items whose file could not be written
    Causes writeCauses;
    Kept kept;  // archived items still in the folder
    QString syncFailure;  // why the files could not be made durable

    // Writes the item (or its compressed copy) under a name that no file
    // has yet; true when the file was written completely.
    bool save(const store::ItemPtr &item);
    bool saveAs(store::Item &item);
    // Makes the folder's message files durable: before any original goes,
    // and before the run says it is done (a removable disk may go next).
    bool makeDurable();
};

bool FolderExport::saveAs(store::Item &item)
{
    if (!target) {
        writeCauses.add(levelCause);
        return false;
    }
    for (int copy = 1;; ++copy) {
        const QString name = messageFileName(base, copy);
        // A cut that falls inside the directory part would put the file
        // somewhere else: such a name is not written at all.
        if (!name.startsWith(direc + QLatin1Char('/')) || name.indexOf(QLatin1Char('/'), direc.size() + 1) >= 0) {
            writeCauses.add(causeText(ENAMETOOLONG));
            return false;
        }
        // A name taken already costs no conversion; one taken meanwhile is
        // still never replaced (the writer refuses it).
        struct stat st;
        if (::fstatat(target->fd(), QFile::encodeName(name.mid(direc.size() + 1)).constData(), &st,
                      AT_SYMLINK_NOFOLLOW) == 0)
            continue;
        try {
            target->takeLastError();  // the cause of this attempt only
            item.SaveAs(name);
            return true;
        } catch (const store::Error &e) {
            // Taken already, or in the meantime: try the next number.
            if (e.kind() == store::ErrorKind::Exists)
                continue;
            const int error = target->takeLastError();
            writeCauses.add(error ? causeText(error) : causeOf(e));
            return false;
        }
    }
}

bool FolderExport::save(const store::ItemPtr &item)
{
    // Both tests are read for every item; a test that cannot be evaluated
    // sends the item on towards the compressed copy.
    bool hasAttachments = true;
    store::ignoreFailure([&] { hasAttachments = item->Attachments()->Count() > 0; });
    if (!(hasAttachments && controls.compress()))
        return saveAs(*item);
    int flag = -1;
    store::ignoreFailure([&] { flag = item->FlagStatus(); });
    if (flag == store::olFlagComplete)
        return saveAs(*item);

    // The compressed copy: the item itself is never changed. The copy lives
    // in memory only, so that no duplicate ever appears in the user's folder
    // (where a server or a sync tool would see it, and a crash would leave it).
    store::ItemPtr copy;
    try {
        copy = store::detachedCopy(*item);
    } catch (const store::Error &e) {
        writeCauses.add(causeOf(e));
        return false;
    }
    store::ignoreFailure([&] { compressor.comprimiallegati(*copy); });
    const bool written = saveAs(*copy);
    store::ignoreFailure([&] { copy->Save(); });
    store::ignoreFailure([&] { copy->Delete(); });
    return written;
}

bool FolderExport::makeDurable()
{
    if (!target || deletionList.empty())
        return true;
    try {
        target->sync();
        return true;
    } catch (const store::Error &e) {
        const int error = target->takeLastError();
        syncFailure = error ? causeText(error) : causeOf(e);
        return false;
    }
}

}  // namespace

int vestrano(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
             const QString &strnodo, const QString &direc)
{
    const QStringList components = tree::nodePathComponents(strnodo);
    const QString folderName = folderText(strnodo);
    if (direc.isEmpty()) {
        controls.report(QStringLiteral("Nessuna directory di destinazione indicata per la cartella \"%1\": "
                                       "la cartella non è stata archiviata.")
                            .arg(folderName));
        return 0;
    }
    QString dir = direc;
    if (dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    // 1: the directory walk, one level per component after the root, below
    // a destination that must exist.
    MirrorWalk walk(dir);
    if (walk.failed())
        return walk.error();
    store::FolderPtr folder;
    QString mirrored = dir;  // where the folder's files belong
    for (int i = 0; i < components.size(); ++i) {
        try {
            folder = i == 0 ? ns.Folders()->Item(components[i]) : folder->Folders()->Item(components[i]);
        } catch (const store::Error &e) {
            // A store that cannot answer (a server that went away) says why.
            if (e.kind() == store::ErrorKind::NotFound)
                controls.report(QStringLiteral("La cartella \"%1\" non esiste più: non è stata archiviata.")
                                    .arg(components.mid(0, i + 1).join(QLatin1Char('/'))));
            else
                controls.report(QStringLiteral("La cartella \"%1\" non è stata archiviata: %2")
                                    .arg(components.mid(0, i + 1).join(QLatin1Char('/')), e.message()));
            return 0;
        }
        // A name no directory may carry, or a level that cannot be made or
        // is a link: nothing at or below it is made.
        const QString level = directoryLevel(components[i]);
        mirrored += QLatin1Char('/') + (level.isEmpty() ? components[i] : level);
        if (level.isEmpty())
            walk.refuse(components[i]);
        else
            walk.descend(level);
    }
    if (!folder)
        return 0;  // the root names no folder
    const QString where = walk.failed() ? walk.failedPath() : walk.path();
    FolderExport ex{ns, controls, compressor, mirrored, walk.finish(), {}, {}, {}, {}, 0, {}, {}, {}};
    if (!ex.target)
        ex.levelCause = walk.error() == ELOOP ? QStringLiteral("\"%1\" è un collegamento simbolico").arg(where)
                                              : QStringLiteral("%1 (%2)").arg(causeText(walk.error()), where);

    // 2: the selection, then every item by index.
    std::optional<store::Error> unreadable;
    store::ItemsPtr selection = filtraoggetti(controls, folder, QLocale(), &unreadable);
    qint64 n = 0;
    if (selection) {
        try {
            n = selection->Count();
        } catch (const store::Error &e) {
            unreadable.emplace(e);
        }
    }
    if (unreadable)
        controls.report(QStringLiteral("La cartella \"%1\" non può essere letta (%2): non è stata archiviata.")
                            .arg(folderName, causeOf(*unreadable)));
    controls.progressStart(n);
    ex.deletionList.reserve(std::size_t(n));
    for (qint64 j = 1; j <= n && !controls.stopRequested(); ++j) {
        controls.progressStep(j);
        store::ItemPtr item;
        if (!store::ignoreFailure([&] { item = selection->Item(int(j)); }) || !item)
            continue;
        store::ignoreFailure([&] { ex.time = timeText(item->ReceivedTime()); });
        // An unreadable subject keeps the previous item's name; the first
        // item of a folder then gets a name without a subject, never a name
        // outside the directory.
        if (!store::ignoreFailure([&] { ex.base = ex.direc + QLatin1Char('/') + ex.time + QLatin1Char(' ') + pulisci(item->Subject()); }) &&
            ex.base.isEmpty())
            ex.base = ex.direc + QLatin1Char('/') + ex.time + QLatin1Char(' ');
        QString id;
        store::ignoreFailure([&] { id = item->EntryID(); });
        // Only an item whose file was written completely may be deleted.
        if (ex.save(item))
            ex.deletionList.push_back({id, {}});
        else
            ++ex.failed;
    }
    // 3: the deletion pass, once every item of the folder is written and
    // durable. "Con Cancellazione" is read here, once.
    if (!controls.stopRequested()) {
        const bool deleting = controls.deleteArchived();
        if (ex.makeDurable()) {
            if (deleting)
                ex.kept = deletionPass(ns, controls, ex.deletionList);
        } else if (deleting) {
            ex.syncFailure += QStringLiteral(": nessun elemento è stato cancellato");
        }
    }
    controls.progressEnd();

    // What the folder kept, said once, with the causes.
    QStringList said;
    if (ex.failed > 0)
        said << QStringLiteral("%1 elementi su %2 della cartella \"%3\" non sono stati archiviati in %4 "
                               "e restano nella cartella: %5.")
                    .arg(ex.failed)
                    .arg(n)
                    .arg(folderName, ex.direc, ex.writeCauses.text());
    if (!ex.syncFailure.isEmpty())
        said << QStringLiteral("I file della cartella \"%1\" non sono stati registrati su disco in modo permanente: %2.")
                    .arg(folderName, ex.syncFailure);
    if (ex.kept.count > 0)
        said << keptText(ex.kept, folderName);
    if (!said.isEmpty() && !controls.stopRequested())
        controls.report(said.join(QLatin1Char('\n')));
    return 0;
}

}  // namespace archive
