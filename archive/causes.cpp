#include "causes.h"

namespace archive {

QString causeOf(const store::Error &error)
{
    switch (error.kind()) {
    case store::ErrorKind::NotFound:
        return QStringLiteral("non esiste più");
    case store::ErrorKind::Exists:
        return QStringLiteral("esiste già");
    case store::ErrorKind::NotPossible:
        return QStringLiteral("operazione non possibile");
    case store::ErrorKind::InvalidData:
        return QStringLiteral("dati non validi o danneggiati");
    case store::ErrorKind::Permission:
        return QStringLiteral("permesso negato");
    case store::ErrorKind::Temporary:
        return QStringLiteral("errore di lettura o di scrittura (disco pieno o non raggiungibile)");
    case store::ErrorKind::InUse:
        return QStringLiteral("in uso da un altro programma");
    }
    return QStringLiteral("errore sconosciuto");
}

}  // namespace archive
