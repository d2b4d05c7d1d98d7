#include "export.h"

#include "causes.h"
#include "deletion.h"
#include "itemwalk.h"
#include "messagefileproof.h"
#include "mirror.h"
#include "writerpool.h"

#include "compress/compressor.h"
#include "store/backend.h"
#include "store/msg/msgfile.h"
#include "tree/nodepath.h"

#include <QFile>
#include <QRegularExpression>
#include <QSet>
#include <QLocale>

#include <cerrno>
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

namespace archive {

namespace {

// What became of one item's message file.
struct Written {
    bool ok = false;
    QString name;   // the file that holds the item
    QString cause;  // why not, in Italian
    QString subject;  // for the run's record
};

// Whether transport headers name their message (a Message-ID header): only
// then does a file found under the item's name count as the item archived
// by an earlier run.
bool identifiesMessage(const QString &headers)
{
    static const QRegularExpression messageId(QStringLiteral("(^|\\r\\n)message-id:[ \\t]*<?[^\\s>]+"),
                                              QRegularExpression::CaseInsensitiveOption);
    return messageId.match(headers).hasMatch();
}

// The items of one folder's export, walked by index; deletions are made by
// identifier after the walk, so the walk never sees them. The files are
// written by the pool while the walk goes on: a name is claimed here, in the
// order of the items, so that equal names number alike on every run.
struct FolderExport {
    FolderExport(store::Namespace &n, RunControls &c, compress::AttachmentCompressor &z, WriterPool &p, QString d,
                 std::unique_ptr<store::MessageDirectory> t)
        : ns(n), controls(c), compressor(z), pool(p), direc(std::move(d)), target(std::move(t))
    {
    }

    store::Namespace &ns;
    RunControls &controls;
    compress::AttachmentCompressor &compressor;
    WriterPool &pool;
    QString direc;
    std::unique_ptr<store::MessageDirectory> target;  // nullptr: no level could be made safely
    QString levelCause;                               // why not
    QString time;  // carried over from the previous item when unreadable
    QString base;
    // One slot per item handed to the writers (a deque keeps them in place
    // while it grows), with the item's identifier.
    std::deque<Written> written;
    std::vector<QString> ids;
    std::vector<QString> headers;  // what each item's file must carry
    // Items whose file an earlier run wrote already: written anew only when
    // nothing is deleted (a run without deletion adds its files, as always).
    struct Recognised {
        std::size_t slot;
        store::ItemPtr item;
        QString stem;
    };
    std::vector<Recognised> recognised;
    std::mutex namesMutex;
    QSet<QString> claimed;  // names of files being written
    // The names in the directory when the folder's export began (as the
    // file system spells them): a name not among them needs no look-up,
    // since a file made there meanwhile is refused by the writer itself.
    std::unordered_set<std::string> present;
    bool listed = false;  // `present` could be read
    std::vector<Archived> deletionList;
    qint64 failed = 0;  // items whose file could not be written
    Causes writeCauses;
    Kept kept;  // archived items still in the folder
    QString syncFailure;  // why the files could not be made durable

