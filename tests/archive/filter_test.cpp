// The selection filter: the restriction strings it writes, and the items
// that the store selects with them.
#include "archive/filter.h"
#include "store/application.h"
#include "store/backend.h"
#include "support/testsupport.h"

#include <QTemporaryDir>

#include <gtest/gtest.h>

using archive::creafiltro;

namespace {

// The frame's controls are plain fields. date or size set to true means "any", so that clause is
// left out. The start and end times both default to 15:20, which lets the test see whether
// creafiltro moved them.
struct Controls : archive::FilterControls {
    bool date = false, size = false;
    QString choice = QStringLiteral("Ricevuto"), op = QStringLiteral(">");
    std::int32_t kb = 0;
    QDateTime start{QDate(2004, 12, 1), QTime(15, 20)}, end{QDate(2004, 12, 8), QTime(15, 20)};

    bool anyDate() const override { return date; }
    bool anySize() const override { return size; }
    QString dateChoice() const override { return choice; }
    QString sizeOperator() const override { return op; }
    std::int32_t sizeKilobytes() const override { return kb; }
    QDateTime startDate() const override { return start; }
    QDateTime endDate() const override { return end; }
    // Only the time part changes; the chosen day stays.
    void setStartTime(const QTime &t) override { start.setTime(t); }
    void setEndTime(const QTime &t) override { end.setTime(t); }
};

// Italian locale, whose date separator is '/'.
const QLocale italian(QLocale::Italian, QLocale::Italy);

TEST(Creafiltro, WritesTheRestrictionOfTheFrame)
{
    // Sizes are in kilobytes times 1024: 100 → 102400, 50 → 51200. The end day is exclusive as the
    // next day: 8 Dec gives '< 09/12/2004', and 31 Dec gives 01/01/2005. 2147483646 × 1024 =
    // 2199023253504 only fits in 64 bits.
    const struct Case {
        const char *what;
        bool anyDate, anySize;
        const char *choice, *op;
        std::int32_t kb;
        QDate start, end;
        QLocale locale;
        const char *expected;
    } cases[] = {
        {"date window", false, true, "Ricevuto", ">", 0, {2004, 12, 1}, {2004, 12, 8}, italian,
         "[ReceivedTime] >= '01/12/2004' AND [ReceivedTime] < '09/12/2004'"},
        {"size", true, false, "Ricevuto", ">", 100, {2004, 12, 1}, {2004, 12, 8}, italian, "[Size] > 102400"},
        {"both", false, false, "Modificato", "<", 50, {2004, 12, 1}, {2004, 12, 31}, italian,
         "[LastModificationTime] >= '01/12/2004' AND [LastModificationTime] < '01/01/2005' AND [Size] < 51200"},
        {"neither", true, true, "Ricevuto", ">", 100, {2004, 12, 1}, {2004, 12, 8}, italian, ""},
        {"zero", true, false, "Ricevuto", ">", 0, {}, {}, italian, "[Size] > 0"},
        {"negative", true, false, "Ricevuto", ">", -5, {}, {}, italian, "[Size] >-5120"},
        {"emptied operator", true, false, "Ricevuto", "", 7, {}, {}, italian, "[Size]  7168"},
        {"unknown date choice", false, true, "ricevuto", ">", 0, {2004, 12, 1}, {2004, 12, 8}, italian,
         " >= '01/12/2004' AND  < '09/12/2004'"},
        {"large kilobytes in 64 bits", true, false, "Creato", ">", 2147483646, {}, {}, italian, "[Size] > 2199023253504"},
        {"most negative", true, false, "Creato", "<", -2147483647 - 1, {}, {}, italian, "[Size] <-2199023255552"},
        {"another separator", false, true, "Creato", ">", 0, {2004, 3, 2}, {2004, 3, 2}, QLocale(QLocale::German, QLocale::Germany),
         "[CreationTime] >= '02.03.2004' AND [CreationTime] < '03.03.2004'"},
    };
    for (const Case &c : cases) {
        Controls ctl;
        ctl.date = c.anyDate;
        ctl.size = c.anySize;
        ctl.choice = QString::fromUtf8(c.choice);
        ctl.op = QString::fromUtf8(c.op);
        ctl.kb = c.kb;
        // Cases without dates keep the defaults of 1 and 8 December.
        if (c.start.isValid()) {
            ctl.start.setDate(c.start);
            ctl.end.setDate(c.end);
        }
        EXPECT_EQ(creafiltro(ctl, c.locale), QString::fromUtf8(c.expected)) << c.what;
        // A date window leaves the pickers at the first and last second of their days.
        if (!c.anyDate) {
            EXPECT_EQ(ctl.start.time(), QTime(0, 0, 1)) << c.what;
            EXPECT_EQ(ctl.end.time(), QTime(23, 59, 59)) << c.what;
        } else {
            EXPECT_EQ(ctl.start.time(), QTime(15, 20)) << c.what;
        }
    }
}

TEST(DateSeparator, ComesFromTheLocale)
{
    EXPECT_EQ(archive::dateSeparator(italian), QStringLiteral("/"));
    EXPECT_EQ(archive::dateSeparator(QLocale(QLocale::German, QLocale::Germany)), QStringLiteral("."));
    EXPECT_EQ(archive::dateSeparator(QLocale(QLocale::Dutch, QLocale::Netherlands)), QStringLiteral("-"));
    // Even under the English (US) locale the text is day first, 01/12/2004, so only the separator
    // follows the locale.
    EXPECT_EQ(archive::dateText(QDate(2004, 12, 1), QLocale(QLocale::English, QLocale::UnitedStates)), QStringLiteral("01/12/2004"));
}

// The strings, handed to a real store, select exactly the right items.
struct Selection : ::testing::Test {
    // Five items sit on the edges of 1 December. "big" carries a 120 KB attachment, enough to pass
    // a 100 KB threshold.
    void SetUp() override
    {
        app = store::createApplication(store::Profile{});
        ns = app->GetNamespace(QStringLiteral("MAPI"));
        ns->AddStore(dir.filePath(QStringLiteral("f.pst")));
        folder = ns->Folders()->GetLast()->Folders()->Add(QStringLiteral("Inbox"), store::olFolderInbox);
        auto &f = dynamic_cast<store::BackendFolder &>(*folder);
        const auto add = [&](const char *subject, QDateTime when, int attachmentBytes = 0) {
            std::vector<std::pair<QString, QByteArray>> atts;
            if (attachmentBytes)
                atts.push_back({QStringLiteral("a.bin"), QByteArray(attachmentBytes, 'z')});
            f.deliver(testsupport::mailRecord(QString::fromUtf8(subject), when, atts));
        };
        add("before", {QDate(2004, 11, 30), QTime(23, 59, 59)});
        add("first second", {QDate(2004, 12, 1), QTime(0, 0, 0)});
        add("last second", {QDate(2004, 12, 1), QTime(23, 59, 59)});
        add("next day", {QDate(2004, 12, 2), QTime(0, 0, 0)});
        add("big", {QDate(2004, 12, 1), QTime(12, 0)}, 120 * 1024);
    }
    // Returns "(none)" when no selection is made at all. Otherwise it gives the subjects in item
    // order, with Item counted from 1; an empty result gives an empty string.
    QString selected(Controls &c)
    {
        store::ItemsPtr items = archive::filtraoggetti(c, folder, italian);
        if (!items)
            return QStringLiteral("(none)");
        QStringList s;
        for (int i = 1; i <= items->Count(); ++i)
            s << items->Item(i)->Subject();
        return s.join(QLatin1Char(','));
    }
    QTemporaryDir dir;
    std::shared_ptr<store::Application> app;
    store::NamespacePtr ns;
    store::FolderPtr folder;
};

TEST_F(Selection, SelectsExactlyTheItemsOfTheFrame)
{
    Controls sameDay;
    sameDay.size = true;
    sameDay.start.setDate({2004, 12, 1});
    sameDay.end.setDate({2004, 12, 1});
    // The window holds both 00:00:00 and 23:59:59, so the item at midnight is selected even though
    // the start picker shows 00:00:01.
    EXPECT_EQ(selected(sameDay), QStringLiteral("first second,last second,big"));

    Controls backwards = sameDay;
    backwards.start.setDate({2004, 12, 2});
    // A start after the end selects nothing, but still returns a selection.
    EXPECT_EQ(selected(backwards), QString());

    Controls both = sameDay;
    both.size = false;
    both.kb = 100;
    // 100 KB is 102400 bytes; only "big", with 120 × 1024 bytes of attachment alone, is larger.
    EXPECT_EQ(selected(both), QStringLiteral("big"));
    both.op = QStringLiteral("<");
    EXPECT_EQ(selected(both), QStringLiteral("first second,last second"));

    Controls all;
    all.date = all.size = true;
    // Neither clause is written, so every item is selected, in the order they were delivered.
    EXPECT_EQ(selected(all), QStringLiteral("before,first second,last second,next day,big"));

    // A huge threshold means what it says: nothing is larger.
    Controls huge;
    huge.date = true;
    huge.kb = 2147483646;
    // 2147483646 KB is 2199023253504 bytes, so no item in the folder is larger.
    EXPECT_EQ(selected(huge), QString());

    // Texts the store refuses: no selection at all.
    Controls badChoice = sameDay;
    badChoice.choice = QStringLiteral("RICEVUTO");
    // The upper-case choice is not recognized, and the store rejects the resulting text.
    EXPECT_EQ(selected(badChoice), QStringLiteral("(none)"));
    Controls badOperator;
    badOperator.date = true;
    badOperator.op = QStringLiteral("=>");
    EXPECT_EQ(selected(badOperator), QStringLiteral("(none)"));
    // With no folder there is nothing to restrict, and the result is null.
    EXPECT_EQ(archive::filtraoggetti(all, nullptr, italian), nullptr);
}

}  // namespace
