// The IMAP4rev1 client protocol as the store uses it (RFC 3501 with
// UIDPLUS, MOVE, LITERAL+ and UNSELECT where the server offers them):
// responses read with bounds (a line's length, a literal's size, the depth
// of lists), commands written with their strings quoted or sent as
// literals, and several commands in flight at once (pipelining). Whatever
// the server sends, the outcome is a response or Broken.
#pragma once

#include "wire.h"

#include <QByteArray>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <vector>

namespace store::imap {

/// One value of a response: an atom, a string (quoted or literal), NIL or
/// a parenthesised list.
struct Value {
    enum class Type { Atom, String, Nil, List };
    Type type = Type::Nil;
    QByteArray text;           // Atom, String
    std::vector<Value> items;  // List

    bool isList() const { return type == Type::List; }
    /// The text of an atom or a string; empty for NIL and lists.
    const QByteArray &str() const { return text; }
    /// An atom that is a number (up to 2^63-1).
    std::optional<std::uint64_t> number() const;
};

/// One response of the server.
struct Response {
    enum class Kind { Untagged, Tagged, Continuation };
    Kind kind = Kind::Untagged;
    QByteArray tag;                       // Tagged
    std::optional<std::uint64_t> number;  // "* 12 EXISTS", "* 3 FETCH"
    QByteArray word;                      // upper case: OK, NO, BAD, BYE, PREAUTH, CAPABILITY, LIST, FETCH...
    // Status responses (OK, NO, BAD, BYE, PREAUTH) and continuations:
    QByteArray code;      // the response code's first word, upper case ("UIDVALIDITY")
    QByteArray codeArgs;  // what follows it inside the brackets
    QByteArray text;      // the human-readable text
    // Data responses (CAPABILITY, LIST, LSUB, FLAGS, FETCH, SEARCH):
    std::vector<Value> values;
    std::vector<std::uint64_t> numbers;  // SEARCH

    bool isStatus() const;
    /// The text shown to the user for a refusal: "[CODE] text" cut to a sane length.
    QString shown() const;
};

/// How much a response may hold.
struct Limits {
    /// The longest line (without its literals).
    std::size_t line = 32u << 20;
    /// The largest literal, given the response's text before it; 1 MiB
    /// when not set (names, flags and the like).
    std::function<std::uint64_t(const QByteArray &before)> literal;
};

/// Reads responses from a stream.
class ResponseReader {
public:
    explicit ResponseReader(Stream &stream) : stream_(stream) {}

    /// The next response; Broken for a response beyond the limits or not
    /// of IMAP's form.
    Response next(const Limits &limits);
    /// Whether bytes were received that no response has read yet.
    bool pending() const { return start_ < buffer_.size(); }

private:
    QByteArray line(std::size_t limit);
    void fill();

    Stream &stream_;
    QByteArray buffer_;
    qsizetype start_ = 0;
};

/// Parses a response from its lines and literals (each line but the last
/// is followed by a literal); exposed for the fuzz harness.
Response parseResponse(const std::vector<QByteArray> &lines, const std::vector<QByteArray> &literals);

/// A command being written: atoms as they are, strings quoted or as
/// literals where quoting cannot carry them.
class Command {
public:
    explicit Command(const char *verb) { add(verb); }
    /// Text written as it is (a keyword, a UID set, a list of flags).
    Command &add(const QByteArray &atom);
    /// A string: quoted, or a literal when it holds CR, LF, NUL or 8-bit bytes.
    Command &string(const QByteArray &text);
    /// A literal, always (message contents).
    Command &literal(const QByteArray &bytes);
    /// Marks the command as holding a secret: its bytes are wiped once written.
    Command &secret()
    {
        secret_ = true;
        return *this;
    }
    ~Command();

    struct Part {
        QByteArray text;
        bool literal = false;
    };
    const std::vector<Part> &parts() const { return parts_; }
    bool isSecret() const { return secret_; }
    /// The command's text for messages (literals and secrets left out).
    QByteArray shown() const;

private:
    std::vector<Part> parts_;
    bool secret_ = false;
};

/// An IMAP session on a stream: tags, the writing of commands, and the
/// responses until each command's completion.
class Client {
public:
    using Untagged = std::function<void(Response &)>;

    explicit Client(std::unique_ptr<Stream> stream) : stream_(std::move(stream)), reader_(*stream_) {}

    Stream &stream() { return *stream_; }
    /// Whether bytes arrived that were not read (after STARTTLS: an attack).
    bool pendingInput() const { return reader_.pending(); }
    /// Literals go without waiting for "+" (LITERAL+).
    void setNonSynchronizingLiterals(bool on) { literalPlus_ = on; }

    /// The server's greeting.
    Response greeting();
    /// Writes a command and gives its tag; literals that need the server's
    /// "+" wait for it (untagged responses meanwhile go to `untagged`).
    QByteArray send(const Command &command, const Untagged &untagged, const Limits &limits = {});
    /// Reads until the completion of `tag`, handing untagged responses to
    /// `untagged`; completions of other commands in flight are kept for
    /// their own finish().
    Response finish(const QByteArray &tag, const Untagged &untagged, const Limits &limits = {});
    /// After an AUTHENTICATE: writes one line of the exchange.
    void writeLine(const QByteArray &line);
    /// The next response that is a continuation or the completion of `tag`.
    Response continuationOr(const QByteArray &tag, const Untagged &untagged);

private:
    Response read(const Limits &limits);

    std::unique_ptr<Stream> stream_;
    ResponseReader reader_;
    std::uint64_t counter_ = 0;
    bool literalPlus_ = false;
    std::map<QByteArray, Response> completed_;  // completions read before they were waited for
    QByteArray bye_;                            // the text of the server's BYE
};

/// Whether a mailbox name, flag or similar text can go as an atom.
bool isAtom(const QByteArray &text);

}  // namespace store::imap
