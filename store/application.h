// Opening the user's mail: the application object over the stores of a
// profile, and the session that copies whole folders between them.
#pragma once

#include "profile.h"
#include "store.h"

namespace store {

/// Opens every store of the profile and gives the application whose
/// namespace shows them. Throws store::Error, naming the store and what to
/// fix, when a store cannot be opened. The application is also the one that
/// Session::Logon() reaches while it lives.
std::shared_ptr<Application> createApplication(const Profile &profile);

/// A session over the running application's stores: the same folders and
/// identifiers, reached by EntryID and StoreID.
class Session {
public:
    /// Connects to the running application's namespace; NotPossible when
    /// no application is open.
    void Logon();
    /// The folder with that EntryID in the store with that StoreID.
    FolderPtr GetFolder(const QString &entryId, const QString &storeId);
    void Logoff();

private:
    NamespacePtr namespace_;
};

}  // namespace store
