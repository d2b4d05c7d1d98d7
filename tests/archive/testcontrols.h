// The window's controls as plain values for the archive tests, with a log
// of what the run did with them (the progress bar, the copy status, reports).
#pragma once

#include "archive/runcontrols.h"

#include <QStringList>

#include <functional>

namespace testsupport {

// The window's inputs are answered from public fields that tests set directly. Each output call
// appends to reports or statuses, or updates the progress fields, so a test can check afterwards
// what the run showed.
struct RunControlsValues : archive::RunControls {
    // By default any date and any size are accepted, the destination is the file system, and
    // compression, deletion and stopping are off.
    bool date = true, size = true, fileSystem = true, compressing = false, deleting = false, stop = false;
    bool only = false, whole = false, storeLvl = false;  // Check4, Check6, Check7
    QString dest;
    QDateTime from = QDateTime::currentDateTime(), to = QDateTime::currentDateTime();  // DTPicker1, DTPicker3
    store::FolderPtr dataRoot;
    QStringList reports, statuses;
    qint64 maximum = 100, value = 0;
    bool visible = true;
    int steps = 0;
    // Each progressStart count is appended here. Its size tells a hook how many passes have begun,
    // for example 2 during the deletion pass.
    QList<qint64> starts;
    std::function<void()> onPump;
    // onStep is called after value and steps are updated. Tests use it to set stop or to change
    // files in the middle of a pass.
    std::function<void(qint64)> onStep;

    bool anyDate() const override { return date; }
    bool anySize() const override { return size; }
    QString dateChoice() const override { return QStringLiteral("Ricevuto"); }
    QString sizeOperator() const override { return QStringLiteral(">"); }
    std::int32_t sizeKilobytes() const override { return 0; }
    QDateTime startDate() const override { return from; }
    QDateTime endDate() const override { return to; }
    void setStartTime(const QTime &) override {}
    void setEndTime(const QTime &) override {}
    bool fileSystemDestination() const override { return fileSystem; }
    QString destination() const override { return dest; }
    bool compress() const override { return compressing; }
    bool deleteArchived() const override { return deleting; }
    bool compressOnly() const override { return only; }
    bool fullBackup() const override { return whole; }
    bool storeLevel() const override { return storeLvl; }
    store::FolderPtr dataFileRoot() const override { return dataRoot; }
    void copyStatus(const QString &text) override { statuses << text; }
    void progressStart(qint64 n) override
    {
        starts << n;
        // A zero count keeps the previous maximum but is still recorded. For example, start(5)
        // then start(0) leaves maximum at 5 and starts as {5, 0}.
        if (n)
            maximum = n;
        visible = true;
    }
    void progressStep(qint64 j) override
    {
        value = j;
        ++steps;
        if (onStep)
            onStep(j);
    }
    // Only value is reset here; maximum and visible keep their last values.
    void progressEnd() override { value = 0; }
    void pumpEvents() override
    {
        if (onPump)
            onPump();
    }
    bool stopRequested() const override { return stop; }
    void report(const QString &text) override { reports << text; }
};

}  // namespace testsupport
