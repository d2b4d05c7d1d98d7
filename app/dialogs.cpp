/*
 * Implements the Dialogs interface with QFileDialog, QMessageBox and SummaryDialog, each shown
 * modally and destroyed when its method returns. The folder browse uses a QFileDialog subclass
 * that makes a directory from a typed name before accepting. browseFolder then returns that new
 * path in preference to the dialog's selection. sfogliacartella is a free function that passes the
 * request on to whichever Dialogs it is given.
 */
#include "dialogs.h"
#include "translation.h"

#include "summarydialog.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>

namespace app {

namespace {

// The folder dialog: a name typed into its field that names no directory
// yet is made when the user confirms, below the directory shown.
class FolderDialog : public QFileDialog {
public:
    using QFileDialog::QFileDialog;

    void accept() override
    {
        // The name field is found by its object name in Qt's own dialog, which is why browseFolder
        // turns the native dialog off. If no such field is found, the typed text is empty and the
        // base accept runs.
        auto *edit = findChild<QLineEdit *>(QStringLiteral("fileNameEdit"));
        const QString typed = edit ? edit->text().trimmed() : QString();
        // Text that contains a double quote is passed untouched to QFileDialog's own accept.
        if (!typed.isEmpty() && !typed.contains(QLatin1Char('"'))) {
            // A relative name is taken below the directory shown: "Archivio" typed in /home/u
            // gives /home/u/Archivio. An absolute typed path stays as it is.
            const QString path = QDir(directory().absolutePath()).absoluteFilePath(typed);
            if (!QFileInfo::exists(path)) {
                // mkpath also makes any missing parent directories. When it fails, the warning is
                // shown and the dialog stays open.
                if (!QDir().mkpath(path)) {
                    QMessageBox::warning(this, windowTitle(),
                                         ui("La cartella %1 non può essere creata.").arg(QDir::toNativeSeparators(path)));
                    return;
                }
                made_ = path;
                // QDialog::accept is called directly, skipping QFileDialog's own handling of the
                // typed name.
                QDialog::accept();
                return;
            }
        }
        QFileDialog::accept();
    }
    // The directory made on confirmation, or "".
    QString made() const { return made_; }

private:
    QString made_;
};

}  // namespace

QString DesktopDialogs::browseFolder(QWidget *parent, const QString &title, const QString &directory)
{
    FolderDialog dialog(parent, title, directory);
    // Qt's own dialog, which lets a new folder's name be typed.
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::FileName, ui("Cartella (un nome nuovo crea la cartella):"));
    if (dialog.exec() != QDialog::Accepted)
        return QString();
    // A directory made on confirmation is returned in place of selectedFiles, which is not
    // consulted then.
    if (!dialog.made().isEmpty())
        return dialog.made();
    return dialog.selectedFiles().isEmpty() ? QString() : dialog.selectedFiles().constFirst();
}

QString DesktopDialogs::openDataFile(QWidget *parent, const QString &directory)
{
    QFileDialog dialog(parent, ui("Aperture file dati Outlook"), directory);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setNameFilter(QStringLiteral("File PST (*.pst)"));
    dialog.setDefaultSuffix(QStringLiteral("pst"));
    // A name that does not exist yet is allowed: it becomes a new data file.
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setAcceptMode(QFileDialog::AcceptOpen);
    dialog.setLabelText(QFileDialog::FileName, ui("File (un nome nuovo crea un file dati nuovo):"));
    if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
        return QString();
    return dialog.selectedFiles().constFirst();
}

void DesktopDialogs::message(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::NoIcon, QStringLiteral("Vestrano"), text, QMessageBox::Ok, parent);
    box.exec();
}

bool DesktopDialogs::confirm(QWidget *parent, const QString &text)
{
    QMessageBox box(QMessageBox::Question, QStringLiteral("Vestrano"), text, QMessageBox::Yes | QMessageBox::No, parent);
    box.button(QMessageBox::Yes)->setText(ui("Sì"));
    box.button(QMessageBox::No)->setText(ui("No"));
    // Enter and Escape both answer No, so only an explicit click on "Sì" returns true.
    box.setDefaultButton(QMessageBox::No);
    box.setEscapeButton(QMessageBox::No);
    return box.exec() == QMessageBox::Yes;
}

void DesktopDialogs::runSummary(QWidget *parent, const QString &closing, const QString &summary,
                                const archive::RunRecord &record)
{
    SummaryDialog dialog(closing, summary, record, parent);
    dialog.exec();
}

// Passes the request on unchanged, so whichever Dialogs is given, a test one included, decides the
// result.
QString sfogliacartella(Dialogs &dialogs, QWidget *parent, const QString &title, const QString &directory)
{
    return dialogs.browseFolder(parent, title, directory);
}

}  // namespace app