    // Hands the item (or its compressed copy) to the writers, for a file
    // under a name that no file has yet.
    void save(const store::ItemPtr &item, const QString &id);
    // Reads the names in the directory (once, before the first claim).
    void listPresent();
    // Claims the first free name for `stem` from `copy` on; "" when the
    // name would not stay in the directory (a cut inside the directory part).
    // With `expected` headers (of a message that names itself), a file found
    // under one of the names that an earlier run wrote for the same message
    // is claimed instead, and `found` set: the item is archived already.
    QString claim(const QString &stem, int &copy, const QString &expected = QString(), bool *found = nullptr);
    // Writes `item` on a writer thread under `name` (claimed for `stem` with
    // the number `copy`), trying the next numbers while a name is taken
    // meanwhile.
    void write(const store::ItemPtr &item, const QString &stem, int copy, QString name, Written &slot);
    // Waits for the writers and takes stock, in the order of the items.
    void collect();
    // Writes the recognised items after all, under free names, and takes
    // stock of them (for a run that deletes nothing).
    void writeRecognised();
    // Makes the folder's message files durable: before any original goes,
    // and before the run says it is done (a removable disk may go next).
    bool makeDurable();
};

void FolderExport::listPresent()
{
    if (!target)
        return;
    const int fd = ::openat(target->fd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0)
        return;
    DIR *dir = ::fdopendir(fd);
    if (!dir) {
        ::close(fd);
        return;
    }
    errno = 0;
    while (const dirent *e = ::readdir(dir))
        present.emplace(e->d_name);
    listed = errno == 0;  // a listing cut short is no listing
    ::closedir(dir);
    if (!listed)
        present.clear();
}

QString FolderExport::claim(const QString &stem, int &copy, const QString &expected, bool *found)
{
    std::lock_guard lock(namesMutex);
    for (;; ++copy) {
        const QString name = messageFileName(stem, copy);
        // A cut that falls inside the directory part would put the file
        // somewhere else: such a name is not written at all.
        if (!name.startsWith(direc + QLatin1Char('/')) || name.indexOf(QLatin1Char('/'), direc.size() + 1) >= 0)
            return QString();
        // A name taken already costs no conversion; one taken meanwhile is
        // still never replaced (the writer refuses it).
        struct stat st;
        if (claimed.contains(name))
            continue;
        const QString inDir = name.mid(direc.size() + 1);
        const QByteArray encoded = QFile::encodeName(inDir);
        if ((!listed || present.count(std::string(encoded.constData(), std::size_t(encoded.size())))) &&
            ::fstatat(target->fd(), encoded.constData(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
            // An earlier run (stopped or killed before its deletions) may
            // have archived this very message here: then it is not written
            // twice.
            QString there;
            if (found && S_ISREG(st.st_mode) &&
                store::ignoreFailure([&] { there = readTransportHeaders(target->fd(), inDir); }) && there == expected) {
                claimed.insert(name);
                *found = true;
                return name;
            }
            continue;
        }
        claimed.insert(name);
        return name;
    }
}

void FolderExport::write(const store::ItemPtr &item, const QString &stem, int copy, QString name, Written &slot)
{
    while (!name.isEmpty()) {
        try {
            item->SaveAs(name);
            slot.ok = true;
            slot.name = name;
            return;
        } catch (const store::Error &e) {
            // Taken in the meantime: the next number.
            if (e.kind() != store::ErrorKind::Exists) {
                slot.cause = causeOf(e);
                return;
            }
        }
        name = claim(stem, ++copy);
    }
    slot.cause = causeText(ENAMETOOLONG);
}

void FolderExport::save(const store::ItemPtr &item, const QString &id)
{
    ids.push_back(id);
    QString &carried = headers.emplace_back();
    Written &slot = written.emplace_back();
    if (!target) {
        store::ignoreFailure([&] { slot.subject = item->Subject(); });
        slot.cause = levelCause;
        return;
    }
    // "Con Compressione" is read for every item; a test that cannot be
    // evaluated sends the item on towards the compressed copy. The subject,
    // read for the name, has made the message reachable without the store,
    // so the writer parses and writes it on its own thread.
    const bool loaded = store::ignoreFailure([&] { slot.subject = item->Subject(); });
    store::ItemPtr saving = item;
    bool compressing = controls.compress();
    // Whether the copy's attachments are still to be compressed, by the
    // writer that writes its file.
    bool packLater = false;
    // Whether the writer still has to see whether the item has attachments
    // (then it compresses a copy) or not (then it writes the item).
    bool countLater = false;
    // A completed follow-up keeps its attachments; its flag is read once,
    // when compression is asked for.
    std::optional<bool> completedFlag;
    const auto completed = [&] {
        if (!completedFlag) {
            int flag = -1;
            store::ignoreFailure([&] { flag = item->FlagStatus(); });
            completedFlag = flag == store::olFlagComplete;
        }
        return *completedFlag;
    };
    // The item's transport headers, when read for the comparison below.
    QString fromItem;
    auto *mimeItem = dynamic_cast<store::MimeItem *>(item.get());
    if (compressing && loaded && mimeItem) {
        // Counting a MIME message's attachments parses it: left to the
        // writer, which parses it anyway for its file, when the file says
        // the same of the message whether it is written from the item or
        // from its copy (a store may write an item's own file otherwise).
        if (completed()) {
            compressing = false;
        } else {
            QString fromCopy;
            if (store::ignoreFailure([&] {
                    fromItem = expectedTransportHeaders(*item);
                    fromCopy = expectedTransportHeaders(*store::detachedCopy(*item));
                }) &&
                fromItem == fromCopy)
                countLater = true;
        }
    }
    if (compressing && !countLater)
        store::ignoreFailure([&] { compressing = item->Attachments()->Count() > 0; });
    if (compressing && !countLater) {
        if (!completed()) {
            // The compressed copy: the item itself is never changed. The copy
            // lives in memory only, so that no duplicate ever appears in the
            // user's folder (where a server or a sync tool would see it, and
            // a crash would leave it).
            try {
                saving = store::detachedCopy(*item);
            } catch (const store::Error &e) {
                slot.cause = causeOf(e);
                return;
            }
            // A copy of a MIME message needs the store no more: its writer
            // compresses it, beside the run. A store's own copy is
            // compressed here, where the store is.
            if (loaded && mimeItem)
                packLater = true;
            else
                store::ignoreFailure([&] { compressor.comprimiallegati(*saving); });
        }
    }
    // What the writer writes: the item, or its compressed copy. A count
    // that fails sends the item on towards the compressed copy, as above.
    // Throws store::Error when the copy cannot be made.
    const auto pack = [this, packLater, countLater](const store::ItemPtr &from) -> store::ItemPtr {
        if (countLater) {
            int count = -1;
            store::ignoreFailure([&] { count = from->Attachments()->Count(); });
            if (count == 0)
                return from;
            // The message parsed for the count moves into the copy.
            store::ItemPtr copy = store::detachedCopyTakingParse(*from);
            store::ignoreFailure([&] { compressor.comprimiallegati(*copy); });
            return copy;
        }
        if (packLater)
            store::ignoreFailure([&] { compressor.comprimiallegati(*from); });
        return from;
    };
    std::int64_t bytes = 0;
    store::ignoreFailure([&] { bytes = item->Size(); });
    // What the file must carry, for the proof before the original goes:
    // the headers of what is written (a store may write an item's own
    // file otherwise than its compressed copy's).
    // With the count left to the writer, the item itself is what goes on, and
    // its headers were read above.
    try {
        carried = countLater ? fromItem : expectedTransportHeaders(*saving);
    } catch (const store::Error &e) {
        slot.cause = causeOf(e);
        return;
    }
    // The name is claimed here, in the order of the items, so that equal
    // names are numbered alike on every run.
    int copy = 1;
    bool archivedBefore = false;
    QString name = claim(base, copy, carried, identifiesMessage(carried) ? &archivedBefore : nullptr);
    if (archivedBefore) {
        store::ItemPtr packed;  // written again only by a run that deletes nothing
        try {
            packed = pack(saving);
        } catch (const store::Error &e) {
            slot.cause = causeOf(e);
            return;
        }
        slot.ok = true;
        slot.name = name;
        recognised.push_back({written.size() - 1, packed, base});
        return;
    }
    if (!loaded) {
        // A message that could not be read: tried here, where the store is.
        write(saving, base, copy, name, slot);
        return;
    }
    pool.submit(
        [this, pack, saving, stem = base, copy, name, &slot] {
            store::ItemPtr packed;
            try {
                packed = pack(saving);
            } catch (const store::Error &e) {
                slot.cause = causeOf(e);
                return;
            }
            write(packed, stem, copy, name, slot);
        },
        bytes);
}

void FolderExport::collect()
{
    pool.wait();
    deletionList.reserve(written.size());
    for (std::size_t i = 0; i < written.size(); ++i) {
        // Only an item whose file was written completely may be deleted.
        if (written[i].ok) {
            // The proof reads the file back once it is durable, on a writer
            // ahead of the deletions; the file stays open, and right before
            // the original goes it must still be the very file proven.
            const QString name = written[i].name.mid(direc.size() + 1);
            deletionList.push_back({ids[i], nullptr, [fd = target->fd(), name, expected = headers[i]] {
                                        auto proven = std::make_shared<ProvenMessageFile>(fd, name, expected);
                                        return std::function<void()>([proven, fd, name, expected] {
                                            proven->confirm(fd, name, expected);
                                        });
                                    }});
            controls.record().archived(ids[i], written[i].subject, written[i].name);
        } else {
            controls.record().notArchived(ids[i], written[i].subject, written[i].cause);
            ++failed;
            writeCauses.add(written[i].cause);
        }
    }
}

void FolderExport::writeRecognised()
{
    if (recognised.empty())
        return;
    for (const Recognised &r : recognised) {
        Written &slot = written[r.slot];
        slot = Written{};
        int copy = 1;
        const QString name = claim(r.stem, copy);
        pool.submit([this, item = r.item, stem = r.stem, copy, name, &slot] { write(item, stem, copy, name, slot); }, 0);
    }
    pool.wait();
    for (const Recognised &r : recognised) {
        if (!written[r.slot].ok) {
            ++failed;
            writeCauses.add(written[r.slot].cause);
        }
    }
}

bool FolderExport::makeDurable()
{
    if (!target || deletionList.empty())
        return true;
    try {
        // The sync does not use the store: the window may meanwhile.
        controls.awayFromStore([&] { target->sync(); });
        return true;
    } catch (const store::Error &e) {
        const int error = target->takeLastError();
        syncFailure = error ? causeText(error) : causeOf(e);
        return false;
    }
}

}  // namespace

int vestrano(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
             WriterPool &pool, const QString &strnodo, const QString &direc, bool &durable)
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
    FolderExport ex(ns, controls, compressor, pool, mirrored, walk.finish());
    ex.listPresent();
    if (!ex.target)
        ex.levelCause = walk.error() == ELOOP ? QStringLiteral("\"%1\" è un collegamento simbolico").arg(where)
                                              : QStringLiteral("%1 (%2)").arg(causeText(walk.error()), where);

    controls.folderStarted(folderName);
    controls.record().folderStarted(strnodo, ex.direc);
    // 2: the selection, then every item by index.
    const qint64 n = walkItems(controls, folder, folderName, [&](const store::ItemPtr &item) {
        store::ignoreFailure([&] { ex.time = timeText(item->ReceivedTime()); });
        // An unreadable subject keeps the previous item's name; the first
        // item of a folder then gets a name without a subject, never a name
        // outside the directory.
        if (!store::ignoreFailure([&] { ex.base = ex.direc + QLatin1Char('/') + ex.time + QLatin1Char(' ') + pulisci(item->Subject()); }) &&
            ex.base.isEmpty())
            ex.base = ex.direc + QLatin1Char('/') + ex.time + QLatin1Char(' ');
        QString id;
        store::ignoreFailure([&] { id = item->EntryID(); });
        ex.save(item, id);
    });
    ex.collect();
    // 3: the deletion pass, once every item of the folder is written and
    // durable. "Con Cancellazione" is read here, once. After a stop too:
    // the files written so far are made durable and exactly their
    // originals deleted, so that the next run does not archive them twice.
    {
        const bool deleting = controls.deleteArchived();
        if (!deleting)
            ex.writeRecognised();
        if (ex.makeDurable()) {
            if (deleting)
                ex.kept = deletionPass(ns, controls, ex.deletionList, &pool);
        } else if (deleting) {
            controls.record().nothingDeleted(ex.syncFailure);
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
        durable = false;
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
