// The data file (".pst"): one SQLite file is one store, holding its folders
// and its items (each the whole message as MIME, with indexed columns for
// the properties that restrictions use).
#pragma once

#include "store/backend.h"

namespace store {

/// The SQLite application_id that marks a Vestrano data file ("VSTR").
constexpr int kDataFileApplicationId = 0x56535452;
/// The layout version of the data file.
constexpr int kDataFileVersion = 1;
/// The name of a new data file's top-level folder.
QString defaultDataFileName();

/// Opens the data file at `path`. With `create`, a file that does not exist
/// yet is made (empty, with its top-level folder); without, it must exist.
/// A file that is no data file fails with InvalidData. `displayName`, when
/// not empty, names the top-level folder for this session.
BackendPtr openDataFile(const QString &path, bool create, const QString &displayName = {});

}  // namespace store
