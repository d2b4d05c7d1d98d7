// The export into a data file: one folder's selected items duplicated into
// a folder of the chosen data file that mirrors the folder's path, their
// attachments compressed on the way when asked, and the originals deleted
// afterwards when asked; or, with "Solo compressione allegati", the items'
// attachments compressed where they are; or, with "Backup Completo per
// Cartelle", the folder copied whole (foldercopy.h).
#pragma once

#include "runcontrols.h"

namespace compress {
class AttachmentCompressor;
}

namespace archive {

/// The folder type with which a mirror of `fold` is made, from its default
/// item type: calendar 9, contacts 10, tasks 13, journal 11, notes 12, any
/// other 6. Throws store::Error when the item type cannot be read.
int fldtype(store::Folder &fold);

/// The end of a mirror walk.
struct Mirror {
    store::FolderPtr source;  // the folder that the node path names; nullptr for the root alone
    store::FolderPtr folder;  // its mirror in the data file; nullptr without a data file
    bool complete = false;    // every level was made or found: `folder` is the source's own mirror
    QString failure;          // why a level could be neither made nor found, in Italian
};

/// The mirror walk: resolves each component of `strnodo` to a folder and,
/// level by level below `root` (the data file's top-level folder), makes a
/// mirror folder of that name and type (fldtype), or takes the one that is
/// there, unchanged. The store level is mirrored only when "Con struttura
/// Servizio Informazioni" is ticked, read as the walk reaches it. Throws
/// store::Error when a component no longer names a folder.
Mirror mirrorWalk(store::Namespace &ns, RunControls &controls, const QString &strnodo, const store::FolderPtr &root);

/// Archives the items of the folder that `strnodo` names into the chosen
/// data file (controls.dataFileRoot()), as the options in `controls` say.
/// Only that folder's own items, never its subfolders'. What could not be
/// done is reported through `controls`, naming the folder and the cause.
/// Each original is deleted only once its copy, read back from the data
/// file after the commit, holds what was stored (store::proveCopy); after a
/// stop, the copies made so far are committed and exactly their originals
/// deleted (when asked). A source folder that is the mirror folder or lies
/// inside it is refused. `durable` is set to false when the copies could
/// not be committed.
void vestranoout(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
                 const QString &strnodo, bool &durable);

}  // namespace archive
