// The data file as Outlook's own personal folder file (".pst"): one PST file
// is one store, its folders those below the IPM subtree, its messages both
// what PST readers show (subject, sender, recipients, body, HTML,
// attachments) and, for those Vestrano wrote, the whole source message, so
// that a copy is proven by the bytes the file gives back.
//
// Which data file is which is decided by content: a PST opens as PST, an
// earlier Vestrano data file (SQLite) as before, and a new file is a PST.
#pragma once

#include "store/backend.h"

#include <functional>

namespace store {

/// Asked for the password of a store that has one (`path` names it);
/// returns it, or std::nullopt when the user gives none.
using PstPasswordPrompt = std::function<std::optional<QString>(const QString &path)>;

/// Sets what asks for passwords of PST stores in this process (the window's
/// dialog, the command line's prompt). Without one, a store with a password
/// is refused.
void setPstPasswordPrompt(PstPasswordPrompt prompt);

/// The CRC-32 that a PST store keeps of its password (PidTagPstPassword):
/// the file format's own CRC (the one of its header and blocks) over the
/// password's 8-bit (Latin-1) bytes.
std::uint32_t pstPasswordCrc(const QString &password);

/// The file space after which a long run of new messages (an archive of a
/// large folder, which syncs once at its end) is committed on its way, in
/// parts: what a transaction keeps in memory until its commit stays
/// bounded, and each part rebuilds the folder's contents table once.
constexpr std::uint64_t kPstPartBytes = 256u << 20;

/// What a PST file is opened for.
enum class PstUse {
    /// The data file that archives go into: the file must take changes, so
    /// that an ANSI PST of Outlook 97-2002 is refused.
    DataFile,
    /// A store of the profile, read to be archived: an ANSI PST opens for
    /// reading only, and every change to it (folders added, renamed or
    /// deleted; items added, moved, copied, saved or deleted) is refused
    /// with a message that names the file and why. A Unicode PST opens for
    /// changes as a data file does (deletion of archived items and
    /// compression in place change it); reading it writes nothing.
    Source,
};

/// Opens the PST file at `path` as a store. With `create`, a file that does
/// not exist yet is made (a new, empty store named like a new data file);
/// without, it must exist. Refused with a message for the user: a file that
/// is no PST (InvalidData), an ANSI PST of Outlook 97-2002 as a data file
/// (NotPossible: it cannot take messages), a store whose password is not
/// given or wrong (Permission). `displayName`, when not empty, names the
/// top-level folder for this session.
BackendPtr openPstStore(const QString &path, bool create, const QString &displayName = {},
                        PstUse use = PstUse::DataFile);

/// Opens the data file at `path` by what it holds: a PST as PST (for `use`),
/// a Vestrano SQLite data file as before; a path where no file is yet
/// becomes a new PST (with `create`).
BackendPtr openDataFileByContent(const QString &path, bool create, const QString &displayName = {},
                                 PstUse use = PstUse::DataFile);

}  // namespace store
