// The causes that a run names when it tells the user what it could not do,
// in Italian.
#pragma once

#include "store/store.h"

namespace archive {

/// What went wrong in a store failure, as a short Italian phrase ("permesso
/// negato", "il file dati è in uso da un altro programma", ...).
QString causeOf(const store::Error &error);

}  // namespace archive
