/*
 * Opens and keeps one logged-in IMAP session for an account and turns the server's answers into
 * store::Error. open() or openWith() set the password and call connectOnce(), which runs
 * connectTransport(): socket, TLS and certificate check, greeting, STARTTLS, capabilities, login,
 * then a LIST that learns the hierarchy separator. run(), pipeline(), select() and has() call
 * ensure() first, which reconnects after a drop only once per allowReconnect(). observe() sees
 * every response and keeps capabilities_ current, and drop()/lost() reset the session and record
 * the cause that ensure() reports later.
 */
#include "connection.h"

#include "tls.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <limits>

namespace store::imap {

namespace {

// How often a password typed in the dialog may be refused before giving up.
constexpr int kPromptAttempts = 3;

/// A failure to reach or log in to the server; `cause` without the account.
struct Unreachable {
    // Text of the failure without the account; connectOnce() adds the account through
    // account_.problem().
    QString cause;
    // Permission for certificate, TLS-policy and login refusals; Temporary unless a throw site
    // says otherwise.
    ErrorKind kind = ErrorKind::Temporary;
};

// Splits on single spaces and skips the empty pieces that doubled spaces leave; uppercasing lets
// capability lookups match whatever case the server used.
std::set<QByteArray> wordsOf(const QByteArray &text)
{
    std::set<QByteArray> out;
    for (const QByteArray &w : text.split(' '))
        if (!w.isEmpty())
            out.insert(w.toUpper());
    return out;
}

// Rejects text that is not a number and values above 32 bits: "4294967296" gives nullopt, " 42 "
// gives 42.
std::optional<std::uint32_t> u32(const QByteArray &text)
{
    bool ok = false;
    const qulonglong v = text.trimmed().toULongLong(&ok);
    if (!ok || v > std::numeric_limits<std::uint32_t>::max())
        return std::nullopt;
    return std::uint32_t(v);
}

}  // namespace

Connection::Connection(Account account) : account_(std::move(account)) {}

Connection::~Connection()
{
    close();
}

void Connection::open()
{
    std::lock_guard lock(mutex_);
    // With a password-command the password comes from that command; otherwise from the dialog,
    // which must exist.
    const bool prompted = account_.passwordCommand.isEmpty();
    if (!prompted) {
        password_ = runPasswordCommand(account_);
    } else {
        if (!havePasswordPrompt())
            throw Error::told(ErrorKind::Permission,
                              account_.problem(QStringLiteral("manca la password: indicare password-command nel profilo")));
        auto typed = askPassword(account_, QString());
        if (!typed)
            throw Error::told(ErrorKind::Permission, account_.problem(QStringLiteral("nessuna password indicata")));
        password_ = std::move(*typed);
    }
    // Only a password typed in the dialog and refused by the server's login is asked for again, so
    // there are at most kPromptAttempts (3) connections and two further prompts; any other error,
    // or a cancelled prompt, rethrows the last Error.
    for (int attempt = 1;; ++attempt) {
        try {
            connectOnce();
            return;
        } catch (const Error &e) {
            if (!prompted || !loginRefused_ || attempt >= kPromptAttempts)
                throw;
            auto typed = askPassword(account_, QStringLiteral("Il server non ha accettato la password. Riprovare."));
            if (!typed)
                throw;
            password_ = std::move(*typed);
        }
    }
}

// close() logs out any current session first; the recursive mutex lets it lock again inside this
// lock.
void Connection::openWith(Secret password)
{
    std::lock_guard lock(mutex_);
    password_ = std::move(password);
    close();
    connectOnce();
}

// Sends LOGOUT without reading the answer and then frees the client; only a Broken stream is
// swallowed here.
void Connection::close()
{
    std::lock_guard lock(mutex_);
    if (client_) {
        // Said, not waited for: a silent server must not hold the exit.
        try {
            client_->send(Command("LOGOUT"), {});
        } catch (const Broken &) {
        }
        client_.reset();
    }
    selected_ = {};
}

// Turns the internal failures into store::Error and frees the client on every failure so ensure()
// sees no session; the saved cause is what ensure() reports when it may not reconnect.
void Connection::connectOnce()
{
    // Cleared so that open() re-prompts only for a refusal during this attempt.
    loginRefused_ = false;
    try {
        connectTransport();
    } catch (const Unreachable &u) {
        client_.reset();
        dropCause_ = u.cause;
        throw Error::told(u.kind, account_.problem(u.cause));
    } catch (const Broken &b) {
        client_.reset();
        dropCause_ = b.cause;
        throw Error::told(ErrorKind::Temporary, account_.problem(b.cause));
    } catch (const Error &) {
        client_.reset();
        throw;
    }
    // A new session has nothing selected, and the old drop cause no longer applies.
    selected_ = {};
    dropCause_.clear();
}

void Connection::connectTransport()
{
    client_.reset();
    capabilities_.clear();
    // The account gives seconds; the socket takes milliseconds.
    const int timeoutMs = account_.timeoutSeconds * 1000;
    auto owned = std::make_unique<SocketStream>(account_.host, account_.port, timeoutMs);
    SocketStream *socket = owned.get();
    QByteArray serverName;
    struct in6_addr any;
    const QByteArray host = account_.host.toLatin1();
    // The host name is used for TLS server naming only when it parses as neither an IPv4 nor an
    // IPv6 literal; in6_addr is large enough to hold either result.
    if (::inet_pton(AF_INET, host.constData(), &any) != 1 && ::inet_pton(AF_INET6, host.constData(), &any) != 1)
        serverName = account_.host.toUtf8();  // sent for name-based virtual hosting; never an address

    // checkCertificate() returns a reason only when the peer is rejected; that reason ends the
    // connection before any password is sent.
    const auto checkPeer = [&] {
        if (auto why = checkCertificate(socket->certificates(), account_.host, account_.fingerprint))
            throw Unreachable{*why, ErrorKind::Permission};
    };
    if (account_.tls == TlsMode::Implicit) {
        socket->startTls(serverName);
        checkPeer();
    } else if (account_.tls == TlsMode::None && !socket->peerIsLoopback()) {
        throw Unreachable{QStringLiteral("tls = none è ammesso solo verso questo computer, ma %1 non è un "
                                         "indirizzo locale").arg(account_.host),
                          ErrorKind::Permission};
    }
    client_ = std::make_unique<Client>(std::move(owned));
    const Response hello = client_->greeting();
    observe(hello);
    // A PREAUTH greeting means the session is already logged in, so login() is skipped.
    bool authenticated = hello.word == "PREAUTH";

    if (account_.tls == TlsMode::StartTls) {
        if (authenticated)
            throw Unreachable{QStringLiteral("il server ha aperto la sessione prima della cifratura: STARTTLS non è "
                                             "possibile"), ErrorKind::Permission};
        askCapabilities();
        if (!capabilities_.count("STARTTLS"))
            throw Unreachable{QStringLiteral("il server non offre STARTTLS: usare tls = implicit"), ErrorKind::NotPossible};
        // send() returns the tag and finish() reads until that tag's completion.
        const Response r = client_->finish(client_->send(Command("STARTTLS"), {}), {});
        if (r.word != "OK")
            throw Unreachable{QStringLiteral("il server ha rifiutato STARTTLS (%1)").arg(r.shown())};
        // Bytes sent before the encryption started would pass as if encrypted.
        if (client_->pendingInput())
            throw Unreachable{QStringLiteral("il server ha inviato dati non richiesti prima della cifratura"),
                              ErrorKind::Permission};
        socket->startTls(serverName);
        checkPeer();
        // The capability list seen before encryption is dropped so that nothing learnt in clear
        // text is trusted afterwards.
        capabilities_.clear();
    }

    if (!authenticated) {
        // Capabilities may change once the connection is encrypted: asked again.
        askCapabilities();
        login(*client_);
    }
    // A login reply carrying a CAPABILITY code has already refreshed the set through observe();
    // otherwise, or after PREAUTH, the list is asked for.
    if (!capabilities_.count("IMAP4REV1") || authenticated)
        askCapabilities();
    client_->setNonSynchronizingLiterals(capabilities_.count("LITERAL+") != 0);

    // LIST "" "" answers with the root's delimiter: a one-character string sets separator_, NIL
    // sets 0 for a flat namespace, and any other form keeps the previous value ('/' at first).
    const auto listed = [&](Response &u) {
        if (u.word == "LIST" && u.values.size() >= 2 && u.values[1].type == Value::Type::String && u.values[1].text.size() == 1)
            separator_ = u.values[1].text.at(0);
        else if (u.word == "LIST" && u.values.size() >= 2 && u.values[1].type == Value::Type::Nil)
            separator_ = 0;
    };
    client_->finish(client_->send(Command("LIST").string("").string(""), listed), listed);
}

// Uses LOGIN unless the server advertises LOGINDISABLED, then falls back to SASL PLAIN; every
// refusal sets loginRefused_, which open() reads to decide whether to prompt again.
void Connection::login(Client &client)
{
    const auto refused = [&](const Response &r) {
        loginRefused_ = true;
        const QString answer = r.shown();
        throw Unreachable{QStringLiteral("il server ha rifiutato l'accesso di %1%2")
                              .arg(account_.user, answer.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(answer)),
                          ErrorKind::Permission};
    };
    const auto handler = [&](Response &u) { observe(u); };
    const QByteArray user = account_.user.toUtf8();
    if (!capabilities_.count("LOGINDISABLED")) {
        // This temporary byte copy of the password is wiped as soon as the command holds it.
        QByteArray pw(password_.data(), qsizetype(password_.size()));
        Command login("LOGIN");
        login.secret().string(user).string(pw);
        explicit_bzero(pw.data(), std::size_t(pw.size()));
        const Response r = client.finish(client.send(login, handler), handler);
        if (r.word != "OK")
            refused(r);
        observe(r);
        return;
    }
    if (!capabilities_.count("AUTH=PLAIN"))
        throw Unreachable{QStringLiteral("il server non accetta l'accesso con password su questa connessione"),
                          ErrorKind::Permission};
    // SASL PLAIN: "\0user\0password" in base64, after the server's "+".
    QByteArray plain;
    // For user "u" and password "p" the four bytes 00 'u' 00 'p' encode to "AHUAcA==".
    plain.reserve(user.size() + qsizetype(password_.size()) + 2);
    plain += '\0';
    plain += user;
    plain += '\0';
    plain.append(password_.data(), qsizetype(password_.size()));
    QByteArray encoded = plain.toBase64();
    explicit_bzero(plain.data(), std::size_t(plain.size()));
    const QByteArray tag = client.send(Command("AUTHENTICATE PLAIN"), handler);
    // A server that answers with a tagged completion instead of "+" gets no credentials; that
    // completion is then checked as the result.
    Response r = client.continuationOr(tag, handler);
    if (r.kind == Response::Kind::Continuation) {
        client.writeLine(encoded);
        r = client.finish(tag, handler);
    }
    // The encoded credentials are wiped whether or not they were sent.
    explicit_bzero(encoded.data(), std::size_t(encoded.size()));
    if (r.word != "OK")
        refused(r);
    observe(r);
}

void Connection::askCapabilities()
{
    // The list itself arrives as an untagged CAPABILITY and is stored by observe(); here only the
    // completion is checked.
    const Response r = client_->finish(client_->send(Command("CAPABILITY"), {}), [&](Response &u) { observe(u); });
    if (r.word != "OK")
        throw Unreachable{QStringLiteral("il server non ha indicato le sue capacità (%1)").arg(r.shown())};
}

void Connection::observe(const Response &r)
{
    // Each CAPABILITY response replaces the whole set; list values are skipped and words are
    // uppercased to match has().
    if (r.word == "CAPABILITY") {
        capabilities_.clear();
        for (const Value &v : r.values)
            if (!v.isList())
                capabilities_.insert(v.text.toUpper());
    } else if (r.isStatus() && r.code == "CAPABILITY") {
        // A status response's [CAPABILITY ...] code carries the same list as one space-separated
        // string.
        capabilities_ = wordsOf(r.codeArgs);
    }
}

void Connection::ensure()
{
    if (client_)
        return;
    // Once the single allowed reconnect has been used, callers get the drop cause at once instead
    // of waiting for another timeout.
    if (!reconnectAllowed_)
        throw Error::told(ErrorKind::Temporary,
                          account_.problem(dropCause_.isEmpty() ? QStringLiteral("non connesso al server") : dropCause_));
    // Cleared before connecting, so a reconnect that fails is not tried again until
    // allowReconnect().
    reconnectAllowed_ = false;
    connectOnce();
}

void Connection::drop(const QString &cause)
{
    client_.reset();
    selected_ = {};
    dropCause_ = cause;
}

// Counts the broken session, closes it and names the command that was running, as in "cause
// (durante UID FETCH)".
void Connection::lost(const QString &cause, const QByteArray &command)
{
    const QString full = QStringLiteral("%1 (durante %2)").arg(cause, QString::fromLatin1(command));
    ++drops_;
    drop(full);
    throw Error::told(ErrorKind::Temporary, account_.problem(full));
}

Response Connection::run(const Command &command, const Client::Untagged &untagged, ErrorKind refused,
                         const Limits &limits)
{
    ensure();
    Response r;
    // Every untagged response goes to observe() before the caller's handler, so capabilities stay
    // current.
    const auto handler = [&](Response &u) {
        observe(u);
        if (untagged)
            untagged(u);
    };
    try {
        const QByteArray tag = client_->send(command, handler, limits);
        r = client_->finish(tag, handler, limits);
    } catch (const Broken &b) {
        // lost() never returns; it throws Temporary after closing the session.
        lost(b.cause, command.shown());
    } catch (...) {
        // A response read only in part leaves the session unusable.
        drop(QStringLiteral("sessione interrotta"));
        throw;
    }
    // The completion may carry a CAPABILITY code too.
    observe(r);
    // NO or BAD keeps the session open and throws the caller's kind, with the server's text when
    // it has any.
    if (r.word != "OK") {
        const QString answer = r.shown();
        throw Error::told(refused, account_.problem(QStringLiteral("il server ha rifiutato %1%2")
                                                        .arg(QString::fromLatin1(command.shown()),
                                                             answer.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(answer))));
    }
    return r;
}

void Connection::pipeline(const std::vector<Command> &commands, const Client::Untagged &untagged, ErrorKind refused,
                          const Limits &limits)
{
    if (commands.empty())
        return;
    ensure();
    const auto handler = [&](Response &u) {
        observe(u);
        if (untagged)
            untagged(u);
    };
    // The first refusal is kept but every remaining answer is still read, so the session stays in
    // step with its tags.
    std::optional<Error> first;
    std::size_t at = 0;
    try {
        std::vector<QByteArray> tags;
        for (const Command &c : commands)
            tags.push_back(client_->send(c, handler, limits));
        for (; at < tags.size(); ++at) {
            const Response r = client_->finish(tags[at], handler, limits);
            if (r.word != "OK" && !first)
                first = Error::told(refused, account_.problem(QStringLiteral("il server ha rifiutato %1 (%2)")
                                                                  .arg(QString::fromLatin1(commands[at].shown()), r.shown())));
        }
    } catch (const Broken &b) {
        // `at` stays 0 while commands are written, so a break then blames the first command; while
        // reading it names the command whose answer broke.
        lost(b.cause, commands[std::min(at, commands.size() - 1)].shown());
    } catch (...) {
        drop(QStringLiteral("sessione interrotta"));
        throw;
    }
    if (first)
        throw *first;
}

const Connection::Selected &Connection::select(const QByteArray &mailbox, bool fresh)
{
    ensure();
    // An empty name never short-circuits, and `fresh` forces a new SELECT to read the current
    // counts.
    if (!fresh && !mailbox.isEmpty() && selected_.mailbox == mailbox)
        return selected_;
    if (onLeaving_ && !selected_.mailbox.isEmpty() && selected_.mailbox != mailbox)
        onLeaving_(selected_.mailbox);
    // Called again because the hook may have lost the session; it is reopened here when allowed.
    ensure();
    // Cleared first so that a failed SELECT leaves no mailbox recorded as selected.
    selected_ = {};
    Selected s;
    bool haveValidity = false;
    QString bad;
    const auto handler = [&](Response &u) {
        // A count above 32 bits is clamped to 4294967295.
        if (u.word == "EXISTS" && u.number)
            s.exists = std::uint32_t(std::min<std::uint64_t>(*u.number, std::numeric_limits<std::uint32_t>::max()));
        else if (u.word == "OK" && u.code == "UIDVALIDITY") {
            if (auto v = u32(u.codeArgs)) {
                s.uidValidity = *v;
                haveValidity = true;
            } else {
                // Keeps at most 40 bytes of the unparsable value for the error.
                bad = QStringLiteral("UIDVALIDITY %1").arg(QString::fromLatin1(u.codeArgs.left(40)));
            }
        } else if (u.word == "OK" && u.code == "UIDNEXT") {
            // A missing or unparsable UIDNEXT leaves 0.
            s.uidNext = u32(u.codeArgs).value_or(0);
        }
    };
    const Response r = run(Command("SELECT").string(mailbox), handler, ErrorKind::NotFound);
    if (!haveValidity) {
        // Without a UIDVALIDITY the UIDs mean nothing that lasts: nothing
        // could be proven archived, so the mailbox is refused.
        throw Error::told(ErrorKind::NotPossible,
                          account_.problem(bad.isEmpty() ? QStringLiteral("il server non ha indicato UIDVALIDITY per la "
                                                                          "cartella %1").arg(QString::fromUtf8(mailbox))
                                                         : QStringLiteral("il server ha indicato un valore non valido (%1)")
                                                               .arg(bad)));
    }
    s.mailbox = mailbox;
    // READ-ONLY comes from the tagged OK's response code.
    s.readOnly = r.code == "READ-ONLY";
    selected_ = s;
    return selected_;
}

void Connection::leave(const QByteArray &mailbox)
{
    // Does nothing when the session is gone or another mailbox is selected.
    if (!client_ || selected_.mailbox != mailbox)
        return;
    if (onLeaving_)
        onLeaving_(mailbox);
    // Never CLOSE: it would expunge every message marked \Deleted, not only ours.
    if (has("UNSELECT"))
        run(Command("UNSELECT"));
    else
        run(Command("EXAMINE").string("INBOX"));
    selected_ = {};
}

bool Connection::has(const char *capability)
{
    // Ensures a live session first so the answer reflects the server actually connected.
    ensure();
    return capabilities_.count(QByteArray(capability).toUpper()) != 0;
}

}  // namespace store::imap
