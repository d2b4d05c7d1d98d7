// The sample profile that scripts/run starts on when the user has none: it
// opens, and holds what an archive run must get right.
#include "sample/generator.h"
#include "store/application.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <set>

using namespace store;

TEST(SampleProfile, OpensWithEveryKindOfFolderAndItem)
{
    QTemporaryDir dir;
    const QString profile = sample::writeSampleProfile(dir.path());
    auto app = createApplication(Profile::read(profile));
    auto ns = app->GetNamespace(QStringLiteral("MAPI"));
    ASSERT_EQ(ns->Folders()->Count(), 2);
    FolderPtr posta = ns->Folders()->Item(QStringLiteral("Posta"));
    FolderPtr archivio = ns->Folders()->Item(QStringLiteral("Archivio"));

    // Mail at several depths, with non-ASCII names, flagged and completed items.
    EXPECT_EQ(posta->Folders()->Item(QStringLiteral("Lavoro"))->Folders()->Item(QStringLiteral("Progetti"))
                  ->Folders()->Item(QStringLiteral("2024"))->Items()->Count(), 15);
    EXPECT_NO_THROW(posta->Folders()->Item(QStringLiteral("Personale"))->Folders()->Item(QStringLiteral("Viaggi à vacanze")));
    std::set<int> flags;
    bool sameNamedAttachments = false;
    ItemsPtr inbox = posta->Folders()->Item(QStringLiteral("Inbox"))->Items();
    for (int i = 1; i <= inbox->Count(); ++i) {
        ItemPtr item = inbox->Item(i);
        flags.insert(item->FlagStatus());
        AttachmentsPtr atts = item->Attachments();
        if (atts->Count() == 3 && atts->Item(1)->FileName() == atts->Item(2)->FileName())
            sameNamedAttachments = true;
    }
    EXPECT_EQ(flags, (std::set<int>{olNoFlag, olFlagComplete, olFlagMarked}));
    EXPECT_TRUE(sameNamedAttachments);

    // The data file: folders of every kind holding items of that kind.
    const std::pair<const char *, int> kinds[] = {{"Calendario", olAppointmentItem}, {"Contatti", olContactItem},
                                                  {"Attività", olTaskItem},           {"Note", olNoteItem},
                                                  {"Diario", olJournalItem}};
    for (const auto &[name, type] : kinds) {
        FolderPtr f = archivio->Folders()->Item(QString::fromUtf8(name));
        EXPECT_EQ(f->DefaultItemType(), type) << name;
        ASSERT_GT(f->Items()->Count(), 0) << name;
        EXPECT_EQ(f->Items()->Item(1)->Type(), type) << name;
    }
}
