// A small program that the crash and race tests run in a child process:
//
//   archivedriver run KIND LOCATION NAME NODEPATH DESTINATION
//       archives the folder NODEPATH of one store (profile kind "maildir" or
//       "datafile") into DESTINATION "Con Cancellazione", and prints every
//       message of the run on a line of its own;
//   archivedriver list KIND LOCATION NAME NODEPATH
//       prints the subject of every item of that folder, one per line.
//
// VESTRANO_DRIVER_MODE changes what "run" does: "datafile" archives into the
// data file DESTINATION (made when it does not exist) "Con Cancellazione";
// "compressonly" compresses the attachments of the folder's items in place
// ("Solo compressione allegati" without a data file; DESTINATION unused).
#include "archive/run.h"
#include "compress/compressor.h"
#include "store/application.h"
#include "testcontrols.h"

#include <QCoreApplication>

#include <cstdio>

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if (args.size() < 6 || (args[1] == QLatin1String("run") && args.size() < 7)) {
        std::fprintf(stderr, "usage: archivedriver run|list KIND LOCATION NAME NODEPATH [DESTINATION]\n");
        return 2;
    }
    try {
        store::Profile profile;
        profile.stores.push_back({args[2], args[3], args[4], {}, 0});
        auto application = store::createApplication(profile);
        auto ns = application->GetNamespace(QStringLiteral("MAPI"));
        if (args[1] == QLatin1String("list")) {
            store::FolderPtr folder;
            const QStringList path = args[5].split(QLatin1Char('\\')).mid(1);
            for (int i = 0; i < path.size(); ++i)
                folder = i == 0 ? ns->Folders()->Item(path[i]) : folder->Folders()->Item(path[i]);
            auto items = folder->Items();
            for (int i = 1; i <= items->Count(); ++i)
                std::printf("%s\n", items->Item(i)->Subject().toUtf8().constData());
            return 0;
        }
        testsupport::RunControlsValues controls;
        controls.dest = args[6];
        controls.deleting = true;
        const QString mode = qEnvironmentVariable("VESTRANO_DRIVER_MODE");
        if (mode == QLatin1String("datafile")) {
            ns->AddStore(args[6]);
            controls.dataRoot = ns->Folders()->GetLast();
            controls.fileSystem = false;
        } else if (mode == QLatin1String("compressonly")) {
            controls.fileSystem = false;
            controls.deleting = false;
            controls.only = controls.compressing = true;
        }
        compress::AttachmentCompressor compressor{[] {}};
        archive::BackupRun(ns, controls, compressor).run({args[5]});
        for (const QString &report : controls.reports)
            std::printf("%s\n", QString(report).replace(QLatin1Char('\n'), QLatin1Char(' ')).toUtf8().constData());
        return 0;
    } catch (const store::Error &e) {
        std::fprintf(stderr, "archivedriver: %s\n", e.what());
        return 1;
    }
}
