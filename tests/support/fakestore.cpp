/*
 * Implements an in-memory folder tree for tests. Each Folders object views a children vector (or
 * the namespace's roots) through a pointer, so folders added, removed or renamed later show up in
 * views already handed out. Lookups count from 1 and throw store::Error of kind NotFound on a
 * miss. A folder made without a message class throws Temporary from Items and DefaultMessageClass.
 * Items are always empty, and the application returns its one namespace for any name.
 */
#include "fakestore.h"

namespace testsupport {

using store::Error;
using store::ErrorKind;

namespace {

class FakeFolders : public store::Folders {
public:
    // The list is borrowed and must outlive the view. A null owner marks the top level, where Add
    // is refused.
    explicit FakeFolders(std::vector<std::shared_ptr<FakeFolder>> *list, FakeFolder *owner)
        : list_(list), owner_(owner)
    {
    }
    int Count() override { return int(list_->size()); }
    store::FolderPtr Item(int index) override
    {
        // Indexes count from 1: index 1 is element 0.
        if (index < 1 || index > Count())
            throw Error(ErrorKind::NotFound, QStringLiteral("no folder %1").arg(index));
        return (*list_)[std::size_t(index - 1)];
    }
    store::FolderPtr Item(const QString &name) override
    {
        // With duplicate names, the first match in the list wins.
        for (const auto &f : *list_)
            if (f->Name() == name)
                return f;
        throw Error(ErrorKind::NotFound, QStringLiteral("no folder %1").arg(name));
    }
    // The folder type is ignored, and the new folder gets the default message class of
    // FakeFolder::add.
    store::FolderPtr Add(const QString &name, int) override
    {
        if (!owner_)
            throw Error(ErrorKind::NotPossible, QStringLiteral("no"));
        return owner_->add(name);
    }
    // On an empty list this is Item(0), which throws NotFound.
    store::FolderPtr GetLast() override { return Item(Count()); }

private:
    std::vector<std::shared_ptr<FakeFolder>> *list_;
    FakeFolder *owner_;
};

class NoItems : public store::Items {
public:
    int Count() override { return 0; }
    store::ItemPtr Item(int) override { throw Error(ErrorKind::NotFound, QStringLiteral("no item")); }
    // Any filter gives another empty collection.
    store::ItemsPtr Restrict(const QString &) override { return std::make_shared<NoItems>(); }
};

class FakeNamespace : public store::Namespace {
public:
    explicit FakeNamespace(std::vector<std::shared_ptr<FakeFolder>> roots) : roots_(std::move(roots)) {}
    // Each call makes a new view over the same roots, so every view sees the same folders.
    store::FoldersPtr Folders() override { return std::make_shared<FakeFolders>(&roots_, nullptr); }
    store::ItemPtr GetItemFromID(const QString &) override { throw Error(ErrorKind::NotFound, QStringLiteral("none")); }
    store::FolderPtr GetFolderFromID(const QString &, const QString &) override
    {
        throw Error(ErrorKind::NotFound, QStringLiteral("none"));
    }
    void AddStore(const QString &) override { throw Error(ErrorKind::NotPossible, QStringLiteral("no")); }
    void RemoveStore(const store::FolderPtr &) override { throw Error(ErrorKind::NotFound, QStringLiteral("no")); }
    void Flush() override {}

private:
    std::vector<std::shared_ptr<FakeFolder>> roots_;
};

class FakeApplication : public store::Application {
public:
    explicit FakeApplication(store::NamespacePtr ns) : ns_(std::move(ns)) {}
    store::NamespacePtr GetNamespace(const QString &) override { return ns_; }

private:
    store::NamespacePtr ns_;
};

}  // namespace

std::shared_ptr<FakeFolder> FakeFolder::add(const QString &name, std::optional<QString> messageClass)
{
    auto f = std::make_shared<FakeFolder>(name, std::move(messageClass));
    // The parent link is weak, so children do not keep their parent alive. It stays empty when
    // this folder is not owned by a shared_ptr.
    f->parent = weak_from_this();
    children.push_back(f);
    return f;
}

void FakeFolder::remove(const QString &name)
{
    // This removes every child with that name, or none.
    std::erase_if(children, [&](const auto &f) { return f->Name() == name; });
}

QString FakeFolder::EntryID() const
{
    // The id comes from the object's address in 16 zero-padded hex digits, so it survives a
    // rename. For example, address 0x1234 gives 00000000FAKE0000000000001234.
    return QStringLiteral("00000000FAKE%1").arg(quintptr(this), 16, 16, QLatin1Char('0'));
}

store::FoldersPtr FakeFolder::Folders()
{
    return std::make_shared<FakeFolders>(&children, this);
}

store::ItemsPtr FakeFolder::Items()
{
    // With no message class the folder acts as an offline store.
    if (!class_)
        throw Error(ErrorKind::Temporary, QStringLiteral("the store is offline"));
    return std::make_shared<NoItems>();
}

std::shared_ptr<store::Parent> FakeFolder::Parent()
{
    // This always throws, even when the parent field is set.
    throw Error(ErrorKind::NotPossible, QStringLiteral("no parent here"));
}

QString FakeFolder::DefaultMessageClass() const
{
    if (!class_)
        throw Error(ErrorKind::Temporary, QStringLiteral("the store is offline"));
    return *class_;
}

void FakeFolder::Delete()
{
    throw Error(ErrorKind::NotPossible, QStringLiteral("no"));
}

std::shared_ptr<store::Application> fakeApplication(std::vector<std::shared_ptr<FakeFolder>> roots)
{
    return std::make_shared<FakeApplication>(std::make_shared<FakeNamespace>(std::move(roots)));
}

}  // namespace testsupport
