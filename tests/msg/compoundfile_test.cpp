// The compound-file writer, read back by two independent readers:
// python3-olefile through cfbdump.py (the tree, each stream's sha256, strict
// defect reporting, the ordering and balance of every storage's tree, and
// which chain owns each sector) and libolecf's olecfinfo (the tree and the
// sizes).
#include "store/msg/compoundfile.h"
#include "store/store.h"

#include <QCryptographicHash>
#include <QFile>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <random>
#include <stdexcept>
#include <vector>

namespace {

using store::msg::ClassId;
using store::msg::CompoundFile;
using store::msg::CompoundStorage;

constexpr ClassId messageClassId = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

/// One storage or stream of a tree to write, by its path ("a/b/c"); parents
/// come before their children. A stream with `chunk` > 0 is written through
/// openStream() in pieces of that size, else with addStream().
struct Item {
    QString path;
    bool storage = false;
    QByteArray data;
    int chunk = 0;
};

QByteArray bytes(qsizetype size, unsigned seed)
{
    std::mt19937 rng(seed);
    QByteArray b(size, Qt::Uninitialized);
    for (char &c : b)
        c = char(rng());
    return b;
}

Item stream(const QString &path, qsizetype size, int chunk = 0)
{
    return {path, false, bytes(size, unsigned(qHash(path))), chunk};
}

Item storage(const QString &path)
{
    return {path, true, {}, 0};
}

/// Writes the items as a compound file through a stdio file.
void writeTree(const QString &path, const std::vector<Item> &items, const ClassId &classId = messageClassId)
{
    FILE *file = std::fopen(QFile::encodeName(path).constData(), "w+b");
    ASSERT_NE(file, nullptr);
    {
        CompoundFile compound(file, path, classId);
        std::map<QString, CompoundStorage> storages;
        for (const Item &item : items) {
            const qsizetype slash = item.path.lastIndexOf(u'/');
            CompoundStorage &parent = slash < 0 ? compound.root() : storages.at(item.path.left(slash));
            const QString name = item.path.mid(slash + 1);
            if (item.storage) {
                storages.emplace(item.path, parent.addStorage(name));
            } else if (item.chunk == 0) {
                parent.addStream(name, item.data);
            } else {
                store::msg::CompoundStream s = parent.openStream(name);
                for (qsizetype at = 0; at < item.data.size(); at += item.chunk)
                    s.write(QByteArrayView(item.data).sliced(at, std::min<qsizetype>(item.chunk, item.data.size() - at)));
                s.close();
            }
        }
        compound.finish();
    }
    EXPECT_EQ(std::ferror(file), 0);
    EXPECT_EQ(std::fclose(file), 0);
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path.toStdString();
    return f.readAll();
}

struct Output {
    int exitCode = -1;
    QByteArray out, err;
};

Output runTool(const QString &program, const QStringList &args)
{
    QProcess p;
    p.start(program, args);
    Output o;
    if (!p.waitForStarted(10000) || !p.waitForFinished(600000)) {
        o.err = "cannot run " + program.toUtf8();
        return o;
    }
    o.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    o.out = p.readAllStandardOutput();
    o.err = p.readAllStandardError();
    return o;
}

/// What a reader finds: each path with its size (-1 for a storage) and, from
/// olefile, the stream's sha256.
using Listing = std::map<QString, std::pair<qint64, QByteArray>>;

Listing expected(const std::vector<Item> &items)
{
    Listing l;
    for (const Item &item : items)
        l[item.path] = item.storage ? std::pair<qint64, QByteArray>(-1, {})
                                    : std::pair<qint64, QByteArray>(item.data.size(),
                                                                    QCryptographicHash::hash(item.data, QCryptographicHash::Sha256).toHex());
    return l;
}

/// olefile's view through cfbdump.py; its defects fail the test.
QJsonObject readWithOlefile(const QString &path, Listing *listing = nullptr)
{
    const QString script = QStringLiteral(VESTRANO_SOURCE_DIR "/tests/msg/cfbdump.py");
    const Output r = runTool(QStringLiteral("/usr/bin/python3"), {script, path});
    if (r.err.contains("No module named 'olefile'"))
        ADD_FAILURE() << "python3-olefile is missing: install the Debian package python3-olefile (scripts/test installs it)";
    const QJsonObject dump = QJsonDocument::fromJson(r.out).object();
    EXPECT_EQ(r.exitCode, 0) << r.out.left(4000).toStdString() << r.err.toStdString();
    if (listing) {
        const QJsonObject entries = dump.value(QStringLiteral("entries")).toObject();
        for (auto it = entries.begin(); it != entries.end(); ++it) {
            const QJsonObject e = it.value().toObject();
            (*listing)[it.key()] = e.value(QStringLiteral("type")) == QStringLiteral("storage")
                                       ? std::pair<qint64, QByteArray>(-1, {})
                                       : std::pair<qint64, QByteArray>(e.value(QStringLiteral("size")).toInteger(),
                                                                       e.value(QStringLiteral("sha256")).toString().toLatin1());
        }
    }
    return dump;
}

/// olecfinfo's tree: "name (N bytes)" lines, two blanks deeper per level,
/// bytes beyond ASCII written as \xHH. Sizes only (a storage as -1), under
/// the root.
Listing readWithOlecfinfo(const QString &path, const Listing &kinds)
{
    const QString olecfinfo = QStandardPaths::findExecutable(QStringLiteral("olecfinfo"));
    if (olecfinfo.isEmpty()) {
        ADD_FAILURE() << "olecfinfo is missing: install the Debian package libolecf-utils (scripts/test installs it)";
        return {};
    }
    const Output r = runTool(olecfinfo, {path});
    EXPECT_EQ(r.exitCode, 0) << r.err.toStdString();
    EXPECT_TRUE(r.err.isEmpty()) << r.err.toStdString();
    Listing l;
    QStringList parents;
    bool items = false;
    QByteArray text = r.out;
    for (qsizetype at = text.indexOf("\\x"); at >= 0 && at + 4 <= text.size(); at = text.indexOf("\\x", at + 1))
        text.replace(at, 4, QByteArray::fromHex(text.mid(at + 2, 2)));
    for (const QString &line : QString::fromUtf8(text).split(u'\n')) {
        if (line.startsWith(QLatin1String("Storage and stream items:"))) {
            items = true;
            continue;
        }
        const qsizetype open = line.lastIndexOf(QLatin1String(" ("));
        if (!items || open < 0 || !line.endsWith(QLatin1String(" bytes)")))
            continue;
        const qsizetype depth = (line.size() - line.trimmed().size()) / 2;
        const QString name = line.mid(2 * depth, open - 2 * depth);
        if (depth == 0)
            continue;  // the root
        parents.resize(depth - 1);
        const QString path = (parents.isEmpty() ? QString() : parents.join(u'/') + u'/') + name;
        parents.append(name);
        const auto kind = kinds.find(path);
        const bool isStorage = kind != kinds.end() && kind->second.first < 0;
        l[path] = {isStorage ? -1 : line.mid(open + 2, line.size() - open - 9).toLongLong(), {}};
    }
    return l;
}

/// The first few paths where two listings differ.
std::string difference(const Listing &got, const Listing &want)
{
    std::string text;
    int shown = 0;
    for (const Listing *side : {&got, &want}) {
        const Listing &other = side == &got ? want : got;
        for (const auto &[path, value] : *side) {
            const auto it = other.find(path);
            if ((it == other.end() || it->second != value) && shown++ < 5)
                text += (side == &got ? "\n  read:     " : "\n  expected: ") + path.toStdString() + " " +
                        std::to_string(value.first) + " " + value.second.toStdString();
        }
    }
    return text;
}

/// Both readers find exactly the items, with their bytes.
void expectReadBack(const QString &path, const std::vector<Item> &items)
{
    const Listing want = expected(items);
    Listing olefile;
    const QJsonObject dump = readWithOlefile(path, &olefile);
    EXPECT_EQ(dump.value(QStringLiteral("version")).toInt(), 3);
    EXPECT_EQ(dump.value(QStringLiteral("sector_size")).toInt(), 512);
    EXPECT_TRUE(olefile == want) << "olefile reads another tree:" << difference(olefile, want);

    Listing sizesOnly = want;
    for (auto &[p, v] : sizesOnly)
        v.second.clear();
    const Listing olecfinfo = readWithOlecfinfo(path, want);
    EXPECT_TRUE(olecfinfo == sizesOnly) << "olecfinfo reads another tree:" << difference(olecfinfo, sizesOnly);
}

class CompoundFileTest : public ::testing::Test {
protected:
    QString path(const QString &name) const { return dir_.filePath(name); }

private:
    QTemporaryDir dir_;
};

// ---------------------------------------------------------------------------

// Sizes around the mini sector, the sector and the mini stream cutoff, small
// and large streams interleaved so that the mini stream's sectors are spread
// between the large ones. Written whole or in pieces of any size, the same
// tree gives the same bytes.
TEST_F(CompoundFileTest, StreamsOfEverySizeReadBack)
{
    const std::vector<qsizetype> sizes = {0, 1, 63, 64, 65, 511, 512, 513, 4095, 4096, 4097, 5000, 70000, 1000, 3000};
    const auto tree = [&](int chunk) {
        std::vector<Item> items;
        items.push_back(storage(QStringLiteral("pieces")));
        for (qsizetype size : sizes) {
            items.push_back(stream(QStringLiteral("s%1").arg(size), size));
            items.push_back(stream(QStringLiteral("pieces/p%1").arg(size), size, chunk));
        }
        return items;
    };
    writeTree(path(QStringLiteral("whole.cfb")), tree(0));
    expectReadBack(path(QStringLiteral("whole.cfb")), tree(0));
    const QByteArray whole = readFile(path(QStringLiteral("whole.cfb")));
    EXPECT_EQ(whole.size() % 512, 0);
    for (int chunk : {1, 100, 4095, 4096, 65536}) {
        SCOPED_TRACE(chunk);
        writeTree(path(QStringLiteral("pieces.cfb")), tree(chunk));
        EXPECT_TRUE(readFile(path(QStringLiteral("pieces.cfb"))) == whole);
    }
}

TEST_F(CompoundFileTest, EmptyFileReadsBack)
{
    writeTree(path(QStringLiteral("empty.cfb")), {});
    expectReadBack(path(QStringLiteral("empty.cfb")), {});
    // Header, one directory sector, one FAT sector.
    EXPECT_EQ(readFile(path(QStringLiteral("empty.cfb"))).size(), 3 * 512);
}

// Storages in storages, names that sort by length before case and letters
// beyond ASCII, an empty storage; the root carries the class id as given and
// the same tree gives the same bytes.
TEST_F(CompoundFileTest, NestedTreeReadsBack)
{
    const std::vector<Item> items = {
        storage(QStringLiteral("__recip_version1.0_#00000000")),
        stream(QStringLiteral("__recip_version1.0_#00000000/__properties_version1.0"), 200),
        storage(QStringLiteral("__attach_version1.0_#00000000")),
        storage(QStringLiteral("__attach_version1.0_#00000000/__substg1.0_3701000D")),
        stream(QStringLiteral("__attach_version1.0_#00000000/__substg1.0_3701000D/__properties_version1.0"), 24),
        storage(QStringLiteral("__attach_version1.0_#00000000/__substg1.0_3701000D/Più giù")),
        storage(QStringLiteral("__attach_version1.0_#00000000/__substg1.0_3701000D/Più giù/vuota")),
        stream(QStringLiteral("__attach_version1.0_#00000000/__substg1.0_3701000D/Più giù/Ärger"), 9000, 333),
        stream(QStringLiteral("__attach_version1.0_#00000000/__substg1.0_37010102"), 6000),
        stream(QStringLiteral("zeta"), 10),
        stream(QStringLiteral("Alpha"), 20),
        stream(QStringLiteral("beta"), 30),
        stream(QStringLiteral("B"), 40),
        stream(QStringLiteral("a"), 50),
        stream(QStringLiteral("Città"), 4200),
        stream(QStringLiteral("ÉTÉ"), 60),
        stream(QStringLiteral("été1"), 70),
        stream(QString(31, u'x'), 80),
    };
    writeTree(path(QStringLiteral("nested.cfb")), items);
    expectReadBack(path(QStringLiteral("nested.cfb")), items);

    const ClassId other = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    writeTree(path(QStringLiteral("other.cfb")), items, other);
    EXPECT_EQ(readWithOlefile(path(QStringLiteral("other.cfb"))).value(QStringLiteral("root_clsid")).toString(),
              QStringLiteral("04030201-0605-0807-090A-0B0C0D0E0F10"));
    EXPECT_EQ(readWithOlefile(path(QStringLiteral("nested.cfb"))).value(QStringLiteral("root_clsid")).toString(),
              QStringLiteral("00020D0B-0000-0000-C000-000000000046"));

    writeTree(path(QStringLiteral("again.cfb")), items);
    EXPECT_TRUE(readFile(path(QStringLiteral("again.cfb"))) == readFile(path(QStringLiteral("nested.cfb"))));
}

// A storage of 10,000 streams and 2,000 storages beside it: every storage's
// tree stays sorted and balanced for the readers.
TEST_F(CompoundFileTest, ManyChildrenReadBack)
{
    std::vector<Item> items;
    items.push_back(storage(QStringLiteral("wide")));
    for (int i = 0; i < 10000; ++i)
        items.push_back(stream(QStringLiteral("wide/__substg1.0_%1").arg(i, 8, 16, QLatin1Char('0')), i % 300));
    for (int i = 0; i < 2000; ++i) {
        const QString name = QStringLiteral("__attach_version1.0_#%1").arg(i, 8, 16, QLatin1Char('0')).toUpper();
        items.push_back(storage(name));
        items.push_back(stream(name + QStringLiteral("/__properties_version1.0"), 8 + i % 5 * 16));
    }
    writeTree(path(QStringLiteral("many.cfb")), items);
    expectReadBack(path(QStringLiteral("many.cfb")), items);
}

// More than 109 FAT sectors (a file past 7 MB): the rest of the FAT is listed
// in a chain of DIFAT sectors, here two.
TEST_F(CompoundFileTest, LargeStreamsGrowTheDifat)
{
    const std::vector<Item> items = {
        stream(QStringLiteral("a"), 100),
        stream(QStringLiteral("big"), 16 * 1024 * 1024 + 3, 65536),
        stream(QStringLiteral("b"), 3000),
        stream(QStringLiteral("whole"), 3 * 1024 * 1024 + 100),
        stream(QStringLiteral("c"), 4095, 1000),
    };
    writeTree(path(QStringLiteral("large.cfb")), items);
    expectReadBack(path(QStringLiteral("large.cfb")), items);
    const QJsonObject dump = readWithOlefile(path(QStringLiteral("large.cfb")));
    EXPECT_GT(dump.value(QStringLiteral("fat_sectors")).toInt(), 109 + 127);
    EXPECT_EQ(dump.value(QStringLiteral("difat_sectors")).toInt(), 2);
}

// Files past 2 GB (streams up to the format's 2 GB each). Slow and 2.4 GB of
// disk: run by hand with --gtest_also_run_disabled_tests.
TEST_F(CompoundFileTest, DISABLED_FileBeyondTwoGigabytesReadsBack)
{
    const std::vector<Item> items = {
        stream(QStringLiteral("first"), 1200 * 1024 * 1024, 1 << 20),
        stream(QStringLiteral("small"), 100),
        stream(QStringLiteral("second"), 1200 * 1024 * 1024),
        stream(QStringLiteral("last"), 5000),
    };
    writeTree(path(QStringLiteral("huge.cfb")), items);
    expectReadBack(path(QStringLiteral("huge.cfb")), items);
}

TEST_F(CompoundFileTest, NamesOutsideTheFormatAreRefused)
{
    FILE *file = std::fopen(QFile::encodeName(path(QStringLiteral("names.cfb"))).constData(), "w+b");
    ASSERT_NE(file, nullptr);
    {
        CompoundFile compound(file, QString(), messageClassId);
        CompoundStorage &root = compound.root();
        for (const QString &name : {QString(), QString(32, u'x'), QStringLiteral("a/b"), QStringLiteral("a\\b"),
                                    QStringLiteral("a:b"), QStringLiteral("a!b")}) {
            EXPECT_THROW(root.addStream(name, "x"), std::invalid_argument) << name.toStdString();
            EXPECT_THROW(root.addStorage(name), std::invalid_argument) << name.toStdString();
            EXPECT_THROW(root.openStream(name), std::invalid_argument) << name.toStdString();
        }
        root.addStream(QString(31, u'x'), "x");
        // Names compare without case: two that differ only there collide.
        CompoundStorage s = root.addStorage(QStringLiteral("Dati"));
        s.addStream(QStringLiteral("Nome"), "1");
        s.addStream(QStringLiteral("nOME"), "2");
        EXPECT_THROW(compound.finish(), std::invalid_argument);
    }
    std::fclose(file);
}

TEST_F(CompoundFileTest, OneStreamOpenAtATime)
{
    FILE *file = std::fopen(QFile::encodeName(path(QStringLiteral("open.cfb"))).constData(), "w+b");
    ASSERT_NE(file, nullptr);
    {
        CompoundFile compound(file, QString(), messageClassId);
        CompoundStorage &root = compound.root();
        CompoundStorage sub = root.addStorage(QStringLiteral("sub"));
        store::msg::CompoundStream first = root.openStream(QStringLiteral("first"));
        first.write("abc");
        EXPECT_THROW(sub.openStream(QStringLiteral("second")), std::logic_error);
        EXPECT_THROW(root.addStream(QStringLiteral("third"), "x"), std::logic_error);
        EXPECT_THROW(compound.finish(), std::logic_error);
        first.close();
        EXPECT_THROW(first.write("more"), std::logic_error);
        {
            // Destroying an open stream closes it.
            store::msg::CompoundStream second = sub.openStream(QStringLiteral("second"));
            second.write(QByteArray(5000, 'z'));
        }
        root.addStream(QStringLiteral("third"), "x");
        compound.finish();
    }
    std::fclose(file);
    expectReadBack(path(QStringLiteral("open.cfb")), {{QStringLiteral("sub"), true, {}, 0},
                                                      {QStringLiteral("first"), false, "abc", 0},
                                                      {QStringLiteral("sub/second"), false, QByteArray(5000, 'z'), 0},
                                                      {QStringLiteral("third"), false, "x", 0}});
}

// A file that takes no bytes (a full disk): the failure reaches the caller,
// from write() or finish(), or for a small file that stdio still buffers,
// from the flush that the caller makes.
TEST_F(CompoundFileTest, WriteFailuresAreReported)
{
    for (const qsizetype size : {qsizetype(100), qsizetype(3 * 1024 * 1024)}) {
        SCOPED_TRACE(size);
        FILE *file = std::fopen("/dev/full", "r+b");
        ASSERT_NE(file, nullptr);
        bool thrown = false;
        {
            CompoundFile compound(file, QString(), messageClassId);
            try {
                store::msg::CompoundStream s = compound.root().openStream(QStringLiteral("data"));
                s.write(QByteArray(size, 'd'));
            } catch (const store::Error &) {
                thrown = true;
            }
            try {
                compound.finish();
            } catch (const store::Error &) {
                thrown = true;
            }
        }
        EXPECT_TRUE(thrown || std::fflush(file) != 0);
        EXPECT_EQ(thrown, size > 1024 * 1024);
        EXPECT_NE(std::ferror(file), 0);
        std::fclose(file);
    }
}

// A stream may hold 2 GB at most: readers of the format ignore the size's
// upper half. Written to /dev/null, so it costs no disk.
TEST_F(CompoundFileTest, StreamsStopAtTwoGigabytes)
{
    FILE *file = std::fopen("/dev/null", "r+b");
    ASSERT_NE(file, nullptr);
    {
        CompoundFile compound(file, QString(), messageClassId);
        store::msg::CompoundStream s = compound.root().openStream(QStringLiteral("big"));
        const QByteArray chunk(1 << 20, 'b');
        for (int i = 0; i < 2048; ++i)
            s.write(chunk);
        try {
            s.write("x");
            ADD_FAILURE() << "a stream of more than 2 GB was accepted";
        } catch (const store::Error &e) {
            EXPECT_EQ(e.kind(), store::ErrorKind::NotPossible);
        }
    }
    std::fclose(file);
}

}  // namespace
