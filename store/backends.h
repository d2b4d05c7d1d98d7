// The backends that a profile entry can name, listed in one place.
#pragma once

#include "backend.h"
#include "profile.h"

namespace store {

struct BackendKind {
    const char *name;  // the profile's "kind"
    /// The stores of an entry: one, or several for a kind that stands for
    /// a whole mail program's profile (thunderbird).
    std::vector<BackendPtr> (*open)(const StoreEntry &entry);
};

/// Every backend kind that Vestrano knows.
const std::vector<BackendKind> &backendKinds();

/// Opens the stores of a profile entry; throws store::Error naming the
/// entry when the kind is unknown or a store cannot be opened.
std::vector<BackendPtr> openStores(const StoreEntry &entry);

}  // namespace store
