/*
 * Keeps a checkable item tree in a QStandardItemModel that mirrors the store namespace;
 * addStoreRoots must run first, since it sets the namespace and adds the root and one node per
 * store. A click rebuilds the node's path from its captions, resolves it afresh through the
 * namespace, and then either loads the folder's whole subtree recursively or, once it is loaded,
 * inverts the check marks across it. Every added node is recorded in nodes_ and nodo_, which
 * tickedPaths and makeVisible rely on. Store failures met during clicks are absorbed.
 */
#include "foldertree.h"

#include <QIcon>

namespace tree {

QString chetipo(const store::FolderPtr &flder)
{
    QString messageClass;
    // A failed read gives the empty key, which makes addStoreRoots mark a store DEL and leaves a
    // subfolder node without a picture.
    if (!store::ignoreFailure([&] { messageClass = flder->DefaultMessageClass(); }))
        return QString();
    static const std::pair<const char *, const char *> table[] = {
        {"IPM.Post", "post"},       {"IPM.Note", "ins"},          {"IPM.Task", "att"},
        {"IPM.Contact", "con"},     {"IPM.Appointment", "cal"},   {"IPM.Activity", "dia"},
        {"IPM.StickyNote", "not"},
    };
    // The match is exact and case-sensitive on the whole class, so "IPM.Note.Custom" falls through
    // to "out" like any unlisted class.
    for (const auto &[cls, key] : table)
        if (messageClass == QLatin1String(cls))
            return QLatin1String(key);
    return QStringLiteral("out");
}

FolderTree::FolderTree(std::function<QIcon(const QString &)> pictures, QObject *parent)
    : QObject(parent), pictures_(std::move(pictures))
{
}

QStandardItem *FolderTree::addNode(QStandardItem *parent, const QString &caption, const QString &key)
{
    auto *node = new QStandardItem(caption);
    node->setCheckable(true);
    node->setCheckState(Qt::Unchecked);
    node->setEditable(false);
    setPicture(node, key);
    // A null parent puts the node at the model's top level; recording it in nodes_ keeps
    // tickedPaths in insertion order, and nodo_ always names the latest node.
    if (parent)
        parent->appendRow(node);
    else
        model_.appendRow(node);
    nodes_.push_back(node);
    nodo_ = node;
    return node;
}

void FolderTree::setPicture(QStandardItem *node, const QString &key)
{
    node->setData(key, kPictureRole);
    // An empty key shows no icon without calling pictures_.
    node->setIcon(key.isEmpty() ? QIcon() : pictures_(key));
}

QString FolderTree::pictureKey(const QStandardItem *node)
{
    return node->data(kPictureRole).toString();
}

QString FolderTree::nodePath(const QStandardItem *node)
{
    QStringList parts;
    for (const QStandardItem *n = node; n; n = n->parent())
        parts.prepend(n->text());
    return parts.join(kPathSeparator);
}

void FolderTree::addStoreRoots(const store::NamespacePtr &ns, int n, std::vector<store::FolderPtr> &radici)
{
    // nodeClick resolves every click through this namespace and does nothing before it is set.
    ns_ = ns;
    QStandardItem *root = addNode(nullptr, kRootCaption, QStringLiteral("out"));
    store::FoldersPtr folders = ns->Folders();
    // Top-level folders are read 1-based into slots 1..n, so radici must already hold at least n+1
    // elements; slot 0 is left untouched.
    for (int i = 1; i <= n; ++i) {
        radici[std::size_t(i)] = folders->Item(i);
        QStandardItem *node = addNode(root, radici[std::size_t(i)]->Name(), QString());
        // A store whose class cannot be read is shown crossed out.
        const QString key = chetipo(radici[std::size_t(i)]);
        // Store nodes get "pst" or "DEL" only; chetipo serves solely to test whether the class is
        // readable.
        setPicture(node, key.isEmpty() ? QStringLiteral("DEL") : QStringLiteral("pst"));
    }
    // nodo_ is the last store node here, or the root when n is 0.
    Q_EMIT makeVisible(nodo_->index());
}

void FolderTree::nodeClick(QStandardItem *node)
{
    if (!node || !ns_ || pictureKey(node) == QLatin1String("DEL"))
        return;
    const QString path = nodePath(node);
    // The root's path is its caption alone, which resolves to no folder.
    if (path == kRootCaption)
        return;
    store::FolderPtr folder;
    try {
        folder = resolveNodePath(*ns_, path);
    } catch (const store::Error &) {
        // Renamed, deleted, or split by a "\" in its name: nothing to do.
        return;
    }
    // styleReset fires only when something was loaded or inverted, not for a folder without
    // subfolders.
    if (clicked(node, folder))
        Q_EMIT styleReset();
}

bool FolderTree::clicked(QStandardItem *node, const store::FolderPtr &folder)
{
    int k = 0;
    // A failed count leaves k at 0, so an unreadable folder behaves like one with no subfolders.
    store::ignoreFailure([&] { k = folder->Folders()->Count(); });
    if (k == 0)
        return false;
    // Children mean the subtree was loaded earlier: the node, its first child, and through
    // invertispunte everything else below, each flip exactly once.
    if (node->hasChildren()) {
        invert(node);
        invert(node->child(0));
        invertispunte(node->child(0));
    } else {
        loadSubtree(node, folder, k);
    }
    return true;
}

void FolderTree::loadSubtree(QStandardItem *node, const store::FolderPtr &folder, int k)
{
    store::FoldersPtr subfolders;
    if (!store::ignoreFailure([&] { subfolders = folder->Folders(); }))
        return;  // gone since it was counted
    // k is the count taken in clicked; folders added after it are never shown, since later clicks
    // only invert.
    for (int i = 1; i <= k; ++i) {
        store::FolderPtr sub;
        QString name;
        try {
            sub = subfolders->Item(i);
            name = sub->Name();
        } catch (const store::Error &) {
            continue;  // gone since it was counted
        }
        // clicked recurses, and a fresh child has no children, so it always loads rather than
        // inverts.
        QStandardItem *child = addNode(node, name, QString());
        setPicture(child, chetipo(sub));
        // The new node's folder is in hand: its subtree loads from it, not
        // from the root down again.
        clicked(child, sub);
    }
    // Each nested load emits too; the outermost emission comes last and names the last node added
    // anywhere in the subtree.
    Q_EMIT makeVisible(nodo_->index());
}

void FolderTree::invert(QStandardItem *node)
{
    node->setCheckState(node->checkState() == Qt::Checked ? Qt::Unchecked : Qt::Checked);
}

void FolderTree::invertispunte(QStandardItem *m)
{
    // Depth first, a node's descendants before its next sibling: the first
    // child of m and its later siblings, with everything below them. Walked
    // with a stack so that long sibling chains need no deep recursion.
    if (!m)
        return;
    // A top-level m has no parent item, so the model's invisible root stands in to find its
    // siblings.
    QStandardItem *parent = m->parent() ? m->parent() : model_.invisibleRootItem();
    std::vector<QStandardItem *> stack;
    // Pushed last-to-first so that pops come in row order: m's children first, then its later
    // siblings, each with everything below it before the next.
    for (int r = parent->rowCount() - 1; r > m->row(); --r)
        stack.push_back(parent->child(r));
    for (int r = m->rowCount() - 1; r >= 0; --r)
        stack.push_back(m->child(r));
    while (!stack.empty()) {
        QStandardItem *n = stack.back();
        stack.pop_back();
        invert(n);
        for (int r = n->rowCount() - 1; r >= 0; --r)
            stack.push_back(n->child(r));
    }
}

QStringList FolderTree::tickedPaths(QStringList *unreachable) const
{
    QStringList paths;
    for (const QStandardItem *node : nodes_) {
        if (node->checkState() != Qt::Checked)
            continue;
        // Any caption on the path, the node's own included, that holds the separator excludes the
        // node: a folder "A\B" under store S gives a path that resolves to folder B inside A.
        bool split = false;
        for (const QStandardItem *n = node; n; n = n->parent())
            split = split || n->text().contains(kPathSeparator);
        // Without an unreachable list, such paths are dropped silently.
        if (!split)
            paths << nodePath(node);
        else if (unreachable)
            *unreachable << nodePath(node);
    }
    return paths;
}

}  // namespace tree
