/*
 * Splits node paths on the separator and walks the namespace's folder collections by name to find
 * the folder that a path names.
 */
#include "nodepath.h"

namespace tree {

QStringList nodePathComponents(const QString &nodePath)
{
    QStringList parts = nodePath.split(kPathSeparator);
    // Drops the root caption; an empty path splits into one empty part, so it also yields an empty
    // list.
    parts.removeFirst();
    return parts;
}

store::FolderPtr resolveNodePath(store::Namespace &ns, const QString &nodePath)
{
    const QStringList parts = nodePathComponents(nodePath);
    if (parts.isEmpty())
        throw store::Error(store::ErrorKind::NotFound, QStringLiteral("\"%1\" names no folder").arg(nodePath));
    // Any lookup by name may throw store::Error, which propagates to the caller.
    store::FolderPtr folder = ns.Folders()->Item(parts.first());
    for (int i = 1; i < parts.size(); ++i)
        folder = folder->Folders()->Item(parts[i]);
    return folder;
}

}  // namespace tree
