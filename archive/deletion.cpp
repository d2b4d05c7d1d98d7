#include "deletion.h"

namespace archive {

Kept deletionPass(store::Namespace &ns, RunControls &controls, const std::vector<Archived> &list)
{
    Kept kept;
    const qint64 m = qint64(list.size());
    controls.progressStart(m);
    qint64 deleted = 0;
    for (qint64 k = 1; k <= m; ++k) {
        controls.progressStep(k);
        const Archived &a = list[std::size_t(k - 1)];
        if (!a.original.isEmpty()) {
            try {
                if (!a.proof)
                    throw store::Error(store::ErrorKind::NotPossible, QStringLiteral("No proof of the copy"));
                a.proof();
                ns.GetItemFromID(a.original)->Delete();
                ++deleted;
                controls.record().deleted(a.original);
            } catch (const store::Error &e) {
                controls.record().notDeleted(a.original, causeOf(e));
                ++kept.count;
                kept.causes.add(causeOf(e));
            }
        }
        controls.pumpEvents();
    }
    if (deleted > 0) {
        try {
            ns.Flush();
        } catch (const store::Error &e) {
            kept.count += deleted;
            kept.causes.add(causeOf(e));
            controls.record().deletionsUndone(causeOf(e));
        }
    }
    return kept;
}

QString keptText(const Kept &kept, const QString &folder)
{
    return QStringLiteral("%1 elementi archiviati della cartella \"%2\" non sono stati cancellati "
                          "e restano nella cartella: %3.")
        .arg(kept.count)
        .arg(folder, kept.causes.text());
}

}  // namespace archive
