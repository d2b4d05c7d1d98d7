// Tree benchmark: the first click on a store node of a store with many
// folders (Maildir++, nested Maildir and data file), which loads the whole
// subtree, beside peers that list the same tree in the same run: `find` of
// its directories, `doveadm mailbox list` of the Maildir, the sqlite3 shell
// walking the data file's folders. The same tree is also an IMAP account on
// a private Dovecot server (loopback, TLS).
//
//   treebench [work directory] [folders] [runs]   (default /tmp/vestrano-treebench, 2000, 5)
//
// The trees are generated once and reused, in two shapes: deep (top-level
// folders with nine subfolders of ten subfolders each, a hundred folders per
// top-level folder) and flat (every folder at the top level); a third of the
// names have letters outside ASCII. Each click runs on a store opened
// afresh, with the tree model alone and with the window's tree view attached
// (offscreen, its layout and painting included); the page cache is warm.
// The directories that the Maildir store read during the first click are
// counted beside its time.
#include "support.h"

#include "app/folderview.h"
#include "imapserver.h"
#include "sample/generator.h"
#include "store/application.h"
#include "store/maildir/maildir.h"
#include "tree/foldertree.h"

#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QIcon>
#include <QStandardPaths>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string_view>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char *const kWords[] = {"Clienti", "Attività", "Fornitori", "Progetti", "Società", "Fatture",
                              "Entwürfe", "Riunioni", "Contratti", "Città", "Ordini", "Personale"};

QString folderName(int i)
{
    return QStringLiteral("%1 %2").arg(QString::fromUtf8(kWords[i % 12])).arg(i, 2, 10, QLatin1Char('0'));
}

/// The folders of a deep tree, parents before their children: each one's
/// path of names from the top level down. A hundred folders below each
/// top-level folder, three levels.
std::vector<QStringList> deepShape(int folders)
{
    std::vector<QStringList> paths;
    for (int top = 0; int(paths.size()) < folders; ++top) {
        const QStringList t{folderName(top)};
        paths.push_back(t);
        for (int a = 0; a < 9 && int(paths.size()) < folders; ++a) {
            const QStringList sub = t + QStringList{folderName(a + top)};
            paths.push_back(sub);
            for (int b = 0; b < 10 && int(paths.size()) < folders; ++b)
                paths.push_back(sub + QStringList{folderName(b + a)});
        }
    }
    return paths;
}

/// A flat tree: every folder at the top level.
std::vector<QStringList> flatShape(int folders)
{
    std::vector<QStringList> paths;
    for (int i = 0; i < folders; ++i)
        paths.push_back({folderName(i)});
    return paths;
}

void makeMaildirTree(const QString &root, const std::vector<QStringList> &paths, bool plusPlus)
{
    sample::makeMaildirFolder(root);
    for (const QStringList &p : paths) {
        QString dir = root;
        if (plusPlus) {
            dir += QLatin1Char('/');
            for (const QString &c : p)
                dir += QLatin1Char('.') + QString::fromLatin1(store::maildir::encodeMutf7(c));
        } else {
            for (const QString &c : p)
                dir += QLatin1Char('/') + c;
        }
        sample::makeMaildirFolder(dir);
        if (plusPlus)
            QFile(dir + QStringLiteral("/maildirfolder")).open(QIODevice::WriteOnly);
    }
}

void makeDataFile(const QString &file, const std::vector<QStringList> &paths)
{
    auto app = store::createApplication(store::Profile{});
    store::NamespacePtr ns = app->GetNamespace(QStringLiteral("MAPI"));
    ns->AddStore(file);
    store::FolderPtr root = ns->Folders()->Item(1);
    std::vector<store::FolderPtr> made;  // the last folder made at each depth
    for (const QStringList &p : paths) {
        made.resize(std::size_t(p.size()));
        store::FolderPtr parent = p.size() == 1 ? root : made[std::size_t(p.size() - 2)];
        made.back() = parent->Folders()->Add(p.last(), store::olFolderInbox);
    }
    ns->Flush();
}

