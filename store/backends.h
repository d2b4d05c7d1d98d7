// The backends that a profile entry can name, listed in one place.
#pragma once

#include "backend.h"
#include "profile.h"

namespace store {

struct BackendKind {
    const char *name;  // the profile's "kind"
    BackendPtr (*open)(const StoreEntry &entry);
};

/// Every backend kind that Vestrano knows.
const std::vector<BackendKind> &backendKinds();

/// Opens the store of a profile entry; throws store::Error naming the
/// entry when the kind is unknown or the store cannot be opened.
BackendPtr openStore(const StoreEntry &entry);

}  // namespace store
