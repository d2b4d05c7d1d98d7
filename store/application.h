// Opening the user's mail: the application object over the stores of a
// profile.
#pragma once

#include "profile.h"
#include "store.h"

namespace store {

/// Opens every store of the profile and gives the application whose
/// namespace shows them. Throws store::Error, naming the store and what to
/// fix, when a store cannot be opened.
std::shared_ptr<Application> createApplication(const Profile &profile);

}  // namespace store
