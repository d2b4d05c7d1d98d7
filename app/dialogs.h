// The dialogs that choosing a destination shows. The window asks through
// this interface, so that tests can answer in the user's place.
#pragma once

#include <QString>

class QWidget;

namespace archive {
class RunRecord;
}

namespace app {

class Dialogs {
public:
    virtual ~Dialogs() = default;
    /// The folder dialog in directory mode, opened at `directory`, where the
    /// user may also make a new folder (a typed name that does not exist is
    /// made when the dialog is confirmed): the chosen directory, or "" when
    /// cancelled.
    virtual QString browseFolder(QWidget *parent, const QString &title, const QString &directory) = 0;
    /// The open-file dialog for a data file ("File PST (*.pst)", default
    /// suffix "pst", starting in `directory`): the chosen path, which may
    /// name a file that does not exist yet, or "" when cancelled.
    virtual QString openDataFile(QWidget *parent, const QString &directory) = 0;
    /// A message with an OK button only, no icon and the application's title.
    virtual void message(QWidget *parent, const QString &text) = 0;
    /// A question with the buttons "Sì" and "No", "No" the default: true for
    /// "Sì". Unless a kind of dialogs shows it, the answer is yes.
    virtual bool confirm(QWidget *parent, const QString &text)
    {
        (void)parent;
        (void)text;
        return true;
    }
    /// The end of a run: `closing` ("Operazione Completata."), then
    /// `summary` and the table of the folders in `record`. Unless a kind of
    /// dialogs shows more, the closing text alone, as a message.
    virtual void runSummary(QWidget *parent, const QString &closing, const QString &summary,
                            const archive::RunRecord &record)
    {
        (void)summary;
        (void)record;
        message(parent, closing);
    }
};

/// The dialogs of the desktop (QFileDialog, QMessageBox).
class DesktopDialogs : public Dialogs {
public:
    QString browseFolder(QWidget *parent, const QString &title, const QString &directory) override;
    QString openDataFile(QWidget *parent, const QString &directory) override;
    void message(QWidget *parent, const QString &text) override;
    bool confirm(QWidget *parent, const QString &text) override;
    void runSummary(QWidget *parent, const QString &closing, const QString &summary,
                    const archive::RunRecord &record) override;
};

/// The folder browse: shows the folder dialog with `title`, opened at
/// `directory`, and gives the full path of the chosen directory, or "" when
/// none is chosen.
QString sfogliacartella(Dialogs &dialogs, QWidget *parent, const QString &title, const QString &directory);

}  // namespace app
