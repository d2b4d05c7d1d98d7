// The store contract, run against every backend.
#include "contract.h"

#include "imapserver.h"
#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"
#include "store/pststore/pststore.h"
#include "store/session.h"
#include "support/testsupport.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

using namespace store;
using testsupport::mailRecord;

namespace {

/// The IMAP server of the contract run, started when first needed.
testsupport::DovecotServer &contractServer()
{
    // A function-local static is built on its first call and lives until the program exits. Only
    // the imap entry and its availability check call this, so runs of the other backends never
    // construct the server.
    static testsupport::DovecotServer server;
    return server;
}

}  // namespace

const std::vector<ContractBackend> &contractBackends()
{
    // Built once on first call; the reference returned below stays valid for the whole run. Each
    // entry's kind becomes the test-name suffix (see the instantiation at the end), so kinds must
    // stay unique and use only letters, digits or underscores.
    static const std::vector<ContractBackend> backends = {
        {"datafile",
         [](const QString &dir, const QString &name) {
             // Each call gets its own file from the store name, so the Primo and Secondo stores of
             // one test never share a path.
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".pst");
             // Opened with true and closed at once, so the file exists on disk before
             // createApplication opens it through the profile.
             openDataFile(path, true)->close();
             // The options map is empty here; the maildir entries below use it to pick a layout.
             return StoreEntry{QStringLiteral("datafile"), path, name, {}, 0};
         },
         true},
        {"pst",
         [](const QString &dir, const QString &name) {
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".pst");
             // Made with openPstStore rather than openDataFile, then closed at once so the
             // application opens a file that already exists.
             openPstStore(path, true)->close();
             return StoreEntry{QStringLiteral("datafile"), path, name, {}, 0};
         },
         true},
        {"maildir",
         [](const QString &dir, const QString &name) {
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".maildir");
             // mkpath makes the directory and any missing parents; the store starts empty.
             QDir().mkpath(path);
             // The four maildir entries differ only in the layout option and in the path suffix.
             return StoreEntry{QStringLiteral("maildir"), path, name, {{QStringLiteral("layout"), QStringLiteral("maildir++")}}, 0};
         },
         false},
        {"maildirnested",
         [](const QString &dir, const QString &name) {
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".nested");
             QDir().mkpath(path);
             return StoreEntry{QStringLiteral("maildir"), path, name, {{QStringLiteral("layout"), QStringLiteral("nested")}}, 0};
         },
         false},
        {"maildirthunderbird",
         [](const QString &dir, const QString &name) {
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".tbmaildir");
             QDir().mkpath(path);
             return StoreEntry{QStringLiteral("maildir"), path, name, {{QStringLiteral("layout"), QStringLiteral("thunderbird")}}, 0};
         },
         false},
        {"maildirkmail",
         [](const QString &dir, const QString &name) {
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".kmail");
             QDir().mkpath(path);
             return StoreEntry{QStringLiteral("maildir"), path, name, {{QStringLiteral("layout"), QStringLiteral("kmail")}}, 0};
         },
         false},
        {"mbox",
         [](const QString &dir, const QString &name) {
             // A tree of mbox files as Thunderbird keeps its local folders.
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".mboxtree");
             QDir().mkpath(path);
             // No layout option: the path being a directory is what sets this kind apart from
             // mboxfile below.
             return StoreEntry{QStringLiteral("mbox"), path, name, {}, 0};
         },
         false},
        {"mboxfile",
         [](const QString &dir, const QString &name) {
             // One mbox file: its subfolders go into "<file>.sbd".
             const QString path = dir + QStringLiteral("/") + name + QStringLiteral(".mbox");
             // Opening for writing creates an empty file; QFile closes it when it goes out of
             // scope at the end of the lambda.
             QFile file(path);
             file.open(QIODevice::WriteOnly);
             return StoreEntry{QStringLiteral("mbox"), path, name, {}, 0};
         },
         false},
        {"imap",
         [](const QString &, const QString &name) {
             // The directory argument is unused: imap stores live on the shared server instead.
             testsupport::DovecotServer &server = contractServer();
             // Each store gets a new user, so Primo and Secondo are separate accounts and every
             // test starts on empty mailboxes.
             return server.entry(server.freshUser(), name);
         },
         false,
         [] { return contractServer().running() ? QString() : contractServer().problem(); }},
    };
    return backends;
}

