// Why something failed, said to the user in Italian: the cause that the
// system reported, or the kind of a store's failure.
#pragma once

#include "store/store.h"

#include <QString>
#include <QStringList>

namespace archive {

/// A system error number as the user reads it: "spazio esaurito sul
/// dispositivo", "file system di sola lettura", "permesso negato", ...
QString causeText(int error);

/// The cause of a store's failure: its own message when it is written for
/// the user, the system error when it carries one, else its kind.
QString causeOf(const store::Error &error);

/// Distinct causes, in the order they were first met: a folder's message
/// names each once.
struct Causes {
    QStringList list;
    void add(const QString &cause)
    {
        if (!list.contains(cause))
            list << cause;
    }
    QString text() const { return list.join(QStringLiteral("; ")); }
};

/// A folder's node path as the user reads it in messages: "Posta/Lavoro".
QString folderText(const QString &strnodo);

}  // namespace archive
