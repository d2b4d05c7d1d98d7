// The folders of a Maildir store in its layouts: where a folder's
// directory is, its name, and adding, renaming and deleting folders (the
// folder list itself is kept in folderlist.cpp).
#include "internal.h"

#include <QFile>

#include <algorithm>
#include <filesystem>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace store::maildir {

// Builds a folder's directory by layout. Root and Inbox both map to the root, since the Inbox is
// the root's own maildir. For components {A, B} it gives root/.A.B in Maildir++ and root/A/B in a
// nested tree.
std::string MaildirStore::dirOf(const FolderRef &ref) const
{
    switch (ref.kind) {
    case FolderRef::Root:
    case FolderRef::Inbox: return root_;
    case FolderRef::Sub: break;
    }
    std::string dir = root_;
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        dir += '/';
        for (const std::string &c : ref.comps)
            dir += '.' + c;
    } else if (sideDirectories()) {
        // In side-directory layouts the folder sits in its parent's subfolder directory. For
        // Thunderbird, {A, B} gives root/A.sbd/B. This recursion with kidsDirOf ends because each
        // call drops one component.
        FolderRef parent = ref;
        parent.comps.pop_back();
        dir = kidsDirOf(parent) + '/' + ref.comps.back();
    } else {
        for (const std::string &c : ref.comps)
            dir += '/' + c;
    }
    return dir;
}

// Gives the root for the root, the Inbox or a reference without components. Thunderbird puts the
// subfolders beside the folder as "<dir>.sbd". KMail nests hidden ".X.directory" levels: {A, B}
// gives root/.A.directory/.B.directory.
std::string MaildirStore::kidsDirOf(const FolderRef &ref) const
{
    if (ref.kind != FolderRef::Sub || ref.comps.empty())
        return root_;
    if (layout_ == MaildirLayout::Thunderbird)
        return dirOf(ref) + ".sbd";
    FolderRef parent = ref;
    parent.comps.pop_back();
    return kidsDirOf(parent) + "/." + ref.comps.back() + ".directory";
}

QString MaildirStore::nameOf(const FolderRef &ref) const
{
    if (ref.kind == FolderRef::Root)
        return displayName_;
    if (ref.kind == FolderRef::Inbox)
        return QStringLiteral("Inbox");
    const QString decoded = decodedName(ref);
    // A name of printable ASCII without "&" decodes from itself only, so no
    // sibling can share it (but the root's own Inbox). Other names may
    // decode alike (".&AOk-" and ".é" both give "é"): the siblings' names
    // are then made unique together.
    const bool plain = std::all_of(decoded.begin(), decoded.end(),
                                   [](QChar c) { return c.unicode() >= 0x20 && c.unicode() < 0x7f && c != QLatin1Char('&'); });
    // A plain top-level name "Inbox" would clash with the root's own Inbox, so it also goes
    // through the sibling list.
    if (plain && !(ref.comps.size() == 1 && decoded == QLatin1String("Inbox")))
        return decoded;
    // The parent's list holds the name made unique among siblings. A component missing from that
    // list keeps its decoded name.
    const SubfoldersPtr siblings = subfolders(ref.parent());
    const auto at = siblings->byComponent.find(ref.comps.back());
    return at == siblings->byComponent.end() ? decoded : siblings->named[at->second].second;
}

QString MaildirStore::decodedName(const FolderRef &ref) const
{
    // Maildir++ names are always tried as modified UTF-7; raw bytes that do not decode are read as
    // UTF-8.
    const std::string &raw = ref.comps.back();
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        if (auto name = decodeMutf7(raw))
            return *name;
        return QString::fromUtf8(raw);
    }
    // Nested trees hold names as they are (UTF-8); a name of ASCII only that
    // holds an encoded run is modified UTF-7, as older sync tools wrote it.
    const bool ascii = std::all_of(raw.begin(), raw.end(), [](char c) { return c > 0 && c < 0x7f; });
    if (ascii) {
        // Only an "&" followed by something other than "-" starts an encoded run. "a&-b" is only
        // an escaped ampersand and stays as it is, while "&AOk-" is decoded. A failed decode falls
        // back to UTF-8.
        for (std::size_t amp = raw.find('&'); amp != std::string::npos; amp = raw.find('&', amp + 1)) {
            if (amp + 1 < raw.size() && raw[amp + 1] != '-') {
                if (auto name = decodeMutf7(raw))
                    return *name;
                break;
            }
        }
    }
    return QString::fromUtf8(raw);
}