namespace {

// The hour defaults to noon. The value is a local QDateTime, so tests compare it with ReceivedTime
// exactly, down to the second.
QDateTime at(int y, int m, int d, int h = 12, int min = 0, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s));
}

// Runs every test once per entry of contractBackends(); each test gets a new temporary directory
// and two new empty stores.
class StoreContract : public ::testing::TestWithParam<ContractBackend> {
protected:
    void SetUp() override
    {
        // Without a usable directory no store could be made, so the test stops here.
        ASSERT_TRUE(dir.isValid());
        // An unset function means the kind is always available. A set one skips the test only when
        // it returns a non-empty reason.
        if (GetParam().unavailable) {
            const QString why = GetParam().unavailable();
            if (!why.isEmpty())
                GTEST_SKIP() << qPrintable(why);
        }
        Profile profile;
        // Both stores come from the same backend, so cross-store moves and copies are tested
        // within one kind. Profile order gives Primo index 1 and Secondo index 2.
        profile.stores.push_back(GetParam().makeEmpty(dir.path(), QStringLiteral("Primo")));
        profile.stores.push_back(GetParam().makeEmpty(dir.path(), QStringLiteral("Secondo")));
        // The application has to exist before the namespace and the folder roots below can be
        // looked up.
        app = createApplication(profile);
        ns = app->GetNamespace(QStringLiteral("MAPI"));
        first = ns->Folders()->Item(1);
        second = ns->Folders()->Item(2);
    }

    FolderPtr addFolder(const FolderPtr &parent, const QString &name)
    {
        // The folder type is fixed to olFolderInbox, so the folders made here default to mail
        // items.
        return parent->Folders()->Add(name, olFolderInbox);
    }

    /// The store's Inbox: the one it has from the start (an IMAP account
    /// always has one), else a new folder of that name.
    FolderPtr inboxOf(const FolderPtr &root)
    {
        // Looking up by name throws Error when no such folder exists, which is how a missing Inbox
        // is detected.
        try {
            return root->Folders()->Item(QStringLiteral("Inbox"));
        } catch (const Error &) {
            return addFolder(root, QStringLiteral("Inbox"));
        }
    }

    ItemPtr deliver(const FolderPtr &folder, const MessageRecord &record)
    {
        // The reference dynamic_cast throws std::bad_cast if a backend's folder does not derive
        // from BackendFolder. deliver stores a record directly, without going through the public
        // Items API.
        return dynamic_cast<BackendFolder &>(*folder).deliver(record);
    }

    // Declared first so it is destroyed last, after the application and folders that use files
    // inside it.
    QTemporaryDir dir;
    std::shared_ptr<Application> app;
    NamespacePtr ns;
    FolderPtr first, second;
};

TEST_P(StoreContract, NamespaceListsStoresInProfileOrder)
{
    EXPECT_EQ(ns->Class(), olNamespace);
    FoldersPtr roots = ns->Folders();
    // Folder collections count from 1, as Item(1) and Item(2) below show.
    ASSERT_EQ(roots->Count(), 2);
    EXPECT_EQ(roots->Item(1)->Name(), QStringLiteral("Primo"));
    EXPECT_EQ(roots->Item(2)->Name(), QStringLiteral("Secondo"));
    EXPECT_EQ(roots->GetLast()->EntryID(), roots->Item(2)->EntryID());
    EXPECT_EQ(roots->Item(QStringLiteral("Secondo"))->EntryID(), roots->Item(2)->EntryID());
    // The parent of a store root is the namespace itself, and the namespace has no entry
    // identifier, so asking for one throws.
    EXPECT_EQ(roots->Item(1)->Parent()->Class(), olNamespace);
    EXPECT_THROW(roots->Item(1)->Parent()->EntryID(), Error);
    EXPECT_NE(roots->Item(1)->StoreID(), roots->Item(2)->StoreID());
}

