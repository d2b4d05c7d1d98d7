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

/// A password in memory: kept in pages of its own that are locked in
/// memory (never swapped) and left out of core dumps, wiped when it goes,
/// never printed. While any Secret holds a password the process is not
/// dumpable (no core dump, no other process of the user may read its memory).
class Secret {
public:
    Secret() = default;
    /// Takes the bytes into locked memory and wipes `bytes`.
    explicit Secret(QByteArray &&bytes);
    /// Copies `size` bytes into locked memory (the caller wipes its own).
    Secret(const char *data, std::size_t size);
    Secret(const Secret &) = delete;
    Secret &operator=(const Secret &) = delete;
    Secret(Secret &&other) noexcept;
    Secret &operator=(Secret &&other) noexcept;
    ~Secret() { wipe(); }

    bool empty() const { return size_ == 0; }
    std::size_t size() const { return size_; }
    /// A copy of its own, wiped on its own.
    Secret clone() const { return Secret(data(), size_); }
    /// NUL-terminated.
    const char *data() const { return data_ ? data_ : ""; }
    void wipe();

    /// How many Secrets hold a password now (the process is not dumpable while any does).
    static int live();

private:
    char *data_ = nullptr;  // mapped pages, locked
    std::size_t size_ = 0;
    std::size_t mapped_ = 0;
};

struct Account {
    QString name;  // the store's name in the tree
    QString host;
    std::uint16_t port = 993;
    TlsMode tls = TlsMode::Implicit;
    QString user;
    QByteArray fingerprint;        // SHA-256 of the accepted certificate, or empty
    QStringList passwordCommand;   // the command's words, or empty
    int timeoutSeconds = 120;      // how long the server or the password-command may stay silent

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

/// Runs the account's password-command (stdin empty, stderr the user's,
/// in a process group of its own) and gives the first line of its output,
/// read until that line ends or the output does. A command that has not
/// given its line and ended within the account's timeout is killed with
/// its whole process group. store::Error with an Italian message when it
/// cannot run, fails, does not answer in time or prints nothing.
Secret runPasswordCommand(const Account &account);

/// Asks the installed prompt; std::nullopt when none is installed or the
/// user declines.
std::optional<Secret> askPassword(const Account &account, const QString &problem);
bool havePasswordPrompt();

}  // namespace store::imap
