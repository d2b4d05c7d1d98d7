// Why something failed, said to the user in Italian: the cause that the
// system reported, or the kind of a store's failure.
#pragma once

#include "store/store.h"

#include <QString>

namespace archive {

/// A system error number as the user reads it: "spazio esaurito sul
/// dispositivo", "file system di sola lettura", "permesso negato", ...
QString causeText(int error);

/// The cause of a store's failure: its own message when it is written for
/// the user, the system error when it carries one, else its kind.
QString causeOf(const store::Error &error);

}  // namespace archive
