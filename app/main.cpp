// Vestrano: archives the folders of the user's mail.
#include "mainwindow.h"
#include "passwordprompt.h"
#include "settings.h"
#include "translation.h"
#include "store/application.h"
#include "store/localtime.h"

#include <QApplication>
#include <QCommandLineParser>
#include <QFileInfo>
#include <QLibraryInfo>
#include <QLocale>
#include <QTranslator>

#include <cstdio>
#include <cstdlib>
#include <optional>

namespace {

// The options that Qt itself takes from the command line (QGuiApplication,
// QApplication, the X11 platform). They are accepted here and left in argv
// for QApplication, which removes them.
constexpr const char *qtOptionsWithValue[] = {
    "platform", "platformpluginpath", "platformtheme", "plugin", "qwindowgeometry", "geometry", "qwindowtitle",
    "title",    "qwindowicon",        "icon",          "session", "display",        "name",     "style",
    "stylesheet", "qmljsdebugger",
};
constexpr const char *qtFlags[] = {"reverse", "widgetcount", "nograb", "dograb", "sync", "testability"};

const char helpText[] =
    "Uso: vestrano [opzioni]\n"
    "\n"
    "Archivia le cartelle della posta come file di messaggio di Outlook (.msg),\n"
    "in un file dati (.pst) o come copie di cartelle intere.\n"
    "\n"
    "Opzioni:\n"
    "  -h, --help      mostra questo aiuto ed esce\n"
    "  -v, --version   mostra la versione ed esce\n"
    "\n"
    "Sono accettate anche le opzioni di Qt (-platform, -style, -display, ...).\n"
    "Le cartelle mostrate vengono dal profilo $XDG_CONFIG_HOME/vestrano/profile\n"
    "(~/.config/vestrano/profile); la variabile VESTRANO_PROFILE ne indica un altro.\n"
    "Senza profilo viene mostrata ~/Maildir. Vedere vestrano(1).\n";

/// Reads the command line before anything needs a display. Returns the exit
/// status when the program is done (help, version, a wrong command line),
/// nothing when the window is to start.
std::optional<int> readCommandLine(int argc, char **argv)
{
    QStringList args;
    for (int i = 0; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);

    QCommandLineParser parser;
    // "-platform" is one option, as Qt reads it, not seven one-letter ones.
    parser.setSingleDashWordOptionMode(QCommandLineParser::ParseAsLongOptions);
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    for (const char *name : qtOptionsWithValue) {
        QCommandLineOption o(QString::fromLatin1(name), QString(), QStringLiteral("value"));
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }
    for (const char *name : qtFlags) {
        QCommandLineOption o(QString::fromLatin1(name), QString());
        o.setFlags(QCommandLineOption::HiddenFromHelp);
        parser.addOption(o);
    }

    const auto wrong = [](const QString &what) {
        std::fprintf(stderr, "vestrano: %s\nUsare \"vestrano --help\" per l'elenco delle opzioni.\n", qPrintable(what));
        return 2;
    };
    if (!parser.parse(args)) {
        if (!parser.unknownOptionNames().isEmpty()) {
            // Named as it was typed: "-x", "--xyz" or "-xyz".
            const QString name = parser.unknownOptionNames().constFirst();
            QString typed = QStringLiteral("--") + name;
            for (const QString &a : std::as_const(args).mid(1))
                if (a.startsWith(QLatin1Char('-')) && a.section(QLatin1Char('='), 0, 0).mid(a.startsWith(QLatin1String("--")) ? 2 : 1) == name) {
                    typed = a.section(QLatin1Char('='), 0, 0);
                    break;
                }
            return wrong(QStringLiteral("opzione sconosciuta: %1").arg(typed));
        }
        return wrong(QStringLiteral("opzione senza il valore che richiede, o con un valore che non prevede"));
    }
    if (parser.isSet(help)) {
        std::fputs(helpText, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("Vestrano %s\n", VESTRANO_VERSION);
        return 0;
    }
    if (!parser.positionalArguments().isEmpty())
        return wrong(QStringLiteral("argomento inatteso: %1").arg(parser.positionalArguments().constFirst()));
    return std::nullopt;
}

// While the application connects to the display, a fatal failure of Qt's
// platform layer (no display, or one that cannot be reached) is said in
// Italian and ends the program with status 1, not with an abort.
bool connecting = false;
QtMessageHandler qtHandler = nullptr;

void displayFailure(QtMsgType type, const QMessageLogContext &context, const QString &text)
{
    if (connecting && type == QtFatalMsg) {
        std::fprintf(stderr,
                     "vestrano: nessuno schermo disponibile: la finestra non può essere aperta.\n"
                     "Avviare vestrano in una sessione grafica (la variabile DISPLAY o WAYLAND_DISPLAY indica "
                     "lo schermo).\n");
        std::fflush(stderr);
        std::_Exit(1);
    }
    if (connecting && (type == QtWarningMsg || type == QtCriticalMsg))
        return;  // Qt's own words on the way to the failure above
    if (qtHandler)
        qtHandler(type, context, text);
}

}  // namespace

int main(int argc, char **argv)
{
    if (const auto status = readCommandLine(argc, argv))
        return *status;
    store::readLocalTimeOnce();

    // Lets the desktop match the window with the installed desktop entry.
    QGuiApplication::setDesktopFileName(QStringLiteral("org.vestrano.Vestrano"));
    connecting = true;
    qtHandler = qInstallMessageHandler(displayFailure);
    QApplication qapp(argc, argv);
    connecting = false;
    qInstallMessageHandler(qtHandler);
    // Italian, or English where the locale asks for it.
    app::installTranslation(QLocale::system());
    QApplication::setApplicationName(app::MainWindow::title());
    QApplication::setApplicationVersion(QStringLiteral(VESTRANO_VERSION));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/pictures/cassette.svg")));

    // IMAP accounts without a password-command ask for it while the profile opens.
    app::installPasswordPrompt();

    // The application object lives as long as the process.
    std::shared_ptr<store::Application> olapp;
    QString tried;
    app::MainWindow window;
    window.setSettingsFile(app::settingsPath());
    try {
        window.load([&] {
            const QString path = store::Profile::defaultPath();
            tried = QFileInfo::exists(path) || qEnvironmentVariableIsSet("VESTRANO_PROFILE")
                        ? app::ui("il profilo %1").arg(path)
                        : app::ui("la cartella di posta predefinita ~/Maildir (nessun profilo in %1)").arg(path);
            olapp = store::createApplication(store::Profile::load());
            return olapp;
        });
    } catch (const store::Error &e) {
        app::MainWindow::message(nullptr, app::ui("Impossibile raggiungere le cartelle di posta.\n\n"
                                                  "Tentativo: aprire %1.\nErrore: %2\n\n"
                                                  "Correggere il profilo (vedere il README) e riavviare il programma.")
                                              .arg(tried, e.message()));
        return 1;
    }
    window.show();
    return qapp.exec();
}
