// A date field that takes typed digits: a click into the day, the month or
// the year selects that part, as Tab does, so that the digits typed replace
// it instead of being refused as a date too long.
#pragma once

#include <QDateTimeEdit>

namespace app {

class DatePicker : public QDateTimeEdit {
    Q_OBJECT
public:
    explicit DatePicker(QWidget *parent = nullptr);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
};

}  // namespace app
