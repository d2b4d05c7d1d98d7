// The profile: the stores that the namespace shows, in order. It lives in
// $XDG_CONFIG_HOME/vestrano/profile (by default ~/.config/vestrano/profile);
// $VESTRANO_PROFILE names another file. Format: one [store] section per
// store, each with key = value lines:
//
//   # my mail
//   [store]
//   kind = maildir            # or: mbox, thunderbird, datafile, imap (its keys: see imap/imap.h)
//   path = ~/Maildir          # "~/" is the home directory; relative to the profile's directory
//   name = Posta              # the store's name in the tree
//   layout = maildir++        # maildir only: maildir++, nested, thunderbird or kmail (detected when absent)
//
// A comment starts with "#" at the start of a line or after a blank; a "#"
// inside a value belongs to it (path = ~/Mail#work).
//
// Without a profile file the profile holds ~/Maildir (named "Maildir") when
// that directory exists, and nothing otherwise.
#pragma once

#include <QMap>
#include <QString>

#include <vector>

namespace store {

struct StoreEntry {
    QString kind;      // a backend kind: "maildir", "mbox", "thunderbird", "datafile" or "imap"
    QString location;  // the path, "~/" expanded and made absolute; empty for imap
                       // (and for the default Thunderbird profile)
    QString name;      // the display name of the store's top-level folder
    QMap<QString, QString> options;  // further keys, such as "layout"
    int line = 0;      // where the entry starts in the file
};

struct Profile {
    QString path;  // the file read; empty for the default profile
    std::vector<StoreEntry> stores;

    /// The profile file's path: $VESTRANO_PROFILE, else the XDG location.
    static QString defaultPath();
    /// Reads the profile at `path`; throws store::Error (InvalidData,
    /// NotFound, Permission) with a message that says what to fix.
    static Profile read(const QString &path);
    /// The user's profile: the file when it exists, else the default.
    static Profile load();
};

}  // namespace store
