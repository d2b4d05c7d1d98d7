// The Maildir store among other programs: messages renamed and folders made
// or removed behind its back, its own changes by the Maildir rules, moves,
// identifiers, and real mail read where it lies.
#include "maildirtest.h"

using namespace store;
using namespace maildirtest;
using testsupport::mailRecord;
using testsupport::makeMessage;

namespace {

// ---------------------------------------------------------------------------
// Other programs on the same tree

TEST_F(MaildirTest, MessagesRenamedByAnotherProgramAreStillFound)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    // Five messages go into new/ with unique Maildir names, each built with its own received time.
    for (int i = 1; i <= 5; ++i)
        writeFile(root + QStringLiteral("/new/170000000%1.M1P1.host").arg(i), makeMessage(QStringLiteral("m%1").arg(i), at(2023, 1, i)),
                  at(2023, 1, i));
    // Item 1 of the tree's folders is its Inbox, backed by the root's own cur/new/tmp.
    FolderPtr inbox = openTree(root)->Folders()->Item(1);
    ItemsPtr items = inbox->Items();
    ASSERT_EQ(items->Count(), 5);
    // Item 3 is the message "m3" in file 1700000003, whose later renames and removal follow below.
    const QString id3 = items->Item(3)->EntryID();

    // A server takes the messages from new/ to cur/ after the listing, and
    // delivers more into new/ while the walk goes on.
    QStringList seen;
    // After the first item has been read, every file moves to cur/ with the Seen flag and three
    // more arrive in new/. The listing taken before still has to yield all five originals and
    // nothing else.
    for (int i = 1; i <= items->Count(); ++i) {
        if (i == 2) {
            for (int j = 1; j <= 5; ++j)
                QFile::rename(root + QStringLiteral("/new/170000000%1.M1P1.host").arg(j),
                              root + QStringLiteral("/cur/170000000%1.M1P1.host:2,S").arg(j));
            for (int j = 6; j <= 8; ++j)
                writeFile(root + QStringLiteral("/new/170000000%1.M1P1.host").arg(j), makeMessage(QStringLiteral("m%1").arg(j), at(2023, 1, j)));
        }
        seen << items->Item(i)->Subject();
    }
    EXPECT_EQ(seen, (QStringList{"m1", "m2", "m3", "m4", "m5"}));
    // Restrict still finds the moved files and reads their received times: three of the originals
    // fall in the range.
    EXPECT_EQ(items->Restrict(QStringLiteral("[ReceivedTime] >= '02/01/2023' AND [ReceivedTime] < '05/01/2023'"))->Count(), 3);
    // A fresh Items() lists the directories again: 5 moved plus 3 delivered gives 8.
    EXPECT_EQ(inbox->Items()->Count(), 8);

    // A flag set by a mail client renames the file again: the EntryID holds.
    QFile::rename(root + QStringLiteral("/cur/1700000003.M1P1.host:2,S"), root + QStringLiteral("/cur/1700000003.M1P1.host:2,FS"));
    // The F added to the info part is the Maildir "flagged" flag, which reads back as
    // olFlagMarked.
    ItemPtr m3 = ns->GetItemFromID(id3);
    EXPECT_EQ(m3->Subject(), QStringLiteral("m3"));
    EXPECT_EQ(m3->FlagStatus(), olFlagMarked);
    // So does a second process: the identifiers of a tree do not depend on the session.
    openTree(root);
    // Re-opening the tree builds a new session, yet the same identifier still resolves.
    EXPECT_EQ(ns->GetItemFromID(id3)->Subject(), QStringLiteral("m3"));
    QFile::remove(root + QStringLiteral("/cur/1700000003.M1P1.host:2,FS"));
    // Once the file is gone, the lookup fails with NotFound rather than any other error.
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(id3); }), ErrorKind::NotFound);
}

// ---------------------------------------------------------------------------
// Changes

