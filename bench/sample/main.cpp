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

const char usage[] =
    "Usage: vestrano-sample [options] DIR\n"
    "\n"
    "Writes a sample mail profile into DIR: a Maildir tree, a data file and the\n"
    "profile file DIR/profile that lists both. Start Vestrano on it with\n"
    "  VESTRANO_PROFILE=DIR/profile vestrano\n"
    "A DIR that already holds a profile is left as it is.\n"
    "\n"
    "Options:\n"
    "  -h, --help      show this help and exit\n"
    "  -v, --version   show the version and exit\n"
    "  --              end of options: what follows is DIR even if it starts with \"-\"\n";

int wrong(const QString &what)
{
    std::fprintf(stderr, "vestrano-sample: %s\nTry \"vestrano-sample --help\".\n", qPrintable(what));
    return 2;
}

}  // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser parser;
    const QCommandLineOption help({QStringLiteral("h"), QStringLiteral("help")}, QString());
    const QCommandLineOption version({QStringLiteral("v"), QStringLiteral("version")}, QString());
    parser.addOption(help);
    parser.addOption(version);
    if (!parser.parse(QCoreApplication::arguments())) {
        if (!parser.unknownOptionNames().isEmpty())
            return wrong(QStringLiteral("unknown option: %1").arg(parser.unknownOptionNames().constFirst()));
        return wrong(parser.errorText());
    }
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
        return wrong(positional.isEmpty() ? QStringLiteral("no directory given")
                                          : QStringLiteral("one directory only, got %1 arguments").arg(positional.size()));

    const QString dir = QFileInfo(positional.constFirst()).absoluteFilePath();
    if (QFileInfo::exists(dir + QStringLiteral("/profile"))) {
        std::fprintf(stderr, "vestrano-sample: %s already holds a profile; not overwriting it\n", qPrintable(dir));
        return 1;
    }
    if (!QDir().mkpath(dir) || !QFileInfo(dir).isWritable()) {
        std::fprintf(stderr, "vestrano-sample: cannot write into %s\n", qPrintable(dir));
        return 1;
    }
    try {
        const QString profile = sample::writeSampleProfile(dir);
        if (!QFileInfo(profile).isFile()) {
            std::fprintf(stderr, "vestrano-sample: the profile %s could not be written\n", qPrintable(profile));
            return 1;
        }
        std::printf("Sample profile written: %s\n", qPrintable(profile));
    } catch (const store::Error &e) {
        std::fprintf(stderr, "vestrano-sample: the sample could not be written: %s\n", qPrintable(e.message()));
        return 1;
    }
    return 0;
}