void MaildirStore::skip(const std::string &dir, int err) const
{
    // skip and skipFile share skipped_, so each path is reported once per store. The notice waits
    // in notices_ until takeNotices.
    if (!skipped_.insert(dir).second)
        return;
    Notice notice;
    notice.kind = Notice::DirectorySkipped;
    notice.path = QFile::decodeName(dir.c_str());
    notice.sysErrno = err;
    notices_.push_back(std::move(notice));
}

void MaildirStore::skipFile(const std::string &path, mode_t mode) const
{
    if (!skipped_.insert(path).second)
        return;
    Notice notice;
    notice.kind = Notice::FileSkipped;
    notice.path = QFile::decodeName(path.c_str());
    // The notice names the kind of file: a FIFO, a socket, or otherwise a device.
    notice.name = S_ISFIFO(mode) ? QStringLiteral("una FIFO") : S_ISSOCK(mode) ? QStringLiteral("un socket")
                                                                                : QStringLiteral("un dispositivo");
    notices_.push_back(std::move(notice));
}

FolderPtr MaildirStore::folder(const FolderRef &ref)
{
    // The existence check comes first, so a reference that is stale yields NotFound instead of a
    // folder object.
    if (!exists(ref))
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    return std::make_shared<MaildirFolder>(self(), ref);
}

std::string MaildirStore::componentFor(const QString &name) const
{
    const auto refuse = [&](const QString &why) {
        return Error(ErrorKind::InvalidData, QStringLiteral("The folder name \"%1\" cannot be used in this Maildir: %2").arg(name, why));
    };
    if (name.isEmpty())
        throw Error(ErrorKind::InvalidData, QStringLiteral("A folder needs a name"));
    if (name.contains(QLatin1Char('/')) || name.contains(QChar(0)))
        throw refuse(QStringLiteral("it holds \"/\" or a NUL character"));
    if (name == QLatin1String(".") || name == QLatin1String(".."))
        throw refuse(QStringLiteral("it names a directory level"));
    // The checks above apply to every layout. A Maildir++ name is encoded to modified UTF-7, while
    // other layouts keep UTF-8. The final validComponent call refuses what the layout's file
    // system rules still exclude.
    std::string raw;
    if (layout_ == MaildirLayout::MaildirPlusPlus) {
        if (name.contains(QLatin1Char('.')))
            throw refuse(QStringLiteral("\".\" separates the levels of a Maildir++ tree"));
        raw = encodeMutf7(name).toStdString();
    } else {
        if (name.startsWith(QLatin1Char('.')))
            throw refuse(QStringLiteral("a name starting with \".\" would be hidden"));
        raw = name.toUtf8().toStdString();
    }
    if (!validComponent(raw, layout_))
        throw refuse(QStringLiteral("the file system refuses it"));
    return raw;
}

