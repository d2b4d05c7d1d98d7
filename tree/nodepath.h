// Node paths: the captions from the tree's root down to a node, joined by
// "\" ("Cartelle di Outlook\Posta\Inbox"), and the folder that one names.
#pragma once

#include "store/store.h"

#include <QStringList>

namespace tree {

/// The root node's caption, the first component of every node path.
inline const QString kRootCaption = QStringLiteral("Cartelle di Outlook");
/// The separator between the components of a node path.
inline constexpr QChar kPathSeparator = QLatin1Char('\\');

/// The components of a node path after the root caption (the store, then
/// the folders), taken exactly as they stand.
QStringList nodePathComponents(const QString &nodePath);

/// The folder that a node path names: the store by name among the
/// namespace's top-level folders, then each component by name among the
/// folders found last, starting again from the namespace on every call.
/// Throws store::Error when a component names nothing; the root path alone
/// names no folder (NotFound).
store::FolderPtr resolveNodePath(store::Namespace &ns, const QString &nodePath);

}  // namespace tree
