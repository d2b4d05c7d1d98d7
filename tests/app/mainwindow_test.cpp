// The main window as the user finds it: every control in its start state,
// the tree driven by real mouse clicks, the priority list, the about box
// and the exit.
#include "app/mainwindow.h"
#include "app/folderview.h"
#include "priority/priority.h"
#include "controls/numberbox.h"
#include "store/application.h"
#include "support/fakestore.h"
#include "tree/foldertree.h"

#include <QAbstractButton>
#include <QApplication>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QMenuBar>
#include <QProgressBar>
#include <QTest>

#include <gtest/gtest.h>
#include <sys/resource.h>

using testsupport::FakeFolder;

namespace {

std::unique_ptr<app::MainWindow> started(std::vector<std::shared_ptr<FakeFolder>> roots)
{
    auto w = std::make_unique<app::MainWindow>();
    auto application = testsupport::fakeApplication(std::move(roots));
    w->load([application] { return application; });
    return w;
}

QString textOf(QWidget *w)
{
    if (auto *l = qobject_cast<QLabel *>(w))
        return l->text();
    if (auto *b = qobject_cast<QAbstractButton *>(w))
        return b->text();
    if (auto *g = qobject_cast<QGroupBox *>(w))
        return g->title();
    if (auto *c = qobject_cast<QComboBox *>(w))
        return c->currentText();
    if (auto *e = qobject_cast<QLineEdit *>(w))
        return e->text();
    return QString();
}

TEST(MainWindow, EveryControlStartsAsDesigned)
{
    auto w = started({std::make_shared<FakeFolder>(QStringLiteral("Posta"))});
    w->show();
    const struct {
        const char *name;
        const char *text;  // nullptr: not checked
        bool visible;
        bool enabled;
        bool bold;
    } controls[] = {
        {"Label1", "Struttura Cartelle di Outlook", true, true, true},
        {"Frame1", "Filtri di Selezione", true, true, true},
        {"Frame2", "Azioni", true, true, true},
        {"Frame3", "Opzioni", true, true, true},
        {"Frame4", "Posizione di Salvataggio", true, true, true},
        {"Check6", "", false, true, false},
        {"Label16", "Backup Completo per Cartelle", false, true, true},
        {"Label3", "Rif. Periodo", true, true, false},
        {"Label4", "Inizio Periodo", true, true, false},
        {"Label6", "Fine Periodo", true, true, false},
        {"Label19", "Avanzamento Operazioni", false, true, true},
        {"Combo1", "Ricevuto", true, true, false},
        {"DTPicker1", nullptr, true, false, false},
        {"DTPicker3", nullptr, true, false, false},
        {"Check1", "", true, true, false},
        {"Label8", "Qualsiasi Data", true, true, true},
        {"Label18", "", false, true, true},
        {"Label13", "Dimensione", true, true, true},
        {"Combo2", ">", true, false, false},
        {"Label15", "Kb", true, true, true},
        {"Check5", "", true, true, false},
        {"Label14", "Qualsiasi Dimensione", true, true, true},
        {"Label5", "Directory di destinazione", true, true, true},
        {"Label2", "Cartella di Outlook Selezionata", false, true, true},
        {"Text1", nullptr, true, true, false},
        {"Label10", "", false, true, true},
        {"selcreadir", "Seleziona/Crea Cartella", true, true, true},
        {"selfilout", "Seleziona file Outlook", false, true, true},
        {"Option1", "Su File System", true, true, true},
        {"Option2", "Su File di Outlook", true, true, true},
        {"Label20", "Priorità Programma", true, true, true},
        {"Combo3", "Normale", true, true, false},
        {"Label9", "Con Cancellazione", true, true, false},
        {"Check2", "", true, true, false},
        {"Label11", "Con Compressione", true, true, false},
        {"Check3", "", true, true, false},
        {"Label17", "Con struttura Servizio Informazioni", false, true, false},
        {"Check7", "", false, true, false},
        {"Label12", "Solo compressione allegati", false, true, false},
        {"Check4", "", false, true, false},
        {"Label7", "Avanzamento Operazioni", true, true, true},
        {"ProgressBar1", nullptr, true, true, false},
        {"Uscita", "Uscita", true, true, true},
        {"lancia", "Backup", true, true, true},
        {"TreeView1", nullptr, true, true, false},
    };
    for (const auto &c : controls) {
        auto *widget = w->findChild<QWidget *>(QLatin1String(c.name));
        ASSERT_NE(widget, nullptr) << c.name;
        if (c.text) {
            EXPECT_EQ(textOf(widget), QString::fromUtf8(c.text)) << c.name;
        }
        EXPECT_EQ(widget->isVisibleTo(w.get()), c.visible) << c.name;
        EXPECT_EQ(widget->isEnabled(), c.enabled) << c.name;
        EXPECT_EQ(widget->font().bold(), c.bold) << c.name;
    }
    // Bare check boxes carry their label's text for assistive technology.
    EXPECT_EQ(w->findChild<QWidget *>(QStringLiteral("Check1"))->accessibleName(), QStringLiteral("Qualsiasi Data"));
    EXPECT_EQ(w->findChild<QWidget *>(QStringLiteral("Check4"))->accessibleName(), QStringLiteral("Solo compressione allegati"));
    EXPECT_TRUE(w->findChild<QAbstractButton *>(QStringLiteral("Check1"))->isChecked());
    EXPECT_TRUE(w->findChild<QAbstractButton *>(QStringLiteral("Check5"))->isChecked());
    EXPECT_TRUE(w->findChild<QAbstractButton *>(QStringLiteral("Option1"))->isChecked());
    EXPECT_FALSE(w->findChild<QAbstractButton *>(QStringLiteral("Option2"))->isChecked());
    EXPECT_EQ(w->findChild<QLineEdit *>(QStringLiteral("Text1"))->text(), QDir::homePath());
    EXPECT_EQ(w->findChild<QWidget *>(QStringLiteral("lancia"))->toolTip(), QStringLiteral("Lancia il backup delle cartelle selezionate"));

    const auto items = [&](const char *name) {
        auto *c = w->findChild<QComboBox *>(QLatin1String(name));
        QStringList l;
        for (int i = 0; i < c->count(); ++i)
            l << c->itemText(i);
        return l;
    };
    EXPECT_EQ(items("Combo1"), QStringList({"Ricevuto", "Creato", "Modificato"}));
    EXPECT_EQ(items("Combo2"), QStringList({">", "<"}));
    EXPECT_EQ(items("Combo3"), QStringList({"Bassa", "Normale", "Alta", "Realtime"}));

    const QDateTime now = QDateTime::currentDateTime();
    auto *start = w->findChild<QDateTimeEdit *>(QStringLiteral("DTPicker1"));
    auto *end = w->findChild<QDateTimeEdit *>(QStringLiteral("DTPicker3"));
    EXPECT_LE(std::abs(start->dateTime().secsTo(now)), 60);
    EXPECT_EQ(start->date().addDays(7), end->date());

    auto *box = w->findChild<controls::NumberBox *>(QStringLiteral("NumberBox2"));
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->value(), 0);
    EXPECT_EQ(box->numberType(), 1);
    EXPECT_FALSE(box->boxEnabled());

