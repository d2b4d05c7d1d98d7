/*
 * Reads the user's profile file into an ordered list of store entries, or builds a default profile
 * when there is none. read() parses line by line: comments are cut, each "[store]" line starts a
 * new entry, and key = value lines fill the latest entry. Keys other than kind, path and name are
 * recorded with their line and checked against the section's kind only after the whole file is
 * read, followed by a check that every entry has a kind and, where needed, a path. Errors name the
 * profile file and the offending line.
 */
#include "profile.h"

#include "store.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

namespace store {

namespace {

QString expandHome(const QString &path)
{
    // Only "~" and "~/..." are expanded; "~user/..." stays as written.
    if (path == QLatin1String("~"))
        return QDir::homePath();
    if (path.startsWith(QLatin1String("~/")))
        return QDir::homePath() + path.mid(1);
    return path;
}

// Where a comment starts: a "#" at the start of the line (after blanks) or
// after a blank. A "#" inside a value ("~/Mail#work") is part of it.
qsizetype commentStart(const QString &line)
{
    for (qsizetype i = 0; i < line.size(); ++i)
        if (line.at(i) == QLatin1Char('#') && (i == 0 || line.at(i - 1).isSpace()))
            return i;
    return line.size();
}

QString configHome()
{
    const QString xdg = qEnvironmentVariable("XDG_CONFIG_HOME");
    // An unset or empty XDG_CONFIG_HOME falls back to ~/.config.
    return xdg.isEmpty() ? QDir::homePath() + QStringLiteral("/.config") : xdg;
}

}  // namespace

QString Profile::defaultPath()
{
    const QString explicitPath = qEnvironmentVariable("VESTRANO_PROFILE");
    if (!explicitPath.isEmpty())
        return explicitPath;
    return configHome() + QStringLiteral("/vestrano/profile");
}

Profile Profile::read(const QString &path)
{
    QFile file(path);
    // A file that exists but cannot be opened is reported as Permission, and one that does not
    // exist as NotFound.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        throw Error(file.exists() ? ErrorKind::Permission : ErrorKind::NotFound,
                    QStringLiteral("il profilo %1 non si può leggere (%2)").arg(path, file.exists() ? QStringLiteral("permesso negato") : QStringLiteral("non esiste")));
    Profile profile;
    profile.path = path;
    // Relative store paths are resolved against the profile's own directory, not the current
    // directory.
    const QString baseDir = QFileInfo(path).absolutePath();
    int lineNo = 0;
    // Where each key beyond kind, path and name was given: checked once the
    // section's kind is known.
    struct KeyAt {
        std::size_t store;
        QString key;
        int line;
    };
    std::vector<KeyAt> keysAt;
    // Builds the error with the current lineNo, which the later checks set to the line they
    // report.
    const auto bad = [&](const QString &why) {
        return Error(ErrorKind::InvalidData, QStringLiteral("profilo %1, riga %2: %3").arg(path).arg(lineNo).arg(why));
    };
    while (!file.atEnd()) {
        ++lineNo;
        QString line = QString::fromUtf8(file.readLine());
        line.truncate(commentStart(line));
        line = line.trimmed();
        if (line.isEmpty())
            continue;
        if (line == QLatin1String("[store]")) {
            profile.stores.push_back(StoreEntry{});
            profile.stores.back().line = lineNo;
            continue;
        }
        if (line.startsWith(QLatin1Char('[')))
            throw bad(QStringLiteral("sezione sconosciuta %1 (è ammessa solo [store])").arg(line));
        // The value is split at the first "=", so a value may itself contain "=".
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq < 0)
            throw bad(QStringLiteral("atteso \"chiave = valore\""));
        if (profile.stores.empty())
            throw bad(QStringLiteral("una chiave fuori da una sezione [store]"));
        const QString key = line.left(eq).trimmed();
        const QString value = line.mid(eq + 1).trimmed();
        StoreEntry &entry = profile.stores.back();
        // A key given twice in one section keeps its last value, and the same holds for further
        // keys through QMap::insert.
        if (key == QLatin1String("kind"))
            entry.kind = value;
        else if (key == QLatin1String("path")) {
            if (value.isEmpty())
                continue;  // no path: said below
            const QString expanded = expandHome(value);
            entry.location = QDir::isRelativePath(expanded) ? QDir(baseDir).filePath(expanded) : expanded;
        } else if (key == QLatin1String("name"))
            entry.name = value;
        else {
            entry.options.insert(key, value);
            keysAt.push_back({profile.stores.size() - 1, key, lineNo});
        }
    }
    // A key that the kind does not know is a typing error that would
    // otherwise pass unseen. IMAP accounts check their own keys.
    for (const KeyAt &k : keysAt) {
        const QString &kind = profile.stores[k.store].kind;
        QStringList allowed;
        // Only maildir and datafile sections are checked here; datafile allows no further key, and
        // every other kind, an empty kind included, is skipped. For example "layuot = nested" in a
        // maildir section fails with that line's number.
        if (kind == QLatin1String("maildir"))
            allowed = {QStringLiteral("layout")};
        else if (kind != QLatin1String("datafile"))
            continue;
        if (!allowed.contains(k.key)) {
            lineNo = k.line;
            throw bad(QStringLiteral("chiave sconosciuta \"%1\" per un archivio %2 (chiavi ammesse: %3)")
                          .arg(k.key, kind, (QStringList{QStringLiteral("kind"), QStringLiteral("name"), QStringLiteral("path")} + allowed)
                                                .join(QStringLiteral(", "))));
        }
    }
    for (const StoreEntry &entry : profile.stores) {
        // Errors here report the line of the section's "[store]" header; a kind value that names
        // no backend is not rejected here.
        lineNo = entry.line;
        if (entry.kind.isEmpty())
            throw bad(QStringLiteral("l'archivio non ha kind (maildir, mbox, thunderbird, datafile o imap)"));
        // An IMAP account has no path; a Thunderbird profile without one is
        // the default profile.
        if (entry.location.isEmpty() && entry.kind != QLatin1String("imap") && entry.kind != QLatin1String("thunderbird"))
            throw bad(QStringLiteral("l'archivio non ha path"));
    }
    return profile;
}

Profile Profile::load()
{
    const QString path = defaultPath();
    // When VESTRANO_PROFILE is set, the named file must exist: read() then fails with NotFound
    // instead of falling back to the default.
    if (QFileInfo::exists(path) || !qEnvironmentVariable("VESTRANO_PROFILE").isEmpty())
        return read(path);
    Profile profile;
    const QString maildir = QDir::homePath() + QStringLiteral("/Maildir");
    if (QFileInfo(maildir).isDir())
        profile.stores.push_back(StoreEntry{QStringLiteral("maildir"), maildir, QStringLiteral("Maildir"), {}, 0});
    return profile;
}

}  // namespace store
