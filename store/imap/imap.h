// IMAP accounts as stores: an account's mailboxes are the folders of one
// store, reached through the store's own IMAP client layer over GnuTLS. The
// profile entry names the server, the user and how the password is found:
//
//   [store]
//   kind = imap
//   name = Lavoro                       # the store's name in the tree (default user@host)
//   host = imap.example.com
//   port = 993                          # default 993 with implicit TLS, 143 otherwise
//   tls = implicit                      # implicit | starttls | none (none: loopback hosts only)
//   fingerprint = SHA256:...            # accepts this certificate (a self-signed server)
//   user = mario.rossi
//   password-command = pass show mail/work
//   timeout = 120                       # seconds the server or the password-command may stay silent
//
// Without password-command the password is asked through the prompt that
// the application installs (a dialog at start). A password lives in memory
// only; it is never written or logged.
#pragma once

#include "store/backend.h"
#include "store/profile.h"

#include <functional>
#include <optional>

namespace store {

/// Opens the IMAP account of a profile entry: checks its keys, finds the
/// password, connects and logs in. A wrong profile entry throws
/// store::Error with an Italian message naming the account and the key; an
/// account that cannot be reached or logged in to now (or whose password
/// the user declined to give) gives a store that is shown as unavailable,
/// with the cause, and fails every use.
BackendPtr openImap(const StoreEntry &entry);

namespace imap {

/// Asks the user for the password of `account` (a text naming it);
/// `problem` is empty on the first request and says why the previous one
/// failed otherwise. std::nullopt when the user declines.
using PasswordPrompt = std::function<std::optional<QString>(const QString &account, const QString &problem)>;

/// Installs the prompt used for accounts without a password-command
/// (nothing installed: such an account cannot be opened).
void setPasswordPrompt(PasswordPrompt prompt);

}  // namespace imap

}  // namespace store
