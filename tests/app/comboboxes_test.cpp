// The editable combo boxes under real key and mouse events: typed text stays
// exactly as typed, leaving a box runs nothing, and only picking an entry
// from the list changes the process priority.
#include "app/mainwindow.h"
#include "app/windowcontrols.h"
#include "archive/filter.h"
#include "support/fakestore.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QLineEdit>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

using testsupport::FakeFolder;

namespace {

struct ShownWindow {
    ShownWindow()
    {
        auto application = testsupport::fakeApplication({std::make_shared<FakeFolder>(QStringLiteral("Posta"))});
        w.load([application] { return application; });
        w.show();
        w.activateWindow();
        active = QTest::qWaitForWindowActive(&w);
    }
    QComboBox *combo(const char *name) { return w.findChild<QComboBox *>(QLatin1String(name)); }

    app::MainWindow w;
    bool active = false;
};

/// Clicks into the box, replaces its text by typing, and leaves the box by
/// the given key.
void typeAndLeave(QComboBox *box, const QString &text, Qt::Key leave)
{
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
    QTest::keyClick(box, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClicks(box, text);
    QTest::keyClick(box, leave);
    QCoreApplication::processEvents();
}

const char *keyName(Qt::Key k)
{
    return k == Qt::Key_Tab ? "Tab" : "Enter";
}

TEST(ComboBoxes, TypedTextStaysAsTypedAndRunsNothing)
{
    const struct {
        const char *box;
        const char *typed;
        Qt::Key leave;
    } cases[] = {
        {"Combo1", "ricevuto", Qt::Key_Tab},  // no case-insensitive match with "Ricevuto"
        {"Combo1", "ricevuto", Qt::Key_Return},
        {"Combo1", "Ric", Qt::Key_Tab},  // no completion to "Ricevuto"
        {"Combo1", "Creato", Qt::Key_Tab},
        {"Combo3", "bassa", Qt::Key_Tab},
        {"Combo3", "Bassa", Qt::Key_Tab},  // an entry's exact text, typed: still no pick
        {"Combo3", "Bassa", Qt::Key_Return},
        {"Combo3", "Alta", Qt::Key_Return},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(std::string(c.box) + " \"" + c.typed + "\" + " + keyName(c.leave));
        ShownWindow s;
        ASSERT_TRUE(s.active);
        QComboBox *box = s.combo(c.box);
        const int priority = getpriority(PRIO_PROCESS, 0);
        const int index = box->currentIndex();
        int activations = 0;
        QObject::connect(box, &QComboBox::activated, [&] { ++activations; });

        typeAndLeave(box, QString::fromUtf8(c.typed), c.leave);
        if (c.leave == Qt::Key_Tab) {
            EXPECT_FALSE(box->hasFocus());
        }
        EXPECT_EQ(box->currentText(), QString::fromUtf8(c.typed));
        EXPECT_EQ(box->currentIndex(), index);
        EXPECT_EQ(activations, 0);
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), priority);
    }
}

TEST(ComboBoxes, RunReadsTheTypedDateChoice)
{
    ShownWindow s;
    ASSERT_TRUE(s.active);
    app::WindowControls controls(s.w.form(), s.w.dialogs(), &s.w, [] { return store::FolderPtr(); });
    typeAndLeave(s.combo("Combo1"), QStringLiteral("ricevuto"), Qt::Key_Tab);
    // A text that differs from an entry in case names no date: the
    // restriction of that folder fails and no item is handled.
    EXPECT_EQ(controls.dateChoice(), QStringLiteral("ricevuto"));
    EXPECT_EQ(archive::riftime(controls), QString());
    typeAndLeave(s.combo("Combo1"), QStringLiteral("Modificato"), Qt::Key_Tab);
    EXPECT_EQ(archive::riftime(controls), QStringLiteral("[LastModificationTime]"));
}

TEST(ComboBoxes, PickingFromTheListSetsThePriority)
{
    ShownWindow s;
    ASSERT_TRUE(s.active);
    QComboBox *box = s.combo("Combo3");
    // Typed first: nothing happens; then "Bassa" picked with the arrow key.
    typeAndLeave(box, QStringLiteral("Alta"), Qt::Key_Tab);
    QTest::mouseClick(box->lineEdit(), Qt::LeftButton);
    QTest::keyClick(box, Qt::Key_Up);
    EXPECT_EQ(box->currentText(), QStringLiteral("Bassa"));
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);

    // "Normale" picked with the mouse from the open list: back to nice 0
    // where the system allows raising the priority.
    box->showPopup();
    QAbstractItemView *list = box->view();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(list->window()));
    const QRect normale = list->visualRect(box->model()->index(1, 0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, normale.center());
    QCoreApplication::processEvents();
    EXPECT_EQ(box->currentText(), QStringLiteral("Normale"));
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
    }
}

}  // namespace
