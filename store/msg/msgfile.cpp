#include "msgfile.h"

namespace store {

void writeMessageFile(const MessageRecord &, const QString &path)
{
    throw Error(ErrorKind::NotPossible, QStringLiteral("Message files cannot be written yet: %1").arg(path));
}

}  // namespace store
