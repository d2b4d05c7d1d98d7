// A record as the content of a PST message, and a PST message (one that
// Outlook wrote) as a MIME message or as the content of its message file.
//
// What readers show comes from the record's parsed message through the
// message model's mapping (the one that message files use); the whole
// source travels beside it in a named property of our own, from which the
// item is read back.
#include "internal.h"

#include "store/message/mimemapping.h"
#include "store/message/rtfcompression.h"
#include "store/mime/mime.h"
#include "store/mime/mimereader.h"
#include "store/pst/model/pstmessage.h"

#include <QCryptographicHash>
#include <QLocale>
#include <QRegularExpression>
#include <QTimeZone>

#include <gmime/gmime.h>

#include <algorithm>

namespace store::pststore {

using namespace pst::messaging::schema;
using pst::ltp::makeTag;
using pst::ltp::PropertySet;

namespace {

constexpr PropTag PidTagBody = makeTag(0x1000, pst::ltp::PtypString);
constexpr PropTag PidTagHtml = makeTag(0x1013, pst::ltp::PtypBinary);
constexpr PropTag PidTagRtfCompressed = makeTag(0x1009, pst::ltp::PtypBinary);
constexpr PropTag PidTagNormalizedSubject = makeTag(0x0E1D, pst::ltp::PtypString);
constexpr PropTag PidTagSenderName = makeTag(0x0C1A, pst::ltp::PtypString);
constexpr PropTag PidTagSenderEmailAddress = makeTag(0x0C1F, pst::ltp::PtypString);
constexpr PropTag PidTagSenderAddressType = makeTag(0x0C1E, pst::ltp::PtypString);
constexpr PropTag PidTagSentRepresentingEmailAddress = makeTag(0x0065, pst::ltp::PtypString);
constexpr PropTag PidTagSentRepresentingAddressType = makeTag(0x0064, pst::ltp::PtypString);
constexpr PropTag PidTagTransportMessageHeaders = makeTag(0x007D, pst::ltp::PtypString);
constexpr PropTag PidTagInternetMessageId = makeTag(0x1035, pst::ltp::PtypString);
constexpr PropTag PidTagInternetCodepage = makeTag(0x3FDE, pst::ltp::PtypInteger32);
constexpr PropTag PidTagFlagStatus = makeTag(0x1090, pst::ltp::PtypInteger32);
constexpr PropTag PidTagSmtpAddress = makeTag(0x39FE, pst::ltp::PtypString);
constexpr PropTag PidTagAttachMimeTag = makeTag(0x370E, pst::ltp::PtypString);
constexpr PropTag PidTagAttachExtension = makeTag(0x3703, pst::ltp::PtypString);
constexpr PropTag PidTagAttachContentId = makeTag(0x3712, pst::ltp::PtypString);

pst::Bytes bytesOf(const QByteArray &data)
{
    return pst::Bytes(data.begin(), data.end());
}

QString textOf(const PropertySet &p, PropTag tag)
{
    const auto s = p.string(tag);
    return s ? QString::fromStdString(*s) : QString();
}

// A header value in RFC 2047 form when it is not plain ASCII.
QByteArray headerValue(const QString &text)
{
    bool ascii = true;
    for (QChar c : text)
        ascii = ascii && c.unicode() >= 0x20 && c.unicode() < 0x7F;
    if (ascii)
        return text.toUtf8();
    return "=?UTF-8?B?" + text.toUtf8().toBase64() + "?=";
}

QByteArray mailbox(const QString &name, const QString &address)
{
    if (name.isEmpty() || name == address)
        return address.toUtf8();
    return headerValue(name) + " <" + address.toUtf8() + ">";
}

// The body of a part in base64, lines of 76.
QByteArray base64Lines(const QByteArray &data)
{
    const QByteArray all = data.toBase64();
    QByteArray out;
    out.reserve(all.size() + all.size() / 76 * 2 + 2);
    for (qsizetype i = 0; i < all.size(); i += 76)
        out += all.mid(i, 76) + "\r\n";
    return out;
}

}  // namespace

pst::ltp::PropertyName sourceProperty()
{
    // A property set of Vestrano's own: readers that do not know it leave
    // it alone.
    static const pst::ltp::Guid guid = {0x5A, 0x1F, 0x7E, 0x3C, 0x0B, 0x64, 0x4E, 0x2D,
                                        0x9C, 0x61, 0x56, 0x53, 0x54, 0x52, 0x4E, 0x4F};
    return {guid, 0, u"x-vestrano-source"};
}

pst::messaging::Message contentOf(const MessageRecord &record, PropTag sourceTag)
{
    // The one mapping from MIME that message files use too: the same source
    // gives the same properties in both containers.
    MimeMessage message(record.mime);
    pst::messaging::Message m = pst::model::toPstMessage(msg::mapRecord(record, message));
    m.properties.setBinary(sourceTag, bytesOf(record.mime));
    // The message's size is that of the message as it came, as for every
    // other store (what Restrict compares, what a copy keeps).
    m.properties.setInt32(PidTagMessageSize, std::int32_t(std::min<qsizetype>(record.mime.size(), 0x7FFFFFFF)));
    return m;
}

msg::MessageData outlookContent(const pst::messaging::Message &message, const pst::ltp::NameIdMap &names,
                                bool ansi)
{
    msg::MessageData data = pst::model::fromPstMessage(message, names, ansi);
    // A message file says that its strings are Unicode, as a store says it
    // of itself (a PST message does not carry it).
    if (!data.properties.has(msg::PR_STORE_SUPPORT_MASK))
        data.properties.setLong(msg::PR_STORE_SUPPORT_MASK, msg::STORE_UNICODE_OK);
    return data;
}

QByteArray mimeOf(const pst::messaging::Message &m)
{
    const PropertySet &p = m.properties;
    QByteArray out;
    // The headers the message came with, when Outlook kept them; otherwise
    // those its properties give.
    QString kept = textOf(p, PidTagTransportMessageHeaders);
    const auto add = [&](const char *name, const QByteArray &value) {
        if (!value.isEmpty())
            out += QByteArray(name) + ": " + value + "\r\n";
    };
    if (!kept.isEmpty()) {
        // The content headers describe the body we write, not the original.
        for (const QString &line : kept.split(QRegularExpression(QStringLiteral("\r?\n(?![ \t])")))) {
            const QString lower = line.toLower();
            if (line.trimmed().isEmpty() || lower.startsWith(QLatin1String("content-")) ||
                lower.startsWith(QLatin1String("mime-version:")))
                continue;
            out += line.toUtf8() + "\r\n";
        }
    } else {
        QString sender = textOf(p, PidTagSenderEmailAddress);
        if (!sender.contains(QLatin1Char('@')))
            sender = textOf(p, PidTagSentRepresentingEmailAddress);
        add("From", mailbox(textOf(p, PidTagSentRepresentingName), sender));
        QList<QByteArray> to, cc;
        for (const PropertySet &r : m.recipients) {
            QString address = textOf(r, PidTagSmtpAddress);
            if (address.isEmpty())
                address = textOf(r, PidTagEmailAddress);
            const QByteArray box = mailbox(textOf(r, PidTagDisplayName), address);
            (r.int32(PidTagRecipientType).value_or(1) == 2 ? cc : to) << box;
        }
        add("To", to.join(", "));
        add("Cc", cc.join(", "));
        add("Subject", headerValue(QString::fromStdString(
                           pst::messaging::subjectText(p.string(PidTagSubject).value_or(std::string())))));
        if (const auto t = p.int64(PidTagMessageDeliveryTime).has_value() ? p.int64(PidTagMessageDeliveryTime)
                                                                           : p.int64(PidTagClientSubmitTime)) {
            const QDateTime when = QDateTime::fromMSecsSinceEpoch((*t - 116444736000000000ll) / 10000, QTimeZone::utc());
            add("Date", QLocale::c().toString(when, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss +0000")).toUtf8());
        }
        add("Message-ID", textOf(p, PidTagInternetMessageId).toUtf8());
    }
    out += "MIME-Version: 1.0\r\n";
    // Attached messages first: the boundary must not occur in them (one
    // of them may have the same headers, and so the same first choice).
    std::vector<QByteArray> attached;
    for (const pst::messaging::Attachment &attachment : m.attachments)
        if (attachment.embedded)
            attached.push_back(mimeOf(*attachment.embedded));
    QByteArray boundary;
    for (int n = 0;; ++n) {
        boundary = "=_vestrano_" + QCryptographicHash::hash(n ? out + QByteArray::number(n) : out,
                                                           QCryptographicHash::Md5).toHex();
        if (std::none_of(attached.begin(), attached.end(), [&](const QByteArray &a) { return a.contains(boundary); }))
            break;
    }
    auto nextAttached = attached.begin();
    QString plain = textOf(p, PidTagBody);
    std::optional<QByteArray> html;
    if (const pst::Bytes *h = p.get(PidTagHtml))
        html = QByteArray(reinterpret_cast<const char *>(h->data()), qsizetype(h->size()));
    // A text that Outlook kept as RTF only: the HTML or the plain text that
    // the RTF holds.
    const pst::Bytes *rtf = p.get(PidTagRtfCompressed);
    if (plain.isEmpty() && !html && rtf) {
        const auto decompressed =
            msg::decompressRtf(QByteArray(reinterpret_cast<const char *>(rtf->data()), qsizetype(rtf->size())));
        if (decompressed) {
            const msg::RtfText text = msg::textOfRtf(*decompressed);
            if (text.html)
                html = text.text.toUtf8();
            else
                plain = text.text;
        }
    }
    QByteArray body;
    if (!plain.isEmpty() || !html)
        body += "--" + boundary + "\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                base64Lines(plain.toUtf8());
    if (html)
        body += "--" + boundary + "\r\nContent-Type: text/html; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n" +
                base64Lines(*html);
    for (const pst::messaging::Attachment &attachment : m.attachments) {
        const PropertySet &a = attachment.properties;
        if (attachment.embedded) {
            // An attached message: its own MIME form, made the same way.
            QString name = textOf(a, PidTagDisplayName);
            if (name.isEmpty())
                name = QString::fromStdString(pst::messaging::subjectText(
                    attachment.embedded->properties.string(PidTagSubject).value_or(std::string())));
            body += "--" + boundary + "\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment; filename=\"" +
                    headerValue(name + QStringLiteral(".eml")).replace('"', "'") + "\"\r\n\r\n" + *nextAttached++;
            continue;
        }
        const pst::Bytes *data = a.get(PidTagAttachDataBinary);
        if (!data)
            continue;  // a link, or an object of another program: not carried
        QString name = textOf(a, PidTagAttachLongFilename);
        if (name.isEmpty())
            name = textOf(a, PidTagAttachFilename);
        QString type = textOf(a, PidTagAttachMimeTag);
        if (type.isEmpty())
            type = QStringLiteral("application/octet-stream");
        body += "--" + boundary + "\r\nContent-Type: " + type.toUtf8() +
                "\r\nContent-Transfer-Encoding: base64\r\nContent-Disposition: attachment; filename=\"" +
                headerValue(name).replace('"', "'") + "\"\r\n\r\n" +
                base64Lines(QByteArray(reinterpret_cast<const char *>(data->data()), qsizetype(data->size())));
    }
    out += "Content-Type: multipart/mixed; boundary=\"" + boundary + "\"\r\n\r\n" + body + "--" + boundary + "--\r\n";
    return out;
}

}  // namespace store::pststore
