// The Maildir store: a Maildir tree (Maildir++ or nested directories) is one
// store of the profile. Its top-level folder holds "Inbox" (the root's own
// cur/ and new/) and the other folders; every message file of a folder's
// cur/ and new/ is a mail item.
//
// Properties come from the file system: ReceivedTime is the file's
// modification time, CreationTime the delivery time in the file's unique
// name, Size the file size, FlagStatus the Maildir flags (F gives 2, the
// keyword kCompletedKeyword gives 1). Changes follow the Maildir rules: a
// message is written into tmp/ and renamed into cur/ under a fresh unique
// name, so that a mail server or sync tool working on the same tree loses
// nothing.
//
// A large folder's listing (names and stat() values) is cached outside the
// tree, in $XDG_CACHE_HOME/vestrano/maildir/, and used only while cur/ and
// new/ keep the modification times they had when it was written; Restrict
// then answers without reading the directory or any inode.
//
// The folder list is read once and kept while the directories it came from
// keep their times (the root of a Maildir++ tree, each level of a nested
// one; one stat() each tells): a tree of thousands of folders loads with
// each directory read once, and a folder that another program makes or
// removes shows at the next look.
#pragma once

#include "store/backend.h"

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <cstdint>
#include <optional>
#include <string_view>

namespace store {

/// The keyword (as Dovecot records it in dovecot-keywords) that marks a
/// message whose follow-up flag is completed. Matched case-insensitively.
extern const char *const kCompletedKeyword;

enum class MaildirLayout {
    MaildirPlusPlus,  // ".A.B" directories beside the root's cur/new/tmp, names in modified UTF-7
    Nested,           // "A/B" directories, one per level, names as they are
    // One directory per folder, its subfolders in a directory beside it:
    Thunderbird,      // "A" and "A.sbd/B", as Thunderbird's Maildir storage keeps them
    KMail,            // "A" and ".A.directory/B", as KMail keeps them
};

/// Opens the Maildir tree at `path` (a directory that must exist).
/// `layout` is "maildir++", "nested", "thunderbird", "kmail" or empty to
/// detect it; `displayName`
/// names the store's top-level folder (the directory's name when empty).
BackendPtr openMaildir(const QString &path, const QString &displayName = {}, const QString &layout = {});

/// The layout of an existing tree: Thunderbird's when a maildir "Name" has
/// its "Name.sbd", KMail's when it has its ".Name.directory", Maildir++ when
/// a ".Name" folder is there, nested when a plain subdirectory holds a
/// maildir, else Maildir++ (the layout of Dovecot and of a new ~/Maildir).
MaildirLayout detectMaildirLayout(const QString &path);

namespace maildir {

/// Modified UTF-7 (the IMAP mailbox name encoding) of a name.
QByteArray encodeMutf7(const QString &name);
/// Decodes modified UTF-7; std::nullopt when `text` is not valid.
std::optional<QString> decodeMutf7(std::string_view text);

/// The delivery time that a unique file name starts with (its seconds
/// before the first "."), or std::nullopt when the name holds none.
std::optional<std::int64_t> deliverySeconds(std::string_view fileName);

/// Orders file names with runs of digits compared as numbers, so that
/// unique names sort in delivery order.
bool naturalLess(std::string_view a, std::string_view b);

/// How many directories the Maildir stores of this process have read so
/// far (each opendir once): what the tests and benchmarks count.
std::uint64_t directoryReads();

}  // namespace maildir

}  // namespace store
