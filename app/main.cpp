// Vestrano: archives the folders of the user's mail.
#include "mainwindow.h"
#include "passwordprompt.h"
#include "store/application.h"

#include <QApplication>
#include <QFileInfo>

int main(int argc, char **argv)
{
    QApplication qapp(argc, argv);
    QApplication::setApplicationName(app::MainWindow::title());
    QApplication::setApplicationVersion(QStringLiteral(VESTRANO_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/pictures/cassette.svg")));

    // IMAP accounts without a password-command ask for it while the profile opens.
    app::installPasswordPrompt();

    // The application object lives as long as the process.
    std::shared_ptr<store::Application> olapp;
    QString tried;
    app::MainWindow window;
    try {
        window.load([&] {
            const QString path = store::Profile::defaultPath();
            tried = QFileInfo::exists(path) || qEnvironmentVariableIsSet("VESTRANO_PROFILE")
                        ? QStringLiteral("il profilo %1").arg(path)
                        : QStringLiteral("la cartella di posta predefinita ~/Maildir (nessun profilo in %1)").arg(path);
            olapp = store::createApplication(store::Profile::load());
            return olapp;
        });
    } catch (const store::Error &e) {
        app::MainWindow::message(nullptr, QStringLiteral("Impossibile raggiungere le cartelle di posta.\n\n"
                                                         "Tentativo: aprire %1.\nErrore: %2\n\n"
                                                         "Correggere il profilo (vedere il README) e riavviare il programma.")
                                              .arg(tried, e.message()));
        return 1;
    }
    window.show();
    return qapp.exec();
}
