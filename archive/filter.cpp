/*
 * Turns the filter controls into a restriction text, a date range on the chosen time property and
 * a size bound joined with AND, each left out when its "any" control is set; filtraoggetti then
 * asks the folder for all items or the restricted ones.
 */
#include "filter.h"

namespace archive {

QString dateSeparator(const QLocale &locale)
{
    // The first separator among the leading letters wins, e.g. "dd.MM.yy" gives "."; any other
    // non-letter ends the scan with "/".
    for (const QChar c : locale.dateFormat(QLocale::ShortFormat)) {
        if (c == QLatin1Char('/') || c == QLatin1Char('.') || c == QLatin1Char('-'))
            return QString(c);
        if (!c.isLetter())
            break;
    }
    return QStringLiteral("/");
}

QString dateText(const QDate &date, const QLocale &locale)
{
    const QString sep = dateSeparator(locale);
    // 5 March 2024 with "." gives "05.03.2024".
    return QStringLiteral("%1%2%3%2%4")
        .arg(date.day(), 2, 10, QLatin1Char('0'))
        .arg(sep)
        .arg(date.month(), 2, 10, QLatin1Char('0'))
        .arg(date.year(), 4, 10, QLatin1Char('0'));
}

QString riftime(const FilterControls &controls)
{
    const QString choice = controls.dateChoice();
    if (choice == QLatin1String("Ricevuto"))
        return QStringLiteral("[ReceivedTime]");
    if (choice == QLatin1String("Creato"))
        return QStringLiteral("[CreationTime]");
    if (choice == QLatin1String("Modificato"))
        return QStringLiteral("[LastModificationTime]");
    // An unknown choice gives an empty property, so the date part starts with " >= ".
    return QString();
}

QString byteCountText(std::int32_t kilobytes)
{
    const std::int64_t bytes = std::int64_t(kilobytes) * 1024;
    // Widened to 64 bits so the product cannot overflow; a negative count keeps its own minus
    // sign, while 2 gives " 2048".
    return bytes < 0 ? QString::number(bytes) : QStringLiteral(" ") + QString::number(bytes);
}

QString creafiltro(FilterControls &controls, const QLocale &locale)
{
    QString s;
    if (!controls.anyDate()) {
        // Sets the controls' times as a side effect.
        controls.setStartTime(QTime(0, 0, 1));
        controls.setEndTime(QTime(23, 59, 59));
        const QString p = riftime(controls);
        // The day after the end date, compared with "<": the end date counts
        // up to its last second.
        s = p + QStringLiteral(" >= '") + dateText(controls.startDate().date(), locale) + QStringLiteral("' AND ") + p +
            QStringLiteral(" < '") + dateText(controls.endDate().date().addDays(1), locale) + QLatin1Char('\'');
    }
    if (!controls.anySize()) {
        const QString part = QStringLiteral("[Size] ") + controls.sizeOperator() + byteCountText(controls.sizeKilobytes());
        s = s.isEmpty() ? part : s + QStringLiteral(" AND ") + part;
    }
    return s;
}

store::ItemsPtr filtraoggetti(FilterControls &controls, const store::FolderPtr &folder, const QLocale &locale,
                              std::optional<store::Error> *failure)
{
    const QString restriction = creafiltro(controls, locale);
    // The restriction is built, with its effect on the controls, even without a folder.
    if (!folder)
        return nullptr;
    store::ItemsPtr selection;
    try {
        if (controls.anyDate() && controls.anySize())
            selection = folder->Items();
        else
            selection = folder->Items()->Restrict(restriction);
    } catch (const store::Error &e) {
        // On failure the selection stays null; the error is handed back only when asked for.
        if (failure)
            failure->emplace(e);
    }
    return selection;
}

}  // namespace archive
