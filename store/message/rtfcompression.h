// RTF bodies as message files keep them: compressed RTF (MS-OXRTFCP), an
// LZ77 variant over a 4,096-byte dictionary that starts with RTF text; and
// the text that an RTF body holds, for a MIME form of the message.
#pragma once

#include <QByteArray>
#include <QString>

#include <cstdint>
#include <optional>

namespace store::msg {

/// The value of PR_RTF_COMPRESSED for `rtf`: the 16-byte header (sizes,
/// "LZFu", the CRC of what follows) and the compressed content.
QByteArray compressRtf(const QByteArray &rtf);

/// The CRC that compressed RTF carries over its content (MS-OXRTFCP: the
/// CRC-32 polynomial, starting from 0, without a final inversion).
std::uint32_t rtfCrc(const char *data, qsizetype size);

/// The RTF of a PR_RTF_COMPRESSED value, compressed ("LZFu") or stored as
/// it is ("MELA"); nullopt when the value is neither. A value cut short
/// gives the RTF as far as it goes.
std::optional<QByteArray> decompressRtf(const QByteArray &value);

/// The text of an RTF body as a MIME part carries it.
struct RtfText {
    QString text;
    /// The HTML that the RTF encapsulates (\fromhtml1); otherwise plain
    /// text.
    bool html = false;
};

/// What an RTF body holds: the HTML it encapsulates (MS-OXRTFEX: the HTML
/// tags of \*\htmltag groups and the text outside \htmlrtf), or, for RTF
/// that encapsulates plain text (\fromtext) or none, its text without the
/// formatting. 8-bit text is read in the RTF's code page (\ansicpg).
RtfText textOfRtf(const QByteArray &rtf);

}  // namespace store::msg
