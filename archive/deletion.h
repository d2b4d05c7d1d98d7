// The deletion pass that ends a folder's export when "Con Cancellazione" is
// ticked: the archived originals are deleted by identifier, one after the
// other, once every item of the folder is handled and its copy is durable.
#pragma once

#include "causes.h"
#include "runcontrols.h"

#include <vector>

namespace archive {

/// One archived item: the original's EntryID and, when the copy is an item
/// of a store, the copy's EntryID (empty for a message file).
struct Archived {
    QString original;
    QString copy;
};

/// The originals that the pass had to leave, and why.
struct Kept {
    qint64 count = 0;
    Causes causes;
};

/// The deletion pass, for a caller that has read "Con Cancellazione" and
/// made the copies durable: the progress bar runs over the list while each
/// original is looked up by its identifier and deleted, pumping events after
/// each. An original whose copy is gone by then is not deleted; an empty
/// identifier is passed over. The deletions count once their store has
/// recorded them (Flush).
Kept deletionPass(store::Namespace &ns, RunControls &controls, const std::vector<Archived> &list);

/// What the folder's message says of the originals the pass had to leave.
QString keptText(const Kept &kept, const QString &folder);

}  // namespace archive
