// The folder tree: a root node, one node per store, and below them the
// folders, loaded a whole subtree at a time when a node is clicked. Every
// node has a check box; the nodes' paths ("Cartelle di Outlook\Store\A\B")
// name the folders that a run archives.
//
// The tree lives in a QStandardItemModel so that it can be driven without a
// window; the window's view shows the model and reports node clicks here.
#pragma once

#include "nodepath.h"
#include "store/store.h"

#include <QObject>
#include <QStandardItemModel>

#include <functional>
#include <vector>

namespace tree {

/// The role under which a node keeps its picture key.
inline constexpr int kPictureRole = Qt::UserRole + 1;

/// The picture key for a folder, from its default message class; "" when
/// the class cannot be read. Never fails.
QString chetipo(const store::FolderPtr &flder);

class FolderTree : public QObject {
    Q_OBJECT
public:
    /// `pictures` gives the icon of a picture key (empty icon for none).
    FolderTree(std::function<QIcon(const QString &key)> pictures, QObject *parent = nullptr);

    QStandardItemModel *model() { return &model_; }

    /// Adds the root node and one node per top-level folder of the
    /// namespace (n of them), fills `radici` (slots 1..n) and makes the last
    /// node added visible. Failures other than a store's picture pass.
    void addStoreRoots(const store::NamespacePtr &ns, int n, std::vector<store::FolderPtr> &radici);

    /// A click on a node's caption or picture: loads the node's whole
    /// subtree the first time, inverts the marks of the subtree afterwards.
    /// Nothing for the root, a "DEL" node or a folder without subfolders. A
    /// path that no longer names a folder leaves the tree as it is.
    void nodeClick(QStandardItem *node);

    /// Inverts the marks of every node below `m` and of every later sibling
    /// of `m` and the nodes below those; `m` itself is not touched.
    void invertispunte(QStandardItem *m);

    /// A node's path: the captions from the root down, joined by "\".
    static QString nodePath(const QStandardItem *node);
    /// The picture key of a node ("" for none).
    static QString pictureKey(const QStandardItem *node);

    /// Every node in the order the nodes were added (the root first).
    const std::vector<QStandardItem *> &nodes() const { return nodes_; }
    /// The paths of the ticked nodes, in the order the nodes were added.
    /// A node below a folder whose name holds "\" has a path that names
    /// another folder, or none: such paths go to `unreachable` instead.
    QStringList tickedPaths(QStringList *unreachable = nullptr) const;
    /// The node most recently added.
    QStandardItem *nodo() const { return nodo_; }
    /// The root node, or nullptr before the store roots were added.
    QStandardItem *root() const { return nodes_.empty() ? nullptr : nodes_.front(); }

Q_SIGNALS:
    /// A node should be shown: its ancestors expanded, the view scrolled to it.
    void makeVisible(const QModelIndex &index);
    /// The view's style and border should be set again (after a load or an
    /// inversion).
    void styleReset();

private:
    QStandardItem *addNode(QStandardItem *parent, const QString &caption, const QString &key);
    void setPicture(QStandardItem *node, const QString &key);
    /// The click on a node whose folder is known: loads or inverts; false
    /// when the folder has no subfolders (nothing happens).
    bool clicked(QStandardItem *node, const store::FolderPtr &folder);
    void loadSubtree(QStandardItem *node, const store::FolderPtr &folder, int k);
    static void invert(QStandardItem *node);

    std::function<QIcon(const QString &)> pictures_;
    QStandardItemModel model_;
    std::vector<QStandardItem *> nodes_;
    QStandardItem *nodo_ = nullptr;
    store::NamespacePtr ns_;
};

}  // namespace tree
