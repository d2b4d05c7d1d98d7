#include "datepicker.h"

#include <QEvent>
#include <QLineEdit>

namespace app {

DatePicker::DatePicker(QWidget *parent) : QDateTimeEdit(parent)
{
    lineEdit()->installEventFilter(this);
}

bool DatePicker::eventFilter(QObject *watched, QEvent *event)
{
    // The click has placed the cursor once the editor has it: the part
    // under the cursor is selected then.
    if (watched == lineEdit() && event->type() == QEvent::MouseButtonRelease)
        QMetaObject::invokeMethod(this, [this] { setSelectedSection(currentSection()); }, Qt::QueuedConnection);
    return QDateTimeEdit::eventFilter(watched, event);
}

}  // namespace app
