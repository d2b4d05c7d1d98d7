// The process that the crash test kills: it archives every folder of a
// Maildir into a data file as a run in the data-file mode does (each item's
// duplicate moved into the mirror folder, then the originals deleted, folder
// by folder; every second folder's items moved themselves), so that the test
// can kill it at any moment of that work.
//   store_crash_child <maildir> <data file>
#include "store/application.h"

#include <QCoreApplication>

#include <vector>

using namespace store;

int main(int argc, char **argv)
{
    QCoreApplication qapp(argc, argv);
    if (argc != 3)
        return 2;
    Profile profile;
    profile.stores = {StoreEntry{QStringLiteral("maildir"), QString::fromLocal8Bit(argv[1]), QStringLiteral("Posta"), {}, 0},
                      StoreEntry{QStringLiteral("datafile"), QString::fromLocal8Bit(argv[2]), QStringLiteral("Archivio"), {}, 0}};
    auto app = createApplication(profile);
    NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
    FolderPtr archive = ns->Folders()->Item(2);
    FoldersPtr folders = ns->Folders()->Item(1)->Folders();
    for (int f = 1; f <= folders->Count(); ++f) {
        FolderPtr source = folders->Item(f);
        FolderPtr mirror;
        try {
            mirror = archive->Folders()->Add(source->Name(), olFolderInbox);
        } catch (const Error &) {
            mirror = archive->Folders()->Item(source->Name());
        }
        ItemsPtr items = source->Items();
        std::vector<QString> archived;
        for (int j = 1; j <= items->Count(); ++j) {
            ItemPtr item = items->Item(j);
            if (f % 2 == 0) {
                item->Move(mirror);  // the item itself moves: its source goes after the commit
                continue;
            }
            item->Copy()->Move(mirror);
            archived.push_back(item->EntryID());
        }
        for (const QString &id : archived)
            ns->GetItemFromID(id)->Delete();
    }
    ns->Flush();
    return 0;
}