void MaildirStore::ensureMaildir(const FolderRef &ref)
{
    const std::string dir = dirOf(ref);
    // A complete maildir returns before the guard below, so the folder lists are kept.
    if (isMaildir(dir) && isDir(dir + "/new") && isDir(dir + "/tmp"))
        return;
    // The guard drops the folder lists on every way out, even when makeDir throws half-way.
    ForgetFolderLists made{*this};
    // In side-directory layouts the parent's subfolder directory must exist before the folder's
    // own directory can be made in it.
    if (sideDirectories() && ref.kind == FolderRef::Sub)
        makeDir(kidsDirOf(ref.parent()));
    makeDir(dir);
    // cur/ comes last. The listings count a directory as a folder once it has cur/, so the folder
    // shows only when tmp/ and new/ are already in place.
    for (const char *sub : {"/tmp", "/new", "/cur"})
        makeDir(dir + sub);
    if (ref.kind == FolderRef::Sub && layout_ == MaildirLayout::MaildirPlusPlus) {
        // The marker that Maildir++ readers expect in every subfolder.
        Fd fd(::open((dir + "/maildirfolder").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    }
    // Both the new directory and the directory holding it changed, so both go to pending() with no
    // file.
    pending(std::string(), dir);
    pending(std::string(), dir.substr(0, dir.rfind('/')));
}

FolderRef MaildirStore::addFolder(const FolderRef &parent, const QString &name)
{
    if (!exists(parent))
        throw Error(ErrorKind::NotFound, QStringLiteral("The folder is gone"));
    if (parent.kind == FolderRef::Inbox)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of a Maildir holds no subfolders"));
    // At the root, "Inbox" in any case names the root's own maildir, not a subdirectory.
    if (parent.kind == FolderRef::Root && name.compare(QLatin1String("Inbox"), Qt::CaseInsensitive) == 0) {
        // The root's own maildir is the Inbox.
        const FolderRef inbox{FolderRef::Inbox, {}};
        if (isMaildir(root_))
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
        ensureMaildir(inbox);
        return inbox;
    }
    const std::string raw = componentFor(name);
    // A clash is found by the shown name or by the raw component. A name made by another program
    // after the list was read is caught by the mkdir EEXIST check below.
    for (const auto &[kid, shown] : subfolders(parent)->named)
        if (shown == name || (kid.kind == FolderRef::Sub && kid.comps.back() == raw))
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    FolderRef ref{FolderRef::Sub, parent.comps};
    ref.comps.push_back(raw);
    const std::string dir = dirOf(ref);
    ForgetFolderLists made{*this};
    if (sideDirectories())
        makeDir(kidsDirOf(parent));
    // mkdir claims the name at once and fails if it is taken; ensureMaildir then fills in tmp/,
    // new/ and cur/.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        if (errno == EEXIST)
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
        fail(QStringLiteral("Cannot create the folder"), dir, errno);
    }
    ensureMaildir(ref);
    return ref;
}

void MaildirStore::renameFolder(FolderRef &ref, const QString &name)
{
    const std::string raw = componentFor(name);
    // The same component means nothing on disk changes, even when the name was typed differently.
    if (raw == ref.comps.back())
        return;
    const FolderRef parent = ref.parent();
    for (const auto &[kid, shown] : subfolders(parent)->named)
        if (!(kid == ref) && (shown == name || (kid.kind == FolderRef::Sub && kid.comps.back() == raw)))
            throw Error(ErrorKind::Exists, QStringLiteral("A folder named \"%1\" exists already").arg(name));
    FolderRef renamed = ref;
    renamed.comps.back() = raw;
    ForgetFolderLists changed{*this};
    // In a nested tree one rename moves the whole subtree with it. renameNoReplace fails instead
    // of overwriting an existing target.
    if (layout_ == MaildirLayout::Nested) {
        if (renameNoReplace(dirOf(ref), dirOf(renamed)) != 0)
            fail(QStringLiteral("Cannot rename the folder"), dirOf(ref), errno);
    } else if (sideDirectories()) {
        // The folder's directory and the directory of its subfolders beside it.
        if (isDir(dirOf(ref)) && renameNoReplace(dirOf(ref), dirOf(renamed)) != 0)
            fail(QStringLiteral("Cannot rename the folder"), dirOf(ref), errno);
        // A side-layout folder may have only its own directory or only its subfolder directory, so
        // each one is renamed only when it exists.
        if (isDir(kidsDirOf(ref)) && renameNoReplace(kidsDirOf(ref), kidsDirOf(renamed)) != 0)
            fail(QStringLiteral("Cannot rename the folder"), kidsDirOf(ref), errno);
    } else {
        // The folder and every folder below it: ".A", ".A.B", ...
        const std::size_t depth = ref.comps.size();
        // Maildir++ stores each level as its own root entry. Renaming A to C with {A} and {A, B}
        // renames .A to .C and .A.B to .C.B.
        std::vector<std::vector<std::string>> moving;
        for (const auto &comps : plusPlusFolders())
            if (comps.size() >= depth && std::equal(ref.comps.begin(), ref.comps.end(), comps.begin()))
                moving.push_back(comps);
        // A folder directory without cur/ is missing from plusPlusFolders, so it is added here
        // when it exists.
        if (isDir(dirOf(ref)) && std::none_of(moving.begin(), moving.end(), [&](const auto &c) { return c == ref.comps; }))
            moving.push_back(ref.comps);
        for (const auto &comps : moving) {
            FolderRef from{FolderRef::Sub, comps}, to{FolderRef::Sub, comps};
            to.comps[depth - 1] = raw;
            if (renameNoReplace(dirOf(from), dirOf(to)) != 0)
                fail(QStringLiteral("Cannot rename the folder"), dirOf(from), errno);
        }
    }
    // Message caches are keyed by directory, so the index is cleared. ref is updated last, so on a
    // throw it still names the old folder.
    pending(std::string(), dirOf(parent));
    index_.clear();
    ref = renamed;
}

void MaildirStore::deleteFolder(const FolderRef &ref)
{
    if (ref.kind == FolderRef::Root)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The top-level folder of a store cannot be deleted"));
    if (ref.kind == FolderRef::Inbox)
        throw Error(ErrorKind::NotPossible, QStringLiteral("The Inbox of a Maildir cannot be deleted"));
    // The barrier is passed before any file goes, as beforeDeleting does for a single message.
    durability().barrier();
    ForgetFolderLists changed{*this};
    std::vector<std::string> dirs;
    if (layout_ == MaildirLayout::Nested) {
        dirs.push_back(dirOf(ref));
    } else if (sideDirectories()) {
        dirs.push_back(dirOf(ref));
        dirs.push_back(kidsDirOf(ref));
    } else {
        // Maildir++ removes the folder and every ".A..." level below it, each as a separate root
        // entry.
        for (const auto &comps : plusPlusFolders())
            if (comps.size() >= ref.comps.size() && std::equal(ref.comps.begin(), ref.comps.end(), comps.begin()))
                dirs.push_back(dirOf(FolderRef{FolderRef::Sub, comps}));
        if (isDir(dirOf(ref)) && std::find(dirs.begin(), dirs.end(), dirOf(ref)) == dirs.end())
            dirs.push_back(dirOf(ref));
    }
    for (const std::string &dir : dirs) {
        std::error_code ec;
        // remove_all on a path that does not exist removes nothing and sets no error, so a missing
        // side directory is not a failure.
        std::filesystem::remove_all(dir, ec);
        if (ec)
            fail(QStringLiteral("Cannot delete the folder"), dir, ec.value());
    }
    // The removed directories' message indexes and keyword caches no longer match the disk, so
    // both are cleared.
    index_.clear();
    keywordCache_.clear();
}

}  // namespace store::maildir

