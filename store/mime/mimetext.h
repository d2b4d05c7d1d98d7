// Text in mail: bytes in a declared charset or in none, header values with
// encoded-words (RFC 2047), and address lists that may not parse.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <vector>

namespace store::mime {

/// Whether bytes are well-formed UTF-8 with no NUL in them, as GLib's
/// g_utf8_validate() with a length judges them: no overlong form, no
/// surrogate, nothing past U+10FFFF. Runs of ASCII are checked eight bytes
/// at a time.
bool isValidUtf8(QByteArrayView bytes);

/// Text of bytes in no declared charset: UTF-8 when they are valid UTF-8,
/// else Windows-1252, the usual undeclared charset of mail.
QString textOfBytes(const char *data, qsizetype size);
inline QString textOfBytes(const QByteArray &bytes)
{
    return textOfBytes(bytes.constData(), bytes.size());
}

/// Bytes in a declared charset as text. ISO-2022-JP is read with the
/// Microsoft extensions (NEC and IBM rows) that Japanese mail often holds;
/// an unknown charset is read as undeclared bytes. Where the declaration is
/// plainly wrong the bytes are read as UTF-8: multi-byte UTF-8 declared as a
/// legacy single-byte or GB charset, or bytes that the declared charset
/// does not read and UTF-8 does. `clean`, when given, is set false when no
/// reading is clean (the text then has U+FFFD where bytes did not convert,
/// or is a guess for an unknown charset).
QString decodeCharset(const QByteArray &bytes, const QByteArray &charset, bool *clean = nullptr);

/// A raw header value made safe for GMime's parsers: every run of
/// encoded-words that only blanks separate, whatever their charsets, becomes
/// one UTF-8 encoded-word (GMime 3.2 cuts a run whose first word is padded
/// base64), and raw 8-bit bytes become UTF-8 (Windows-1252 when they are no
/// UTF-8).
QByteArray normalizeHeaderValue(const QByteArray &raw);

/// The decoded text of an unstructured header value (Subject and the like),
/// unfolded; encoded-words are decoded here, never by GMime.
QString decodeHeaderText(const QByteArray &raw);

struct Address {
    QString name;
    QString address;
    QString displayName() const { return name.isEmpty() ? address : name; }
};

/// The mailboxes of an address header (groups flattened). A value that does
/// not parse keeps what can be read: a word with "@" as the address, the
/// rest as the name.
std::vector<Address> parseAddresses(const QByteArray &raw);

/// The mailboxes of an address header in the plain forms most mail has
/// (bare addresses and "Name <address>", the name atoms, one quoted string
/// or encoded-words alone, in ASCII without comments, groups or escapes),
/// read without GMime, exactly as parseAddresses() reads them; nullopt for
/// every other value.
std::optional<std::vector<Address>> parsePlainAddresses(QByteArrayView raw);

/// The value of parameter `name` (compared without case) in the parameters
/// of a Content-Type or Content-Disposition value (what follows its first
/// ";"), read without GMime when they are all in plain form (token=token or
/// token="quoted text", in ASCII, without encoded-words, RFC 2231 forms,
/// escapes or runs of blanks in quotes), exactly as GMime reads them: null
/// when absent. nullopt for every other list.
std::optional<QString> plainParameter(QByteArrayView params, QByteArrayView name);

/// Text that holds a multipart's structure as it stands (text in a preamble
/// whose boundary never occurs, a part read with the wrong type), without
/// it: delimiter lines and the header blocks of their parts are left out.
/// `encoded`, when given, is set when a part says its content is encoded
/// (base64, quoted-printable, uuencode): then the text is no text to show.
QString withoutMimeStructure(const QString &text, bool *encoded = nullptr);

/// Line ends as MAPI text has them: CR LF.
QString withCrLf(const QString &text);

/// Replaces control characters (C0, DEL, C1) by blanks.
QString withoutControls(QString text);

}  // namespace store::mime
