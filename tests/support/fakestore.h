// An in-memory mail store for tests of the tree and the window: folders
// with names and message classes (one that cannot be read, offline, if wanted) and
// no items. Folders can be renamed or removed behind the tree's back.
#pragma once

#include "store/store.h"

#include <memory>
#include <optional>
#include <vector>

namespace testsupport {

class FakeFolder : public store::Folder, public std::enable_shared_from_this<FakeFolder> {
public:
    FakeFolder(QString name, std::optional<QString> messageClass = QStringLiteral("IPM.Note"))
        : name_(std::move(name)), class_(std::move(messageClass))
    {
    }
    /// Adds a subfolder and gives it back.
    std::shared_ptr<FakeFolder> add(const QString &name, std::optional<QString> messageClass = QStringLiteral("IPM.Note"));
    void remove(const QString &name);

    QString Name() const override { return name_; }
    void SetName(const QString &name) override { name_ = name; }
    QString EntryID() const override;
    QString StoreID() const override { return QStringLiteral("FAKE"); }
    store::FoldersPtr Folders() override;
    store::ItemsPtr Items() override;
    std::shared_ptr<store::Parent> Parent() override;
    int DefaultItemType() const override { return 0; }
    QString DefaultMessageClass() const override;
    void Delete() override;

    std::vector<std::shared_ptr<FakeFolder>> children;
    std::weak_ptr<FakeFolder> parent;

private:
    QString name_;
    std::optional<QString> class_;
};

/// An application whose namespace shows the given top-level folders.
std::shared_ptr<store::Application> fakeApplication(std::vector<std::shared_ptr<FakeFolder>> roots);

}  // namespace testsupport