TEST_P(StoreContract, LookupsThatNameNothingFail)
{
    // Runs a step and gives the ErrorKind it threw. Temporary serves as the answer when nothing
    // was thrown, so a lookup that wrongly succeeds fails the comparison.
    const auto kindOf = [](auto &&step) {
        try {
            step();
        } catch (const Error &e) {
            return e.kind();
        }
        return ErrorKind::Temporary;  // did not fail
    };
    // Index 0 and index 3 both fall outside the 1-based range of two stores.
    EXPECT_EQ(kindOf([&] { ns->Folders()->Item(0); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { ns->Folders()->Item(3); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { ns->Folders()->Item(QStringLiteral("Nessuno")); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { first->Folders()->Item(QStringLiteral("Nessuno")); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { first->Items()->Item(0); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { first->Items()->Item(1); }), ErrorKind::NotFound);
    // Three identifiers that name no item (empty, one character and sixteen characters) all give
    // NotFound, not InvalidData.
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(QString()); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(QStringLiteral("0")); }), ErrorKind::NotFound);
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(QStringLiteral("00000000DEADBEEF")); }), ErrorKind::NotFound);
    // A filter on Subject is rejected as invalid data, not as "no match"; the date and size
    // filters in RestrictSelectsByDateAndSize are the ones that work.
    EXPECT_EQ(kindOf([&] { first->Items()->Restrict(QStringLiteral("[Subject] = 'x'")); }), ErrorKind::InvalidData);
    // Property names are missing here, leaving bare operators.
    EXPECT_EQ(kindOf([&] { first->Items()->Restrict(QStringLiteral(" >= '01/12/2004' AND  < '09/12/2004'")); }),
              ErrorKind::InvalidData);
}

TEST_P(StoreContract, FoldersAreAddedWithTheirTypeAndNamesAreUnique)
{
    const struct {
        int folderType;
        int itemType;
        const char *messageClass;
    } cases[] = {
        {olFolderInbox, olMailItem, "IPM.Note"},         {olFolderCalendar, olAppointmentItem, "IPM.Appointment"},
        {olFolderContacts, olContactItem, "IPM.Contact"}, {olFolderJournal, olJournalItem, "IPM.Activity"},
        {olFolderNotes, olNoteItem, "IPM.StickyNote"},    {olFolderTasks, olTaskItem, "IPM.Task"},
    };
    // Mail-only stores cannot hold calendar, contact and other folder kinds, so this case applies
    // only where allKinds is set.
    if (!GetParam().allKinds)
        GTEST_SKIP() << "this store keeps mail only";
    // A new store may hold folders of its own (a PST's Deleted Items).
    const int before = first->Folders()->Count();
    int n = 0;
    for (const auto &c : cases) {
        // The counter gives the names "Cartella 1" to "Cartella 6". GetLast below then has to
        // return the last one added, which checks that new folders go at the end.
        FolderPtr f = first->Folders()->Add(QStringLiteral("Cartella %1").arg(++n), c.folderType);
        EXPECT_EQ(f->DefaultItemType(), c.itemType);
        EXPECT_EQ(f->DefaultMessageClass(), QLatin1String(c.messageClass));
    }
    EXPECT_EQ(first->Folders()->Count(), before + 6);
    EXPECT_EQ(first->Folders()->GetLast()->Name(), QStringLiteral("Cartella 6"));
}

TEST_P(StoreContract, FolderTreeNamesParentsAndDuplicates)
{
    FolderPtr inbox = addFolder(first, QStringLiteral("Posta in arrivo"));
    FolderPtr deep = addFolder(inbox, QStringLiteral("Progetti èà"));
    // Adding a second folder with the same name under the same parent must throw.
    EXPECT_THROW(inbox->Folders()->Add(QStringLiteral("Progetti èà"), olFolderInbox), Error);
    EXPECT_EQ(first->Folders()->Item(QStringLiteral("Posta in arrivo"))->EntryID(), inbox->EntryID());
    EXPECT_EQ(inbox->Folders()->Item(1)->Name(), QStringLiteral("Progetti èà"));
    auto parent = deep->Parent();
    EXPECT_EQ(parent->Class(), olFolder);
    EXPECT_EQ(parent->EntryID(), inbox->EntryID());
    // A folder can be found again from its entry and store identifiers, non-ASCII name included.
    EXPECT_EQ(ns->GetFolderFromID(deep->EntryID(), deep->StoreID())->Name(), QStringLiteral("Progetti èà"));
    EXPECT_NE(deep->EntryID(), QStringLiteral("0"));
    // Identifiers must be real ones, at least 16 characters long, not a placeholder such as "0".
    EXPECT_GE(deep->EntryID().size(), 16);
}

