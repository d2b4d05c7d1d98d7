#include "deletion.h"

#include "causes.h"

namespace archive {

DeletionOutcome deletionPass(store::Namespace &ns, RunControls &controls, const std::vector<Archived> &list,
                             const std::function<void()> &makeDurable)
{
    DeletionOutcome outcome;
    if (!controls.deleteArchived())
        return outcome;
    const auto failed = [&](const store::Error &e) {
        if (outcome.cause.isEmpty())
            outcome.cause = causeOf(e);
    };
    if (!list.empty()) {
        try {
            makeDurable();
        } catch (const store::Error &e) {
            outcome.durable = false;
            failed(e);
            return outcome;
        }
    }
    const qint64 m = qint64(list.size());
    controls.progressStart(m);
    for (qint64 k = 1; k <= m && !controls.stopRequested(); ++k) {
        controls.progressStep(k);
        const Archived &a = list[std::size_t(k - 1)];
        if (!a.original.isEmpty()) {
            try {
                if (!a.copy.isEmpty())
                    ns.GetItemFromID(a.copy);  // the copy must still be there
                ns.GetItemFromID(a.original)->Delete();
            } catch (const store::Error &e) {
                ++outcome.notDeleted;
                failed(e);
            }
        }
        controls.pumpEvents();
    }
    return outcome;
}

}  // namespace archive
