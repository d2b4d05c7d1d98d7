#include "export.h"

#include "compress/compressor.h"
#include "store/backend.h"
#include "store/msg/msgfile.h"
#include "tree/nodepath.h"

#include <QDir>
#include <QFileInfo>

#include <vector>

namespace archive {

QString pulisci(const QString &stringa)
{
    QString result;
    result.reserve(stringa.size());
    for (const QChar c : stringa) {
        switch (c.unicode()) {
        case '/': case '<': case '>': case '?': case '*': case ':': case '\\': case '|': case 0:
            break;
        case '"':
            result += QLatin1Char('\'');
            break;
        default:
            result += c;
        }
    }
    return result;
}

QString timeText(const QDateTime &received)
{
    return received.toLocalTime().toString(QStringLiteral("yyyyMMddHHmmss"));
}

namespace {

// The longest prefix of `text` whose UTF-8 form fits `bytes`, never
// splitting a character (nor a surrogate pair).
QString cutToBytes(const QString &text, int bytes)
{
    if (text.toUtf8().size() <= bytes)
        return text;
    int used = 0, i = 0;
    while (i < text.size()) {
        const int step = (text.at(i).isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const int size = int(text.mid(i, step).toUtf8().size());
        if (used + size > bytes)
            break;
        used += size;
        i += step;
    }
    return text.left(i);
}

// Cuts to `length` UTF-16 units without splitting a surrogate pair.
QString cutToLength(const QString &text, int length)
{
    if (text.size() <= length)
        return text;
    if (length > 0 && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

}  // namespace

QString directoryLevel(const QString &folderName)
{
    if (folderName.isEmpty() || folderName == QLatin1String(".") || folderName == QLatin1String("..") ||
        folderName.contains(QLatin1Char('/')) || folderName.contains(QChar(0)))
        return QString();
    return cutToBytes(folderName, kMaxComponentBytes);
}

QString messageFileName(const QString &base, int copy)
{
    const QString suffix = (copy > 1 ? QStringLiteral(" (%1)").arg(copy) : QString()) + QStringLiteral(".msg");
    QString name = cutToLength(base, kMaxNameLength + 4 - int(suffix.size()));
    const int slash = int(name.lastIndexOf(QLatin1Char('/')));
    const QString file = name.mid(slash + 1);
    const QString fitted = cutToBytes(file, kMaxComponentBytes - int(suffix.toUtf8().size()));
    return name.left(slash + 1) + fitted + suffix;
}

namespace {

// The items of one folder's export, walked by index; deletions are made by
// identifier after the walk, so the walk never sees them.
struct FolderExport {
    store::Namespace &ns;
    RunControls &controls;
    compress::AttachmentCompressor &compressor;
    QString direc;
    bool writable;  // false when a level of the path could not be made safely
    std::vector<QString> deletionList;
    QString time;   // carried over from the previous item when unreadable
    QString base;
    qint64 failed = 0;  // items whose file could not be written

    // Writes the item (or its compressed copy) under a name that no file
    // has yet; true when the file was written completely.
    bool save(const store::ItemPtr &item);
    bool saveAs(store::Item &item);
    void deletionPass();
};

bool FolderExport::saveAs(store::Item &item)
{
    if (!writable)
        return false;
    for (int copy = 1;; ++copy) {
        const QString name = messageFileName(base, copy);
        // A cut that falls inside the directory part would put the file
        // somewhere else: such a name is not written at all.
        if (!name.startsWith(direc + QLatin1Char('/')) || name.indexOf(QLatin1Char('/'), direc.size() + 1) >= 0)
            return false;
        if (QFileInfo::exists(name))
            continue;
        try {
            item.SaveAs(name);
            return true;
        } catch (const store::Error &e) {
            // Taken in the meantime: try the next number; anything else fails.
            if (e.kind() != store::ErrorKind::Exists)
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
    if (!store::ignoreFailure([&] { copy = store::detachedCopy(*item); }) || !copy)
        return false;
    store::ignoreFailure([&] { compressor.comprimiallegati(*copy); });
    const bool written = saveAs(*copy);
    store::ignoreFailure([&] { copy->Save(); });
    store::ignoreFailure([&] { copy->Delete(); });
    return written;
}

void FolderExport::deletionPass()
{
    if (!controls.deleteArchived())
        return;
    // The message files must be on disk before any original goes.
    if (!deletionList.empty() && !store::ignoreFailure([&] { store::syncMessageFiles(direc); }))
        return;
    const qint64 m = qint64(deletionList.size());
    controls.progressStart(m);
    qint64 kept = 0;
    QString why;
    for (qint64 k = 1; k <= m && !controls.stopRequested(); ++k) {
        controls.progressStep(k);
        const QString &id = deletionList[std::size_t(k - 1)];
        if (!id.isEmpty()) {
            try {
                ns.GetItemFromID(id)->Delete();
            } catch (const store::Error &e) {
                // Items gone meanwhile need no deletion; any other refusal is told.
                if (e.kind() != store::ErrorKind::NotFound && ++kept == 1)
                    why = e.message();
            }
        }
        controls.pumpEvents();
    }
    if (kept > 0)
        controls.report(QStringLiteral("%1 elementi archiviati in %2 non sono stati cancellati e restano nella cartella: %3")
                            .arg(kept)
                            .arg(direc, why));
}

}  // namespace

void vestrano(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
              const QString &strnodo, const QString &direc)
{
    // 1: the directory walk, one level per component after the root.
    if (direc.isEmpty()) {
        controls.report(QStringLiteral("Nessuna directory di destinazione indicata per la cartella \"%1\": "
                                       "la cartella non è stata archiviata.")
                            .arg(tree::nodePathComponents(strnodo).join(QLatin1Char('/'))));
        return;
    }
    QString dir = direc;
    if (dir.endsWith(QLatin1Char('/')))
        dir.chop(1);
    const QStringList components = tree::nodePathComponents(strnodo);
    store::FolderPtr folder;
    bool writable = true;
    for (int i = 0; i < components.size(); ++i) {
        try {
            folder = i == 0 ? ns.Folders()->Item(components[i]) : folder->Folders()->Item(components[i]);
        } catch (const store::Error &e) {
            const QString path = components.mid(0, i + 1).join(QLatin1Char('/'));
            // A store that cannot answer (a server that went away) says why.
            if (e.kind() == store::ErrorKind::NotFound)
                controls.report(QStringLiteral("La cartella \"%1\" non esiste più: non è stata archiviata.").arg(path));
            else
                controls.report(QStringLiteral("La cartella \"%1\" non è stata archiviata: %2").arg(path, e.message()));
            return;
        }
        const QString level = directoryLevel(components[i]);
        if (level.isEmpty())
            writable = false;  // a name no directory may carry: nothing at or below it is made
        if (!writable)
            continue;
        dir += QLatin1Char('/') + level;
        QDir().mkdir(dir);
    }
    if (!folder)
        return;  // the root names no folder
    writable = writable && QFileInfo(dir).isDir();

    // 2: the selection, then every item by index.
    store::ItemsPtr selection = filtraoggetti(controls, folder);
    FolderExport ex{ns, controls, compressor, dir, writable, {}, {}, {}, 0};
    qint64 n = 0;
    if (selection)
        store::ignoreFailure([&] { n = selection->Count(); });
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
        if (!store::ignoreFailure([&] { ex.base = dir + QLatin1Char('/') + ex.time + QLatin1Char(' ') + pulisci(item->Subject()); }) &&
            ex.base.isEmpty())
            ex.base = dir + QLatin1Char('/') + ex.time + QLatin1Char(' ');
        QString id;
        store::ignoreFailure([&] { id = item->EntryID(); });
        // Only an item whose file was written completely may be deleted.
        if (ex.save(item))
            ex.deletionList.push_back(id);
        else
            ++ex.failed;
    }
    if (ex.failed > 0 && !controls.stopRequested())
        controls.report(QStringLiteral("%1 elementi su %2 della cartella \"%3\" non sono stati archiviati in %4 "
                                       "e restano nella cartella.")
                            .arg(ex.failed)
                            .arg(n)
                            .arg(components.join(QLatin1Char('/')), dir));
    // 3: the deletion pass, once every item of the folder is written.
    if (!controls.stopRequested())
        ex.deletionPass();
    controls.progressEnd();
}

}  // namespace archive
