// The dialogs that choosing a destination shows. The window asks through
// this interface, so that tests can answer in the user's place.
#pragma once

#include <QString>

class QWidget;

namespace app {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    /// The folder dialog in directory mode, where the user may also make a
    /// new folder: the chosen directory, or "" when cancelled.
    virtual QString browseFolder(QWidget *parent, const QString &title) = 0;
    /// The open-file dialog for a data file ("File PST (*.pst)", default
    /// suffix "pst", starting in `directory`): the chosen path, which may
    /// name a file that does not exist yet, or "" when cancelled.
    virtual QString openDataFile(QWidget *parent, const QString &directory) = 0;
    /// A message with an OK button only, no icon and the application's title.
    virtual void message(QWidget *parent, const QString &text) = 0;
};

/// The dialogs of the desktop (QFileDialog, QMessageBox).
class DesktopDialogs : public Dialogs {
public:
    QString browseFolder(QWidget *parent, const QString &title) override;
    QString openDataFile(QWidget *parent, const QString &directory) override;
    void message(QWidget *parent, const QString &text) override;
};

/// The folder browse: shows the folder dialog with `title` and gives the
/// full path of the chosen directory, or "" when none is chosen.
QString sfogliacartella(Dialogs &dialogs, QWidget *parent, const QString &title);

}  // namespace app
