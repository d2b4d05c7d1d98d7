#include "names.h"

namespace archive {

QString pulisci(const QString &stringa)
{
    QString result;
    result.reserve(stringa.size());
    for (const QChar c : stringa) {
        switch (c.unicode()) {
        case '/': case '<': case '>': case '?': case '*': case ':': case '\\': case '|':
            break;
        case '"':
            result += QLatin1Char('\'');
            break;
        default:
            // Control characters (C0, DEL, C1) have no place in a file name.
            result += c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F) ? QChar(' ') : c;
        }
    }
    return result;
}

QString timeText(const QDateTime &received)
{
    return received.toLocalTime().toString(QStringLiteral("yyyyMMddHHmmss"));
}

namespace {

// The longest prefix of `text` whose UTF-8 form fits `bytes`, never
// splitting a character (nor a surrogate pair).
QString cutToBytes(const QString &text, int bytes)
{
    if (text.toUtf8().size() <= bytes)
        return text;
    int used = 0, i = 0;
    while (i < text.size()) {
        const int step = (text.at(i).isHighSurrogate() && i + 1 < text.size()) ? 2 : 1;
        const int size = int(text.mid(i, step).toUtf8().size());
        if (used + size > bytes)
            break;
        used += size;
        i += step;
    }
    return text.left(i);
}

// Cuts to `length` UTF-16 units without splitting a surrogate pair.
QString cutToLength(const QString &text, int length)
{
    if (text.size() <= length)
        return text;
    if (length > 0 && text.at(length - 1).isHighSurrogate())
        --length;
    return text.left(length);
}

}  // namespace

QString directoryLevel(const QString &folderName)
{
    if (folderName.isEmpty() || folderName == QLatin1String(".") || folderName == QLatin1String("..") ||
        folderName.contains(QLatin1Char('/')) || folderName.contains(QChar(0)))
        return QString();
    // Control characters (a line feed, an escape sequence) become blanks,
    // as in subjects: they would otherwise reach the directory's name.
    QString level = folderName;
    for (QChar &c : level)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F))
            c = QChar(' ');
    return cutToBytes(level, kMaxComponentBytes);
}

QString messageFileName(const QString &base, int copy)
{
    const QString suffix = (copy > 1 ? QStringLiteral(" (%1)").arg(copy) : QString()) + QStringLiteral(".msg");
    QString name = cutToLength(base, kMaxNameLength + 4 - int(suffix.size()));
    const int slash = int(name.lastIndexOf(QLatin1Char('/')));
    const QString file = name.mid(slash + 1);
    const QString fitted = cutToBytes(file, kMaxComponentBytes - int(suffix.toUtf8().size()));
    return name.left(slash + 1) + fitted + suffix;
}

}  // namespace archive
