// vestrano-archivia: archives the folders of the profile without the window.
#include "archivia.h"

#include "store/localtime.h"

#include <QCoreApplication>

int main(int argc, char **argv)
{
    QStringList args;
    for (int i = 1; i < argc; ++i)
        args << QString::fromLocal8Bit(argv[i]);
    const cli::ParsedArguments parsed = cli::parseArguments(args);
    if (parsed.options.help) {
        std::fputs(cli::helpText().toUtf8().constData(), stdout);
        return cli::ExitDone;
    }
    if (parsed.options.version) {
        std::printf("vestrano-archivia %s\n", VESTRANO_VERSION);
        return cli::ExitDone;
    }
    if (!parsed.error.isEmpty()) {
        std::fprintf(stderr, "vestrano-archivia: %s\nUsare \"vestrano-archivia --help\" per l'elenco delle opzioni.\n",
                     parsed.error.toUtf8().constData());
        return cli::ExitBadArguments;
    }

    // The stop is asked for before anything is opened: a signal during the
    // start ends the run before its first item.
    static std::atomic<bool> stop{false};
    cli::stopOnSignals(stop);
    store::readLocalTimeOnce();
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("vestrano-archivia"));
    QCoreApplication::setApplicationVersion(QStringLiteral(VESTRANO_VERSION));
    cli::Output output(stdout, stderr, parsed.options.json);
    return cli::runCommand(parsed.options, output, stop);
}
