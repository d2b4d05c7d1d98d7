/*
 * Builds the store namespace from a profile: each profile entry may open several backends, and
 * each is attached only if no open store has the same store identifier, after which its shown name
 * is made unique and it shares the namespace's single Durability object. NamespaceFolders exposes
 * a snapshot of the attached backends' root folders, and LocalApplication hands out the one
 * namespace. Identifier lookups ask each backend in attach order whether it owns an identifier.
 * Barrier, sync and the collected move failures are handled in Flush, RemoveStore and the
 * destructor, and renaming notices queue up until takeNotices collects them.
 */
#include "application.h"

#include "backends.h"
#include "datafile/datafile.h"
#include "pststore/pststore.h"

#include <QFileInfo>

namespace store {

namespace {

class NamespaceFolders : public Folders {
public:
    // Holds its own copy of the backend list taken when Folders() was called, so stores added or
    // removed later do not show here.
    explicit NamespaceFolders(std::vector<BackendPtr> stores) : stores_(std::move(stores)) {}
    int Count() override { return int(stores_.size()); }
    FolderPtr Item(int index) override
    {
        // Indexes are 1-based: with three stores, 1 to 3 are valid and 0 or 4 is NotFound.
        if (index < 1 || index > Count())
            throw Error(ErrorKind::NotFound, QStringLiteral("No store at index %1").arg(index));
        return stores_[std::size_t(index - 1)]->root();
    }
    FolderPtr Item(const QString &name) override
    {
        // The first store in attach order whose root reports that name wins.
        for (const BackendPtr &b : stores_) {
            FolderPtr root = b->root();
            if (root->Name() == name)
                return root;
        }
        throw Error(ErrorKind::NotFound, QStringLiteral("No store is named \"%1\"").arg(name));
    }
    FolderPtr Add(const QString &, int) override
    {
        throw Error(ErrorKind::NotPossible, QStringLiteral("Stores are added with AddStore"));
    }
    FolderPtr GetLast() override
    {
        if (stores_.empty())
            throw Error(ErrorKind::NotFound, QStringLiteral("The profile has no stores"));
        return stores_.back()->root();
    }

private:
    std::vector<BackendPtr> stores_;
};

class LocalNamespace : public Namespace {
public:
    // A failing barrier is swallowed because a destructor must not throw. Each store's name rule
    // is cleared before closing, since that rule captures this namespace, and each close failure
    // is ignored so the remaining stores are still closed.
    ~LocalNamespace() override
    {
        try {
            durability_->barrier();
        } catch (const Error &) {
        }
        for (const BackendPtr &b : stores_) {
            b->setNameRule({});
            ignoreFailure([&] { b->close(); });
        }
    }

    void open(const Profile &profile)
    {
        // If opening or attaching throws part way through, the stores attached so far stay in
        // stores_ and are closed by the destructor when createApplication's namespace is released.
        for (const StoreEntry &entry : profile.stores)
            for (BackendPtr &store : openStores(entry))
                attach(std::move(store));
    }

    FoldersPtr Folders() override { return std::make_shared<NamespaceFolders>(stores_); }

    ItemPtr GetItemFromID(const QString &entryId) override
    {
        // An empty identifier is never offered to the backends and goes straight to NotFound.
        if (!entryId.isEmpty()) {
            for (const BackendPtr &b : stores_)
                if (b->ownsId(entryId))
                    return b->itemById(entryId);
        }
        throw Error(ErrorKind::NotFound, QStringLiteral("No item has the identifier \"%1\"").arg(entryId));
    }

    FolderPtr GetFolderFromID(const QString &entryId, const QString &storeId) override
    {
        if (!entryId.isEmpty()) {
            // An empty storeId lets any store answer; otherwise only the store with that
            // identifier is asked.
            for (const BackendPtr &b : stores_)
                if ((storeId.isEmpty() || b->storeId() == storeId) && b->ownsId(entryId))
                    return b->folderById(entryId);
        }
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder has the identifier \"%1\"").arg(entryId));
    }

    void AddStore(const QString &path) override
    {
        if (path.isEmpty())
            throw Error(ErrorKind::NotFound, QStringLiteral("No data file was named"));
        const QString canonical = QFileInfo(path).absoluteFilePath();
        for (auto it = stores_.begin(); it != stores_.end(); ++it) {
            // Paths are compared after making them absolute, so "a.pst" and "./a.pst" in the same
            // working directory match the same attached store.
            if (QFileInfo((*it)->location()).absoluteFilePath() == canonical) {
                // Attached already (a store of the profile): it becomes the
                // last store again, when it can take what is archived.
                if (const auto refusal = (*it)->refusalAsDataFile())
                    throw *refusal;
                // Copied before erasing because erase invalidates the iterator and drops the
                // vector's reference.
                BackendPtr b = *it;
                stores_.erase(it);
                stores_.push_back(b);
                return;
            }
        }
        // A file that is not attached yet is opened by its content and goes through attach, so a
        // copy of an open store is refused there.
        attach(openDataFileByContent(canonical, true));
    }