TEST_P(StoreContract, ItemsCarryTheirProperties)
{
    FolderPtr inbox = inboxOf(first);
    deliver(inbox, mailRecord(QStringLiteral("Prima è"), at(2004, 12, 1, 9, 30, 15)));
    deliver(inbox, mailRecord(QStringLiteral("Seconda"), at(2005, 1, 2), {{QStringLiteral("a.txt"), "abc"}}));
    ItemsPtr items = inbox->Items();
    ASSERT_EQ(items->Count(), 2);
    ItemPtr one = items->Item(1);
    EXPECT_EQ(one->Subject(), QStringLiteral("Prima è"));
    // Seconds survive the round trip through the store.
    EXPECT_EQ(one->ReceivedTime(), at(2004, 12, 1, 9, 30, 15));
    EXPECT_EQ(one->FlagStatus(), olNoFlag);
    EXPECT_EQ(one->Type(), olMailItem);
    EXPECT_GT(one->Size(), 100);
    EXPECT_EQ(one->Attachments()->Count(), 0);
    const QString id = items->Item(2)->EntryID();
    EXPECT_NE(id, QStringLiteral("0"));
    // Looking up through the namespace by entry identifier alone must find an item in whichever
    // store holds it.
    ItemPtr again = ns->GetItemFromID(id);
    EXPECT_EQ(again->Subject(), QStringLiteral("Seconda"));
    EXPECT_EQ(again->Attachments()->Count(), 1);
}

TEST_P(StoreContract, ReadStateTravelsWithTheItem)
{
    FolderPtr inbox = inboxOf(first);
    MessageRecord unread = mailRecord(QStringLiteral("non letto"), at(2004, 12, 1));
    unread.unread = true;
    deliver(inbox, unread);
    deliver(inbox, mailRecord(QStringLiteral("letto"), at(2004, 12, 2)));
    ItemsPtr items = inbox->Items();
    ASSERT_EQ(items->Count(), 2);
    EXPECT_TRUE(items->Item(1)->UnRead());
    EXPECT_FALSE(items->Item(2)->UnRead());
    // Into another store and back within one: the state goes along.
    FolderPtr other = inboxOf(second);
    // Moving into the second store crosses backends' store boundaries. Flush comes before the
    // other folder's items are read again.
    ItemPtr moved = items->Item(1)->Move(other);
    ns->Flush();
    EXPECT_TRUE(moved->UnRead());
    EXPECT_TRUE(other->Items()->Item(1)->UnRead());
    // A copy of the moved, unread item stays unread; the next line copies the read item, and that
    // copy stays read.
    EXPECT_TRUE(moved->Copy()->UnRead());
    EXPECT_FALSE(inbox->Items()->Item(1)->Copy()->UnRead());
}

