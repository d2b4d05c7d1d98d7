// Whole-folder copies into the data file ("Backup Completo per Cartelle"):
// each ticked folder copied with all its items, no filter, no compression,
// nothing deleted in the source, through a session of the store.
#pragma once

#include "dataexport.h"

namespace archive {

/// Copies the folder (`entryId`, `storeId`) into the folder (`targetId`,
/// `targetStoreId`) of the data file. With `replacesId` "0", the copy is
/// named `name`; otherwise it takes the place of the folder `replacesId`
/// there, under the source's own name: the old copy goes only once the new
/// one is complete, in the same step, and what it holds that the new one
/// has not (an archived message whose original is gone, a subfolder with
/// messages) moves into the new one. A session that cannot be set up is
/// reported with its error number; any later failure is reported with its
/// cause, and the data file keeps what it had.
void copiacartella(store::Namespace *ns, RunControls &controls, const QString &entryId, const QString &storeId,
                   const QString &targetId, const QString &targetStoreId, const QString &replacesId,
                   const QString &name);

/// The full-backup branch after a mirror walk (the caller has refused a
/// source inside its mirror): the copy status shows the
/// folder's name while it is copied, a store's top-level folder is copied
/// into its mirror under its own name, any deeper folder replaces its
/// mirror. Nothing happens without a source or a mirror.
void copyWholeFolder(store::Namespace &ns, RunControls &controls, const Mirror &mirror);

}  // namespace archive
