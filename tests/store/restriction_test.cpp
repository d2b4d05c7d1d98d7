/*
 * Checks Restriction::parse on filter texts of bracketed names, comparisons and quoted dates or
 * numbers joined by AND. Accepted texts give one clause per comparison, and anything else throws
 * store::Error of kind InvalidData. A date range matches local times from midnight of its first
 * day up to, but not including, midnight of its last.
 */
#include "store/restriction.h"
#include "store/store.h"

#include <gtest/gtest.h>

using store::Restriction;

TEST(Restriction, ReadsWhatTheFilterWrites)
{
    // A clause count of 0 marks a text that must be refused; for the others it is the number of
    // clauses expected.
    const struct {
        const char *text;
        size_t clauses;
    } good[] = {
        {"[ReceivedTime] >= '01/12/2004' AND [ReceivedTime] < '09/12/2004'", 2},
        {"[Size] > 102400", 1},
        {"[LastModificationTime] >= '01/12/2004' AND [LastModificationTime] < '01/01/2005' AND [Size] < 51200", 3},
        {"[CreationTime] >= '01.12.2004' AND [CreationTime] < '09-12-2004'", 2},
        {"[Size] >-5120", 1},
        {"[Size]  102400", 0},  // an emptied operator: refused below
    };
    for (const auto &c : good) {
        if (c.clauses == 0) {
            EXPECT_THROW(Restriction::parse(QString::fromUtf8(c.text)), store::Error) << c.text;
            continue;
        }
        EXPECT_EQ(Restriction::parse(QString::fromUtf8(c.text)).clauses().size(), c.clauses) << c.text;
    }
    // 4398046511104 is 2^42, so a size past 32 bits must keep its full value.
    EXPECT_EQ(Restriction::parse(QStringLiteral("[Size] > 4398046511104")).clauses()[0].value, 4398046511104LL);
}

TEST(Restriction, RefusesEverythingElse)
{
    for (const char *text : {"", " ", " >= '01/12/2004' AND  < '09/12/2004'", "[Subject] = 'x'",
                             "[Size] > 1 OR [Size] < 2", "[Size] > '01/12/2004'", "[ReceivedTime] > 5",
                             "[ReceivedTime] > '31/02/2004'", "[Size] > 1; DROP TABLE items", "[Size] > 1 AND",
                             "[size] > 1", "[Size] > 99999999999999999999"}) {
        // try and catch are used instead of EXPECT_THROW so that the error's kind is checked as
        // well.
        try {
            Restriction::parse(QString::fromUtf8(text));
            ADD_FAILURE() << "accepted: " << text;
        } catch (const store::Error &e) {
            EXPECT_EQ(e.kind(), store::ErrorKind::InvalidData) << text;
        }
    }
}

TEST(Restriction, DatesAreLocalDaysReadDayFirst)
{
    // Read day first, '02/03/2004' is 2 March, so the range holds that one day.
    const Restriction r = Restriction::parse(QStringLiteral("[ReceivedTime] >= '02/03/2004' AND [ReceivedTime] < '03/03/2004'"));
    const auto at = [](int h, int m, int s, int day = 2) {
        return QDateTime(QDate(2004, 3, day), QTime(h, m, s)).toSecsSinceEpoch();
    };
    // The first field is the received time in seconds. Midnight opening 2 March is inside, because
    // the lower bound is >=.
    EXPECT_TRUE(r.matches({at(0, 0, 0), 0, 0, 0}));
    EXPECT_TRUE(r.matches({at(23, 59, 59), 0, 0, 0}));
    EXPECT_FALSE(r.matches({at(0, 0, 0, 3), 0, 0, 0}));
    EXPECT_FALSE(r.matches({std::nullopt, 0, 0, 0}));  // no received time: no match
}
