// The one reader of MIME messages (GMime underneath) that the store and the
// message-file writer share: a message parsed once and repaired where GMime
// reads real mail wrong, its structure (body texts, attachments, what could
// not be mapped), and the decoded values of its headers and parts.
#pragma once

#include "mimetext.h"

#include <QByteArray>
#include <QString>
#include <QStringList>

#include <vector>

typedef struct _GByteArray GByteArray;
typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeMultipart GMimeMultipart;
typedef struct _GMimeObject GMimeObject;
typedef struct _GMimeStream GMimeStream;

namespace store::mime {

/// Starts GMime once for the process; safe to call from anywhere.
void init();

/// A message parsed from bytes that it reads in place (GMime reads part
/// contents lazily; the bytes are borrowed, not copied). Blank lines before
/// the header block are passed over; parts that GMime decodes wrong
/// (uuencode whose lines lost their trailing blanks, the last part before a
/// closing boundary without a line break) are repaired in the tree. Bytes
/// that hold no message give an empty message; nothing here throws.
class ParsedMessage {
public:
    explicit ParsedMessage(const QByteArray &bytes);
    ~ParsedMessage();
    ParsedMessage(const ParsedMessage &) = delete;
    ParsedMessage &operator=(const ParsedMessage &) = delete;

    GMimeMessage *message() const { return message_; }
    /// The bytes as given.
    const QByteArray &bytes() const { return bytes_; }
    /// The raw header block (before the first empty line).
    QByteArray headerBlock() const;
    /// The raw body: everything after the empty line that ends the headers.
    QByteArrayView body() const;
    /// What the parser reported that may have cost part of the input.
    const QStringList &problems() const { return problems_; }

private:
    void repair(GMimeObject *object);
    /// Where the empty line after the header block starts (the end of the
    /// bytes when there is none).
    qsizetype headerEnd() const;

    QByteArray bytes_;
    qsizetype start_ = 0;  // where the header block starts
    GByteArray *array_ = nullptr;
    GMimeStream *stream_ = nullptr;
    GMimeMessage *message_ = nullptr;
    QStringList problems_;
};

struct AttachmentPart {
    GMimeObject *part = nullptr;
    GMimeMultipart *parent = nullptr;  // nullptr for the message's own part
    bool inRelated = false;            // inside multipart/related
    bool alternative = false;          // a non-text alternative (a calendar, ...)
};

/// A piece of the plain-text body: a text part, or text that stands outside
/// any part (a multipart's preamble or epilogue).
struct TextPiece {
    GMimeObject *part = nullptr;
    QString text;
};

/// What a message is made of, in document order.
struct Structure {
    std::vector<TextPiece> plain;
    std::vector<GMimeObject *> html;
    std::vector<AttachmentPart> attachments;
    /// The message's own part when it is multipart/signed.
    GMimeObject *signedPart = nullptr;
    /// Why the structure cannot be mapped faithfully part by part (empty
    /// when it can).
    QStringList unmapped;
};

/// Walks a message: body texts, attachments and attached messages.
Structure readStructure(GMimeMessage *message);

/// Whether a part counts as an attachment: an attached message, or a leaf
/// part with a file name, the "attachment" disposition, or a type that is no
/// text body.
bool isAttachmentPart(GMimeObject *object);

/// The raw value of a header (the first of that name); null when absent.
QByteArray rawHeader(GMimeObject *object, const char *name);
/// The raw values of every header of that name, joined by commas.
QByteArray rawHeaders(GMimeObject *object, const char *name);
/// The decoded text of a header, unfolded; null when absent.
QString headerText(GMimeObject *object, const char *name);
/// The mailboxes of every header of that name.
std::vector<Address> addressesOf(GMimeObject *object, const char *name);

/// The part's type as "type/subtype" in lower case; a type that is not of
/// that form is "text/plain" (RFC 2045).
QString mimeTypeOf(GMimeObject *object);
/// A parameter of the part's Content-Type or Content-Disposition, decoded
/// (RFC 2231 and encoded-words); null when absent.
QString contentParameter(GMimeObject *object, const char *header, const char *name);

/// The decoded content of a leaf part; for an attached message, the whole
/// message as text.
QByteArray partContent(GMimeObject *part);
/// The text of a text part, from its charset.
QString partText(GMimeObject *part);

/// The file name of an attachment part, reduced to its last path component,
/// control characters as blanks; when the part names none (or only "." or
/// ".."), a made-up name "ATT<index+1>" with an extension for its type, and
/// `explicitName`, when given, is set false.
QString attachmentFileName(GMimeObject *part, int index, bool *explicitName = nullptr);

/// The last component of a path of either "/" or "\" separators.
QString lastPathComponent(const QString &name);

/// An object (a message, a part) written out as text.
QByteArray writeObject(GMimeObject *object);

}  // namespace store::mime
