// An IMAP account as the profile describes it, and where its password
// comes from: a command (split into words, run without a shell) or the
// prompt the application installs. Passwords are kept in Secret, which
// wipes them when it goes.
#pragma once

#include "imap.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <cstdint>

namespace store::imap {

enum class TlsMode { Implicit, StartTls, None };

/// A password in memory: wiped when it goes, never printed.
class Secret {
public:
    Secret() = default;
    explicit Secret(QByteArray bytes) : bytes_(std::move(bytes)) {}
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept : bytes_(std::move(other.bytes_)) {}
    Secret &operator=(Secret &&other) noexcept;
    ~Secret() { wipe(); }

    bool empty() const { return bytes_.isEmpty(); }
    /// A copy of its own, wiped on its own.
    Secret clone() const { return Secret(QByteArray(bytes_.constData(), bytes_.size())); }
    /// NUL-terminated, for the login call.
    const char *data() const { return bytes_.constData(); }
    void wipe();

private:
    QByteArray bytes_;
};

struct Account {
    QString name;  // the store's name in the tree
    QString host;
    std::uint16_t port = 993;
    TlsMode tls = TlsMode::Implicit;
    QString user;
    QByteArray fingerprint;        // SHA-256 of the accepted certificate, or empty
    QStringList passwordCommand;   // the command's words, or empty

    /// Reads and checks the keys of a profile entry; InvalidData (with an
    /// Italian message naming the key) for a missing or wrong one.
    static Account fromEntry(const StoreEntry &entry);

    /// "Account IMAP "Lavoro" (mario.rossi@imap.example.com:993)", for messages.
    QString label() const;
    /// A message about this account: its label, then `cause`.
    QString problem(const QString &cause) const;
    /// Where the account lives: imap://user@host:port.
    QString location() const;
};

/// Whether a host name or address names this machine's loopback interface.
bool isLoopbackHost(const QString &host);

/// Splits a command line into words as a shell would quote them ('single',
/// "double" with \" \\ \$ \` escapes, backslash outside quotes), with no
/// other shell feature (no variables, globs, pipes or redirections).
/// InvalidData for an unterminated quote or an empty command.
QStringList splitCommand(const QString &line);

/// Runs the account's password-command (stdin empty, stderr the user's)
/// and gives the first line of its output. store::Error with an Italian
/// message when it cannot run, fails, does not answer in time or prints
/// nothing.
Secret runPasswordCommand(const Account &account);

/// Asks the installed prompt; std::nullopt when none is installed or the
/// user declines.
std::optional<Secret> askPassword(const Account &account, const QString &problem);
bool havePasswordPrompt();

}  // namespace store::imap
