// Keywords of a Maildir folder: the dovecot-keywords file that gives the
// letters of a file name's flags their names, and the flag status they make.
#include "internal.h"

#include <QFile>

#include <fcntl.h>
#include <unistd.h>

namespace store {

// Maps the lowercase flag letters of Maildir file names to keyword names through each folder's
// dovecot-keywords file, and turns a name's flags into a flag status. keywords() reads that file
// and keeps a per-folder cache that is reread only when the file's size, inode or modification
// time changes. addKeyword() claims the first free letter and rewrites the whole file, and
// translateFlags() uses both to carry keywords from one folder's letters to another's.
const char *const kCompletedKeyword = "$Completed";

}  // namespace store

namespace store::maildir {

int flagStatusOf(std::string_view name, char completedLetter)
{
    const std::string_view flags = flagsOf(name);
    // The completed letter is checked before 'F', so flags "Fa" with completed letter 'a' give
    // olFlagComplete; a letter of 0 means the folder has no such keyword and skips this check.
    if (completedLetter && flags.find(completedLetter) != std::string_view::npos)
        return olFlagComplete;
    if (flags.find('F') != std::string_view::npos)
        return olFlagMarked;
    return olNoFlag;
}

Keywords MaildirStore::keywords(const std::string &dir)
{
    const std::string path = dir + "/dovecot-keywords";
    struct stat st;
    // No file means no keywords, and the cache entry is dropped so that a file created later is
    // read afresh.
    if (::stat(path.c_str(), &st) != 0) {
        keywordCache_.erase(dir);
        return {};
    }
    KeywordCache &cache = keywordCache_[dir];
    if (cache.size == st.st_size && cache.ino == st.st_ino && cache.mtime.tv_sec == st.st_mtim.tv_sec &&
        cache.mtime.tv_nsec == st.st_mtim.tv_nsec)
        return cache.keywords;
    Keywords k;
    QFile f(QFile::decodeName(path.c_str()));
    if (f.open(QIODevice::ReadOnly)) {
        // Lines of "<number> <keyword>"; the number is the letter (0 is a).
        for (const QByteArray &line : f.readAll().split('\n')) {
            const int space = line.indexOf(' ');
            // A line with no space, or one that starts with a space, has no number and is skipped.
            if (space <= 0)
                continue;
            bool ok = false;
            const int n = line.left(space).toInt(&ok);
            // Only a to z exist as keyword letters, so "3 $Junk" names letter d and any number
            // outside 0 to 25 is ignored.
            if (ok && n >= 0 && n < 26)
                k.names[std::size_t(n)] = QString::fromUtf8(line.mid(space + 1).trimmed());
        }
    }
    cache.size = st.st_size;
    cache.ino = st.st_ino;
    cache.mtime = st.st_mtim;
    cache.keywords = k;
    return k;
}

char MaildirStore::addKeyword(const std::string &dir, const QString &keyword)
{
    Keywords k = keywords(dir);
    if (char letter = k.letterOf(keyword))
        return letter;
    int free = -1;
    for (int i = 0; i < 26 && free < 0; ++i)
        if (k.names[std::size_t(i)].isEmpty())
            free = i;
    // All 26 letters are taken: 0 tells callers to leave the keyword off the file name.
    if (free < 0)
        return 0;
    k.names[std::size_t(free)] = keyword;
    QByteArray text;
    for (int i = 0; i < 26; ++i)
        if (!k.names[std::size_t(i)].isEmpty())
            text += QByteArray::number(i) + ' ' + k.names[std::size_t(i)].toUtf8() + '\n';
    // Replaced whole by a rename, as Dovecot does: readers see the old or the new list.
    const std::string tmp = dir + "/tmp/" + newBaseName(text) + ".keywords";
    const std::string path = dir + "/dovecot-keywords";
    {
        Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
        if (!fd)
            fail(QStringLiteral("Cannot write"), tmp, errno);
        if (::write(fd.get(), text.constData(), std::size_t(text.size())) != text.size() || ::fsync(fd.get()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            fail(QStringLiteral("Cannot write"), tmp, err);
        }
    }
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail(QStringLiteral("Cannot write"), path, err);
    }
    pending(std::string(), dir);
    // The slot index becomes the letter: free slot 2 gives 'c'.
    return char('a' + free);
}

std::string MaildirStore::translateFlags(std::string_view flags, const std::string &fromDir, const std::string &toDir)
{
    // Both names use one keywords file, so every letter keeps its meaning.
    if (fromDir == toDir)
        return std::string(flags);
    std::string out;
    const Keywords from = keywords(fromDir);
    for (char c : flags) {
        if (c >= 'a' && c <= 'z') {
            const QString &name = from.names[std::size_t(c - 'a')];
            // A letter with no name in the source folder is dropped; uppercase flags are copied
            // unchanged.
            if (!name.isEmpty())
                if (char letter = addKeyword(toDir, name))
                    out += letter;
        } else {
            out += c;
        }
    }
    return sortedFlags(out);
}

}  // namespace store::maildir
