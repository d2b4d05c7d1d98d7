// The independent readers that the message-file tests run, and the files
// they read: msgconvert, olefile (olecheck.py), Python's email package
// (sourceview.py), the node reader; temporary directories and fixtures.
#pragma once

#include <QByteArray>
#include <QDir>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdint>
#include <ostream>
#include <vector>

// Failures show text as text.
void PrintTo(const QString &text, std::ostream *os);

namespace readers {

QString sourceDir();
/// A folder of the shared corpora beside the source tree; "" when absent.
QString corporaDir(const QString &name);
QByteArray readFile(const QString &path);
/// A message of tests/data/mime.
QByteArray corpusMessage(const QString &name);

struct ProcessResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};
ProcessResult run(const QString &program, const QStringList &args, const QByteArray &input = {});

/// A reader that the tests need; "" (after a failure naming what to
/// install) when it is missing.
QString tool(const QString &name, const char *package);
/// The Python that has olefile: Debian's, not a private one earlier on PATH.
QString python();

ProcessResult runOlecheck(const QStringList &args);
/// The properties that olefile finds, as olecheck.py dumps them.
QJsonObject dump(const QString &msgPath);
/// The same for many files at once (one Python process), by file name.
QJsonObject dumpAll(const QStringList &msgPaths);
/// What Python's email package reads in many sources, by file name.
QJsonObject sourceViews(const QStringList &paths);

QString tag(std::uint32_t t);
QJsonValue prop(const QJsonObject &object, std::uint32_t t);

class TempDir {
public:
    QString path(const QString &name) const { return dir_.filePath(name); }
    QString dir() const { return dir_.path(); }
    QStringList entries() const
    {
        return QDir(dir_.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    }

private:
    QTemporaryDir dir_;
};

}  // namespace readers
