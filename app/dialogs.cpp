#include "dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace app {

QString DesktopDialogs::browseFolder(QWidget *parent, const QString &title)
{
    QFileDialog dialog(parent, title);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

QString DesktopDialogs::openDataFile(QWidget *parent, const QString &directory)
{
    QFileDialog dialog(parent, QStringLiteral("Aperture file dati Outlook"), directory);
    dialog.setNameFilter(QStringLiteral("File PST (*.pst)"));
    dialog.setDefaultSuffix(QStringLiteral("pst"));
    // A name that does not exist yet is allowed: it becomes a new data file.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

void DesktopDialogs::message(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Vestrano"), text, QMessageBox::Ok, parent);
    box.exec();
}

QString sfogliacartella(Dialogs &dialogs, QWidget *parent, const QString &title)
{
    return dialogs.browseFolder(parent, title);
}

}  // namespace app
