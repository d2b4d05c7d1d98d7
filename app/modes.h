// The four modes of the main window: file system, data file, full backup and
// compress-only. Each click handler shows, hides, enables and disables
// controls, one after the other, and changes no value except where
// "Solo compressione allegati" forces the two option boxes. The runs read
// the controls when "Backup" is pressed, never the mode.
#pragma once

#include <QString>

namespace app {

struct Form;

/// "Su File System" (Option1) was clicked: the destination directory and
/// its button are shown, the data file controls hidden, "Backup" enabled.
void option1Clicked(const Form &f);

/// "Su File di Outlook" (Option2) was clicked: the data file controls are
/// shown, the destination directory hidden, and "Backup" disabled until a
/// data file is chosen or "Solo compressione allegati" is ticked.
void option2Clicked(const Form &f);

/// "Backup Completo per Cartelle" (Check6) was clicked: ticked, the filter
/// rows, the options and the destination buttons give way to the copy
/// status; cleared, they come back.
void check6Clicked(const Form &f);

/// "Solo compressione allegati" (Check4) was clicked. `filepst` is the
/// chosen data file's path, empty when none was chosen.
void check4Clicked(const Form &f, const QString &filepst);

/// Whether a run started now would delete the archived originals: "Con
/// Cancellazione" ticked in a mode that moves items (message files, or the
/// data file without "Solo compressione allegati" and without "Backup
/// Completo per Cartelle").
bool runDeletes(const Form &f);

/// What a run started now does, in a few Italian words for the run log
/// ("Backup su file system in /home/u/Archivio, con cancellazione").
QString runDescription(const Form &f, const QString &filepst);

}  // namespace app
