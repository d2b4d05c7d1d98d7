#include "syserror.h"

#include <QFile>

#include <cerrno>
#include <cstring>

namespace store {

ErrorKind errorKindOf(int err)
{
    switch (err) {
    case ENOENT:
    case ENOTDIR:
    case ELOOP: return ErrorKind::NotFound;
    case EEXIST:
    case ENOTEMPTY: return ErrorKind::Exists;
    case EACCES:
    case EPERM:
    case EROFS: return ErrorKind::Permission;
    case ENAMETOOLONG:
    case EINVAL:
    case EISDIR:
    case EXDEV: return ErrorKind::NotPossible;
    case EBUSY:
    case ETXTBSY:
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    case EWOULDBLOCK:
#endif
        return ErrorKind::InUse;
    default: return ErrorKind::Temporary;
    }
}

Error systemError(const QString &what, const QString &path, int err)
{
    return Error(errorKindOf(err), QStringLiteral("%1 %2: %3").arg(what, path, QString::fromLocal8Bit(std::strerror(err))), err);
}

Error systemError(const QString &what, const std::string &path, int err)
{
    return systemError(what, QFile::decodeName(path.c_str()), err);
}

}  // namespace store
