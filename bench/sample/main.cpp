// vestrano-sample DIR: writes a sample profile (a Maildir and a data file)
// into DIR, for trying Vestrano without a mail profile of one's own.
#include "generator.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: vestrano-sample DIR\n");
        return 2;
    }
    const QString dir = QFileInfo(QString::fromLocal8Bit(argv[1])).absoluteFilePath();
    if (QFileInfo::exists(dir + QStringLiteral("/profile"))) {
        std::fprintf(stderr, "%s already holds a profile; not overwriting it\n", qPrintable(dir));
        return 1;
    }
    const QString profile = sample::writeSampleProfile(dir);
    std::printf("Sample profile written: %s\n", qPrintable(profile));
    return 0;
}