namespace store {

using namespace maildir;

MaildirLayout detectMaildirLayout(const QString &path)
{
    const std::string root = QFile::encodeName(path).toStdString();
    bool plusPlus = false, nested = false, thunderbird = false, kmail = false;
    // Scans only the root's entries. Thunderbird wins over KMail, which wins over Maildir++.
    // Maildir++ is also chosen when no nested folder is seen, including for an empty root.
    forEachEntry(root, [&](const struct dirent *e) {
        const std::string name = e->d_name;
        if (name == "cur" || name == "new" || name == "tmp" || !entryIsDir(root, e))
            return;
        const std::string dir = root + '/' + name;
        // A folder's directory of subfolders beside it tells these two apart.
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sbd") == 0 && isMaildir(root + '/' + name.substr(0, name.size() - 4)))
            thunderbird = true;
        // The length must be over 11 so the base is not empty: ".A.directory" has 12 characters
        // and gives "A".
        if (name.size() > 11 && name[0] == '.' && name.compare(name.size() - 10, 10, ".directory") == 0 &&
            isMaildir(root + '/' + name.substr(1, name.size() - 11)))
            kmail = true;
        if (name[0] == '.') {
            // Only the first level is checked. For ".A.B", find gives 2 and the component is "A".
            // For ".A", find gives npos and substr takes the rest.
            if (validComponent(name.substr(1, name.find('.', 1) - 1), MaildirLayout::MaildirPlusPlus) && isMaildir(dir))
                plusPlus = true;
        } else if (validComponent(name, MaildirLayout::Nested)) {
            // A visible directory shows a nested tree when it is a maildir itself or holds one a
            // level down.
            bool deeper = isMaildir(dir);
            if (!deeper)  // a directory that cannot be read decides nothing
                readEntries(dir, [&](const struct dirent *s) {
                    deeper = deeper || (validComponent(s->d_name, MaildirLayout::Nested) && isMaildir(dir + '/' + s->d_name));
                });
            nested = nested || deeper;
        }
    });
    if (thunderbird)
        return MaildirLayout::Thunderbird;
    if (kmail)
        return MaildirLayout::KMail;
    if (plusPlus || !nested)
        return MaildirLayout::MaildirPlusPlus;
    return MaildirLayout::Nested;
}

}  // namespace store
