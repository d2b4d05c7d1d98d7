// The window's controls as the archiving code reads them: each value is
// read from its control at the moment the run asks for it.
#pragma once

#include "archive/runcontrols.h"
#include "form.h"

#include <functional>

class QWidget;

namespace app {

class Dialogs;

class WindowControls : public archive::RunControls {
public:
    /// `dataFileRoot` gives the top-level folder of the chosen data file.
    WindowControls(const Form &form, Dialogs &dialogs, QWidget *window, std::function<store::FolderPtr()> dataFileRoot)
        : f_(form), dialogs_(dialogs), window_(window), dataFileRoot_(std::move(dataFileRoot))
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
    store::FolderPtr dataFileRoot() const override { return dataFileRoot_(); }
    void copyStatus(const QString &text) override;
    /// The folder at work goes into the bar's tooltip and the accessible
    /// description of "Avanzamento Operazioni"; no control moves.
    void folderStarted(const QString &folder) override;
    void progressStart(qint64 n) override;
    void progressStep(qint64 j) override;
    void progressEnd() override;
    void pumpEvents() override;
    bool stopRequested() const override { return stop_; }
    /// A message box; the run's closing "Operazione Completata." shows the
    /// run's summary with it.
    void report(const QString &text) override;
    archive::RunRecord &record() override { return record_ ? *record_ : archive::RunRecord::none(); }

    /// Asks the run in progress to stop after the item in hand.
    void requestStop() { stop_ = true; }
    /// The record the run keeps, and how many folders were ticked for it.
    void setRecord(archive::RunRecord *record, qsizetype tickedFolders)
    {
        record_ = record;
        ticked_ = tickedFolders;
    }
    /// The bar after a run: full, with what the run did instead of "0 / n".
    void progressDone(bool stopped);

private:
    const Form &f_;
    Dialogs &dialogs_;
    QWidget *window_;
    std::function<store::FolderPtr()> dataFileRoot_;
    bool stop_ = false;
    archive::RunRecord *record_ = nullptr;
    qsizetype ticked_ = 0;
};

}  // namespace app