TEST_F(MaildirTest, ChangesFollowTheMaildirRules)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    // The keywords file maps index 0 to $Label1, so the letter 'a' in a file's flags stands for
    // that keyword.
    writeFile(root + QStringLiteral("/dovecot-keywords"), "0 $Label1\n");
    const QByteArray original = makeMessage(QStringLiteral("allegato"), at(2019, 5, 5), {{QStringLiteral("a.txt"), "AAA"}});
    // The file is Flagged and Seen and carries keyword 'a'.
    writeFile(root + QStringLiteral("/cur/1600000000.M1P1.host:2,FSa"), original, at(2019, 5, 5));
    FolderPtr top = openTree(root);
    FolderPtr inbox = top->Folders()->Item(1);
    FolderPtr other = top->Folders()->Add(QStringLiteral("Altro"), olFolderInbox);
    ItemPtr item = inbox->Items()->Item(1);
    const QString id = item->EntryID();
    // Identifiers are long strings of uppercase hexadecimal only.
    EXPECT_GT(id.size(), 60);
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[0-9A-F]+$")).match(id).hasMatch());

    // Copy: a fresh unique name in cur/, the same flags and received time, the sizes in the name.
    ItemPtr copy = item->Copy();
    QStringList cur = QDir(root + QStringLiteral("/cur")).entryList(QDir::Files, QDir::Name);
    ASSERT_EQ(cur.size(), 2);
    // Once the original's name is removed, exactly one name is left: the copy's.
    cur.removeAll(QStringLiteral("1600000000.M1P1.host:2,FSa"));
    ASSERT_EQ(cur.size(), 1);
    const QString copyName = cur.at(0);
    EXPECT_TRUE(copyName.endsWith(QStringLiteral(":2,FSa"))) << qPrintable(copyName);
    // The ",S=<size>," part carries the message's byte size inside the file name.
    EXPECT_TRUE(copyName.contains(QStringLiteral(",S=%1,").arg(original.size()))) << qPrintable(copyName);
    EXPECT_EQ(copy->ReceivedTime(), at(2019, 5, 5));
    // The received time is copied from the original, while the creation time is the moment of the
    // copy, allowing a minute of slack.
    EXPECT_GE(copy->CreationTime(), QDateTime::currentDateTime().addSecs(-60));
    // Nothing is left in tmp/ after the copy.
    EXPECT_EQ(QDir(root + QStringLiteral("/tmp")).entryList(QDir::Files).size(), 0);

    // Save rewrites under a fresh name; the EntryID still finds the item.
    copy->Attachments()->Remove(1);
    // Saving writes the file under a new name, yet the identifier taken beforehand must still find
    // the item.
    const QString copyId = copy->EntryID();
    copy->Save();
    EXPECT_EQ(copy->EntryID(), copyId);
    // The copy's old file name is gone after the save.
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/cur/") + copyName));
    EXPECT_EQ(ns->GetItemFromID(copyId)->Attachments()->Count(), 0);
    EXPECT_EQ(ns->GetItemFromID(copyId)->ReceivedTime(), at(2019, 5, 5));
    // The Inbox holds the original and the rewritten copy.
    EXPECT_EQ(inbox->Items()->Count(), 2);

    // Move within the tree is a rename: the same file, its flags, its keyword under the new folder's letter.
    struct stat before;
    // The inode is recorded so that the move can be proven a rename.
    ASSERT_EQ(::stat(QFile::encodeName(root + QStringLiteral("/cur/1600000000.M1P1.host:2,FSa")).constData(), &before), 0);
    // The target folder already uses index 0 for $Other, so $Label1 is appended as index 1 and the
    // 'a' becomes 'b'.
    writeFile(root + QStringLiteral("/.Altro/dovecot-keywords"), "0 $Other\n");
    ItemPtr moved = item->Move(other);
    const QStringList there = QDir(root + QStringLiteral("/.Altro/cur")).entryList(QDir::Files);
    ASSERT_EQ(there.size(), 1);
    EXPECT_EQ(there.at(0), QStringLiteral("1600000000.M1P1.host:2,FSb"));
    QFile kw(root + QStringLiteral("/.Altro/dovecot-keywords"));
    ASSERT_TRUE(kw.open(QIODevice::ReadOnly));
    EXPECT_EQ(kw.readAll(), QByteArray("0 $Other\n1 $Label1\n"));
    struct stat after;
    ASSERT_EQ(::stat(QFile::encodeName(root + QStringLiteral("/.Altro/cur/") + there.at(0)).constData(), &after), 0);
    // The same inode shows that the file was renamed, not copied and then deleted.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(ns->GetItemFromID(id)->Subject(), QStringLiteral("allegato"));  // the old EntryID follows the move
    EXPECT_EQ(moved->FlagStatus(), olFlagMarked);

    // Delete unlinks.
    ns->GetItemFromID(copyId)->Delete();
    // The root's cur/ is empty: the original moved to Altro and the copy was deleted.
    EXPECT_EQ(QDir(root + QStringLiteral("/cur")).entryList(QDir::Files).size(), 0);
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(copyId); }), ErrorKind::NotFound);
}

