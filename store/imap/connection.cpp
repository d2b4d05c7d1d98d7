#include "connection.h"

#include "tls.h"

#include <libetpan/libetpan.h>

#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace store::imap {

namespace {

// How long a connection may take to open, and how long the server may stay
// silent in the middle of an answer.
constexpr int kConnectSeconds = 20;
constexpr time_t kIoSeconds = 120;
// How often a password typed in the dialog may be refused before giving up.
constexpr int kPromptAttempts = 3;

/// A failure to reach or log in to the server; `cause` without the account.
struct Unreachable {
    QString cause;
    ErrorKind kind = ErrorKind::Temporary;
};

QString systemText(int err)
{
    return QString::fromLocal8Bit(std::strerror(err));
}

/// Opens a TCP connection within kConnectSeconds; the descriptor blocks.
int connectTcp(const QString &host, std::uint16_t port)
{
    struct addrinfo hints {};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    struct addrinfo *found = nullptr;
    const QByteArray name = host.toUtf8();
    const QByteArray service = QByteArray::number(port);
    const int g = ::getaddrinfo(name.constData(), service.constData(), &hints, &found);
    if (g != 0)
        throw Unreachable{QStringLiteral("il nome del server \"%1\" non si risolve (%2)")
                              .arg(host, QString::fromLocal8Bit(::gai_strerror(g))),
                          ErrorKind::NotFound};
    std::unique_ptr<struct addrinfo, void (*)(struct addrinfo *)> guard(found, ::freeaddrinfo);
    QString why;
    for (struct addrinfo *a = found; a; a = a->ai_next) {
        const int fd = ::socket(a->ai_family, a->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, a->ai_protocol);
        if (fd < 0) {
            why = systemText(errno);
            continue;
        }
        int err = 0;
        if (::connect(fd, a->ai_addr, a->ai_addrlen) != 0) {
            err = errno;
            if (err == EINPROGRESS) {
                struct pollfd p {fd, POLLOUT, 0};
                int ready;
                do
                    ready = ::poll(&p, 1, kConnectSeconds * 1000);
                while (ready < 0 && errno == EINTR);
                socklen_t len = sizeof err;
                if (ready == 0)
                    err = ETIMEDOUT;
                else if (ready < 0 || ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0)
                    err = errno;
            }
        }
        if (err == 0) {
            ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
            return fd;
        }
        why = err == ETIMEDOUT ? QStringLiteral("nessuna risposta entro %1 secondi").arg(kConnectSeconds) : systemText(err);
        ::close(fd);
    }
    throw Unreachable{QStringLiteral("il server non si raggiunge (%1)").arg(why)};
}

bool peerIsLoopback(int fd)
{
    struct sockaddr_storage ss {};
    socklen_t len = sizeof ss;
    if (::getpeername(fd, reinterpret_cast<struct sockaddr *>(&ss), &len) != 0)
        return false;
    char text[INET6_ADDRSTRLEN] = {};
    if (ss.ss_family == AF_INET)
        ::inet_ntop(AF_INET, &reinterpret_cast<struct sockaddr_in *>(&ss)->sin_addr, text, sizeof text);
    else if (ss.ss_family == AF_INET6)
        ::inet_ntop(AF_INET6, &reinterpret_cast<struct sockaddr_in6 *>(&ss)->sin6_addr, text, sizeof text);
    QString address = QString::fromLatin1(text);
    if (address.startsWith(QLatin1String("::ffff:")))
        address = address.mid(7);
    return address != QLatin1String("localhost") && isLoopbackHost(address);
}

/// CAPABILITY: libetpan keeps the answer for mailimap_has_extension().
bool askCapabilities(mailimap *s)
{
    struct mailimap_capability_data *caps = nullptr;
    const int r = mailimap_capability(s, &caps);
    if (caps)
        mailimap_capability_data_free(caps);
    return r == MAILIMAP_NO_ERROR;
}

void setServerName(struct mailstream_ssl_context *context, void *data)
{
    auto *host = static_cast<QByteArray *>(data);
    if (!host->isEmpty())
        mailstream_ssl_set_server_name(context, host->data());
}

/// The certificates that the TLS layer of a stream received.
std::vector<QByteArray> certificateChain(mailstream *stream)
{
    std::vector<QByteArray> chain;
    carray *certs = stream ? mailstream_low_get_certificate_chain(mailstream_get_low(stream)) : nullptr;
    if (!certs)
        return chain;
    for (unsigned i = 0; i < carray_count(certs); ++i) {
        auto *s = static_cast<MMAPString *>(carray_get(certs, i));
        chain.emplace_back(s->str, qsizetype(s->len));
        mmap_string_free(s);
    }
    carray_free(certs);
    return chain;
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

void Connection::openWith(Secret password)
{
    std::lock_guard lock(mutex_);
    password_ = std::move(password);
    close();
    connectOnce();
}

void Connection::close()
{
    std::lock_guard lock(mutex_);
    if (session_) {
        mailimap_logout(session_);
        mailimap_free(session_);
        session_ = nullptr;
    }
    selected_ = {};
}

void Connection::connectOnce()
{
    loginRefused_ = false;
    mailimap *s = mailimap_new(0, nullptr);
    if (!s)
        throw std::bad_alloc();
    mailimap_set_timeout(s, kIoSeconds);
    try {
        connectTransport(s);
    } catch (const Unreachable &u) {
        mailimap_free(s);
        dropCause_ = u.cause;
        throw Error::told(u.kind, account_.problem(u.cause));
    }
    session_ = s;
    selected_ = {};
    dropCause_.clear();
}

void Connection::connectTransport(mailimap *s)
{
    const int fd = connectTcp(account_.host, account_.port);
    QByteArray serverName;
    struct in6_addr any;
    const QByteArray host = account_.host.toLatin1();
    if (::inet_pton(AF_INET, host.constData(), &any) != 1 && ::inet_pton(AF_INET6, host.constData(), &any) != 1)
        serverName = account_.host.toUtf8();  // sent for name-based virtual hosting; never an address

    mailstream *stream = nullptr;
    if (account_.tls == TlsMode::Implicit) {
        stream = mailstream_ssl_open_with_callback_timeout(fd, kIoSeconds, setServerName, &serverName);
        if (!stream) {
            ::close(fd);
            throw Unreachable{QStringLiteral("la connessione cifrata (TLS) non si stabilisce")};
        }
        if (auto why = checkCertificate(certificateChain(stream), account_.host, account_.fingerprint)) {
            mailstream_close(stream);
            throw Unreachable{*why, ErrorKind::Permission};
        }
    } else {
        if (account_.tls == TlsMode::None && !peerIsLoopback(fd)) {
            ::close(fd);
            throw Unreachable{QStringLiteral("tls = none è ammesso solo verso questo computer, ma %1 non è un "
                                             "indirizzo locale").arg(account_.host),
                              ErrorKind::Permission};
        }
        stream = mailstream_socket_open_timeout(fd, kIoSeconds);
        if (!stream) {
            ::close(fd);
            throw std::bad_alloc();
        }
    }

    int r = mailimap_connect(s, stream);  // the session owns the stream from here
    if (r != MAILIMAP_NO_ERROR_AUTHENTICATED && r != MAILIMAP_NO_ERROR_NON_AUTHENTICATED)
        throw Unreachable{QStringLiteral("il server non ha risposto come un server IMAP")};

    if (account_.tls == TlsMode::StartTls) {
        if (!askCapabilities(s))
            throw Unreachable{QStringLiteral("il server non ha indicato le sue capacità")};
        if (!mailimap_has_extension(s, const_cast<char *>("STARTTLS")))
            throw Unreachable{QStringLiteral("il server non offre STARTTLS: usare tls = implicit"), ErrorKind::NotPossible};
        if (mailimap_socket_starttls_with_callback(s, setServerName, &serverName) != MAILIMAP_NO_ERROR)
            throw Unreachable{QStringLiteral("la connessione cifrata (STARTTLS) non si stabilisce")};
        if (auto why = checkCertificate(certificateChain(s->imap_stream), account_.host, account_.fingerprint))
            throw Unreachable{*why, ErrorKind::Permission};
    }

    if (r == MAILIMAP_NO_ERROR_NON_AUTHENTICATED) {
        // Capabilities may change once the connection is encrypted: asked again.
        if (!askCapabilities(s))
            throw Unreachable{QStringLiteral("il server non ha indicato le sue capacità")};
        if (mailimap_has_extension(s, const_cast<char *>("LOGINDISABLED")))
            throw Unreachable{QStringLiteral("il server non accetta l'accesso con password su questa connessione"),
                              ErrorKind::Permission};
        r = mailimap_login(s, account_.user.toUtf8().constData(), password_.data());
        if (r == MAILIMAP_ERROR_LOGIN) {
            loginRefused_ = true;
            const QString answer = s->imap_response ? QString::fromUtf8(s->imap_response) : QString();
            throw Unreachable{QStringLiteral("il server ha rifiutato l'accesso di %1%2")
                                  .arg(account_.user, answer.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(answer)),
                              ErrorKind::Permission};
        }
        if (r != MAILIMAP_NO_ERROR)
            throw Unreachable{QStringLiteral("la connessione si è interrotta durante l'accesso")};
    }
    if (!askCapabilities(s))
        throw Unreachable{QStringLiteral("il server non ha indicato le sue capacità")};

    clist *top = nullptr;
    if (mailimap_list(s, "", "", &top) == MAILIMAP_NO_ERROR && top) {
        if (clist_begin(top))
            separator_ = static_cast<struct mailimap_mailbox_list *>(clist_content(clist_begin(top)))->mb_delimiter;
        mailimap_list_result_free(top);
    }
}

mailimap *Connection::session()
{
    if (session_)
        return session_;
    if (!reconnectAllowed_)
        throw Error::told(ErrorKind::Temporary,
                    account_.problem(dropCause_.isEmpty() ? QStringLiteral("non connesso al server") : dropCause_));
    reconnectAllowed_ = false;
    connectOnce();
    return session_;
}

void Connection::drop(const QString &cause)
{
    if (session_) {
        mailimap_free(session_);
        session_ = nullptr;
    }
    selected_ = {};
    dropCause_ = cause;
}

void Connection::lost(const char *command)
{
    const QString cause = QStringLiteral("la connessione con il server si è interrotta (durante %1)").arg(QLatin1String(command));
    ++drops_;
    drop(cause);
    throw Error::told(ErrorKind::Temporary, account_.problem(cause));
}

QString Connection::lastAnswer() const
{
    return session_ && session_->imap_response ? QString::fromUtf8(session_->imap_response) : QString();
}

void Connection::check(int result, const char *command, ErrorKind refused)
{
    switch (result) {
    case MAILIMAP_NO_ERROR:
    case MAILIMAP_NO_ERROR_AUTHENTICATED:
    case MAILIMAP_NO_ERROR_NON_AUTHENTICATED:
        return;
    case MAILIMAP_ERROR_MEMORY:
        drop(QStringLiteral("memoria esaurita"));
        throw std::bad_alloc();
    case MAILIMAP_ERROR_STREAM:
    case MAILIMAP_ERROR_PARSE:
    case MAILIMAP_ERROR_FATAL:
    case MAILIMAP_ERROR_BAD_STATE:
        // Nothing more can be read from this session reliably.
        lost(command);
    default:
        break;
    }
    const QString answer = lastAnswer();
    throw Error::told(refused, account_.problem(QStringLiteral("il server ha rifiutato %1%2")
                                              .arg(QLatin1String(command),
                                                   answer.isEmpty() ? QString() : QStringLiteral(" (%1)").arg(answer))));
}

const Connection::Selected &Connection::select(const QByteArray &mailbox, bool fresh)
{
    session();
    if (!fresh && !mailbox.isEmpty() && selected_.mailbox == mailbox)
        return selected_;
    if (onLeaving_ && !selected_.mailbox.isEmpty() && selected_.mailbox != mailbox)
        onLeaving_(selected_.mailbox);
    mailimap *s = session();
    selected_ = {};
    check(mailimap_select(s, mailbox.constData()), "SELECT", ErrorKind::NotFound);
    const struct mailimap_selection_info *info = s->imap_selection_info;
    if (!info)
        lost("SELECT");
    selected_.mailbox = mailbox;
    selected_.uidValidity = info->sel_uidvalidity;
    selected_.exists = info->sel_exists;
    selected_.uidNext = info->sel_uidnext;
    selected_.readOnly = info->sel_perm == MAILIMAP_MAILBOX_READONLY;
    return selected_;
}

void Connection::leave(const QByteArray &mailbox)
{
    if (!session_ || selected_.mailbox != mailbox)
        return;
    if (onLeaving_)
        onLeaving_(mailbox);
    // Never CLOSE: it would expunge every message marked \Deleted, not only ours.
    if (has("UNSELECT"))
        check(mailimap_custom_command(session_, "UNSELECT"), "UNSELECT");
    else
        check(mailimap_examine(session_, "INBOX"), "EXAMINE");
    selected_ = {};
}

bool Connection::has(const char *capability)
{
    return mailimap_has_extension(session(), const_cast<char *>(capability)) != 0;
}

}  // namespace store::imap
