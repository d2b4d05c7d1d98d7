// What the window remembers between starts: the last destination directory,
// the last data file chosen and the selection filter, in
// $XDG_CONFIG_HOME/vestrano/vestrano.conf (~/.config without it). Without
// that file the window's own starting values stand.
#pragma once

#include <QString>

namespace app {

struct Form;

/// The file the settings live in.
QString settingsPath();

/// Gives the controls their remembered values from the file `path`, over
/// the starting values, with the inputs enabled as their "any" boxes say;
/// returns the remembered data file ("" for none). A file that is not there
/// or cannot be read changes nothing.
QString restoreSettings(const QString &path, const Form &f);

/// Remembers the destination directory, the data file `filepst` (when not
/// empty) and the filter in the file `path`. A file that cannot be written
/// is passed over.
void rememberSettings(const QString &path, const Form &f, const QString &filepst);

}  // namespace app
