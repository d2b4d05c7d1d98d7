// The export to message files: one folder's selected items written as
// ".msg" files into a directory tree that mirrors the folder's path under
// the destination, compressed on the way when asked, and the archived items
// deleted afterwards when asked.
#pragma once

#include "names.h"
#include "runcontrols.h"

#include <QString>

namespace compress {
class AttachmentCompressor;
}

namespace archive {

class WriterPool;

/// Exports the items of the folder that `strnodo` names into message files
/// below `direc`, written by `pool` while the items are read. Only that
/// folder's own items, never its subfolders'; a name taken already gets
/// " (2)", " (3)", ..., and no file is ever replaced. The files are durable
/// before any original is deleted. What could not be done (a path that no
/// longer names a folder, an empty destination, a folder that cannot be
/// read, items not written or not deleted) is reported through `controls`,
/// once per folder, with its cause.
///
/// After a stop, the files written so far are made durable and exactly
/// their originals deleted (when asked). With "Con Cancellazione", a
/// message that an earlier run archived under its name already (the same
/// transport headers, with a Message-ID) is not written again: its original
/// is deleted once that file is proven. Each original is deleted only once its file,
/// read back after the sync, proves to hold it.
///
/// Returns 0, or the system error that kept the destination itself from
/// being opened (it does not exist, is not a directory, ...): then nothing
/// is written or deleted, and the caller says so once. `durable` is set to
/// false when files written here could not be made durable.
int vestrano(store::Namespace &ns, RunControls &controls, compress::AttachmentCompressor &compressor,
             WriterPool &pool, const QString &strnodo, const QString &direc, bool &durable);

}  // namespace archive
