// What the Maildir store's tests share: files and trees made by hand in a
// scratch directory, a few ways of looking at folders and items, and a
// fixture that opens a profile of Maildir stores (and data files) over them.
#pragma once

#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"
#include "store/maildir/maildir.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <map>
#include <set>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <utime.h>


// Readable failures for text values.
inline void PrintTo(const QString &s, std::ostream *os)
{
    *os << '"' << s.toStdString() << '"';
}

namespace maildirtest {

using namespace store;

inline QDateTime at(int y, int m, int d, int h = 12, int min = 0, int s = 0)
{
    return QDateTime(QDate(y, m, d), QTime(h, min, s));
}

inline void writeFile(const QString &path, const QByteArray &bytes, const QDateTime &mtime = {})
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << qPrintable(path);
    f.write(bytes);
    f.close();
    if (mtime.isValid()) {
        struct utimbuf t;
        t.actime = t.modtime = time_t(mtime.toSecsSinceEpoch());
        ASSERT_EQ(::utime(QFile::encodeName(path).constData(), &t), 0);
    }
}

inline void makeMaildir(const QString &dir)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
}

/// Every file below `dir`, relative to it.
inline QStringList filesBelow(const QString &dir)
{
    QStringList files;
    QDirIterator it(dir, QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << QDir(dir).relativeFilePath(it.next());
    files.sort();
    return files;
}

/// The folder tree below `folder` as "Name[Child,Child[...]]".
inline QString treeOf(const FolderPtr &folder)
{
    QStringList kids;
    FoldersPtr folders = folder->Folders();
    for (int i = 1; i <= folders->Count(); ++i)
        kids << treeOf(folders->Item(i));
    return folder->Name() + (kids.isEmpty() ? QString() : QLatin1Char('[') + kids.join(QLatin1Char(',')) + QLatin1Char(']'));
}

inline QStringList subjects(const ItemsPtr &items)
{
    QStringList s;
    for (int i = 1; i <= items->Count(); ++i)
        s << items->Item(i)->Subject();
    return s;
}

inline ErrorKind kindOf(const std::function<void()> &step)
{
    try {
        step();
    } catch (const Error &e) {
        return e.kind();
    }
    return ErrorKind::Temporary;  // stands for "did not fail"
}

inline ItemPtr deliver(const FolderPtr &folder, const MessageRecord &record)
{
    return dynamic_cast<BackendFolder &>(*folder).deliver(record);
}

/// A profile of Maildir stores (and, optionally, a data file) over trees in
/// a scratch directory.
class MaildirTest : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(tmp.isValid()); }

    QString path(const QString &rel) const { return tmp.path() + QLatin1Char('/') + rel; }
    /// The entry of a new, empty data file.
    StoreEntry dataFile(const QString &name)
    {
        const QString file = path(name + QStringLiteral(".pst"));
        openDataFile(file, true)->close();
        return StoreEntry{QStringLiteral("datafile"), file, name, {}, 0};
    }

    void open(const std::vector<StoreEntry> &entries)
    {
        ns.reset();
        app.reset();
        Profile profile;
        profile.stores = entries;
        app = createApplication(profile);
        ns = app->GetNamespace(QStringLiteral("MAPI"));
    }
    FolderPtr openTree(const QString &dir, const QString &layout = {}, const QString &name = QStringLiteral("Posta"))
    {
        QDir().mkpath(dir);
        StoreEntry e{QStringLiteral("maildir"), dir, name, {}, 0};
        if (!layout.isEmpty())
            e.options.insert(QStringLiteral("layout"), layout);
        open({e});
        return ns->Folders()->Item(1);
    }

    QTemporaryDir tmp;
    std::shared_ptr<Application> app;
    NamespacePtr ns;
};

}  // namespace maildirtest
