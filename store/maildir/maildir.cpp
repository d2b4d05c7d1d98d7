// The Maildir store: opening a tree, identifiers, and items and folders
// found by their identifiers.
#include "internal.h"

#include "store/mime/mime.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>


namespace store::maildir {

namespace {

// Upper-case hex MD5 of the canonical path's encoded bytes, so reopening the same tree in a later
// run gives the same identifier that parseId later checks entry identifiers against.
QString storeIdFor(const QString &path)
{
    // Stable across runs: the same tree keeps its identifiers.
    return QString::fromLatin1(
        QCryptographicHash::hash(QFile::encodeName(path), QCryptographicHash::Md5).toHex().toUpper());
}

MaildirLayout parseLayout(const QString &layout, const QString &path)
{
    // Matching ignores case and surrounding spaces, so " Nested " picks the nested layout; an
    // empty string leaves the choice to detection on disk, and any other word throws InvalidData
    // listing the accepted spellings.
    const QString l = layout.trimmed().toLower();
    if (l.isEmpty())
        return detectMaildirLayout(path);
    if (l == QLatin1String("maildir++") || l == QLatin1String("maildirplusplus"))
        return MaildirLayout::MaildirPlusPlus;
    if (l == QLatin1String("nested") || l == QLatin1String("fs"))
        return MaildirLayout::Nested;
    if (l == QLatin1String("thunderbird"))
        return MaildirLayout::Thunderbird;
    if (l == QLatin1String("kmail"))
        return MaildirLayout::KMail;
    throw Error(ErrorKind::InvalidData,
                QStringLiteral("disposizione Maildir sconosciuta \"%1\" (usare maildir++, nested, thunderbird o kmail)").arg(layout));
}

}  // namespace

MaildirStore::MaildirStore(const QString &path, const QString &displayName, MaildirLayout layout)
    : displayName_(displayName), layout_(layout)
{
    const QFileInfo info(path);
    // Existence, then being a directory, then read and search permission are checked in turn, so
    // each failure raises its own error kind.
    if (path.isEmpty() || !info.exists())
        throw Error(ErrorKind::NotFound, QStringLiteral("la cartella Maildir %1 non esiste").arg(path));
    if (!info.isDir())
        throw Error(ErrorKind::InvalidData, QStringLiteral("%1 non è una cartella").arg(path));
    if (!info.isReadable() || !info.isExecutable())
        throw Error(ErrorKind::Permission, QStringLiteral("la cartella Maildir %1 non si può leggere (permesso negato)").arg(path));
    // The canonical path resolves symbolic links and relative parts, so two spellings of one tree
    // give the same root_ and storeId_.
    path_ = info.canonicalFilePath();
    root_ = QFile::encodeName(path_).toStdString();
    storeId_ = storeIdFor(path_);
    if (displayName_.isEmpty())
        displayName_ = info.fileName();
}

std::optional<std::string> MaildirStore::parseId(const QString &entryId, char kind) const
{
    // The identifier must belong to this store and carry the requested kind letter with a
    // non-empty key; anything else reads as absent, leaving the caller to choose its NotFound
    // message.
    const auto id = parseKeyEntryId(entryId, storeId_);
    if (!id || id->first != kind || id->second.isEmpty())
        return std::nullopt;
    return id->second.toStdString();
}

ItemPtr MaildirStore::itemById(const QString &entryId)
{
    const auto notFound = [&] {
        return Error(ErrorKind::NotFound, QStringLiteral("No item has the identifier %1").arg(entryId));
    };
    const auto key = parseId(entryId, kItemKind);
    if (!key)
        throw notFound();
    // Follow the item through this process's own renames.
    std::string current = *key;
    // aliases_ maps a key to the key it was renamed to in this process; the 64-hop bound ends a
    // cycle in the map instead of looping forever, keeping whatever key was reached.
    for (int hops = 0; hops < 64; ++hops) {
        auto it = aliases_.find(current);
        if (it == aliases_.end())
            break;
        current = it->second;
    }
    // The last slash splits the key into a folder key, which may itself hold slashes, and the base
    // name: "PA/B/123.x" gives folder "PA/B" and base "123.x".
    const auto slash = current.rfind('/');
    if (slash == std::string::npos)
        throw notFound();
    const auto ref = parseFolderKey(std::string_view(current).substr(0, slash), layout_);
    const std::string_view base = std::string_view(current).substr(slash + 1);
    // The Root folder holds no messages of its own, and a base with ':' or '/' could name some
    // other file, so both count as unknown.
    if (!ref || ref->kind == FolderRef::Root || !validBaseName(base))
        throw notFound();
    struct stat st;
    // The stat() values filled by locate go to makeItem with the entry, which is given the key as
    // requested rather than the alias reached.
    const auto entry = locate(dirOf(*ref), base, nullptr, &st);
    if (!entry)
        throw Error(ErrorKind::NotFound, QStringLiteral("The item is gone"));
    return makeItem(*ref, *entry, *key, &st);
}

FolderPtr MaildirStore::folderById(const QString &entryId)
{
    const auto key = parseId(entryId, kFolderKind);
    const auto ref = key ? parseFolderKey(*key, layout_) : std::nullopt;
    if (!ref)
        throw Error(ErrorKind::NotFound, QStringLiteral("No folder has the identifier %1").arg(entryId));
    return folder(*ref);
}

}  // namespace store::maildir

namespace store {

using namespace maildir;

BackendPtr openMaildir(const QString &path, const QString &displayName, const QString &layout)
{
    // Argument evaluation resolves the layout, detecting it from the tree when empty, before the
    // constructor checks the path.
    initMime();
    return std::make_shared<MaildirStore>(path, displayName, parseLayout(layout, path));
}

}  // namespace store
