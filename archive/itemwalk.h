// How an export walks a folder's items: the selection that the filter
// gives, the progress bar over it, and each item by its index.
#pragma once

#include "runcontrols.h"

#include <functional>

namespace archive {

/// Builds the folder's selection (filtraoggetti), starts the progress bar
/// with its count and hands every item, by index, to `each`, stepping the
/// bar before each; an item that cannot be fetched is passed over, and a stop
/// asked for ends the walk after the item in hand. A folder that cannot be
/// read is said, naming `folderName` and the cause, and yields no item.
/// Returns the count of the selection.
qint64 walkItems(RunControls &controls, const store::FolderPtr &folder, const QString &folderName,
                 const std::function<void(const store::ItemPtr &)> &each);

}  // namespace archive
