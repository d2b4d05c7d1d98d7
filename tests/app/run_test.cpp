// "Backup" as the window drives it: ticked folders of a real Maildir become
// message files under Text1, and the closing message follows.
#include "app/mainwindow.h"
#include "controls/numberbox.h"
#include "store/application.h"
#include "support/testsupport.h"
#include "tree/foldertree.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QComboBox>
#include <QDateTimeEdit>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QProgressBar>
#include <QTest>
#include <QTemporaryDir>
#include <QTimer>

#include <gtest/gtest.h>

namespace {

struct Recording : app::Dialogs {
    QStringList messages;
    QString browseFolder(QWidget *, const QString &) override { return {}; }
    QString openDataFile(QWidget *, const QString &) override { return {}; }
    void message(QWidget *, const QString &text) override { messages << text; }
};

void writeMessage(const QString &folderDir, const QString &name, const QString &subject, const QDateTime &when)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(folderDir + QLatin1Char('/') + QLatin1String(sub));
    QFile f(folderDir + QStringLiteral("/cur/") + name);
    ASSERT_TRUE(f.open(QIODevice::ReadWrite));
    f.write(testsupport::makeMessage(subject, when));
    f.flush();  // written before the time is set: the received time is the modification time
    f.setFileTime(when, QFileDevice::FileModificationTime);
}

// The window started on a profile of one Maildir store, its tree loaded.
struct MaildirWindow {
    explicit MaildirWindow(const QString &storeName)
    {
        profile.stores.push_back({QStringLiteral("maildir"), tree, storeName, {}, 0});
    }
    // Opens the profile (after the test has written its messages).
    void start()
    {
        application = store::createApplication(profile);
        w.load([this] { return application; });
        auto rec = std::make_unique<Recording>();
        dialogs = rec.get();
        w.setDialogs(std::move(rec));
        w.folderTree().nodeClick(w.folderTree().nodes()[1]);  // load the store
    }
    QTemporaryDir dir;
    const QString tree = dir.filePath(QStringLiteral("Maildir"));
    store::Profile profile;
    std::shared_ptr<store::Application> application;
    app::MainWindow w;
    Recording *dialogs = nullptr;
};

TEST(WindowRun, TickedFoldersBecomeMessageFiles)
{
    MaildirWindow m(QStringLiteral("Personal Folders"));
    const QString &tree = m.tree;
    const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
    writeMessage(tree, QStringLiteral("1101893415.M1P1.h:2,S"), QStringLiteral("Re: offer 1/2?"), when);
    writeMessage(tree + QStringLiteral("/.Lavoro"), QStringLiteral("1101893416.M2P1.h:2,S"), QStringLiteral("lavoro"), when);
    writeMessage(tree + QStringLiteral("/.Lavoro"), QStringLiteral("1101893417.M3P1.h:2,S"), QStringLiteral("vecchio"),
                 when.addYears(-3));
    m.start();
    app::MainWindow &w = m.w;
    QTemporaryDir &dir = m.dir;
    Recording *dialogs = m.dialogs;
    tree::FolderTree &t = w.folderTree();
    for (QStandardItem *node : t.nodes())
        if (node->text() == QLatin1String("Inbox") || node->text() == QLatin1String("Lavoro"))
            node->setCheckState(Qt::Checked);
    const QString dest = dir.filePath(QStringLiteral("Archivio"));
    QDir().mkpath(dest);
    w.findChild<QLineEdit *>(QStringLiteral("Text1"))->setText(dest + QLatin1Char('/'));
    // Only items of 2004: the date window through the filter frame.
    w.findChild<QCheckBox *>(QStringLiteral("Check1"))->click();
    EXPECT_TRUE(w.findChild<QDateTimeEdit *>(QStringLiteral("DTPicker1"))->isEnabled());
    w.findChild<QDateTimeEdit *>(QStringLiteral("DTPicker1"))->setDate(QDate(2004, 1, 1));
    w.findChild<QDateTimeEdit *>(QStringLiteral("DTPicker3"))->setDate(QDate(2004, 12, 31));

    w.findChild<QAbstractButton *>(QStringLiteral("lancia"))->click();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !w.running(); }));
    EXPECT_EQ(dialogs->messages, QStringList({"Operazione Completata."}));
    EXPECT_TRUE(QFileInfo::exists(dest + QStringLiteral("/Personal Folders/Inbox/20041201093015 Re offer 12.msg")));
    EXPECT_EQ(QDir(dest + QStringLiteral("/Personal Folders/Lavoro")).entryList(QDir::Files),
              QStringList({"20041201093015 lavoro.msg"}));
    // The pickers keep the first and last second of their days.
    EXPECT_EQ(w.findChild<QDateTimeEdit *>(QStringLiteral("DTPicker1"))->time(), QTime(0, 0, 1));
    EXPECT_EQ(w.findChild<QDateTimeEdit *>(QStringLiteral("DTPicker3"))->time(), QTime(23, 59, 59));
}

