// The folder tree of an mbox store on disk: where a folder's file and its
// subfolders are, which files of a directory are folders, their names, and
// what a killed rewrite left behind.
#include "internal.h"

#include "store/syserror.h"

#include <QFile>

#include <algorithm>

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

namespace store::mbox {

std::string MboxStore::mboxPath(const FolderRef &ref) const
{
    if (ref.isRoot())
        return single_ ? root_ : std::string();
    std::string path = single_ ? root_ + ".sbd" : root_;
    for (std::size_t i = 0; i < ref.comps.size(); ++i)
        path += (i ? ".sbd/" : "/") + ref.comps[i];
    return path;
}

std::string MboxStore::kidsDir(const FolderRef &ref) const
{
    if (ref.isRoot())
        return single_ ? root_ + ".sbd" : root_;
    return mboxPath(ref) + ".sbd";
}

namespace {

bool isRegular(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool isRealDir(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Whether a file of a folder directory holds mail: Thunderbird's index is
// beside it, or it is empty, or it begins as an mbox does.
bool looksLikeMbox(const std::string &dir, const std::string &name)
{
    if (isRegular(dir + '/' + name + ".msf"))
        return true;
    Fd fd(::open((dir + '/' + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd)
        return false;
    char head[5];
    const ssize_t n = ::pread(fd.get(), head, 5, 0);
    return n == 0 || (n == 5 && std::string_view(head, 5) == "From ");
}

// A process of this machine that is gone.
bool deadProcess(std::string_view digits)
{
    if (digits.empty() || digits.size() > 9 || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return false;
    const pid_t pid = pid_t(std::stol(std::string(digits)));
    return pid > 0 && ::kill(pid, 0) != 0 && errno == ESRCH;
}

// What a rewrite that was killed leaves: its temporary file
// (".<name>.vestrano-<pid>.tmp") and its lock file ("<name>.lock" holding
// the pid), both of a process that is gone.
void removeLeftovers(const std::string &dir, const std::vector<std::string> &names)
{
    for (const std::string &name : names) {
        const auto mark = name.find(".vestrano-");
        if (name[0] == '.' && mark != std::string::npos && name.size() > mark + 14 &&
            name.compare(name.size() - 4, 4, ".tmp") == 0) {
            if (deadProcess(std::string_view(name).substr(mark + 10, name.size() - 4 - mark - 10)))
                ::unlink((dir + '/' + name).c_str());
        } else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0) {
            char text[16] = {};
            Fd fd(::open((dir + '/' + name).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
            const ssize_t n = fd ? ::pread(fd.get(), text, sizeof text - 1, 0) : -1;
            std::string_view pid(text, n > 0 ? std::size_t(n) : 0);
            if (!pid.empty() && pid.back() == '\n' && deadProcess(pid.substr(0, pid.size() - 1)))
                ::unlink((dir + '/' + name).c_str());
        }
    }
}

// Thunderbird shows its special folders first, in this order.
int specialRank(const std::string &name)
{
    static const char *const order[] = {"Inbox", "Drafts", "Templates", "Sent", "Archives", "Junk", "Trash", "Unsent Messages"};
    for (int i = 0; i < 8; ++i)
        if (name == order[i])
            return i;
    return 8;
}

}  // namespace

bool MboxStore::exists(const FolderRef &ref) const
{
    if (ref.isRoot())
        return true;
    const std::string file = mboxPath(ref);
    return isRegular(file) || isRealDir(file + ".sbd");
}

std::vector<std::pair<FolderRef, QString>> MboxStore::subfolders(const FolderRef &ref) const
{
    // A rewrite holds its fcntl() lock only while no other descriptor of
    // the file is closed in this process: no look into a file meanwhile.
    std::lock_guard guard(lock_);
    const std::string dir = kidsDir(ref);
    std::set<std::string> names;
    std::vector<std::string> leftovers;
    DIR *d = ::opendir(dir.c_str());
    if (!d) {
        if (errno == ENOENT || errno == ENOTDIR)
            return {};
        throw systemError(QStringLiteral("Cannot read the directory"), dir, errno);
    }
    while (struct dirent *e = ::readdir(d)) {
        const std::string name = e->d_name;
        if (name.find(".vestrano-") != std::string::npos || (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0))
            leftovers.push_back(name);
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".sbd") == 0) {
            // A directory of subfolders whose own file is missing still
            // makes a folder (Thunderbird shows it).
            const std::string base = name.substr(0, name.size() - 4);
            if (validComponent(base) && isRealDir(dir + '/' + name))
                names.insert(base);
            continue;
        }
        if (!validComponent(name))
            continue;
        if (isRegular(dir + '/' + name) && looksLikeMbox(dir, name))
            names.insert(name);
    }
    ::closedir(d);
    removeLeftovers(dir, leftovers);
    std::vector<std::string> ordered(names.begin(), names.end());
    std::stable_sort(ordered.begin(), ordered.end(), [](const std::string &a, const std::string &b) {
        const int ra = specialRank(a), rb = specialRank(b);
        if (ra != rb)
            return ra < rb;
        return QString::compare(QFile::decodeName(a.c_str()), QFile::decodeName(b.c_str()), Qt::CaseInsensitive) < 0;
    });
    QStringList shown;
    for (const std::string &n : ordered)
        shown << QFile::decodeName(n.c_str());
    shown = uniqueNames(shown);
    std::vector<std::pair<FolderRef, QString>> kids;
    for (std::size_t i = 0; i < ordered.size(); ++i)
        kids.emplace_back(ref.child(ordered[i]), shown[qsizetype(i)]);
    return kids;
}

QString MboxStore::nameOf(const FolderRef &ref) const
{
    if (ref.isRoot())
        return displayName_;
    // Names that decode from themselves only are unique among their
    // siblings already; others are made unique with them.
    const QString decoded = QFile::decodeName(ref.comps.back().c_str());
    if (QFile::encodeName(decoded).toStdString() == ref.comps.back())
        return decoded;
    for (const auto &[kid, name] : subfolders(ref.parent()))
        if (kid == ref)
            return name;
    return decoded;
}

}  // namespace store::mbox
