// One archive run: every ticked folder handed in turn to the export that
// the destination option chooses, then "Operazione Completata.".
#pragma once

#include "runcontrols.h"

#include <QStringList>

namespace compress {
class AttachmentCompressor;
}

namespace archive {

class BackupRun {
public:
    BackupRun(store::NamespacePtr ns, RunControls &controls, compress::AttachmentCompressor &compressor);

    /// Runs over the ticked node paths (in the order their nodes were
    /// added). `Option1` and `Text1` are read anew for every path. A run
    /// asked for while one is working does not start (false).
    bool run(const QStringList &tickedPaths);
    /// Whether a run is working (events are pumped during one).
    bool running() const { return running_; }

private:
    store::NamespacePtr ns_;
    RunControls &controls_;
    compress::AttachmentCompressor &compressor_;
    bool running_ = false;
};

}  // namespace archive
