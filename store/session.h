// The session that copies and removes whole folders by identifier, over the
// stores of one namespace: Logon, GetFolder, a folder's Delete and CopyTo,
// Logoff. It works on the namespace it is given; nothing else is reached.
#pragma once

#include "store.h"

namespace store {

/// A folder reached through a session.
class SessionFolder {
public:
    QString Name() const { return folder_->Name(); }
    /// Removes the folder with all its items and all its subfolders.
    void Delete() { folder_->Delete(); }
    /// Copies the folder with all its items (with `copySubfolders`, its
    /// subfolders too) into the folder `entryId` of the store `storeId`,
    /// under `name`, or the folder's own name when `name` is empty; a name
    /// that a folder there has already gets " (2)", " (3)", ...
    ///
    /// With `replacing` (a subfolder of the receiving folder), the copy takes
    /// its place under its name: the copy is made complete first and the
    /// replaced folder goes in the same step, so that the receiving store
    /// holds the one or the other at every moment, never neither; what the
    /// replaced folder holds that the copy has not is kept in the copy
    /// (BackendFolder::receiveCopy). Returns the copy.
    FolderPtr CopyTo(const QString &entryId, const QString &storeId, const QString &name, bool copySubfolders,
                     const SessionFolder *replacing = nullptr);
    const FolderPtr &folder() const { return folder_; }

private:
    friend class Session;
    SessionFolder(FolderPtr folder, Namespace &ns) : folder_(std::move(folder)), ns_(&ns) {}
    FolderPtr folder_;
    Namespace *ns_;
};

class Session {
public:
    /// A session over the stores of `ns`; nullptr when no profile is open,
    /// and Logon then fails.
    explicit Session(Namespace *ns) : available_(ns) {}
    /// Connects to the namespace; NotPossible when there is none.
    void Logon();
    /// The folder with that EntryID in the store with that StoreID.
    SessionFolder GetFolder(const QString &entryId, const QString &storeId);
    void Logoff() { ns_ = nullptr; }

private:
    Namespace &logged() const;
    Namespace *available_;
    Namespace *ns_ = nullptr;
};

}  // namespace store
