// The deletion pass that ends a folder's export when "Con Cancellazione" is
// ticked: the archived originals are deleted by identifier, one after the
// other, once every item of the folder is handled and its copy is durable.
#pragma once

#include "causes.h"
#include "runcontrols.h"
#include "writerpool.h"

#include <functional>
#include <vector>

namespace archive {

/// One archived item: the original's EntryID and the proof that its copy,
/// read back from the destination once it is durable, holds the message
/// (store::proveCopy for a copy in a store, the message file read back for
/// a file). The proof throws store::Error with the cause when it fails.
struct Archived {
    QString original;
    std::function<void()> proof;
    /// Optional, instead of `proof`: the read-back made ahead of the pass,
    /// on a writer thread, once the copy is durable. It returns the check
    /// made right before the original goes, which holds only while the copy
    /// is still the very file read back (see ProvenMessageFile). Both throw
    /// store::Error with the cause when they fail; neither uses the store.
    std::function<std::function<void()>()> readAhead;
};

/// The originals that the pass had to leave, and why.
struct Kept {
    qint64 count = 0;
    Causes causes;
};

/// The deletion pass, for a caller that has read "Con Cancellazione" and
/// made the copies durable: the progress bar runs over the list while each
/// original is looked up by its identifier and deleted, pumping events after
/// each. An original is deleted only once the proof of its copy holds; an
/// empty identifier is passed over. The pass runs to the end of the list
/// also when a stop was asked: those copies are written already, and their
/// originals would otherwise be archived twice by the next run. The
/// deletions count once their store has recorded them (Flush).
///
/// With `pool`, the read-backs of the items that have one (readAhead) run
/// on its writers a little ahead of the deletions, so that reading the
/// copies back and deleting the originals keep both cores busy; each
/// original still goes only after its copy's check, made right then.
Kept deletionPass(store::Namespace &ns, RunControls &controls, const std::vector<Archived> &list,
                  WriterPool *pool = nullptr);

/// What the folder's message says of the originals the pass had to leave.
QString keptText(const Kept &kept, const QString &folder);

}  // namespace archive
