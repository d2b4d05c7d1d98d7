// The message record that the message-file tests write: fixed times, a mail
// item unless told otherwise.
#pragma once

#include "store/backend.h"

#include <QDateTime>

namespace msgfixture {

inline const QDateTime received = QDateTime(QDate(2023, 12, 15), QTime(8, 30), Qt::UTC);
inline const QDateTime created = QDateTime(QDate(2023, 12, 15), QTime(8, 31), Qt::UTC);
inline const QDateTime modified = QDateTime(QDate(2023, 12, 16), QTime(9, 0), Qt::UTC);

inline store::MessageRecord recordOf(const QByteArray &mime, store::ItemType type = store::olMailItem,
                                      const QString &messageClass = QStringLiteral("IPM.Note"))
{
    store::MessageRecord r;
    r.type = type;
    r.messageClass = messageClass;
    if (type == store::olMailItem) {
        r.received = received;
        r.flagStatus = store::olNoFlag;
    }
    r.created = created;
    r.modified = modified;
    r.mime = mime;
    return r;
}

}  // namespace msgfixture
