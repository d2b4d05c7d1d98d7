// The quick way through the shapes that most mail has: one text part;
// multipart/alternative of text and HTML; multipart/mixed or related of
// those and attachments in base64 or quoted-printable; attached messages.
// Such a message is scanned here for its boundaries, and GMime parses only
// its skeleton (every header block, boundary line, preamble and epilogue,
// without the parts' contents); each part's content is then pointed at its
// place in the source. The tree is therefore the one that GMime builds from
// the whole message, at a fraction of the cost. Every message that the scan
// is not sure of is left to GMime's parse of the whole.
#pragma once

#include "mimesource.h"

#include <QStringList>

typedef struct _GMimeMessage GMimeMessage;
typedef struct _GMimeParserOptions GMimeParserOptions;

namespace store::mime {

/// Whether ParsedMessage takes the quick way where it can (the default),
/// and header values in plain form (address lists, parameters) are read
/// without GMime; off, every message is parsed by GMime whole and every
/// value by GMime's parsers. For comparisons and benchmarks; safe to call
/// from any thread.
void setFastParsing(bool on);
bool fastParsing();

/// Parses the message of `source` whose header block starts at `start`,
/// when it has one of the common shapes above and is in memory; nullptr
/// (and nothing changed) otherwise, for GMime's own parse. `options` are
/// the parser options of the whole parse, whose warning callback adds to
/// `problems`: a message whose skeleton makes the parser add to it is left
/// to the whole parse (and `problems` is as it was).
GMimeMessage *parseCommonShape(const SourcePtr &source, qint64 start, GMimeParserOptions *options,
                               QStringList &problems);

}  // namespace store::mime