bool generate(const QString &work, int folders)
{
    const QString marker = work + QStringLiteral("/vestrano-treebench-%1").arg(folders);
    if (QFileInfo::exists(marker))
        return true;
    std::printf("generating six trees of %d folders in %s ...\n", folders, qPrintable(work));
    std::fflush(stdout);
    QDir(work).removeRecursively();
    QDir().mkpath(work);
    for (const auto &[shape, paths] : {std::pair{"deep", deepShape(folders)}, std::pair{"flat", flatShape(folders)}}) {
        const QString at = work + QLatin1Char('/') + QLatin1String(shape);
        makeMaildirTree(at + QStringLiteral("-pp"), paths, true);
        makeMaildirTree(at + QStringLiteral("-nested"), paths, false);
        makeDataFile(at + QStringLiteral(".pst"), paths);
    }
    return QFile(marker).open(QIODevice::WriteOnly);
}

struct Store {
    const char *label;
    store::StoreEntry entry;
};

store::StoreEntry entryOf(const QString &kind, const QString &path, const QString &layout = {})
{
    store::StoreEntry entry{kind, path, QStringLiteral("Posta"), {}, 0};
    if (!layout.isEmpty())
        entry.options.insert(QStringLiteral("layout"), layout);
    return entry;
}

struct Click {
    double firstMs = 0, medianMs = 0;
    int nodes = 0;
    std::uint64_t dirReads = 0;  // directories read by the first click
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

/// Clicks the store node of a store opened afresh, `runs` times.
Click clickStore(const Store &s, bool withView, int runs)
{
    Click c;
    std::vector<double> times;
    for (int r = 0; r < runs; ++r) {
        store::Profile profile;
        profile.stores.push_back(s.entry);
        auto app = store::createApplication(profile);
        tree::FolderTree t{[](const QString &) { return QIcon(); }};
        std::unique_ptr<app::FolderView> view;
        if (withView) {
            view = std::make_unique<app::FolderView>();
            view->setModel(t.model());
            QObject::connect(&t, &tree::FolderTree::makeVisible, view.get(), &app::FolderView::reveal);
            QObject::connect(&t, &tree::FolderTree::styleReset, view.get(), &app::FolderView::applyStyle);
            view->resize(721, 313);
            view->show();
            QApplication::processEvents();
        }
        std::vector<store::FolderPtr> radici(2);
        t.addStoreRoots(app->GetNamespace(QStringLiteral("MAPI")), 1, radici);
        const std::uint64_t reads = store::maildir::directoryReads();
        QElapsedTimer timer;
        timer.start();
        t.nodeClick(t.nodes()[1]);
        if (view) {
            QApplication::processEvents();  // the view's layout and painting
            view->viewport()->repaint();
        }
        times.push_back(double(timer.nsecsElapsed()) / 1e6);
        if (r == 0) {
            c.firstMs = times.back();
            c.nodes = int(t.nodes().size()) - 2;
            c.dirReads = store::maildir::directoryReads() - reads;
        }
    }
    c.medianMs = median(times);
    return c;
}

/// Runs a peer `runs` times with its output thrown away; its median wall time in ms.
double peer(const std::function<bench::Child()> &run, int runs)
{
    std::fflush(stdout);
    const int saved = ::dup(1);
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    ::dup2(null, 1);
    std::vector<double> times;
    bool ok = true;
    for (int r = 0; r < runs; ++r) {
        const bench::Child child = run();
        ok = ok && child.status == 0;
        times.push_back(child.wall * 1000);
    }
    ::dup2(saved, 1);
    ::close(saved);
    ::close(null);
    return ok ? median(times) : -1;
}

}  // namespace

