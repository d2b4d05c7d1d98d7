#include "causes.h"

#include "tree/nodepath.h"

#include <cerrno>
#include <cstring>

namespace archive {

QString causeText(int error)
{
    switch (error) {
    case ENOSPC:
        return QStringLiteral("spazio esaurito sul dispositivo");
    case EDQUOT:
        return QStringLiteral("quota del disco superata");
    case EROFS:
        return QStringLiteral("file system di sola lettura");
    case ENOTDIR:
        return QStringLiteral("la destinazione non è una directory");
    case EACCES:
    case EPERM:
        return QStringLiteral("permesso negato");
    case ENAMETOOLONG:
        return QStringLiteral("nome troppo lungo");
    case ENOENT:
        return QStringLiteral("la directory non esiste");
    case ELOOP:
        return QStringLiteral("è un collegamento simbolico");
    case EINVAL:
        return QStringLiteral("nome non ammesso dal file system");
    case EIO:
        return QStringLiteral("errore di lettura o scrittura sul dispositivo");
    case EMFILE:
    case ENFILE:
        return QStringLiteral("troppi file aperti");
    case ENOMEM:
        return QStringLiteral("memoria insufficiente");
    default:
        return QStringLiteral("errore di sistema %1 (%2)").arg(error).arg(QString::fromLocal8Bit(std::strerror(error)));
    }
}

QString causeOf(const store::Error &error)
{
    if (error.told())
        return error.message();
    if (error.sysErrno())
        return causeText(*error.sysErrno());
    switch (error.kind()) {
    case store::ErrorKind::NotFound:
        return QStringLiteral("elemento non trovato (spostato o cancellato nel frattempo)");
    case store::ErrorKind::Exists:
        return QStringLiteral("esiste già");
    case store::ErrorKind::NotPossible:
        return QStringLiteral("operazione non possibile");
    case store::ErrorKind::InvalidData:
        return QStringLiteral("dati non validi");
    case store::ErrorKind::Permission:
        return QStringLiteral("permesso negato");
    case store::ErrorKind::Temporary:
        return QStringLiteral("errore di lettura o scrittura");
    case store::ErrorKind::InUse:
        return QStringLiteral("in uso da un altro programma");
    }
    return QStringLiteral("errore sconosciuto");
}

QString folderText(const QString &strnodo)
{
    return tree::nodePathComponents(strnodo).join(QLatin1Char('/'));
}

}  // namespace archive
