/*
 * Builds the mail stores the archive tests read from: a Maildir tree, an mbox file with its index,
 * and a data file filled through the store API. It also copies trees and lists files. Each builder
 * gives message i the time 2004-12-01 09:30:15 plus i seconds, and in the first two builders each
 * odd-numbered message carries an attachment of the requested size. ASSERT_TRUE in these void
 * functions returns early, leaving a partly built store.
 */
#include "fixtures.h"

#include "store/application.h"
#include "store/backend.h"
#include "store/mbox/mbox.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>

#include <gtest/gtest.h>

namespace testsupport {

void writeMaildir(const QString &dir, const QStringList &subjects, int attachmentBytes)
{
    for (const char *sub : {"cur", "new", "tmp"})
        QDir().mkpath(dir + QLatin1Char('/') + QLatin1String(sub));
    const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
    for (int i = 0; i < subjects.size(); ++i) {
        // The number after the time base and after M both grow with the index, so no two files
        // share a name.
        QFile f(dir + QStringLiteral("/cur/%1.M%2P1.host,S=100:2,S").arg(1101893415 + i).arg(i));
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // Every other message carries an attachment.
        std::vector<std::pair<QString, QByteArray>> atts;
        if (i % 2)
            atts.push_back({QStringLiteral("allegato.txt"), QByteArray(attachmentBytes, 'a')});
        f.write(makeMessage(subjects[i], when.addSecs(i), atts));
    }
}

void writeMboxTree(const QString &dir, const QStringList &subjects, int attachmentBytes)
{
    QDir().mkpath(dir);
    QFile f(dir + QStringLiteral("/Inbox"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
    for (int i = 0; i < subjects.size(); ++i) {
        std::vector<std::pair<QString, QByteArray>> atts;
        if (i % 2)
            atts.push_back({QStringLiteral("allegato.txt"), QByteArray(attachmentBytes, 'a')});
        // Each message gets a From line for its time and an X-Mozilla-Status header before it is
        // quoted into the mbox.
        f.write(store::mbox::quoteMessage(store::mbox::makeFromLine(when.addSecs(i)),
                                          "X-Mozilla-Status: 0001\n" + makeMessage(subjects[i], when.addSecs(i), atts)));
    }
    QFile index(dir + QStringLiteral("/Inbox.msf"));
    ASSERT_TRUE(index.open(QIODevice::WriteOnly));
    // A one-line index next to the mbox file.
    index.write("// <!-- <mdb:mork:z v=\"1.4\"/> -->\n");
}

void writeDataFile(const QString &path, const QStringList &subjects)
{
    auto app = store::createApplication(store::Profile{});
    auto ns = app->GetNamespace(QStringLiteral("MAPI"));
    ns->AddStore(path);
    auto inbox = ns->Folders()->GetLast()->Folders()->Add(QStringLiteral("Inbox"), store::olFolderInbox);
    const QDateTime when(QDate(2004, 12, 1), QTime(9, 30, 15));
    for (int i = 0; i < subjects.size(); ++i)
        dynamic_cast<store::BackendFolder &>(*inbox).deliver(mailRecord(subjects[i], when.addSecs(i)));
    // Flush writes the items into the file before the store is removed from this namespace.
    ns->Flush();
    ns->RemoveStore(ns->Folders()->GetLast());
}

bool copyTree(const QString &from, const QString &to)
{
    // cp -a keeps modes and times. Any exit code other than 0, including one from a failed start,
    // returns false.
    return QProcess::execute(QStringLiteral("cp"), {QStringLiteral("-a"), from, to}) == 0;
}

QStringList filesBelow(const QString &dir)
{
    QStringList files;
    // Hidden and System are included so no leftover file is missed. Each path is cut to be
    // relative to dir, and the list is sorted so comparisons do not depend on iteration order.
    QDirIterator it(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next().mid(dir.size() + 1);
    files.sort();
    return files;
}

}  // namespace testsupport
