/*
 * Copies whole folders into the data file, each through its own store session. copyWholeFolder
 * uses the mirror walk's result to decide which folder goes where and under what name.
 * copiacartella then logs on, makes the copy and reports any failure through the run's controls.
 * The copy status is cleared once each folder is done.
 */
#include "foldercopy.h"

#include "causes.h"

#include "store/session.h"

namespace archive {

void copiacartella(store::Namespace *ns, RunControls &controls, const QString &entryId, const QString &storeId,
                   const QString &targetId, const QString &targetStoreId, const QString &replacesId,
                   const QString &name)
{
    store::Session session(ns);
    try {
        session.Logon();
    } catch (const store::Error &e) {
        // The number shown is the error kind's ordinal plus one, so the first kind reads as 1.
        controls.report(QStringLiteral("%1: la sessione per la copia delle cartelle non si apre (%2).")
                            .arg(int(e.kind()) + 1)
                            .arg(causeOf(e)));
        return;
    }
    QString folderName;
    try {
        store::SessionFolder source = session.GetFolder(entryId, storeId);
        folderName = source.Name();
        // "0" is the marker that copyWholeFolder passes for a top-level folder, which gets a fresh
        // copy named `name` instead of replacing an old one.
        if (replacesId != QLatin1String("0")) {
            const store::SessionFolder old = session.GetFolder(replacesId, targetStoreId);
            source.CopyTo(targetId, targetStoreId, QString(), false, &old);
        } else {
            source.CopyTo(targetId, targetStoreId, name, false);
        }
    } catch (const store::Error &e) {
        // The message falls back to `name` when the failure came before the source's own name
        // could be read.
        controls.report(QStringLiteral("La cartella \"%1\" non è stata copiata nel file dati (%2); "
                                       "la copia precedente resta com'era.")
                            .arg(folderName.isEmpty() ? name : folderName, causeOf(e)));
        return;
    }
    session.Logoff();
}

void copyWholeFolder(store::Namespace &ns, RunControls &controls, const Mirror &m)
{
    if (!m.source)
        return void(controls.copyStatus(QString()));
    store::ignoreFailure([&] { controls.copyStatus(QStringLiteral("Sto copiando: ") + m.source->Name()); });
    // Every argument is worked out first; without one, no copy is made.
    // A deeper folder replaces its mirror only when the walk reached it:
    // one level up, the mirror in hand is another folder.
    QString args[6];
    const bool ready = m.folder && store::ignoreFailure([&] {
        // A folder whose parent is the namespace is a store's top level and is copied into its
        // mirror. A deeper one goes into its mirror's parent and takes the mirror's place
        // (args[4]).
        const bool top = m.source->Parent()->Class() == store::olNamespace;
        if (!top && !m.complete)
            throw store::Error(store::ErrorKind::NotFound, QStringLiteral("The mirror was not reached"));
        args[0] = m.source->EntryID();
        args[1] = m.source->StoreID();
        args[2] = top ? m.folder->EntryID() : m.folder->Parent()->EntryID();
        args[3] = m.folder->StoreID();
        args[4] = top ? QStringLiteral("0") : m.folder->EntryID();
        args[5] = top ? m.source->Name() : QString();
    });
    if (ready)
        copiacartella(&ns, controls, args[0], args[1], args[2], args[3], args[4], args[5]);
    else if (m.folder)
        controls.report(QStringLiteral("La cartella \"%1\" non ha potuto essere creata nel file dati (%2): "
                                       "non è stata copiata.")
                            .arg(m.source->Name(), m.failure));
    // Reached on every path that has a source, so the status never keeps a finished folder's name.
    controls.copyStatus(QString());
}

}  // namespace archive
