// vestrano-sample DIR: writes a sample profile (a Maildir and a data file)
// into DIR, for trying Vestrano without a mail profile of one's own.
#include "generator.h"
#include "store/store.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <exception>

namespace {

// Printed only for --help. It states the rules main enforces: exactly one DIR, a DIR that already
// has a profile is left alone, and "--" ends the options.
const char usage[] =
    "Uso: vestrano-sample [opzioni] DIR\n"
    "\n"
    "Scrive in DIR un profilo di posta d'esempio: un albero Maildir, un file dati\n"
    "e il file di profilo DIR/profile che li elenca. Per avviare Vestrano su di esso:\n"
    "  VESTRANO_PROFILE=DIR/profile vestrano\n"
    "Una DIR che contiene già un profilo resta com'è.\n"
    "\n"
    "Opzioni:\n"
    "  -h, --help      mostra questo aiuto ed esce\n"
    "  -v, --version   mostra la versione ed esce\n"
    "  --              fine delle opzioni: quello che segue è DIR anche se inizia con \"-\"\n";

int wrong(const QString &what)
{
    // Command-line errors return 2, which sets them apart from failures while writing, which
    // return 1.
    std::fprintf(stderr, "vestrano-sample: %s\nUsare \"vestrano-sample --help\" per l'elenco delle opzioni.\n", qPrintable(what));
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    // The descriptions are empty because the help text is the hand-written usage above, not the
    // parser's own.
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    // parse, unlike process, does not exit on an error. An unknown option is reported by its first
    // name; any other failure gets the general message about option values.
    if (!parser.parse(QCoreApplication::arguments())) {
        if (!parser.unknownOptionNames().isEmpty())
            return wrong(QStringLiteral("opzione sconosciuta: %1").arg(parser.unknownOptionNames().constFirst()));
        return wrong(QStringLiteral("opzione senza il valore che richiede, o con un valore che non prevede"));
    }
    // --help is checked before --version, so when both are given only the usage is printed.
    if (parser.isSet(help)) {
        std::fputs(usage, stdout);
        return 0;
    }
    if (parser.isSet(version)) {
        std::printf("vestrano-sample %s\n", VESTRANO_VERSION);
        return 0;
    }
    const QStringList positional = parser.positionalArguments();
    if (positional.size() != 1)
        return wrong(positional.isEmpty() ? QStringLiteral("nessuna directory indicata")
                                          : QStringLiteral("una directory sola, non %1 argomenti").arg(positional.size()));

    const QString dir = QFileInfo(positional.constFirst()).absoluteFilePath();
    // Only the profile file is checked; a DIR that already holds other files is still written
    // into.
    if (QFileInfo::exists(dir + QStringLiteral("/profile"))) {
        std::fprintf(stderr, "vestrano-sample: %s contiene già un profilo: non viene sovrascritto\n", qPrintable(dir));
        return 1;
    }
    // mkpath also succeeds when the directory already exists, so the isWritable check is what
    // finds a directory that cannot be written to.
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isWritable()) {
        std::fprintf(stderr, "vestrano-sample: impossibile scrivere in %s\n", qPrintable(dir));
        return 1;
    }
    // Only store::Error is caught here; any other exception leaves main.
    try {
        const QString profile = sample::writeSampleProfile(dir);
        // writeSampleProfile returns the path even when the profile file could not be written, so
        // its existence is checked here.
        if (!QFileInfo(profile).isFile()) {
            std::fprintf(stderr, "vestrano-sample: il profilo %s non ha potuto essere scritto\n", qPrintable(profile));
            return 1;
        }
        std::printf("Profilo d'esempio scritto: %s\n", qPrintable(profile));
    } catch (const store::Error &e) {
        std::fprintf(stderr, "vestrano-sample: l'esempio non ha potuto essere scritto: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