TEST_F(MaildirTest, MovesToAnotherStoreLeaveTheSourceUntilTheBarrier)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    writeFile(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S"), makeMessage(QStringLiteral("via"), at(2019, 5, 5)), at(2019, 5, 5));
    // Two stores are open at once, the Maildir tree and a data-file store, so the move crosses
    // stores.
    open({StoreEntry{QStringLiteral("maildir"), root, QStringLiteral("Posta"), {}, 0},
          dataFile(QStringLiteral("Archivio"))});
    // Folder 1 of the namespace is the tree; its first subfolder is the Inbox.
    FolderPtr inbox = ns->Folders()->Item(1)->Folders()->Item(1);
    FolderPtr archive = ns->Folders()->Item(2)->Folders()->Add(QStringLiteral("Archivio"), olFolderInbox);
    const QString id = inbox->Items()->Item(1)->EntryID();
    ItemPtr there = inbox->Items()->Item(1)->Move(archive);
    // Hidden at once, on disk until the copy is durable.
    EXPECT_EQ(inbox->Items()->Count(), 0);
    EXPECT_EQ(kindOf([&] { ns->GetItemFromID(id); }), ErrorKind::NotFound);
    // The source file still exists, because it is removed only once the copy is durable.
    EXPECT_TRUE(QFileInfo::exists(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S")));
    // Flush is the barrier: after it, the source file is gone.
    ns->Flush();
    EXPECT_FALSE(QFileInfo::exists(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S")));

    // And back: a completed flag travels as the completed keyword.
    dynamic_cast<BackendFolder &>(*archive).deliver([] {
        MessageRecord r = mailRecord(QStringLiteral("fatto"), at(2018, 3, 3));
        r.flagStatus = olFlagComplete;
        return r;
    }());
    // Item 2 is the delivered message, placed after the one moved in earlier.
    archive->Items()->Item(2)->Move(inbox);
    ns->Flush();
    ItemPtr back = inbox->Items()->Item(1);
    EXPECT_EQ(back->Subject(), QStringLiteral("fatto"));
    EXPECT_EQ(back->FlagStatus(), olFlagComplete);
    EXPECT_EQ(back->ReceivedTime(), at(2018, 3, 3));
    QFile kw(root + QStringLiteral("/dovecot-keywords"));
    ASSERT_TRUE(kw.open(QIODevice::ReadOnly));
    // The tree had no keywords file, so the completed keyword takes index 0.
    EXPECT_EQ(kw.readAll(), QByteArray("0 ") + kCompletedKeyword + "\n");
}

TEST_F(MaildirTest, IdentifiersCannotReachOutsideTheTree)
{
    const QString root = path(QStringLiteral("tree"));
    makeMaildir(root);
    // The secret message lies next to the tree, not inside it, as a target for forged paths.
    writeFile(path(QStringLiteral("secret")), makeMessage(QStringLiteral("secret"), at(2019, 5, 5)));
    writeFile(root + QStringLiteral("/cur/1600000000.M1P1.host:2,S"), makeMessage(QStringLiteral("ok"), at(2019, 5, 5)));
    FolderPtr inbox = openTree(root)->Folders()->Item(1);
    const QString id = inbox->Items()->Item(1)->EntryID();
    // The identifier ends in the uppercase hex of "I/1600000000.M1P1.host", and head keeps
    // everything before that part.
    const QString head = id.left(id.size() - QByteArray("I/1600000000.M1P1.host").toHex().size());
    ASSERT_TRUE(id.endsWith(QString::fromLatin1(QByteArray("I/1600000000.M1P1.host").toHex().toUpper())));
    // Each forged tail tries ".." steps, an empty name, other leading letters or a dot-name. Every
    // one must fail with NotFound rather than reach a file.
    for (const char *forged : {"I/../../secret", "P../cur/x", "P..//secret", "I/", "R/x", "P/1600000000.M1P1.host", "I/.hidden"}) {
        const QString forgedId = head + QString::fromLatin1(QByteArray(forged).toHex().toUpper());
        EXPECT_EQ(kindOf([&] { ns->GetItemFromID(forgedId); }), ErrorKind::NotFound) << forged;
    }
    const QString folderHead = inbox->EntryID().chopped(2);  // "I" in hexadecimal
    // The same holds for folder identifiers forged with ".." or "." steps, an unknown letter or an
    // empty path.
    for (const char *forged : {"P..", "P.", "P../tree", "Pa/../..", "X", "P"})
        EXPECT_EQ(kindOf([&] { ns->GetFolderFromID(folderHead + QString::fromLatin1(QByteArray(forged).toHex().toUpper())); }),
                  ErrorKind::NotFound)
            << forged;
    // The genuine identifier still resolves after all the failed lookups.
    EXPECT_EQ(ns->GetItemFromID(id)->Subject(), QStringLiteral("ok"));
}

// ---------------------------------------------------------------------------
// Folder lists

// The store keeps a tree's folder list while its directories are unchanged.
// Another program changes the tree, one step at a time, and every step shows
// at the next look: with the list kept from a look long enough before the
// change that only the directories' times can tell, and with the change
// right after a look, within the same tick of the file system's clock.
TEST_F(MaildirTest, FoldersMadeOrRemovedBehindTheStoreAreSeenAtTheNextLook)
{
    // One step of the scenario: a description, the change it makes to the tree, and the folder
    // tree expected after it.
    struct Step {
        const char *what;
        std::function<void(const std::function<QString(const QString &)> &dir, const QString &root)> change;
        const char *tree;
    };
    // The steps build on one another, so each expected tree includes every earlier change.
    const Step steps[] = {
        {"a folder made", [](auto dir, auto) { makeMaildir(dir(QStringLiteral("Nuova"))); },
         "Posta[Inbox,A,B,Nuova,Posta è,Solo[Figlio]]"},
        {"a folder removed", [](auto dir, auto) { QDir(dir(QStringLiteral("B"))).removeRecursively(); },
         "Posta[Inbox,A,Nuova,Posta è,Solo[Figlio]]"},
        {"a directory that is no folder yet", [](auto dir, auto) { QDir().mkpath(dir(QStringLiteral("Vuota"))); },
         "Posta[Inbox,A,Nuova,Posta è,Solo[Figlio]]"},
        {"which then becomes one", [](auto dir, auto) { makeMaildir(dir(QStringLiteral("Vuota"))); },
         "Posta[Inbox,A,Nuova,Posta è,Solo[Figlio],Vuota]"},
        {"a folder renamed", [](auto dir, auto) { QDir().rename(dir(QStringLiteral("A")), dir(QStringLiteral("Altro"))); },
         "Posta[Inbox,Altro,Nuova,Posta è,Solo[Figlio],Vuota]"},
        {"two levels of directories, no folder yet",
         [](auto dir, auto) { QDir().mkpath(dir(QStringLiteral("Solo/Figlio/Nipote/Sotto"))); },
         "Posta[Inbox,Altro,Nuova,Posta è,Solo[Figlio],Vuota]"},
        {"the deeper one becomes a folder", [](auto dir, auto) { makeMaildir(dir(QStringLiteral("Solo/Figlio/Nipote/Sotto"))); },
         "Posta[Inbox,Altro,Nuova,Posta è,Solo[Figlio[Nipote[Sotto]]],Vuota]"},
        {"a folder made, and the times of its parent put back (as tar and rsync -t do)",
         [](auto dir, const QString &root) {
             // The root's times are restored after Copiata is made, so its modification time shows
             // no change, yet the new folder must still appear.
             struct stat before {};
             ::stat(QFile::encodeName(root).constData(), &before);
             makeMaildir(dir(QStringLiteral("Copiata")));
             const struct timespec times[2] = {before.st_atim, before.st_mtim};
             ::utimensat(AT_FDCWD, QFile::encodeName(root).constData(), times, 0);
         },
         "Posta[Inbox,Altro,Copiata,Nuova,Posta è,Solo[Figlio[Nipote[Sotto]]],Vuota]"},
        {"the Inbox removed",
         [](auto, const QString &root) {
             // Removing the root's cur, new and tmp removes the Inbox while the subfolders stay.
             for (const char *sub : {"/cur", "/new", "/tmp"})
                 QDir(root + QLatin1String(sub)).removeRecursively();
         },
         "Posta[Altro,Copiata,Nuova,Posta è,Solo[Figlio[Nipote[Sotto]]],Vuota]"},
    };
    // settled looks at the tree long before each change; otherwise the change follows a look at
    // once, possibly within the same clock tick.
    for (const bool settled : {true, false}) {
        for (const MaildirLayout layout : {MaildirLayout::MaildirPlusPlus, MaildirLayout::Nested}) {
            const bool pp = layout == MaildirLayout::MaildirPlusPlus;
            SCOPED_TRACE(std::string(pp ? "maildir++" : "nested") + (settled ? ", settled" : ", right away"));
            const QString root = path(QStringLiteral("%1-%2").arg(pp ? "pp" : "nested").arg(settled));
            // The directory of a folder path such as "Solo/Figlio", in the tree's layout.
            const auto dir = [&](const QString &folder) {
                if (!pp)
                    return root + QLatin1Char('/') + folder;
                QString d = root + QLatin1Char('/');
                for (const QString &c : folder.split(QLatin1Char('/')))
                    d += QLatin1Char('.') + QString::fromLatin1(maildir::encodeMutf7(c));
                return d;
            };
            makeMaildir(root);
            for (const char *f : {"A", "B", "Posta è", "Solo/Figlio"})
                makeMaildir(dir(QString::fromUtf8(f)));
            FolderPtr top = openTree(root, pp ? QStringLiteral("maildir++") : QStringLiteral("nested"));
            // The tree prints as name[children], with the children in sorted order.
            EXPECT_EQ(treeOf(top).toStdString(), "Posta[Inbox,A,B,Posta è,Solo[Figlio]]");
            for (const Step &step : steps) {
                if (settled) {
                    testsupport::settleFileTimes(root);
                    treeOf(top);
                    // Looked at again unchanged: nothing is read again.
                    const std::uint64_t reads = maildir::directoryReads();
                    treeOf(top);
                    EXPECT_EQ(maildir::directoryReads(), reads) << step.what;
                } else {
                    treeOf(top);
                }
                // After each change the very next look must already show the new tree.
                step.change(dir, root);
                EXPECT_EQ(treeOf(top).toStdString(), step.tree) << step.what;
            }
        }
    }
}

// ---------------------------------------------------------------------------
// Real mail

TEST_F(MaildirTest, PublicListArchiveReadsThroughTheStore)
{
    const QString corpora = testsupport::corporaDir();
    // The test is skipped when the corpus directory or its cur/ is missing.
    if (corpora.isEmpty() || !QFileInfo(corpora + QStringLiteral("/lkml/cur")).isDir())
        GTEST_SKIP() << "the public-lists corpus is absent";
    // The corpus is read-only: open it where it lies, changing nothing.
    const QStringList before = filesBelow(corpora + QStringLiteral("/lkml"));
    // The corpus is opened in place, so the final check can prove nothing was written.
    FolderPtr inbox = openTree(corpora + QStringLiteral("/lkml"))->Folders()->Item(QStringLiteral("Inbox"));
    ItemsPtr items = inbox->Items();
    const QStringList files = QDir(corpora + QStringLiteral("/lkml/cur")).entryList(QDir::Files);
    // There is one item for each file in cur/.
    ASSERT_EQ(items->Count(), files.size());
    // Multisets are compared because sizes repeat and the order of items need not match the order
    // of files.
    std::multiset<qint64> fileSizes, itemSizes;
    for (const QString &f : files)
        fileSizes.insert(QFileInfo(corpora + QStringLiteral("/lkml/cur/") + f).size());
    int withSubject = 0;
    for (int i = 1; i <= items->Count(); ++i) {
        ItemPtr item = items->Item(i);
        withSubject += item->Subject().isEmpty() ? 0 : 1;
        itemSizes.insert(item->Size());
    }
    EXPECT_EQ(itemSizes, fileSizes);
    // More than nine in ten items must have a subject; with 1000 items, at least 901.
    EXPECT_GT(withSubject, items->Count() * 9 / 10);
    // Every item the size restriction returns must really be larger than 10240 bytes.
    const ItemsPtr large = items->Restrict(QStringLiteral("[Size] > 10240"));
    for (int i = 1; i <= large->Count(); ++i)
        EXPECT_GT(large->Item(i)->Size(), 10240);
    // The file list is unchanged: no rename, flag or keyword write touched the corpus.
    EXPECT_EQ(filesBelow(corpora + QStringLiteral("/lkml")), before);
}

}  // namespace
