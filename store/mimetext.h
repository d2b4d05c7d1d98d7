// Text in mail: bytes in a declared charset or in none, header values with
// encoded-words (RFC 2047), and address lists that may not parse.
#pragma once

#include <QByteArray>
#include <QString>

#include <vector>

namespace store::mime {

/// Text of bytes in no declared charset: UTF-8 when they are valid UTF-8,
/// else Windows-1252, the usual undeclared charset of mail.
QString textOfBytes(const char *data, qsizetype size);
inline QString textOfBytes(const QByteArray &bytes)
{
    return textOfBytes(bytes.constData(), bytes.size());
}

/// Bytes in a declared charset as text. ISO-2022-JP is read with the
/// Microsoft extensions (NEC and IBM rows) that Japanese mail often holds;
/// an unknown charset is read as undeclared bytes.
QString decodeCharset(const QByteArray &bytes, const QByteArray &charset);

/// A raw header value made safe for GMime's decoder: every run of
/// encoded-words in the same charset becomes one UTF-8 encoded-word (GMime
/// 3.2 cuts a run whose first word is padded base64), and raw 8-bit bytes
/// become UTF-8 (Windows-1252 when they are no UTF-8).
QByteArray normalizeHeaderValue(const QByteArray &raw);

/// The decoded text of an unstructured header value (Subject and the like),
/// unfolded.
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

/// Line ends as MAPI text has them: CR LF.
QString withCrLf(const QString &text);

/// Replaces control characters (C0, DEL, C1) by blanks.
QString withoutControls(QString text);

}  // namespace store::mime