    auto *bar = w->findChild<QProgressBar *>(QStringLiteral("ProgressBar1"));
    EXPECT_EQ(bar->minimum(), 0);
    EXPECT_EQ(bar->maximum(), 100);
    EXPECT_EQ(bar->value(), 0);

    EXPECT_EQ(w->objectName(), QStringLiteral("archiviazione"));
    EXPECT_EQ(w->windowTitle(), QStringLiteral("Programma d'archiviazione delle cartelle di Outlook "));
    auto *menu = w->menuBar()->findChild<QMenu *>(QStringLiteral("info"));
    ASSERT_NE(menu, nullptr);
    EXPECT_EQ(menu->title(), QStringLiteral("&?"));
    ASSERT_EQ(menu->actions().size(), 1);
    EXPECT_EQ(menu->actions()[0]->text(), QStringLiteral("&....informazioni su"));

    // Design places (twips / 15) relative to the frame.
    EXPECT_EQ(w->findChild<QWidget *>(QStringLiteral("TreeView1"))->geometry(), QRect(8, 24, 721, 313));
    EXPECT_EQ(w->findChild<QWidget *>(QStringLiteral("lancia"))->geometry(), QRect(224, 56, 65, 57));
    // Maximised, the controls stay where they are.
    w->showMaximized();
    QApplication::processEvents();
    EXPECT_EQ(w->findChild<QWidget *>(QStringLiteral("lancia"))->geometry(), QRect(224, 56, 65, 57));
}

