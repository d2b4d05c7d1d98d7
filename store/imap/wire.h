// The bytes between the store and an IMAP server: a TCP connection, plain
// or under TLS (GnuTLS), where every read and every write has a deadline
// and the end of the stream is a failure, never an empty read to retry.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstddef>
#include <memory>
#include <vector>

namespace store::imap {

/// The connection cannot be used any more: closed by the server, silent
/// past its deadline, or an answer no IMAP server gives. `cause` is Italian
/// and names no account.
struct Broken {
    QString cause;
};

/// A source and sink of bytes with deadlines.
class Stream {
public:
    virtual ~Stream() = default;
    /// At least one byte and at most `size`, waiting at most the stream's
    /// timeout; Broken at the end of the stream, on an error or a timeout.
    virtual std::size_t readSome(char *into, std::size_t size) = 0;
    /// All of `size` bytes, each write within the stream's timeout; Broken otherwise.
    virtual void writeAll(const char *data, std::size_t size) = 0;
};

/// A TCP connection, later perhaps under TLS.
class SocketStream : public Stream {
public:
    /// Connects to host:port within `timeoutMs` (the same deadline then
    /// holds for every read and write). Broken when it cannot.
    SocketStream(const QString &host, std::uint16_t port, int timeoutMs);
    ~SocketStream() override;
    SocketStream(const SocketStream &) = delete;
    SocketStream &operator=(const SocketStream &) = delete;

    /// Whether the peer's address is on this machine's loopback interface.
    bool peerIsLoopback() const;
    /// Starts TLS on the connection (a handshake within the deadline);
    /// `serverName` is sent for name-based hosting unless empty. The
    /// certificate is not judged here: see certificates().
    void startTls(const QByteArray &serverName);
    /// The certificates the server presented (DER, its own first).
    std::vector<QByteArray> certificates() const;

    std::size_t readSome(char *into, std::size_t size) override;
    void writeAll(const char *data, std::size_t size) override;

private:
    /// Waits until the socket is ready for `events` or the deadline passes.
    void await(short events, const char *doing);

    int fd_ = -1;
    int timeoutMs_;
    struct Tls;
    std::unique_ptr<Tls> tls_;
};

}  // namespace store::imap