    void RemoveStore(const FolderPtr &root) override
    {
        if (!root)
            throw Error(ErrorKind::NotFound, QStringLiteral("No store was given"));
        const QString id = root->EntryID();
        for (auto it = stores_.begin(); it != stores_.end(); ++it) {
            if ((*it)->root()->EntryID() == id) {
                // The barrier runs before the store leaves the list, so work still pending for it
                // completes while it is open; only then does Durability forget it and the store
                // get closed.
                durability_->barrier();
                BackendPtr b = *it;
                stores_.erase(it);
                durability_->forget(b.get());
                b->setNameRule({});
                b->close();
                return;
            }
        }
        throw Error(ErrorKind::NotFound, QStringLiteral("The store is not in the profile"));
    }

    void Flush() override
    {
        // The barrier comes first so every store's sync covers the work it completes.
        durability_->barrier();
        for (const BackendPtr &b : stores_)
            b->sync();
        // Items moved to another store whose source could not be removed
        // are there twice: that is said, never passed as done.
        const std::vector<Error> failed = durability_->takeFailures();
        // All failures are reported as one error with the first failure's kind and message and the
        // total count, for example "3 items moved ..." when three removals failed; the first
        // failure's errno is kept when it has one.
        if (!failed.empty()) {
            const QString message = QStringLiteral("%1 items moved into another store could not be removed from their "
                                                   "folder: %2")
                                        .arg(failed.size())
                                        .arg(failed.front().message());
            if (const auto err = failed.front().sysErrno())
                throw Error(failed.front().kind(), message, *err);
            throw Error(failed.front().kind(), message);
        }
    }

    std::vector<Notice> takeNotices() override
    {
        // The namespace's own notices come first, then each store's in attach order, and all are
        // emptied by the call.
        std::vector<Notice> all = std::exchange(notices_, {});
        for (const BackendPtr &b : stores_)
            for (Notice &n : b->takeNotices())
                all.push_back(std::move(n));
        return all;
    }

private:
    void attach(BackendPtr backend)
    {
        // Identifiers name items across stores: a copy of an open data file
        // has the same ones and would let one store's EntryIDs reach the other.
        for (const BackendPtr &b : stores_) {
            if (b->storeId() == backend->storeId()) {
                const QString location = backend->location();
                // The refused backend is closed here because it never joins stores_, so nothing
                // else would close it.
                backend->close();
                throw Error(ErrorKind::Exists, QStringLiteral("%1 is a copy of %2, which is open already")
                                                   .arg(location, b->location()));
            }
        }
        // Store names are unique in the tree: a node path names one store.
        backend->setNameRule([this](const Backend &b, const QString &wanted) { return uniqueStoreName(b, wanted); });
        // The backend is not in stores_ yet, so its own name cannot count as taken.
        const QString own = backend->root()->Name();
        const QString shown = uniqueStoreName(*backend, own);
        if (shown != own)
            backend->setDisplayName(shown);
        // Every attached store shares this one Durability, which barrier, forget and takeFailures
        // then act on.
        backend->setDurability(durability_);
        stores_.push_back(std::move(backend));
    }

    /// `wanted`, or "wanted (2)", ... when another store shows that name;
    /// a store shown under another name is noted for the user.
    QString uniqueStoreName(const Backend &store, const QString &wanted)
    {
        // The store being named is left out, so a store renamed to its current name keeps it.
        QStringList taken;
        for (const BackendPtr &b : stores_)
            if (b.get() != &store)
                taken << b->root()->Name();
        const QString shown = uniqueName(wanted, [&](const QString &name) { return taken.contains(name); });
        // For example a second store whose root is "Posta" is shown under another name, and a
        // StoreRenamed notice records its location, "Posta" and the name shown.
        if (shown != wanted) {
            Notice notice;
            notice.kind = Notice::StoreRenamed;
            notice.path = store.location();
            notice.name = wanted;
            notice.shownAs = shown;
            notices_.push_back(std::move(notice));
        }
        return shown;
    }

    std::shared_ptr<Durability> durability_ = std::make_shared<Durability>();
    std::vector<BackendPtr> stores_;
    std::vector<Notice> notices_;
};

class LocalApplication : public Application {
public:
    explicit LocalApplication(NamespacePtr ns) : namespace_(std::move(ns)) {}
    NamespacePtr GetNamespace(const QString &type) override
    {
        // Only the type "MAPI" is known, and each call returns the same shared namespace.
        if (type != QLatin1String("MAPI"))
            throw Error(ErrorKind::NotPossible, QStringLiteral("Unknown namespace type \"%1\"").arg(type));
        return namespace_;
    }

private:
    NamespacePtr namespace_;
};

}  // namespace

std::shared_ptr<Application> createApplication(const Profile &profile)
{
    auto ns = std::make_shared<LocalNamespace>();
    ns->open(profile);
    return std::make_shared<LocalApplication>(ns);
}

}  // namespace store
