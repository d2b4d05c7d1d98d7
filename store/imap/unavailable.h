// An IMAP account that could not be opened at start, kept in the namespace
// so that the tree shows it (its name and the cause) and the other stores
// work; every use of it fails with the cause.
#pragma once

#include "account.h"

#include "store/backend.h"

namespace store::imap {

class UnavailableStore : public Backend {
public:
    /// The account and why it could not be opened (the Error that opening gave).
    UnavailableStore(const Account &account, const Error &why);

    /// The top-level folder's name: the store's name and the cause.
    QString caption() const;
    /// The failure every use of the store gives.
    Error failure() const;

    QString storeId() const override { return storeId_; }
    QString location() const override { return account_.location(); }
    FolderPtr root() override;
    bool ownsId(const QString &) const override { return false; }
    ItemPtr itemById(const QString &entryId) override;
    FolderPtr folderById(const QString &entryId) override;
    void sync() override {}
    void close() override {}
    std::vector<Notice> takeNotices() override;
    void setDisplayName(const QString &name) override { name_ = name; }

private:
    Account account_;
    ErrorKind kind_;
    QString cause_;
    QString name_;
    QString storeId_;
    std::vector<Notice> notices_;
};

}  // namespace store::imap
