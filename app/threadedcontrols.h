// The window's controls as a run on its own thread reads them. Each read is
// a blocking call into the user-interface thread, made at the very moment
// the run asks, so that the order and the values of the reads are those of a
// run on the window's thread; progress goes over by queued calls; a stop is
// a flag the run reads between items. While it waits for the window, the run
// lets go of the store.
#pragma once

#include "archive/runcontrols.h"

#include <QObject>
#include <QPointer>

#include <atomic>

namespace app {

class StoreGate;

class ThreadedControls : public archive::RunControls {
public:
    /// `window` reads and sets the controls on the thread of `context`.
    ThreadedControls(archive::RunControls &window, QObject *context, StoreGate &gate)
        : window_(window), context_(context), gate_(gate)
    {
    }

    bool anyDate() const override;
    bool anySize() const override;
    QString dateChoice() const override;
    QString sizeOperator() const override;
    std::int32_t sizeKilobytes() const override;
    QDateTime startDate() const override;
    QDateTime endDate() const override;
    void setStartTime(const QTime &time) override;
    void setEndTime(const QTime &time) override;

    bool fileSystemDestination() const override;
    QString destination() const override;
    bool compress() const override;
    bool deleteArchived() const override;
    bool compressOnly() const override;
    bool fullBackup() const override;
    bool storeLevel() const override;
    store::FolderPtr dataFileRoot() const override;
    void copyStatus(const QString &text) override;
    void folderStarted(const QString &folder) override;
    void progressStart(qint64 n) override;
    void progressStep(qint64 j) override;
    void progressEnd() override;
    /// Lets the window at the store for a moment, when it waits for it.
    void pumpEvents() override;
    bool stopRequested() const override { return stop_.load(); }
    void report(const QString &text) override;
    /// The window's record: the run's thread alone writes to it while the
    /// run works.
    archive::RunRecord &record() override { return window_.record(); }

    /// Asks the run to stop after the item in hand (any thread).
    void requestStop() { stop_.store(true); }

private:
    // Runs `read` on the window's thread and waits for its value, with the
    // store let go meanwhile.
    template <class Read>
    auto onWindow(Read read) const;
    // Hands `change` to the window's thread without waiting.
    template <class Change>
    void toWindow(Change change);

    archive::RunControls &window_;
    QPointer<QObject> context_;
    StoreGate &gate_;
    std::atomic<bool> stop_{false};
};

}  // namespace app