TEST(WindowRun, TheWindowAnswersDuringARunAndClosingItStopsTheRunSafely)
{
    MaildirWindow m(QStringLiteral("Posta"));
    const QString &tree = m.tree;
    const QDateTime when(QDate(2010, 5, 5), QTime(10, 0, 0));
    const int total = 400;
    for (int i = 0; i < total; ++i)
        writeMessage(tree, QStringLiteral("12730%1.M%1P1.h:2,S").arg(i), QStringLiteral("m%1").arg(i), when.addSecs(i));
    m.start();
    app::MainWindow &w = m.w;
    QTemporaryDir &dir = m.dir;
    Recording *dialogs = m.dialogs;
    w.show();
    tree::FolderTree &t = w.folderTree();
    t.nodes()[2]->setCheckState(Qt::Checked);  // Inbox
    const QString dest = dir.filePath(QStringLiteral("out"));
    QDir().mkpath(dest);
    auto *text1 = w.findChild<QLineEdit *>(QStringLiteral("Text1"));
    text1->setText(dest);
    w.findChild<QCheckBox *>(QStringLiteral("Check2"))->setChecked(true);  // "Con Cancellazione"
    auto *backup = w.findChild<QAbstractButton *>(QStringLiteral("lancia"));
    auto *bar = w.findChild<QProgressBar *>(QStringLiteral("ProgressBar1"));
    QTest::mouseClick(backup, Qt::LeftButton);
    ASSERT_TRUE(w.running());
    // The window answers while the run works: typed text arrives, the bar
    // counts "n / N" and names the folder, a second click starts nothing.
    ASSERT_TRUE(testsupport::waitUntil([&] { return bar->value() > 0 || !w.running(); }));
    ASSERT_TRUE(w.running()) << "the run ended before the window was tried";
    QTest::mouseClick(backup, Qt::LeftButton);
    QTest::keyClicks(text1, QStringLiteral("/altro"));
    EXPECT_EQ(text1->text(), dest + QStringLiteral("/altro"));
    EXPECT_TRUE(bar->text().endsWith(QStringLiteral(" / %1").arg(total))) << bar->text().toStdString();
    EXPECT_EQ(bar->toolTip(), QStringLiteral("Cartella in lavorazione: Posta/Inbox"));
    // Closing the window stops the run after the item in hand; the exit follows.
    w.close();
    ASSERT_TRUE(testsupport::waitUntil([&] { return !w.running(); }, 5000)) << "the run did not stop";
    EXPECT_FALSE(w.isVisible());
    EXPECT_FALSE(w.olns());
    EXPECT_TRUE(dialogs->messages.isEmpty());
    // Nothing is lost: every message is in its folder or in its file, once.
    const int written = int(QDir(dest + QStringLiteral("/Posta/Inbox")).entryList(QDir::Files).size());
    const int left = int(QDir(tree + QStringLiteral("/cur")).entryList(QDir::Files).size());
    EXPECT_LT(written, total);
    // The stop made the files written durable and deleted exactly their
    // originals, so that the next run does not archive them twice.
    EXPECT_EQ(left + written, total);
    EXPECT_TRUE(QDir(dest + QStringLiteral("/Posta/Inbox")).entryList({QStringLiteral("* (2).msg")}).isEmpty());
}

TEST(WindowRun, SizeBoxEnablesItsInputs)
{
    app::MainWindow w;
    auto application = store::createApplication(store::Profile{});
    w.load([&] { return application; });
    auto *check5 = w.findChild<QCheckBox *>(QStringLiteral("Check5"));
    auto *box = w.findChild<controls::NumberBox *>(QStringLiteral("NumberBox2"));
    auto *combo2 = w.findChild<QComboBox *>(QStringLiteral("Combo2"));
    check5->click();
    EXPECT_TRUE(box->boxEnabled());
    EXPECT_TRUE(combo2->isEnabled());
    check5->click();
    EXPECT_FALSE(box->boxEnabled());
    EXPECT_FALSE(combo2->isEnabled());
    // Combo1 is never disabled.
    EXPECT_TRUE(w.findChild<QComboBox *>(QStringLiteral("Combo1"))->isEnabled());
}

}  // namespace