int main(int argc, char **argv)
{
    qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication qapp(argc, argv);
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : QStringLiteral("/tmp/vestrano-treebench");
    const int folders = argc > 2 ? std::atoi(argv[2]) : 2000;
    // The listing cache of large folders is not involved; keep it out of the user's.
    qputenv("XDG_CACHE_HOME", QFile::encodeName(work + QStringLiteral("/cache")));
    if (!generate(work, folders))
        return 1;
    const int runs = argc > 3 ? std::max(1, std::atoi(argv[3])) : 5;

    std::printf("first click on a store node with %d folders, warm cache, %d runs\n"
                "deep: %d top-level folders with a hundred folders below each, three levels; flat: all at the top level\n\n",
                folders, runs, int((folders + 99) / 100));
    std::printf("%-22s %-6s %10s %10s %7s %10s\n", "store", "view", "first ms", "median ms", "nodes", "dir reads");
    // An IMAP account on a private Dovecot whose Maildir holds the same tree.
    testsupport::DovecotServer server;
    if (!server.running())
        std::printf("no private Dovecot IMAP server (%s): no IMAP row\n\n", qPrintable(server.problem()));
    for (const char *shape : {"deep", "flat"}) {
        const QString at = work + QLatin1Char('/') + QLatin1String(shape);
        std::vector<Store> stores = {
            {"Maildir++", entryOf(QStringLiteral("maildir"), at + QStringLiteral("-pp"), QStringLiteral("maildir++"))},
            {"nested Maildir", entryOf(QStringLiteral("maildir"), at + QStringLiteral("-nested"), QStringLiteral("nested"))},
            {"data file", entryOf(QStringLiteral("datafile"), at + QStringLiteral(".pst"))},
        };
        if (server.running()) {
            const QString user = server.freshUser();
            const QString maildir = server.maildirOf(user);
            makeMaildirTree(maildir, std::string_view(shape) == "deep" ? deepShape(folders) : flatShape(folders), true);
            server.handOver(maildir);
            stores.push_back({"IMAP", server.entry(user, QStringLiteral("Posta"))});
        }
        for (const Store &s : stores) {
            for (const bool withView : {false, true}) {
                const Click c = clickStore(s, withView, runs);
                std::printf("%-22s %-6s %10.1f %10.1f %7d %10llu\n", qPrintable(QStringLiteral("%1, %2").arg(QLatin1String(shape), QLatin1String(s.label))),
                            withView ? "yes" : "no", c.firstMs, c.medianMs, c.nodes,
                            static_cast<unsigned long long>(c.dirReads));
            }
        }
    }

    std::printf("\npeers on the same trees (median of %d, process start included; doveadm keeps its indexes in memory)\n", runs);
    const QString find = QStandardPaths::findExecutable(QStringLiteral("find"));
    const QString sqlite = QStandardPaths::findExecutable(QStringLiteral("sqlite3"));
    for (const char *shape : {"deep", "flat"}) {
        const QString at = work + QLatin1Char('/') + QLatin1String(shape);
        for (const auto &[tree, layout] : {std::pair{"pp", ""}, std::pair{"nested", ":LAYOUT=fs"}}) {
            const QString dir = at + QLatin1Char('-') + QLatin1String(tree);
            const double ms = peer([&] { return bench::spawn({find, dir, QStringLiteral("-type"), QStringLiteral("d")}); }, runs);
            std::printf("  %-52s %8.1f ms\n", qPrintable(QStringLiteral("find %1-%2 -type d").arg(QLatin1String(shape), QLatin1String(tree))), ms);
            if (!bench::Doveadm::available())
                continue;
            const QString own = work + QStringLiteral("/dovecot-%1-%2").arg(QLatin1String(shape), QLatin1String(tree));
            // Indexes in memory and control files outside: the tree stays as it is.
            const bench::Doveadm doveadm(own, QStringLiteral("maildir:%1%2:INDEX=MEMORY:CONTROL=%3/control")
                                                  .arg(dir, QLatin1String(layout), own));
            doveadm.own(dir);
            const double listed =
                peer([&] { return doveadm.run({QStringLiteral("mailbox"), QStringLiteral("list")}); }, runs);
            std::printf("  %-52s %8.1f ms\n", qPrintable(QStringLiteral("doveadm mailbox list, %1-%2").arg(QLatin1String(shape), QLatin1String(tree))), listed);
        }
        if (!sqlite.isEmpty()) {
            const double ms = peer(
                [&] {
                    return bench::spawn({sqlite, at + QStringLiteral(".pst"),
                                         QStringLiteral("WITH RECURSIVE t(id, name) AS (SELECT id, name FROM folders WHERE "
                                                        "parent IS NULL UNION ALL SELECT f.id, f.name FROM folders f JOIN t "
                                                        "ON f.parent = t.id) SELECT id, name FROM t")});
                },
                runs);
            std::printf("  %-52s %8.1f ms\n", qPrintable(QStringLiteral("sqlite3 walk of %1.pst's folders").arg(QLatin1String(shape))), ms);
        }
    }
    return 0;
}
