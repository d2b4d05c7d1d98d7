// "Backup" as the window drives it over a Thunderbird profile: a local
// folder of mbox files becomes message files, and duplicates in the data
// file, and "Con Cancellazione" rewrites the folder's file without them.
#include "app/mainwindow.h"
#include "store/application.h"
#include "support/testsupport.h"
#include "tree/foldertree.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QRadioButton>
#include <QTemporaryDir>

#include <gtest/gtest.h>

namespace {

struct Dialogs : app::Dialogs {
    QStringList messages;
    QString dataFile;
    QString browseFolder(QWidget *, const QString &, const QString &) override { return {}; }
    QString openDataFile(QWidget *, const QString &) override { return dataFile; }
    void message(QWidget *, const QString &text) override { messages << text; }
};

void writeFile(const QString &path, const QByteArray &bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write(bytes);
}

QByteArray mboxMessage(const char *fromLine, const char *status, const QString &subject, const QDateTime &when)
{
    return QByteArray(fromLine) + "\nX-Mozilla-Status: " + status + "\n" + testsupport::makeMessage(subject, when) + "\n";
}

struct ThunderbirdWindow {
    ThunderbirdWindow()
    {
        profile = dir.filePath(QStringLiteral("tb/xyz.default-release"));
        writeFile(profile + QStringLiteral("/prefs.js"),
                  "user_pref(\"mail.accountmanager.accounts\", \"account1\");\n"
                  "user_pref(\"mail.account.account1.server\", \"server1\");\n"
                  "user_pref(\"mail.server.server1.directory-rel\", \"[ProfD]Mail/Local Folders\");\n"
                  "user_pref(\"mail.server.server1.name\", \"Local Folders\");\n"
                  "user_pref(\"mail.server.server1.type\", \"none\");\n");
        const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
        lavoro = profile + QStringLiteral("/Mail/Local Folders/Archives.sbd/Lavoro");
        writeFile(profile + QStringLiteral("/Mail/Local Folders/Archives"), QByteArray());
        writeFile(lavoro, mboxMessage("From - Wed Dec  1 09:30:15 2004", "0001", QStringLiteral("Re: offer 1/2?"), when) +
                              mboxMessage("From - Wed Dec  1 10:00:00 2004", "0009", QStringLiteral("cestinato"), when) +
                              mboxMessage("From - Thu Dec  2 11:00:00 2004", "0005", QStringLiteral("importante"), when));
        writeFile(lavoro + QStringLiteral(".msf"), "// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
    }
    void start()
    {
        store::Profile p;
        p.stores.push_back({QStringLiteral("thunderbird"), profile, QString(), {}, 0});
        application = store::createApplication(p);
        w.load([this] { return application; });
        auto d = std::make_unique<Dialogs>();
        dialogs = d.get();
        w.setDialogs(std::move(d));
        w.folderTree().nodeClick(w.folderTree().nodes()[1]);  // load the store
        for (QStandardItem *node : w.folderTree().nodes())
            if (node->text() == QLatin1String("Lavoro"))
                node->setCheckState(Qt::Checked);
    }
    void backup()
    {
        w.findChild<QAbstractButton *>(QStringLiteral("lancia"))->click();
        ASSERT_TRUE(testsupport::waitUntil([&] { return !w.running(); }));
        EXPECT_EQ(dialogs->messages, QStringList({"Operazione Completata."}));
    }
    QTemporaryDir dir;
    QString profile, lavoro;
    std::shared_ptr<store::Application> application;
    app::MainWindow w;
    Dialogs *dialogs = nullptr;
};

TEST(ThunderbirdRun, AFolderBecomesMessageFilesAndIsRewrittenWithoutThem)
{
    ThunderbirdWindow t;
    t.start();
    const QString dest = t.dir.filePath(QStringLiteral("Archivio"));
    QDir().mkpath(dest);
    t.w.findChild<QLineEdit *>(QStringLiteral("Text1"))->setText(dest);
    t.w.findChild<QCheckBox *>(QStringLiteral("Check2"))->setChecked(true);  // "Con Cancellazione"
    t.backup();
    const QString folder = dest + QStringLiteral("/Local Folders/Archives/Lavoro");
    EXPECT_EQ(QDir(folder).entryList(QDir::Files),
              QStringList({"20041201093015 Re offer 12.msg", "20041202110000 importante.msg"}));
    // Only the message Thunderbird had marked deleted is left in the file,
    // and Thunderbird's index is gone so that it reads the file afresh.
    QFile file(t.lavoro);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray left = file.readAll();
    EXPECT_TRUE(left.startsWith("From - Wed Dec  1 10:00:00 2004\nX-Mozilla-Status: 0009\n")) << left.left(60).constData();
    EXPECT_EQ(left.count("\nFrom "), 0);
    EXPECT_FALSE(QFileInfo::exists(t.lavoro + QStringLiteral(".msf")));
}

TEST(ThunderbirdRun, AFolderGoesIntoTheDataFile)
{
    ThunderbirdWindow t;
    t.start();
    t.dialogs->dataFile = t.dir.filePath(QStringLiteral("Archivio.pst"));
    t.w.findChild<QRadioButton *>(QStringLiteral("Option2"))->click();
    t.w.selfiloutClicked();
    ASSERT_TRUE(t.w.radicepst());
    t.backup();
    store::FolderPtr mirror = t.w.radicepst()->Folders()->Item(QStringLiteral("Archives"))->Folders()->Item(QStringLiteral("Lavoro"));
    store::ItemsPtr items = mirror->Items();
    ASSERT_EQ(items->Count(), 2);
    EXPECT_EQ(items->Item(1)->Subject(), QStringLiteral("Re: offer 1/2?"));
    EXPECT_EQ(items->Item(1)->ReceivedTime(), QDateTime(QDate(2004, 12, 1), QTime(9, 30, 15)));
    EXPECT_EQ(items->Item(2)->Subject(), QStringLiteral("importante"));
    EXPECT_EQ(items->Item(2)->FlagStatus(), store::olFlagMarked);
    // Without "Con Cancellazione" the folder's file is untouched.
    EXPECT_TRUE(QFileInfo::exists(t.lavoro + QStringLiteral(".msf")));
}

}  // namespace
