// The end of a run as the window shows it: the closing text, the totals, the
// table of what each folder archived, skipped, left and deleted and where
// the copies went, and where the run log is.
#pragma once

#include <QDialog>

namespace archive {
class RunRecord;
}

namespace app {

class SummaryDialog : public QDialog {
    Q_OBJECT
public:
    /// `closing` heads the dialog ("Operazione Completata."), `summary`
    /// follows it, then one row per folder of `record`.
    SummaryDialog(const QString &closing, const QString &summary, const archive::RunRecord &record,
                  QWidget *parent = nullptr);
};

}  // namespace app
