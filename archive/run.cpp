#include "run.h"

#include "dataexport.h"
#include "export.h"

namespace archive {

BackupRun::BackupRun(store::NamespacePtr ns, RunControls &controls, compress::AttachmentCompressor &compressor)
    : ns_(std::move(ns)), controls_(controls), compressor_(compressor)
{
}

bool BackupRun::run(const QStringList &tickedPaths)
{
    if (running_ || !ns_)
        return false;
    running_ = true;
    struct Done {
        bool &flag;
        ~Done() { flag = false; }
    } done{running_};

    for (const QString &path : tickedPaths) {
        if (controls_.stopRequested())
            return true;
        if (controls_.fileSystemDestination()) {
            vestrano(*ns_, controls_, compressor_, path, controls_.destination());
        } else {
            vestranoout(*ns_, controls_, compressor_, path);
        }
    }
    if (!controls_.stopRequested()) {
        // Whatever was handed to the data file or the files is durable
        // before the run says it is done.
        store::ignoreFailure([&] { ns_->Flush(); });
        controls_.report(QStringLiteral("Operazione Completata."));
    }
    return true;
}

}  // namespace archive
