#include "compressor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <cerrno>
#include <limits>
#include <mutex>
#include <typeinfo>
#include <vector>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

namespace compress {

namespace {

const QString kZip = QStringLiteral("zip");

/// The name under which an attachment is written out: its file name reduced
/// to the last component, so that no name can place the file elsewhere.
QString localName(const QString &fileName, int k)
{
    QString name = fileName.section(QLatin1Char('/'), -1);
    name.remove(QChar(0));
    if (name.isEmpty() || name == QLatin1String(".") || name == QLatin1String(".."))
        name = QStringLiteral("allegato%1").arg(k);
    return name;
}

/// One attachment on its way: the file it was written to, and the file that
/// takes its place (the archive, or the same file when it is not packed).
struct Slot {
    QString original;
    QString replacement;
};

/// Puts the item's attachments back as the files in `entries`, in order,
/// after whatever it holds now. Best effort: this runs while a failure is
/// already on its way to the caller.
void restoreOriginals(store::Attachments &atts, const std::vector<Slot> &entries) noexcept
{
    try {
        while (atts.Count() > 0)
            atts.Remove(atts.Count());
        for (const Slot &slot : entries)
            atts.Add(slot.original, store::olByValue);
    } catch (...) {
    }
}

/// Takes off the replacements attached after the item's `n` own attachments.
void removeAddedAfter(store::Attachments &atts, int n, const std::vector<Slot> &entries) noexcept
{
    try {
        while (atts.Count() > n)
            atts.Remove(atts.Count());
        return;
    } catch (...) {
    }
    restoreOriginals(atts, entries);
}

// The private directories of calls of this program: "vestrano-PID-XXXXXX".
const QString kDirPrefix = QStringLiteral("vestrano-");

/// Removes the private directories that calls of processes now gone left
/// under the temporary directory (a run killed while it compressed): only
/// this user's, only real directories, only when their process is gone.
void removeLeftDirectories()
{
    const QDir temp(QDir::tempPath());
    for (const QString &name : temp.entryList({kDirPrefix + QStringLiteral("*")}, QDir::Dirs | QDir::Hidden)) {
        bool ok = false;
        const qint64 pid = name.section(QLatin1Char('-'), 1, 1).toLongLong(&ok);
        if (!ok || pid <= 0 || pid == ::getpid() || pid > std::numeric_limits<pid_t>::max())
            continue;
        struct stat st;
        const QString path = temp.filePath(name);
        if (::lstat(QFile::encodeName(path).constData(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::getuid())
            continue;
        if (::kill(pid_t(pid), 0) == 0 || errno != ESRCH)
            continue;
        QDir(path).removeRecursively();
    }
}

}  // namespace

QString archivePathFor(const QString &path)
{
    const qsizetype nameLength = path.size() - path.lastIndexOf(QLatin1Char('/')) - 1;
    QString base = path.chopped(std::min<qsizetype>(3, nameLength));
    // Never split a character that takes two UTF-16 units.
    if (!base.isEmpty() && base.back().isHighSurrogate())
        base.chop(1);
    return base + kZip;
}

QString entryNameFor(const QString &path)
{
    qsizetype i = 0;
    while (i < path.size() && path.at(i) == QLatin1Char('/'))
        ++i;
    return path.mid(i);
}

// One private directory of a call, made with mode 0700 (QTemporaryDir removes
// it with everything in it when it goes), and how many numbered directories
// it holds. The process's number in its name tells a later run whether its
// maker is gone (killed), and the directory with it.
struct AttachmentCompressor::Workspace {
    QTemporaryDir dir{QDir::tempPath() + QLatin1Char('/') + kDirPrefix + QString::number(::getpid()) +
                      QStringLiteral("-XXXXXX")};
    int levels = 0;
};

AttachmentCompressor::AttachmentCompressor(std::function<void()> pumpEvents, std::unique_ptr<Packer> packer)
    : pumpEvents_(std::move(pumpEvents)),
      packer_(packer ? std::move(packer) : std::make_unique<LibzipPacker>()),
      ownPacker_(typeid(*packer_) == typeid(LibzipPacker))
{
}

AttachmentCompressor::~AttachmentCompressor() = default;

std::unique_ptr<AttachmentCompressor::Workspace> AttachmentCompressor::takeWorkspace(int levels)
{
    using store::Error;
    using store::ErrorKind;
    std::unique_ptr<Workspace> w;
    {
        std::lock_guard lock(workspacesMutex_);
        if (!freeWorkspaces_.empty()) {
            w = std::move(freeWorkspaces_.back());
            freeWorkspaces_.pop_back();
        }
    }
    // A directory removed meanwhile from outside is made anew.
    struct stat st;
    if (w && (::lstat(QFile::encodeName(w->dir.path()).constData(), &st) != 0 || !S_ISDIR(st.st_mode)))
        w.reset();
    if (!w) {
        w = std::make_unique<Workspace>();
        if (!w->dir.isValid())
            throw Error(ErrorKind::Permission, QStringLiteral("Cannot create a temporary directory in %1: %2")
                                                   .arg(QDir::tempPath(), w->dir.errorString()));
    }
    // Made once and kept: a directory made and removed for every item costs
    // the disk a block each time (and a discard where the file system is
    // mounted with it).
    for (; w->levels < levels; ++w->levels) {
        const QString sub = w->dir.filePath(QString::number(w->levels + 1));
        if (::mkdir(QFile::encodeName(sub).constData(), 0700) != 0 && errno != EEXIST)
            throw Error(ErrorKind::Permission, QStringLiteral("Cannot create the directory %1").arg(sub));
    }
    return w;
}

void AttachmentCompressor::giveBack(std::unique_ptr<Workspace> w, int levels) noexcept
{
    try {
        bool emptied = true;
        for (int k = 1; k <= std::min(levels, w->levels); ++k) {
            QDir sub(w->dir.filePath(QString::number(k)));
            for (const QString &name : sub.entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System))
                if (!sub.remove(name))
                    emptied = false;  // not a file: the directory goes whole
        }
        if (!emptied)
            return;  // `w` goes, with all it holds
        std::lock_guard lock(workspacesMutex_);
        freeWorkspaces_.push_back(std::move(w));
    } catch (...) {
        // `w` goes, with all it holds.
    }
}

QString AttachmentCompressor::filecompresso() const
{
    std::lock_guard lock(lastMutex_);
    return filecompresso_;
}

void AttachmentCompressor::setFilecompresso(const QString &path)
{
    std::lock_guard lock(lastMutex_);
    filecompresso_ = path;
}

QString AttachmentCompressor::pack(const QString &percorso)
{
    const QString archive = archivePathFor(percorso);
    const auto packed = [&] {
        return packer_->pack(percorso, archive, entryNameFor(percorso), pumpEvents_ ? &pumpEvents_ : nullptr);
    };
    bool done;
    if (ownPacker_) {
        done = packed();
    } else {
        std::lock_guard lock(packerMutex_);
        done = packed();
    }
    return done ? archive : percorso;
}

void AttachmentCompressor::comprimifile(const QString &percorso)
{
    setFilecompresso(pack(percorso));
}

void AttachmentCompressor::comprimiallegati(store::Item &oggetto)
{
    using store::Error;
    using store::ErrorKind;

    store::AttachmentsPtr atts = oggetto.Attachments();
    if (atts->Count() == 0)
        return;
    const int n = atts->Count();
    if (n > kMaxAttachments)
        throw Error(ErrorKind::NotPossible,
                    QStringLiteral("An item with %1 attachments exceeds the limit of %2").arg(n).arg(kMaxAttachments));

    const auto pump = [this] {
        if (pumpEvents_)
            pumpEvents_();
    };

    // One private directory that no other call uses meanwhile, and inside
    // it one directory per attachment, so that attachments of the same
    // name, and an archive whose name differs from its file's only in case,
    // never meet. Whatever the call leaves in them goes when it returns.
    static std::once_flag cleaned;
    std::call_once(cleaned, removeLeftDirectories);
    struct Taken {
        AttachmentCompressor &owner;
        std::unique_ptr<Workspace> w;
        int levels;
        ~Taken() { owner.giveBack(std::move(w), levels); }
    } taken{*this, takeWorkspace(n), n};
    const QTemporaryDir &dir = taken.w->dir;

    // Pass 1: write every attachment out and pack it. The item is not
    // touched yet, so a failure here leaves it as it was.
    std::vector<Slot> entries;
    entries.reserve(n);
    for (int k = 1; k <= n; ++k) {
        store::AttachmentPtr att = atts->Item(k);
        const QString sub = dir.filePath(QString::number(k));
        const QString name = localName(att->FileName(), k);
        const QString path = sub + QLatin1Char('/') + name;
        att->SaveAsFile(path);
        const QString replacement = name.endsWith(kZip) ? path : pack(path);
        setFilecompresso(replacement);
        entries.push_back({path, replacement});
        pump();
    }

    // Pass 2: attach the replacements after the item's own attachments.
    // The written-out originals stay until the call ends, so that the item
    // can be put back as it was if a later step fails.
    try {
        for (const Slot &slot : entries) {
            atts->Add(slot.replacement, store::olByValue);
            if (slot.replacement != slot.original)
                QFile::remove(slot.replacement);
            pump();
        }
    } catch (...) {
        removeAddedAfter(*atts, n, entries);
        throw;
    }

    // Pass 3: remove the item's own attachments, which stand first.
    try {
        for (int k = 1; k <= n; ++k) {
            atts->Remove(1);
            pump();
        }
    } catch (...) {
        restoreOriginals(*atts, entries);
        throw;
    }
}

}  // namespace compress