TEST_P(StoreContract, RestrictSelectsByDateAndSize)
{
    FolderPtr inbox = inboxOf(first);
    deliver(inbox, mailRecord(QStringLiteral("prima"), at(2004, 11, 30, 23, 59, 59)));
    deliver(inbox, mailRecord(QStringLiteral("inizio"), at(2004, 12, 1, 0, 0, 0)));
    deliver(inbox, mailRecord(QStringLiteral("fine"), at(2004, 12, 8, 23, 59, 59)));
    deliver(inbox, mailRecord(QStringLiteral("dopo"), at(2004, 12, 9, 0, 0, 0)));
    deliver(inbox, mailRecord(QStringLiteral("grande"), at(2004, 12, 5), {{QStringLiteral("big.bin"), QByteArray(200000, 'x')}}));
    const auto subjects = [](const ItemsPtr &items) {
        QStringList s;
        for (int i = 1; i <= items->Count(); ++i)
            s << items->Item(i)->Subject();
        return s.join(QLatin1Char(','));
    };
    ItemsPtr all = inbox->Items();
    // Dates are read day first: '01/12/2004' is 1 December. The lower bound is inclusive and the
    // upper exclusive, so "prima" (30 Nov 23:59:59) and "dopo" (9 Dec 00:00:00) fall outside,
    // while "inizio", "fine" and "grande" fall inside.
    EXPECT_EQ(subjects(all->Restrict(QStringLiteral("[ReceivedTime] >= '01/12/2004' AND [ReceivedTime] < '09/12/2004'"))),
              QStringLiteral("inizio,fine,grande"));
    // Only "grande" carries its 200000-byte attachment, so it alone exceeds 102400.
    EXPECT_EQ(subjects(all->Restrict(QStringLiteral("[Size] > 102400"))), QStringLiteral("grande"));
    // Dots are accepted as date separators too. The size bound of 51200 drops "grande" from the
    // date range.
    EXPECT_EQ(subjects(all->Restrict(QStringLiteral("[ReceivedTime] >= '01.12.2004' AND [ReceivedTime] < '09.12.2004' AND [Size] < 51200"))),
              QStringLiteral("inizio,fine"));
    // A range whose lower bound is after its upper bound matches nothing, without an error.
    EXPECT_EQ(all->Restrict(QStringLiteral("[ReceivedTime] >= '09/12/2004' AND [ReceivedTime] < '01/12/2004'"))->Count(), 0);
    EXPECT_EQ(all->Restrict(QStringLiteral("[Size] > 0"))->Count(), 5);
    // A negative number written with no space after the operator is still parsed; every size is
    // above it, so all 5 match.
    EXPECT_EQ(all->Restrict(QStringLiteral("[Size] >-5120"))->Count(), 5);
    // A restriction of a restriction narrows it further.
    EXPECT_EQ(subjects(all->Restrict(QStringLiteral("[Size] < 51200"))->Restrict(QStringLiteral("[ReceivedTime] < '01/12/2004'"))),
              QStringLiteral("prima"));
}

TEST_P(StoreContract, AttachmentsAreListedSavedRemovedAndAdded)
{
    FolderPtr inbox = inboxOf(first);
    deliver(inbox, mailRecord(QStringLiteral("allegati"), at(2006, 3, 4),
                              {{QStringLiteral("report.doc"), "DOC"}, {QStringLiteral("../../etc/passwd"), "PW"}}));
    ItemPtr item = inbox->Items()->Item(1);
    AttachmentsPtr atts = item->Attachments();
    ASSERT_EQ(atts->Count(), 2);
    EXPECT_EQ(atts->Item(1)->FileName(), QStringLiteral("report.doc"));
    // A file name carrying directory parts is cut to its last part, so "../../etc/passwd" is
    // listed as "passwd".
    EXPECT_EQ(atts->Item(2)->FileName(), QStringLiteral("passwd"));
    // Attachments also count from 1, so with two of them both 0 and 3 are out of range.
    EXPECT_THROW(atts->Item(0), Error);
    EXPECT_THROW(atts->Item(3), Error);
    const QString saved = dir.filePath(QStringLiteral("saved.doc"));
    atts->Item(1)->SaveAsFile(saved);
    QFile f(saved);
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("DOC"));
    // SaveAsFile does not create missing directories; it throws instead.
    EXPECT_THROW(atts->Item(1)->SaveAsFile(dir.filePath(QStringLiteral("missing/dir/x"))), Error);

    atts->Remove(1);
    // Removing the first attachment moves "passwd" to index 1, and the added file goes at the end.
    // The failed Add on the next line leaves the count at 2.
    atts->Add(saved, olByValue);
    EXPECT_THROW(atts->Add(dir.filePath(QStringLiteral("nope")), olByValue), Error);
    ASSERT_EQ(atts->Count(), 2);
    EXPECT_EQ(atts->Item(1)->FileName(), QStringLiteral("passwd"));
    EXPECT_EQ(atts->Item(2)->FileName(), QStringLiteral("saved.doc"));

    // Unsaved changes travel with a copy; the stored item keeps its own until Save.
    ItemPtr copy = item->Copy();
    // The copy is stored as a new item in the same folder, which raises the inbox count to 2.
    EXPECT_EQ(copy->Attachments()->Item(2)->FileName(), QStringLiteral("saved.doc"));
    EXPECT_EQ(inbox->Items()->Count(), 2);
    // Read afresh by identifier, the stored item still has its first attachment, because the
    // changes were not saved yet.
    EXPECT_EQ(ns->GetItemFromID(item->EntryID())->Attachments()->Item(1)->FileName(), QStringLiteral("report.doc"));
    item->Save();
    ItemPtr reread = ns->GetItemFromID(item->EntryID());
    ASSERT_EQ(reread->Attachments()->Count(), 2);
    EXPECT_EQ(reread->Attachments()->Item(2)->FileName(), QStringLiteral("saved.doc"));
    EXPECT_EQ(reread->Subject(), QStringLiteral("allegati"));
}

