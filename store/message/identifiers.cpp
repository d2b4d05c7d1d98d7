#include "store/message/identifiers.h"

#include <QCryptographicHash>
#include <QtEndian>

namespace store::msg {

namespace {

// The provider that one-off entry identifiers name (MS-OXCDATA).
constexpr unsigned char oneOffProvider[16] = {0x81, 0x2B, 0x1F, 0xA4, 0xBE, 0xA3, 0x10, 0x19,
                                              0x9D, 0x6E, 0x00, 0xDD, 0x01, 0x0F, 0x54, 0x02};
// MAPI_ONE_OFF_UNICODE | MAPI_ONE_OFF_NO_RICH_INFO
constexpr std::uint16_t oneOffFlags = 0x8000 | 0x0001;

/// The text as UTF-16LE without its NULs, and a terminating NUL.
void appendUtf16z(QByteArray &out, const QString &text)
{
    const qsizetype start = out.size();
    out.resize(start + text.size() * 2 + 2);
    char *o = out.data() + start;
    for (const QChar c : text) {
        const char16_t u = c.unicode();
        if (u == 0)
            continue;
        *o++ = char(u & 0xFF);
        *o++ = char(u >> 8);
    }
    *o++ = '\0';
    *o++ = '\0';
    out.truncate(o - out.constData());
}

}  // namespace

QByteArray oneOffEntryId(const QString &displayName, const QString &address)
{
    QByteArray id;
    id.reserve(24 + (displayName.size() + address.size() + 7) * 2);
    id.append(4, '\0');
    id.append(reinterpret_cast<const char *>(oneOffProvider), 16);
    id.append(2, '\0');  // version
    char flags[2];
    qToLittleEndian(oneOffFlags, flags);
    id.append(flags, 2);
    appendUtf16z(id, displayName);
    appendUtf16z(id, QStringLiteral("SMTP"));
    appendUtf16z(id, address);
    return id;
}

QByteArray searchKey(const QString &address)
{
    // Most addresses are ASCII: upper-cased here byte by byte, as
    // QString::toUpper() would.
    QByteArray key;
    key.reserve(address.size() + 6);
    key.append("SMTP:");
    for (const QChar c : address) {
        const char16_t u = c.unicode();
        if (u >= 0x80)
            return "SMTP:" + address.toUpper().toUtf8() + QByteArray(1, '\0');
        key += char(u >= 'a' && u <= 'z' ? u - ('a' - 'A') : u);
    }
    key += '\0';
    return key;
}

QByteArray flatEntryList(const std::vector<QByteArray> &entryIds)
{
    QByteArray entries;
    for (const QByteArray &id : entryIds) {
        char size[4];
        qToLittleEndian(std::uint32_t(id.size()), size);
        entries.append(size, 4);
        entries += id;
        entries.append((4 - entries.size() % 4) % 4, '\0');  // each entry on a 4-byte boundary
    }
    QByteArray out(8, '\0');
    qToLittleEndian(std::uint32_t(entryIds.size()), out.data());
    qToLittleEndian(std::uint32_t(entries.size()), out.data() + 4);
    return out + entries;
}

QByteArray conversationIndex(std::uint64_t fileTime, const QByteArray &threadRoot, int depth)
{
    QByteArray index(1, '\x01');
    // The 40 high bits of the time, most significant byte first.
    for (int shift = 56; shift >= 24; shift -= 8)
        index += char((fileTime >> shift) & 0xFF);
    // GUID: MD5 of the thread's root, as version-3 (name-based) GUIDs are.
    QByteArray guid = QCryptographicHash::hash(threadRoot, QCryptographicHash::Md5);
    guid[6] = char((guid[6] & 0x0F) | 0x30);
    guid[8] = char((guid[8] & 0x3F) | 0x80);
    index += guid;
    // One response level per reply; the time since the start is unknown and
    // left at zero.
    index.append(5 * std::clamp(depth, 0, 50), '\0');
    return index;
}

QByteArray messageSearchKey(const QByteArray &identity)
{
    return QCryptographicHash::hash(identity, QCryptographicHash::Md5);
}

}  // namespace store::msg
