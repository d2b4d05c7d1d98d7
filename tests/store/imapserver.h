// A private Dovecot IMAP server for the tests and the benchmark: started on
// free loopback ports with a configuration of its own in a temporary
// directory (users and passwords in a passwd-file, a self-signed
// certificate made with openssl, mail in Maildirs below that directory),
// touching no system service, and stopped when the object goes.
#pragma once

#include "store/profile.h"

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <sys/types.h>

namespace testsupport {

class DovecotServer {
public:
    struct Options {
        bool uidplus = true;  // false: the server does not announce UIDPLUS (nor MOVE)
    };

    DovecotServer() : DovecotServer(Options{}) {}
    explicit DovecotServer(Options options);
    ~DovecotServer();
    DovecotServer(const DovecotServer &) = delete;
    DovecotServer &operator=(const DovecotServer &) = delete;

    /// Whether the server runs; why it does not otherwise.
    bool running() const { return pid_ > 0; }
    QString problem() const { return problem_; }

    std::uint16_t plainPort() const { return plainPort_; }
    std::uint16_t tlsPort() const { return tlsPort_; }
    /// The certificate's fingerprint as the profile takes it.
    QString fingerprint() const { return fingerprint_; }
    /// The certificate itself (PEM), for other clients.
    QString certificate() const { return dir_.path() + QStringLiteral("/cert.pem"); }

    /// Every user's password.
    static QString password() { return QStringLiteral("segreto di prova"); }
    /// A user whose mail nobody touched yet.
    QString freshUser();

    /// A profile entry for `user`: implicit TLS with the certificate's
    /// fingerprint, or `tls` ("starttls", "none") on the plain port; the
    /// password comes from a password-command.
    store::StoreEntry entry(const QString &user, const QString &name, const QString &tls = QStringLiteral("implicit")) const;

    /// The Maildir that holds `user`'s mail, made when missing; files put
    /// there must be handed over with handOver().
    QString maildirOf(const QString &user);
    /// Gives `path` (and with `below` what is below it) to the user the
    /// server reads mail as.
    void handOver(const QString &path, bool below = true) const;

    /// What the server logged so far (a line per session at its end, with
    /// the counts of message bodies it sent).
    QString log() const;

    /// Runs doveadm with this server's configuration; its standard output.
    QString doveadm(const QStringList &arguments, int *status = nullptr) const;

    /// Stops the server: politely, or at once with every process it started.
    void stop(bool kill = false);

private:
    void start(const Options &options);
    /// Writes the configuration for two free ports and starts the master.
    bool launch(const Options &options, const QByteArray &internalUser, const QByteArray &loginUser);

    QTemporaryDir dir_;
    QString problem_;
    pid_t pid_ = -1;
    std::uint16_t plainPort_ = 0, tlsPort_ = 0;
    QString fingerprint_;
    uid_t mailUid_ = 0;
    gid_t mailGid_ = 0;
    QByteArray internalGroup_;  // when not run by root: the group of the user running it
    int nextUser_ = 0;
};

}  // namespace testsupport