TEST(MainWindow, CheckBoxClickOnlyTogglesCaptionClickLoads)
{
    auto posta = std::make_shared<FakeFolder>(QStringLiteral("Posta"));
    posta->add(QStringLiteral("Inbox"))->add(QStringLiteral("Sotto"));
    auto w = started({posta});
    w->show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(w.get()));
    auto *view = w->findChild<app::FolderView *>(QStringLiteral("TreeView1"));
    tree::FolderTree &t = w->folderTree();
    QStandardItem *store = t.nodes()[1];
    const QModelIndex index = store->index();
    const QRect rect = view->visualRect(index);
    // Find the check box by probing along the row.
    QPoint onBox, onCaption;
    for (int x = rect.left(); x < rect.right(); ++x) {
        const QPoint p(x, rect.center().y());
        if (view->onCheckBox(index, p) && onBox.isNull())
            onBox = p;
    }
    ASSERT_FALSE(onBox.isNull());
    onCaption = QPoint(rect.right() - 40 > onBox.x() + 30 ? onBox.x() + 40 : rect.right() - 2, rect.center().y());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onBox);
    EXPECT_EQ(store->checkState(), Qt::Checked);
    EXPECT_FALSE(store->hasChildren());
    QTest::mouseClick(view->viewport(), Qt::LeftButton, {}, onCaption);
    EXPECT_EQ(store->checkState(), Qt::Checked);
    EXPECT_TRUE(store->hasChildren());
    EXPECT_EQ(t.nodes().size(), 4u);
}

TEST(MainWindow, StoreThatCannotBeReachedFailsTheStartup)
{
    app::MainWindow w;
    EXPECT_THROW(w.load([]() -> std::shared_ptr<store::Application> {
        throw store::Error(store::ErrorKind::NotFound, QStringLiteral("no profile"));
    }),
                 store::Error);
}

TEST(MainWindow, PriorityChangesOnlyWhenAnEntryIsPicked)
{
    EXPECT_EQ(priority::priorityClassOf(QStringLiteral("Bassa")), priority::IdlePriorityClass);
    EXPECT_EQ(priority::priorityClassOf(QStringLiteral("Realtime")), priority::RealtimePriorityClass);
    EXPECT_EQ(priority::priorityClassOf(QStringLiteral("normale")), std::nullopt);
    auto w = started({});
    const int before = getpriority(PRIO_PROCESS, 0);
    auto *combo = w->findChild<QComboBox *>(QStringLiteral("Combo3"));
    combo->setEditText(QStringLiteral("Bassa"));  // typing runs nothing
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), before);
    combo->setCurrentIndex(0);
    Q_EMIT combo->activated(0);  // picking "Bassa" from the list
    EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 19);
    combo->setCurrentIndex(1);
    Q_EMIT combo->activated(1);  // "Normale": back to 0 where the system allows raising
    if (geteuid() == 0) {
        EXPECT_EQ(getpriority(PRIO_PROCESS, 0), 0);
    }
}

TEST(MainWindow, OneAboutBoxThatOutlivesTheWindow)
{
    auto w = started({});
    w->show();
    w->showAbout();
    QPointer<QWidget> about = w->aboutBox();
    ASSERT_TRUE(about);
    w->showAbout();
    EXPECT_EQ(w->aboutBox(), about.data());
    EXPECT_EQ(about->parent(), nullptr);
    w->esci();
    EXPECT_FALSE(w->isVisible());
    EXPECT_TRUE(about && about->isVisible());
    about->close();
    QApplication::processEvents();
}

}  // namespace