TEST_P(StoreContract, CopyMoveAndDelete)
{
    FolderPtr inbox = inboxOf(first);
    FolderPtr archive = addFolder(first, QStringLiteral("Archivio"));
    FolderPtr elsewhere = addFolder(second, QStringLiteral("Altrove"));
    for (int i = 0; i < 3; ++i)
        deliver(inbox, mailRecord(QStringLiteral("m%1").arg(i), at(2010, 1, 1 + i)));
    ItemsPtr items = inbox->Items();
    ItemPtr m0 = items->Item(1), m1 = items->Item(2), m2 = items->Item(3);
    const QString id2 = m2->EntryID();

    ItemPtr dup = m0->Copy();
    // Copy puts the duplicate in the same folder as the original: 3 + 1 = 4.
    EXPECT_EQ(inbox->Items()->Count(), 4);
    EXPECT_EQ(dup->Subject(), QStringLiteral("m0"));

    ItemPtr movedHere = m1->Move(archive);
    EXPECT_EQ(archive->Items()->Count(), 1);
    EXPECT_EQ(movedHere->Subject(), QStringLiteral("m1"));

    // This move goes to the other store, so the count drops in the inbox and rises in "Altrove".
    ItemPtr movedAway = dup->Move(elsewhere);
    EXPECT_EQ(movedAway->Subject(), QStringLiteral("m0"));
    EXPECT_EQ(elsewhere->Items()->Count(), 1);
    EXPECT_EQ(inbox->Items()->Count(), 2);  // m0 and m2 are left

    m2->Delete();
    // After Delete the identifier names nothing, and this already holds before Flush.
    EXPECT_THROW(ns->GetItemFromID(id2), Error);
    EXPECT_THROW(items->Item(3)->Subject(), Error);
    ns->Flush();
    // The inbox count is checked only after Flush: of m0 and m2, only m0 is left.
    EXPECT_EQ(inbox->Items()->Count(), 1);
    EXPECT_EQ(elsewhere->Items()->Item(1)->Subject(), QStringLiteral("m0"));
}

