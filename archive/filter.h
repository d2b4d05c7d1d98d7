// The selection filter: which items of a folder a run handles. The filter
// frame's state becomes one restriction string per folder (a date window on
// one of three item dates, and a size threshold), which the mail store
// answers; with both "any" boxes ticked no restriction is asked for.
#pragma once

#include "store/store.h"

#include <QDateTime>
#include <QLocale>
#include <QString>

#include <cstdint>
#include <optional>

namespace archive {

/// The filter frame's controls, read (and for the two dates' times of day,
/// written) at the moment a folder's selection is built.
class FilterControls {
public:
    virtual ~FilterControls() = default;
    /// "Qualsiasi Data" (Check1) ticked: no date window.
    virtual bool anyDate() const = 0;
    /// "Qualsiasi Dimensione" (Check5) ticked: no size threshold.
    virtual bool anySize() const = 0;
    /// The text of Combo1: "Ricevuto", "Creato" or "Modificato".
    virtual QString dateChoice() const = 0;
    /// The text of Combo2: the size operator, taken as it stands.
    virtual QString sizeOperator() const = 0;
    /// The value of NumberBox2: the size threshold in kilobytes.
    virtual std::int32_t sizeKilobytes() const = 0;
    /// DTPicker1 and DTPicker3: the first and the last day of the window.
    virtual QDateTime startDate() const = 0;
    virtual QDateTime endDate() const = 0;
    /// Sets the time of day of the start or end picker, keeping its date.
    virtual void setStartTime(const QTime &time) = 0;
    virtual void setEndTime(const QTime &time) = 0;
};

/// The date separator of a locale's short date ("/", "." or "-"); "/" when
/// the locale writes its dates otherwise.
QString dateSeparator(const QLocale &locale);

/// A date written day first: dd, separator, MM, separator, yyyy.
QString dateText(const QDate &date, const QLocale &locale);

/// The bracketed property that Combo1 names: "[ReceivedTime]",
/// "[CreationTime]", "[LastModificationTime]"; empty for any other text
/// (compared exactly).
QString riftime(const FilterControls &controls);

/// The byte count of a kilobyte value: a blank and the digits when zero or
/// positive, "-" and the digits when negative. Computed in 64 bits, so that
/// every value of the box gives the count that it means.
QString byteCountText(std::int32_t kilobytes);

/// The restriction string for the frame's current state: empty when both
/// "any" boxes are ticked. With a date window it sets the start picker's
/// time of day to 00:00:01 and the end picker's to 23:59:59 (they keep them).
QString creafiltro(FilterControls &controls, const QLocale &locale = QLocale());

/// A folder's item selection: all its items when both "any" boxes are
/// ticked, else its items restricted by creafiltro(). nullptr when there is
/// no folder or the store refuses the restriction or cannot read the folder;
/// then `failure`, when given, receives the store's error.
store::ItemsPtr filtraoggetti(FilterControls &controls, const store::FolderPtr &folder,
                              const QLocale &locale = QLocale(), std::optional<store::Error> *failure = nullptr);

}  // namespace archive
