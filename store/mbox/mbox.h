// The mbox store: one mbox file, or a tree of them as Thunderbird keeps its
// local folders (a folder "X" is the file X, its subfolders the files of the
// directory X.sbd/, Thunderbird's index X.msf beside it), is one store of
// the profile; and a Thunderbird profile, whose local accounts under Mail/
// are one store each.
//
// Reading takes the common variants: mboxo and mboxrd (a body line
// ">From ", ">>From ", ... loses one ">"), and a Content-Length header that
// frames the body exactly, as some programs write it (the body is then taken
// as it stands). A message's received time is the date of its "From " line,
// else its Date header, else the file's modification time; its size is the
// message's own size; X-Mozilla-Status 0x0004 (or X-Status "F") flags it
// (2), and a message that Thunderbird marked deleted (0x0008) is not shown.
// It is unread when X-Mozilla-Status lacks its read bit (0x0001) or a
// Status header lacks "R"; a message with neither counts as read.
//
// Changes never rewrite a file in place: a deletion or a changed message is
// recorded, and the next sync writes the new mbox beside the old one, makes
// it durable and renames it over the old one (so a crash leaves one or the
// other, never half), then removes the stale X.msf so that Thunderbird
// rebuilds its index. While the file is rewritten it is locked as other mail
// programs expect (a fcntl() lock and a "X.lock" file); in a Thunderbird
// profile that Thunderbird has open (its "lock" file) nothing is changed and
// the change is refused with a message that says why.
#pragma once

#include "store/backend.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace store {

/// Opens the mbox store at `path`: a single mbox file, or a directory whose
/// mbox files (and .sbd directories) are its folders. `displayName` names
/// the store's top-level folder (the file's or directory's name when
/// empty). `profileDir`, when given, is the Thunderbird profile that holds
/// the store, whose lock file forbids changes while Thunderbird runs.
BackendPtr openMbox(const QString &path, const QString &displayName = {}, const QString &profileDir = {});

/// The stores of a Thunderbird profile: one per local account ("Local
/// Folders", POP accounts) whose folders are under the profile's Mail/, in
/// the account order of prefs.js; IMAP and news accounts are left out.
/// Accounts that use Thunderbird's Maildir storage are opened as Maildir.
/// `profileDir` empty: the default profile of ~/.thunderbird/profiles.ini.
/// `displayName`, when given, is put before each account's name.
std::vector<BackendPtr> openThunderbird(const QString &profileDir, const QString &displayName = {});

/// The default profile directory named by a Thunderbird profiles.ini: the
/// one an [Install...] section names, else the profile marked Default=1,
/// else the only or first one. Fails (NotFound, InvalidData) with a message
/// for the user.
QString thunderbirdDefaultProfile(const QString &profilesIni);

/// Whether Thunderbird has the profile open: its "lock" link is there or
/// its ".parentlock" is locked.
bool thunderbirdRunning(const QString &profileDir);

namespace mbox {

/// The seconds since the epoch that a "From " line's date gives ("From
/// sender Mon Jan  1 12:00:00 2001", optionally with a numeric zone; local
/// time without one); std::nullopt when the line carries no date.
std::optional<std::int64_t> fromLineTime(std::string_view line);

/// One message of an mbox file, as a scan finds it.
struct Span {
    std::int64_t start = 0;    // the "From " line
    std::int64_t body = 0;     // the message itself, after the "From " line
    std::int64_t end = 0;      // past its last byte (the separating blank line excluded)
    std::int64_t quoted = 0;   // body lines ">From ", ">>From ", ... that lose one ">"
    bool framed = false;       // its Content-Length framed the body: taken as it stands
    std::int64_t received = 0; // seconds since the epoch
    int flagStatus = 0;        // 0 or 2
    bool deleted = false;      // marked deleted by Thunderbird
    bool unread = false;       // X-Mozilla-Status without its read bit, or a Status header without "R"
    std::uint64_t hash = 0;    // of its "From " line and headers: tells it from another

    /// The message's own size, quoting undone.
    std::int64_t size() const { return end - body - (framed ? 0 : quoted); }
};

/// Every message of the mbox file open at `fd`, deleted ones included, in
/// file order. `fallbackTime` is the received time of a message whose date
/// cannot be read. Throws store::Error (InvalidData) for a file that is not
/// an mbox, with the cause of a read that fails.
std::vector<Span> scan(int fd, std::int64_t fallbackTime, const QString &name);

/// The message of a span: quoting undone unless it is framed.
QByteArray unquote(const QByteArray &raw, bool framed);

/// A message as an mbox holds it: the "From " line, the message with every
/// ">*From " line quoted (mboxrd), a line end at its end, and the blank
/// line that separates it from the next.
QByteArray quoteMessage(const QByteArray &fromLine, const QByteArray &mime);

/// A "From " line for a message received at `received`.
QByteArray makeFromLine(const QDateTime &received);

}  // namespace mbox

}  // namespace store