TEST_P(StoreContract, SessionCopiesReplacesAndDeletesWholeFolders)
{
    FolderPtr source = addFolder(first, QStringLiteral("Fonte"));
    FolderPtr sub = addFolder(source, QStringLiteral("Sotto"));
    deliver(source, mailRecord(QStringLiteral("a"), at(2011, 5, 5)));
    deliver(source, mailRecord(QStringLiteral("b"), at(2011, 5, 6)));
    deliver(sub, mailRecord(QStringLiteral("c"), at(2011, 5, 7)));
    FolderPtr target = addFolder(second, QStringLiteral("Destinazione"));

    Session session(ns.get());
    // Every folder lookup through the session throws until Logon is called.
    EXPECT_THROW(session.GetFolder(source->EntryID(), source->StoreID()), Error);  // not logged on
    session.Logon();
    SessionFolder src = session.GetFolder(source->EntryID(), source->StoreID());
    // An empty name keeps the source's name "Fonte", and false copies no subfolders: "Fonte" gets
    // the two items and no "Sotto".
    src.CopyTo(target->EntryID(), target->StoreID(), QString(), false);
    // true brings subfolders along, so "Altro nome" gets "Sotto" with its one item.
    src.CopyTo(target->EntryID(), target->StoreID(), QStringLiteral("Altro nome"), true);
    FolderPtr plain = target->Folders()->Item(QStringLiteral("Fonte"));
    EXPECT_EQ(plain->Items()->Count(), 2);
    EXPECT_EQ(plain->Folders()->Count(), 0);
    FolderPtr deep = target->Folders()->Item(QStringLiteral("Altro nome"));
    EXPECT_EQ(deep->Folders()->Item(QStringLiteral("Sotto"))->Items()->Count(), 1);
    // A name taken in the receiving folder: the copy gets a free one.
    src.CopyTo(target->EntryID(), target->StoreID(), QString(), false);
    // The third copy finds "Fonte" taken, so it is named "Fonte (2)".
    EXPECT_EQ(target->Folders()->Item(QStringLiteral("Fonte (2)"))->Items()->Count(), 2);

    // A copy that replaces a folder takes its name and place; the old one
    // goes with its items and subfolders, except (in the data file, which
    // keeps what has no counterpart in the copy) its subfolder with the
    // message that the copy has not.
    deliver(source, mailRecord(QStringLiteral("d"), at(2011, 5, 8)));
    SessionFolder old = session.GetFolder(deep->EntryID(), deep->StoreID());
    // Passing the old folder makes this a replacement: the copy takes "Altro nome", and the target
    // still holds 3 folders (Fonte, Altro nome, Fonte (2)). The 3 items are a, b and the newly
    // delivered d.
    FolderPtr fresh = src.CopyTo(target->EntryID(), target->StoreID(), QStringLiteral("Altro nome"), false, &old);
    EXPECT_EQ(fresh->Name(), QStringLiteral("Altro nome"));
    EXPECT_EQ(target->Folders()->Count(), 3);
    EXPECT_EQ(target->Folders()->Item(QStringLiteral("Altro nome"))->Items()->Count(), 3);
    FoldersPtr keptBelow = target->Folders()->Item(QStringLiteral("Altro nome"))->Folders();
    // A backend may keep the old "Sotto" or drop it; both pass, but no more than one subfolder may
    // remain.
    ASSERT_LE(keptBelow->Count(), 1);
    if (keptBelow->Count() == 1) {
        EXPECT_EQ(keptBelow->Item(QStringLiteral("Sotto"))->Items()->Count(), 1);
    }
    // The old identifier names nothing, or (where a folder's identifier is
    // its path) the copy in its place.
    try {
        EXPECT_EQ(session.GetFolder(deep->EntryID(), deep->StoreID()).folder()->Items()->Count(), 3);
    } catch (const Error &e) {
        EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    }

    // Deleting "Fonte" through the session leaves "Altro nome" and "Fonte (2)".
    session.GetFolder(plain->EntryID(), plain->StoreID()).Delete();
    EXPECT_EQ(target->Folders()->Count(), 2);
    EXPECT_THROW(session.GetFolder(plain->EntryID(), plain->StoreID()), Error);
    // A store root cannot be deleted.
    EXPECT_THROW(second->Delete(), Error);
    session.Logoff();
    EXPECT_THROW(session.GetFolder(source->EntryID(), source->StoreID()), Error);
    // A session without a namespace cannot log on.
    EXPECT_THROW(Session(nullptr).Logon(), Error);
    // The source is untouched.
    EXPECT_EQ(source->Items()->Count(), 3);
}

// Test names end in each backend's kind, for example StoreContract.CopyMoveAndDelete/maildir.
INSTANTIATE_TEST_SUITE_P(Backends, StoreContract, ::testing::ValuesIn(contractBackends()),
                         [](const auto &info) { return std::string(info.param.kind); });

}  // namespace
