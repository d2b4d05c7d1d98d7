// The deletion pass that ends a folder's export when "Con Cancellazione" is
// ticked: the archived originals are deleted by identifier, one after the
// other, once every item of the folder is handled and its copy is durable.
#pragma once

#include "runcontrols.h"

#include <functional>
#include <vector>

namespace archive {

/// One archived item: the original's EntryID and, when the copy is an item
/// of a store, the copy's EntryID (empty for a message file).
struct Archived {
    QString original;
    QString copy;
};

/// What the pass did not do.
struct DeletionOutcome {
    bool durable = true;   // false: the copies could not be made durable, nothing was deleted
    qint64 notDeleted = 0; // originals that stay (deletion refused, copy gone)
    QString cause;         // the first failure, in Italian
};

/// The deletion pass. Reads "Con Cancellazione" once; when it is ticked,
/// `makeDurable` runs first (a failure there deletes nothing), then the
/// progress bar runs over the list while each original is looked up by its
/// identifier and deleted, pumping events after each. An original whose
/// copy is gone by then is not deleted. An empty identifier is passed over.
DeletionOutcome deletionPass(store::Namespace &ns, RunControls &controls, const std::vector<Archived> &list,
                             const std::function<void()> &makeDurable);

}  // namespace archive
