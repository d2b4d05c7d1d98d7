// The data file that a run archives into: attached to the namespace for the
// session, its top-level folder named after the file.
#pragma once

#include "store/store.h"

namespace archive {

/// Attaches the data file at `path` (a new, empty one when nothing is there
/// and its directory is writable) and names its top-level folder after the
/// file less its last four characters: "Archivio.pst" names it "Archivio".
/// Returns that top-level folder, or nullptr when it cannot be found after
/// the attachment; a name that cannot be given passes. Throws store::Error
/// when the file cannot be attached (InvalidData: not a data file, or a
/// damaged one, with a message that names it).
store::FolderPtr attachDataFile(store::Namespace &ns, const QString &path);

}  // namespace archive
