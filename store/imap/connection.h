// One logged-in IMAP session of an account: the TCP connection, TLS
// (implicit or STARTTLS) with the certificate checked before the password
// is sent, the login, the capabilities, the selected mailbox, and the
// translation of the server's answers into store::Error.
//
// A connection that drops is reopened at most once per allowReconnect()
// (which the listing of a folder calls), so that a server that went away
// fails the rest of a folder at once instead of once per item, and the
// next folder tries again.
#pragma once

#include "account.h"
#include "protocol.h"

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>

namespace store::imap {

class Connection {
public:
    explicit Connection(Account account);
    ~Connection();
    Connection(const Connection &) = delete;
    Connection &operator=(const Connection &) = delete;

    const Account &account() const { return account_; }
    /// Serialises the use of the session.
    std::recursive_mutex &mutex() { return mutex_; }

    /// Finds the password, connects and logs in; store::Error otherwise.
    void open();
    /// Connects and logs in with a password found before (a second
    /// connection of the same account).
    void openWith(Secret password);
    /// A copy of the password this connection logged in with.
    Secret passwordCopy() const { return password_.clone(); }
    /// Logs out and closes the connection.
    void close();

    /// Makes sure a session is live, reopening it when it dropped and
    /// reopening is allowed.
    void ensure();
    /// Allows the next use after a drop to reconnect once.
    void allowReconnect() { reconnectAllowed_ = true; }
    /// How many times a live session broke so far.
    int drops() const { return drops_; }

    /// Runs one command and gives its completion. An answer NO or BAD
    /// throws store::Error of kind `refused` (the session stays); a
    /// connection that broke throws Temporary (it is closed).
    Response run(const Command &command, const Client::Untagged &untagged = {},
                 ErrorKind refused = ErrorKind::NotPossible, const Limits &limits = {});
    /// Runs several commands at once: all are written, then the answers
    /// are read in order; the first refusal is thrown once all are read.
    void pipeline(const std::vector<Command> &commands, const Client::Untagged &untagged,
                  ErrorKind refused = ErrorKind::NotPossible, const Limits &limits = {});

    struct Selected {
        QByteArray mailbox;
        std::uint32_t uidValidity = 0;
        std::uint32_t exists = 0;
        std::uint32_t uidNext = 0;
        bool readOnly = false;
    };
    /// Selects a mailbox (raw name) unless it is selected already; `fresh`
    /// selects it again, to see its current state. NotFound when the
    /// server refuses it.
    const Selected &select(const QByteArray &mailbox, bool fresh = false);
    /// Leaves the mailbox if it is the selected one, without expunging.
    void leave(const QByteArray &mailbox);
    /// Called before the selected mailbox is left for another one (or for
    /// none), with the mailbox being left.
    void onLeaving(std::function<void(const QByteArray &)> hook) { onLeaving_ = std::move(hook); }

    bool has(const char *capability);
    /// The hierarchy separator of the account's top level (0 when flat).
    char separator() const { return separator_; }

private:
    void connectOnce();
    void connectTransport();
    void login(Client &client);
    void askCapabilities();
    /// Keeps what untagged responses say of the session's state.
    void observe(const Response &r);
    void drop(const QString &cause);
    [[noreturn]] void lost(const QString &cause, const QByteArray &command);

    Account account_;
    Secret password_;
    std::unique_ptr<Client> client_;
    std::set<QByteArray> capabilities_;
    QString dropCause_;
    bool reconnectAllowed_ = false;
    bool loginRefused_ = false;
    int drops_ = 0;
    char separator_ = '/';
    Selected selected_;
    std::function<void(const QByteArray &)> onLeaving_;
    std::recursive_mutex mutex_;
};

}  // namespace store::imap
