// The folders that a command's run walks: the node paths named on the
// command line, with everything below them when asked, in the tree's order.
#include "archivia.h"

#include "tree/nodepath.h"

#include <algorithm>
#include <map>

namespace cli {

namespace {

// Where a folder stands in the tree: its index among its siblings at every
// level from the store down. Sorting by it gives the order in which the
// tree adds the nodes (each folder before its subfolders).
using TreeKey = std::vector<int>;

struct Walk {
    store::Namespace &ns;
    Selection &selection;
    std::map<TreeKey, QString> chosen;

    void add(const TreeKey &key, const QString &path, int store)
    {
        chosen.emplace(key, path);
        if (std::find(selection.storeIndices.begin(), selection.storeIndices.end(), store) == selection.storeIndices.end())
            selection.storeIndices.push_back(store);
    }

    // The folder and every folder below it, depth first.
    void addSubtree(const store::FolderPtr &folder, TreeKey key, const QString &path, bool split)
    {
        if (split)
            selection.unreachable << path;
        else
            add(key, path, key.front());
        store::FoldersPtr subfolders;
        int k = 0;
        store::ignoreFailure([&] {
            subfolders = folder->Folders();
            k = subfolders->Count();
        });
        for (int i = 1; i <= k; ++i) {
            store::FolderPtr sub;
            QString name;
            try {
                sub = subfolders->Item(i);
                name = sub->Name();
            } catch (const store::Error &e) {
                if (e.kind() == store::ErrorKind::NotFound)
                    continue;  // gone since it was counted
                throw;
            }
            // A name that holds "\" splits the path: such a folder (and
            // everything below it) cannot be named by a node path.
            TreeKey below = key;
            below.push_back(i);
            addSubtree(sub, below, path + tree::kPathSeparator + name, split || name.contains(tree::kPathSeparator));
        }
    }

    // The index of the first folder of that name among `folders`, as a
    // lookup by name finds it; 0 when none has it.
    static int indexOf(const store::FoldersPtr &folders, const QString &name)
    {
        const int k = folders->Count();
        for (int i = 1; i <= k; ++i) {
            QString n;
            if (store::ignoreFailure([&] { n = folders->Item(i)->Name(); }) && n == name)
                return i;
        }
        return 0;
    }

    // The index of the store shown as `name` that could not be opened; 0
    // when none.
    static int indexOfUnavailable(const store::FoldersPtr &stores, const QString &name)
    {
        const QString shown = name + QStringLiteral(" (non disponibile: ");
        const int k = stores->Count();
        for (int i = 1; i <= k; ++i) {
            QString n;
            if (store::ignoreFailure([&] { n = stores->Item(i)->Name(); }) && n.startsWith(shown))
                return i;
        }
        return 0;
    }

    // The folder that a node path names and its place in the tree; nullptr
    // when a component names nothing.
    store::FolderPtr resolve(const QString &path, TreeKey &key)
    {
        store::FolderPtr folder;
        const QStringList parts = tree::nodePathComponents(path);
        for (int c = 0; c < parts.size(); ++c) {
            const store::FoldersPtr level = c == 0 ? ns.Folders() : folder->Folders();
            const int i = indexOf(level, parts[c]);
            if (i == 0) {
                // An account that could not be opened shows in the tree as
                // "Name (non disponibile: cause)": named by its own name, it
                // is that store, and using it gives its failure.
                if (c == 0 && parts.size() > 1)
                    if (const int u = indexOfUnavailable(level, parts[c]))
                        level->Item(u)->Folders();
                return nullptr;
            }
            key.push_back(i);
            folder = level->Item(i);
        }
        return folder;
    }
};

}  // namespace

QString fullNodePath(const QString &typed)
{
    if (typed == tree::kRootCaption || typed.startsWith(tree::kRootCaption + tree::kPathSeparator))
        return typed;
    return tree::kRootCaption + tree::kPathSeparator + typed;
}

Selection selectFolders(store::Namespace &ns, const QStringList &nodes, bool subfolders)
{
    Selection selection;
    Walk walk{ns, selection, {}};
    for (const QString &typed : nodes) {
        const QString path = fullNodePath(typed);
        if (path == tree::kRootCaption) {
            // The root names no folder; with its subfolders it is every store.
            if (!subfolders) {
                selection.missing << path;
                continue;
            }
            const store::FoldersPtr stores = ns.Folders();
            const int n = stores->Count();
            for (int i = 1; i <= n; ++i) {
                const store::FolderPtr root = stores->Item(i);
                const QString name = root->Name();
                walk.addSubtree(root, {i}, path + tree::kPathSeparator + name, name.contains(tree::kPathSeparator));
            }
            continue;
        }
        TreeKey key;
        const store::FolderPtr folder = walk.resolve(path, key);
        if (!folder)
            selection.missing << path;
        else if (subfolders)
            walk.addSubtree(folder, key, path, false);
        else
            walk.add(key, path, key.front());
    }
    for (const auto &[key, path] : walk.chosen)
        selection.paths << path;
    std::sort(selection.storeIndices.begin(), selection.storeIndices.end());
    return selection;
}

}  // namespace cli
