// The folders of a PST store: names, subfolders, deletion, delivery of new
// items and whole-folder copies in one transaction.
#include "internal.h"

#include "store/datafile/datafile.h"

namespace store::pststore {

using namespace pst::messaging::schema;

std::vector<std::pair<Nid, QString>> shownSubfolders(PstStore &store, Nid parent)
{
    // The ids and names are read in one read call, so both come from the same state of the file.
    // Names are then paired with ids by position, which relies on uniqueNames returning one name
    // per input and keeping the order. A folder without a display name enters as an empty string.
    return store.read([&] {
        std::vector<Nid> ids = store.ms().subfolders(parent);
        QStringList names;
        for (Nid id : ids)
            names << QString::fromStdString(store.ms().folderProperties(id).string(PidTagDisplayName).value_or(""));
        names = uniqueNames(names);
        std::vector<std::pair<Nid, QString>> shown;
        for (std::size_t i = 0; i < ids.size(); ++i)
            shown.emplace_back(ids[i], names[qsizetype(i)]);
        return shown;
    });
}

namespace {

// Compares against the shown (made unique) names, not the stored ones, and yields 0 when no
// sibling matches. The callers here take 0 as "no such folder".
Nid shownChild(PstStore &store, Nid parent, const QString &name)
{
    for (const auto &[id, shown] : shownSubfolders(store, parent))
        if (shown == name)
            return id;
    return 0;
}

}  // namespace

void PstFolder::check() const
{
    // Called first by most members, so a handle to a folder deleted since it was made throws
    // NotFound instead of reaching the message store.
    if (!store_->hasFolder(nid_))
        throw Error(ErrorKind::NotFound, QStringLiteral("La cartella non esiste più"));
}

QString PstFolder::Name() const
{
    check();
    // The top folder's name comes from the session name set by SetName when it had to differ.
    // Failing that, the file's own name is used, and then the default data file name.
    if (nid_ == store_->top()) {
        if (!store_->displayName().isEmpty())
            return store_->displayName();
        const QString own = store_->read([&] { return QString::fromStdString(store_->ms().displayName()); });
        return own.isEmpty() ? defaultDataFileName() : own;
    }
    const Nid parent = store_->read([&] { return store_->ms().parentOf(nid_); });
    // The name shown among its siblings, so Name agrees with Folders().Item(name). The stored name
    // is the fallback when the listing does not include this folder.
    for (const auto &[id, shown] : shownSubfolders(*store_, parent))
        if (id == nid_)
            return shown;
    return store_->read(
        [&] { return QString::fromStdString(store_->ms().folderProperties(nid_).string(PidTagDisplayName).value_or("")); });
}

void PstFolder::SetName(const QString &name)
{
    if (name.isEmpty())
        throw Error(ErrorKind::InvalidData, QStringLiteral("Una cartella deve avere un nome"));
    check();
    if (nid_ == store_->top()) {
        // The file keeps the name; the session shows it unique among the stores.
        store_->write(true, [&] { store_->ms().setDisplayName(name.toStdString()); });
        const QString shown = store_->shownName(name);
        // The session name is cleared when the shown name equals the stored one, so Name then
        // reads it back from the file.
        store_->setDisplayName(shown == name ? QString() : shown);
        return;
    }
    const Nid parent = store_->read([&] { return store_->ms().parentOf(nid_); });
    const Nid holder = shownChild(*store_, parent, name);
    // Only a different sibling blocks the rename. Renaming a folder to the name it already shows
    // goes through.
    if (holder && holder != nid_)
        throw Error(ErrorKind::Exists, QStringLiteral("Una cartella di nome \"%1\" esiste già").arg(name));
    store_->write(true, [&] { store_->ms().renameFolder(nid_, name.toStdString()); });
}

FoldersPtr PstFolder::Folders()
{
    check();
    return std::make_shared<PstFolders>(store_, nid_);
}

ItemsPtr PstFolder::Items()
{
    check();
    return std::make_shared<PstItems>(store_, nid_, std::nullopt);
}

int PstFolder::DefaultItemType() const
{
    check();
    return store_->read([&] {
        return pst::messaging::itemTypeOf(
            store_->ms().folderProperties(nid_).string(PidTagContainerClass).value_or("IPF.Note"));
    });
}

FolderPtr PstFolder::parentFolder()
{
    check();
    if (nid_ == store_->top())
        return nullptr;
    return store_->folder(store_->read([&] { return store_->ms().parentOf(nid_); }));
}

void PstFolder::Delete()
{
    // Tested before check(), so the top folder is refused as NotPossible even when it is missing.
    if (nid_ == store_->top())
        throw Error(ErrorKind::NotPossible, QStringLiteral("La cartella principale di un archivio non si può cancellare"));
    check();
    store_->requireWritable();
    // Runs as a non-addition write. The barrier first settles the pending additions, which must be
    // durable before anything is deleted.
    store_->durability().barrier();
    store_->write(false, [&] { store_->ms().deleteFolder(nid_); });
}

ItemPtr PstFolder::deliver(const MessageRecord &record)
{
    check();
    return store_->insert(nid_, record);
}

FolderPtr PstFolder::receiveCopy(Folder &source, const QString &name, bool copySubfolders, Folder *replacing)
{
    check();
    store_->requireWritable();
    std::optional<Nid> replaced;
    if (replacing) {
        const auto id = replacing->StoreID() == store_->storeId()
                            ? parseEntryId(replacing->EntryID(), store_->storeId(), kFolderKind)
                            : std::nullopt;
        // The replaced folder must belong to this store, parse as a folder entry id, still exist
        // and be a direct child of this folder. Otherwise nothing is written.
        if (!id || !store_->hasFolder(Nid(*id)) || store_->read([&] { return store_->ms().parentOf(Nid(*id)); }) != nid_)
            throw Error(ErrorKind::InvalidData,
                        QStringLiteral("La cartella da sostituire non è una sottocartella di \"%1\"").arg(Name()));
        replaced = Nid(*id);
        // Whatever waits on writes made so far is settled before any of
        // them can go with the replaced folder.
        store_->durability().barrier();
    }
    const QString free = freeFolderName(*this, name, replacing);
    const int itemType = source.DefaultItemType();
    Nid copy = 0;
    // One transaction: the copy and the removal of the folder it replaces
    // are committed together or not at all.
    store_->write(true, [&] {
        // The copy gets the container class of the source's default item type, not the source's
        // own class.
        copy = store_->ms().addFolder(nid_, free.toStdString(), pst::messaging::containerClassOf(itemType));
        store_->copyContents(source, copy, copySubfolders);
        if (replaced) {
            // The copy is made and filled before the replaced folder goes. Messages found only in
            // the replaced folder move into the copy first, so deleting it removes no sole copy.
            store_->keepWithoutCounterpart(*replaced, copy);
            store_->ms().deleteFolder(*replaced);
        }
    });
    return store_->folder(copy);
}

int PstFolders::Count()
{
    // Recomputed on each call, so it reflects folders added or deleted through other handles.
    return int(shownSubfolders(*store_, parent_).size());
}

FolderPtr PstFolders::Item(int index)
{
    const auto kids = shownSubfolders(*store_, parent_);
    // Indexes are 1-based: with 3 subfolders, Item(1) is kids[0] and Item(3) is kids[2], while
    // Item(0) or Item(4) throws NotFound.
    if (index < 1 || std::size_t(index) > kids.size())
        throw Error(ErrorKind::NotFound, QStringLiteral("Nessuna cartella al numero %1").arg(index));
    return std::make_shared<PstFolder>(store_, kids[std::size_t(index - 1)].first);
}

FolderPtr PstFolders::Item(const QString &name)
{
    const Nid id = shownChild(*store_, parent_, name);
    if (!id)
        throw Error(ErrorKind::NotFound, QStringLiteral("Nessuna cartella si chiama \"%1\"").arg(name));
    return std::make_shared<PstFolder>(store_, id);
}

FolderPtr PstFolders::Add(const QString &name, int folderType)
{
    const auto [itemType, messageClass] = folderTypeInfo(folderType);
    if (name.isEmpty())
        throw Error(ErrorKind::InvalidData, QStringLiteral("Una cartella deve avere un nome"));
    if (!store_->hasFolder(parent_))
        throw Error(ErrorKind::NotFound, QStringLiteral("La cartella non esiste più"));
    // Duplicates are judged by shown names, so a name that uniqueNames produced for an existing
    // sibling is also refused.
    if (shownChild(*store_, parent_, name))
        throw Error(ErrorKind::Exists, QStringLiteral("Una cartella di nome \"%1\" esiste già").arg(name));
    Nid made = 0;
    store_->write(true, [&] {
        made = store_->ms().addFolder(parent_, name.toStdString(), pst::messaging::containerClassOf(itemType));
    });
    return std::make_shared<PstFolder>(store_, made);
}

FolderPtr PstFolders::GetLast()
{
    const auto kids = shownSubfolders(*store_, parent_);
    if (kids.empty())
        throw Error(ErrorKind::NotFound, QStringLiteral("La cartella non ha sottocartelle"));
    // The last subfolder in the file's order, not by name.
    return std::make_shared<PstFolder>(store_, kids.back().first);
}

}  // namespace store::pststore
