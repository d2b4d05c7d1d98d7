/*
 * Walks a folder's filtered items for an export. The selection comes from filtraoggetti, and its
 * count drives both the record and the progress bar. Each item is fetched by its 1-based index and
 * handed to the caller's callback.
 */
#include "itemwalk.h"

#include "causes.h"
#include "filter.h"

#include <QLocale>

#include <optional>

namespace archive {

qint64 walkItems(RunControls &controls, const store::FolderPtr &folder, const QString &folderName,
                 const std::function<void(const store::ItemPtr &)> &each)
{
    std::optional<store::Error> unreadable;
    store::ItemsPtr selection = filtraoggetti(controls, folder, QLocale(), &unreadable);
    qint64 n = 0;
    if (selection) {
        try {
            n = selection->Count();
        } catch (const store::Error &e) {
            unreadable.emplace(e);
        }
    }
    // The count is recorded even for a failed folder, as zero, before the failure itself.
    controls.record().selected(n);
    if (unreadable)
        controls.record().folderFailed(causeOf(*unreadable));
    if (unreadable)
        controls.report(QStringLiteral("La cartella \"%1\" non può essere letta (%2): non è stata archiviata.")
                            .arg(folderName, causeOf(*unreadable)));
    controls.progressStart(n);
    // With n at zero (no selection, or a count that could not be read) the loop never touches the
    // null selection.
    for (qint64 j = 1; j <= n && !controls.stopRequested(); ++j) {
        controls.progressStep(j);
        store::ItemPtr item;
        if (store::ignoreFailure([&] { item = selection->Item(int(j)); }) && item)
            each(item);
    }
    return n;
}

}  // namespace archive
