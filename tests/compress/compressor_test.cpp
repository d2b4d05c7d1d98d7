// Attachment compression against a real data-file store; every archive is
// checked with Info-ZIP's unzip.
#include "compress/compressor.h"

#include "store/application.h"
#include "store/backend.h"
#include "store/datafile/datafile.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <optional>

#include <sys/stat.h>

using namespace store;
using compress::AttachmentCompressor;

namespace {

using Attached = std::vector<std::pair<QString, QByteArray>>;

// ---------------------------------------------------------------------------
// unzip

struct UnzipResult {
    // Starts at -1 so a run that never happened or never finished can't be mistaken for a
    // successful exit code of 0.
    int exitCode = -1;
    QByteArray out;
};

UnzipResult unzip(const QStringList &args)
{
    // A missing unzip is a test failure, not a skip, so the archive checks can never pass without
    // running.
    const QString program = QStandardPaths::findExecutable(QStringLiteral("unzip"));
    if (program.isEmpty()) {
        ADD_FAILURE() << "Info-ZIP unzip is not installed: the archives cannot be checked (apt-get install unzip)";
        return {};
    }
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // C.UTF-8 makes unzip print entry names as UTF-8, which the callers decode with fromUtf8, so a
    // name such as "relazione è.pdf" comes back whole.
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("C.UTF-8"));
    p.setProcessEnvironment(env);
    p.start(program, args);
    // A hung unzip is given up on after 60 seconds.
    if (!p.waitForFinished(60000)) {
        ADD_FAILURE() << "unzip did not finish: " << p.errorString().toStdString();
        return {};
    }
    // A crash reports -1, the same as a run that never finished.
    return {p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1, p.readAllStandardOutput()};
}

/// Checks that `zipFile` is a sound archive holding exactly one entry, and
/// gives that entry's name and content.
std::optional<std::pair<QString, QByteArray>> soleEntry(const QString &zipFile)
{
    // "-t" tests every entry; a damaged archive fails here, before its names are listed.
    const UnzipResult test = unzip({QStringLiteral("-t"), zipFile});
    if (test.exitCode != 0) {
        ADD_FAILURE() << "unzip -t " << zipFile.toStdString() << " failed:\n" << test.out.toStdString();
        return std::nullopt;
    }
    // "-Z1" lists only the entry names, one per line.
    const QStringList names = QString::fromUtf8(unzip({QStringLiteral("-Z1"), zipFile}).out).split(
        QLatin1Char('\n'), Qt::SkipEmptyParts);
    if (names.size() != 1) {
        ADD_FAILURE() << zipFile.toStdString() << " holds " << names.size() << " entries";
        return std::nullopt;
    }
    // "-p" writes the entry's content to standard output, which becomes the returned bytes.
    return std::pair{names.first(), unzip({QStringLiteral("-p"), zipFile, names.first()}).out};
}

// ---------------------------------------------------------------------------
// A store item whose attachments fail on request

struct Faults {
    // Compared with the index passed to Item; the tests number attachments from 1, so 0 selects
    // none.
    int saveAt = 0;       // SaveAsFile of the attachment at this index fails
    // The counters below are raised before the comparison, so the first call counts as 1 and 0
    // never matches.
    int addAt = 0;        // the n-th call of Add fails ...
    // Makes the failing Add attach the file first, so the item gains an attachment even though the
    // call reports an error.
    bool addAttaches = false;  // ... after attaching the file all the same
    int removeAt = 0;     // the n-th call of Remove fails
    // One pair of counters per FaultyItem, shared by every wrapper that item's Attachments() hands
    // out.
    int adds = 0, removes = 0;
};

class FaultyAttachment : public Attachment {
public:
    // Whether SaveAsFile fails is fixed when the wrapper is made; the name still comes from the
    // real attachment.
    FaultyAttachment(AttachmentPtr inner, bool failSave) : inner_(std::move(inner)), failSave_(failSave) {}
    QString FileName() override { return inner_->FileName(); }
    void SaveAsFile(const QString &path) override
    {
        // The throw comes before the real save, so no file is written for that attachment.
        if (failSave_)
            throw Error(ErrorKind::Permission, QStringLiteral("injected: cannot save"));
        inner_->SaveAsFile(path);
    }

private:
    AttachmentPtr inner_;
    bool failSave_;
};

class FaultyAttachments : public Attachments {
public:
    // Keeps a reference to the item's Faults, so the counts run across repeated Attachments()
    // calls; the FaultyItem must outlive this object.
    FaultyAttachments(AttachmentsPtr inner, Faults &faults) : inner_(std::move(inner)), f_(faults) {}
    int Count() override { return inner_->Count(); }
    AttachmentPtr Item(int index) override
    {
        // A new wrapper for each Item call; only the attachment whose index equals saveAt fails to
        // save.
        return std::make_shared<FaultyAttachment>(inner_->Item(index), index == f_.saveAt);
    }
    void Remove(int index) override
    {
        // The failing call skips the real Remove, so that attachment stays on the item.
        if (++f_.removes == f_.removeAt)
            throw Error(ErrorKind::InUse, QStringLiteral("injected: cannot remove"));
        inner_->Remove(index);
    }
    AttachmentPtr Add(const QString &path, int type) override
    {
        // On the chosen call the real Add runs only when addAttaches is set, and the error is
        // thrown either way.
        if (++f_.adds == f_.addAt) {
            if (f_.addAttaches)
                inner_->Add(path, type);
            throw Error(ErrorKind::Temporary, QStringLiteral("injected: cannot add"));
        }
        return inner_->Add(path, type);
    }

private:
    AttachmentsPtr inner_;
    Faults &f_;
};

// Every call goes to the real item; only Attachments is wrapped to inject the faults.
class FaultyItem : public Item {
public:
    // Faults is taken by value, so each wrapped item starts with counters at zero whatever it was
    // given.
    FaultyItem(ItemPtr inner, Faults faults) : inner_(std::move(inner)), f_(faults) {}
    int Type() const override { return inner_->Type(); }
    QString MessageClass() const override { return inner_->MessageClass(); }
    QString Subject() override { return inner_->Subject(); }
    QDateTime ReceivedTime() override { return inner_->ReceivedTime(); }
    QDateTime CreationTime() override { return inner_->CreationTime(); }
    QDateTime LastModificationTime() override { return inner_->LastModificationTime(); }
    std::int64_t Size() override { return inner_->Size(); }
    int FlagStatus() override { return inner_->FlagStatus(); }
    QString EntryID() override { return inner_->EntryID(); }
    AttachmentsPtr Attachments() override { return std::make_shared<FaultyAttachments>(inner_->Attachments(), f_); }
    ItemPtr Copy() override { return inner_->Copy(); }
    void SaveAs(const QString &path) override { inner_->SaveAs(path); }
    void Save() override { inner_->Save(); }
    void Delete() override { inner_->Delete(); }
    // Copy and Move return the real results unwrapped, so no fault follows an item they produce.
    ItemPtr Move(const FolderPtr &folder) override { return inner_->Move(folder); }

private:
    ItemPtr inner_;
    Faults f_;
};

/// libzip, failing as a whole on the n-th file, or refusing (a result of
/// failure) the files of one name.
class ScriptedPacker : public compress::Packer {
public:
    // Counts every pack call, refused ones included; 0 never throws.
    int throwAt = 0;
    QString refuse;
    // When false, the real packer gets no pump, so only the compressor's own pump calls are
    // counted.
    bool pumpWhilePacking = true;
    int calls = 0;
    bool pack(const QString &file, const QString &archive, const QString &entryName,
              const std::function<void()> *pumpEvents) override
    {
        if (++calls == throwAt)
            throw Error(ErrorKind::NotPossible, QStringLiteral("injected: packer unusable"));
        // Matches the input's base name; a refused file returns false without touching the archive
        // path.
        if (QFileInfo(file).fileName() == refuse)
            return false;
        return real.pack(file, archive, entryName, pumpWhilePacking ? pumpEvents : nullptr);
    }
    compress::LibzipPacker real;
};

// ---------------------------------------------------------------------------
// Fixture: a data-file store and a private temporary root (TMPDIR)

class Compression : public ::testing::Test {
protected:
    void SetUp() override
    {
        // QTemporaryDir fails silently, so its validity is checked before any path under it is
        // used.
        ASSERT_TRUE(base.isValid());
        tmpRoot = base.filePath(QStringLiteral("tmp"));
        ASSERT_TRUE(QDir().mkpath(tmpRoot));
        // Both the value and whether the variable was set are kept, so TearDown can restore an
        // unset TMPDIR as unset rather than empty.
        savedTmp = qgetenv("TMPDIR");
        hadTmp = qEnvironmentVariableIsSet("TMPDIR");
        qputenv("TMPDIR", QFile::encodeName(tmpRoot));
        // Confirms that Qt's temporary path now follows TMPDIR, so everything the compressor
        // leaves behind lands under tmpRoot.
        ASSERT_EQ(QDir::tempPath(), tmpRoot);

        const QString path = base.filePath(QStringLiteral("archivio.pst"));
        // The data file is opened at a fresh path and closed at once, so it is on disk before the
        // profile opens it as a store.
        openDataFile(path, true)->close();
        Profile profile;
        profile.stores.push_back(StoreEntry{QStringLiteral("datafile"), path, QStringLiteral("Archivio"), {}, 0});
        app = createApplication(profile);
        // Item(1) is the profile's only store; an Inbox is added to it to receive the test mail.
        inbox = app->GetNamespace(QStringLiteral("MAPI"))->Folders()->Item(1)->Folders()->Add(QStringLiteral("Inbox"),
                                                                                                olFolderInbox);
    }
    void TearDown() override
    {
        if (hadTmp)
            qputenv("TMPDIR", savedTmp);
        else
            qunsetenv("TMPDIR");
    }

    ItemPtr itemWith(const Attached &attachments)
    {
        // deliver belongs to the backend folder; the cast on a reference throws std::bad_cast if
        // the inbox is of another type.
        return dynamic_cast<BackendFolder &>(*inbox).deliver(testsupport::mailRecord(
            QStringLiteral("allegati"), QDateTime(QDate(2006, 3, 4), QTime(10, 0)), attachments));
    }

    /// The item's attachments as (file name, content), in order.
    Attached attachmentsOf(Item &item)
    {
        Attached out;
        AttachmentsPtr atts = item.Attachments();
        const QString scratch = base.filePath(QStringLiteral("scratch"));
        // Attachments are numbered from 1; each one is saved to the same scratch path, overwriting
        // the one before, and read back.
        for (int k = 1; k <= atts->Count(); ++k) {
            atts->Item(k)->SaveAsFile(scratch);
            QFile f(scratch);
            EXPECT_TRUE(f.open(QIODevice::ReadOnly));
            out.emplace_back(atts->Item(k)->FileName(), f.readAll());
        }
        return out;
    }

    /// The entries of the temporary root; empty when nothing was left.
    QStringList leftBehind() const
    {
        // Hidden and system entries are listed too, so a leftover dotfile or socket still counts.
        return QDir(tmpRoot).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System);
    }

    /// Everything below the temporary root but the directories (which a
    /// compressor keeps for its next calls); empty when no file was left.
    QStringList filesLeft() const
    {
        QStringList out;
        QDirIterator it(tmpRoot, QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System,
                        QDirIterator::Subdirectories);
        while (it.hasNext()) {
            const QFileInfo info(it.next());
            // A symlink to a directory is reported even though it passes as a directory.
            if (!info.isDir() || info.isSymLink())
                out << info.filePath();
        }
        return out;
    }

    /// Checks that `zipBytes` is an archive holding exactly `content` under an
    /// entry "<temporary root>/vestrano-PID-XXXXXX/<k>/<name>" without the leading
    /// "/"; gives the entry name.
    QString expectArchive(const QByteArray &zipBytes, const QString &name, const QByteArray &content)
    {
        const QString zipFile = base.filePath(QStringLiteral("check.zip"));
        QFile f(zipFile);
        // Truncate keeps bytes of an earlier, longer archive out of this check.
        EXPECT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
        f.write(zipBytes);
        f.close();
        const auto entry = soleEntry(zipFile);
        if (!entry)
            return {};
        // mid(1) drops the leading "/" of tmpRoot because entry names are stored without it; for a
        // tmpRoot of /x/tmp a match is "x/tmp/vestrano-4711-aB3dE9/1/report.doc".
        const QRegularExpression shape(QLatin1Char('^') + QRegularExpression::escape(tmpRoot.mid(1)) +
                                       QStringLiteral("/vestrano-[0-9]+-[A-Za-z0-9]{6}/[0-9]+/") +
                                       QRegularExpression::escape(name) + QLatin1Char('$'));
        EXPECT_TRUE(shape.match(entry->first).hasMatch()) << "entry name: " << entry->first.toStdString();
        EXPECT_EQ(entry->second, content) << "content of " << name.toStdString();
        // The entry name is returned so callers can check that two archives used different
        // numbered directories.
        return entry->first;
    }

    // base is declared first, so it is destroyed after app, inbox and the other members that use
    // files inside it.
    QTemporaryDir base;
    QString tmpRoot;
    QByteArray savedTmp;
    bool hadTmp = false;
    std::shared_ptr<Application> app;
    FolderPtr inbox;
};

QByteArray mixedContent(int seed, int size)
{
    QByteArray out;
    // A xorshift32 generator started from a fixed value plus the seed, so each seed gives its own
    // repeatable bytes.
    quint32 x = 2463534242u + quint32(seed);
    while (out.size() < size) {
        // Each round adds a text line that compresses well and 64 pseudo-random bytes that don't,
        // so the content looks like a real document.
        out += QByteArrayLiteral("Relazione trimestrale, riga ") + QByteArray::number(out.size()) + '\n';
        for (int i = 0; i < 64; ++i) {
            x ^= x << 13, x ^= x >> 17, x ^= x << 5;
            out += char(x & 0xff);
        }
    }
    // The last round can overshoot, so the result is cut to exactly size bytes.
    out.truncate(size);
    return out;
}

QStringList namesOf(const Attached &attached)
{
    QStringList names;
    for (const auto &a : attached)
        names << a.first;
    return names;
}

// ---------------------------------------------------------------------------

TEST(ArchivePath, DropsThreeCharactersOfTheFileNameAndAddsZip)
{
    // The last three characters of the file name are replaced by "zip": "report.doc" loses "doc"
    // and becomes "report.zip".
    const struct {
        const char *path, *archive;
    } cases[] = {
        {"/t/v/1/report.doc", "/t/v/1/report.zip"},
        {"/t/v/1/a.docx", "/t/v/1/a.dzip"},
        {"/t/v/1/notes.gz", "/t/v/1/noteszip"},
        {"/t/v/1/README", "/t/v/1/REAzip"},
        {"/t/v/1/DATA.ZIP", "/t/v/1/DATA.zip"},
        {"/t/v/1/abc", "/t/v/1/zip"},
        {"/t/v/1/ab", "/t/v/1/zip"},  // shorter names stay inside their directory
        {"/t/v/1/a", "/t/v/1/zip"},
    };
    for (const auto &c : cases)
        EXPECT_EQ(compress::archivePathFor(QString::fromUtf8(c.path)), QString::fromUtf8(c.archive)) << c.path;
    // A character of two UTF-16 units is dropped whole, never split.
    EXPECT_EQ(compress::archivePathFor(QStringLiteral("/t/1/a\U0001F600xy")), QStringLiteral("/t/1/azip"));
    // The entry name is the full path without its leading "/".
    EXPECT_EQ(compress::entryNameFor(QStringLiteral("/tmp/vestrano-ab12CD/1/report.doc")),
              QStringLiteral("tmp/vestrano-ab12CD/1/report.doc"));
}

TEST_F(Compression, ReplacesEachAttachmentByItsArchiveInOrderAndLeavesNothingBehind)
{
    const QByteArray doc = mixedContent(1, 30000);
    const QByteArray photos = QByteArrayLiteral("PK\x05\x06") + QByteArray(18, '\0');  // an empty ZIP archive
    ItemPtr item = itemWith({{QStringLiteral("report.doc"), doc}, {QStringLiteral("photos.zip"), photos}});

    // While the call works, its files live in one private directory.
    QStringList seen;
    mode_t mode = 0;
    // The callback is the compressor's event pump; here it records what is in the temporary root
    // each time it runs.
    AttachmentCompressor compressor([&] {
        seen = leftBehind();
        struct stat st;
        // The mode is read only when exactly one entry exists, the compressor's working directory.
        if (seen.size() == 1 && ::stat(QFile::encodeName(QDir(tmpRoot).filePath(seen.first())).constData(), &st) == 0)
            mode = st.st_mode;
    });
    compressor.comprimiallegati(*item);

    // At least one pump call saw exactly one entry, so the work ran in a single directory.
    ASSERT_EQ(seen.size(), 1);
    EXPECT_TRUE(seen.first().startsWith(QLatin1String("vestrano-")));
    EXPECT_TRUE(S_ISDIR(mode));
    // 0700 keeps other users out of the directory while attachments sit in it.
    EXPECT_EQ(mode & 07777, 0700u) << std::oct << mode;
    const Attached after = attachmentsOf(*item);
    // photos.zip keeps its name and bytes: a name ending in "zip" is put back as it is, not packed
    // again.
    ASSERT_EQ(namesOf(after), QStringList({QStringLiteral("report.zip"), QStringLiteral("photos.zip")}));
    const QString entry = expectArchive(after[0].second, QStringLiteral("report.doc"), doc);
    // The first attachment is packed in subdirectory 1.
    EXPECT_TRUE(entry.contains(QLatin1String("/1/report.doc")));
    EXPECT_EQ(after[1].second, photos);
    // filecompresso gives the path used for the last attachment handled, here the second one, in
    // subdirectory 2.
    EXPECT_EQ(compressor.filecompresso(), QDir(tmpRoot).filePath(seen.first()) + QStringLiteral("/2/photos.zip"));
    EXPECT_EQ(filesLeft(), QStringList());

    // The next call works in the same emptied directory; the directory goes
    // with the compressor.
    ItemPtr second = itemWith({{QStringLiteral("second.doc"), doc}});
    compressor.comprimiallegati(*second);
    // The second call reuses the same directory rather than creating a new one.
    EXPECT_EQ(leftBehind(), seen);
    EXPECT_EQ(filesLeft(), QStringList());
    expectArchive(attachmentsOf(*second)[0].second, QStringLiteral("second.doc"), doc);

    // The changes are the item's own and are stored by the caller's Save.
    item->Save();
    // Reading the item again by EntryID through the namespace shows that Save, not the compressor,
    // stored the new attachments.
    ItemPtr reread = app->GetNamespace(QStringLiteral("MAPI"))->GetItemFromID(item->EntryID());
    EXPECT_EQ(namesOf(attachmentsOf(*reread)), namesOf(after));
}

TEST_F(Compression, ThePrivateDirectoriesGoWithTheCompressor)
{
    ItemPtr item = itemWith({{QStringLiteral("a.doc"), mixedContent(2, 5000)}, {QStringLiteral("b.txt"), "b"}});
    {
        AttachmentCompressor compressor([] {});
        compressor.comprimiallegati(*item);
        EXPECT_EQ(leftBehind().size(), 1);
    }
    // Leaving the scope destroyed the compressor, and its directory went with it.
    EXPECT_EQ(leftBehind(), QStringList());
}

TEST_F(Compression, NamesFollowTheArchivePathRuleAndZipNamesArePutBackAsTheyAre)
{
    const struct {
        const char *name, *attached;
        bool packed;
    } cases[] = {
        {"report.doc", "report.zip", true}, {"a.docx", "a.dzip", true},
        {"notes.gz", "noteszip", true},     {"README", "REAzip", true},
        {"photos.zip", "photos.zip", false}, {"zip", "zip", false},
        {"xzip", "xzip", false},             {"DATA.ZIP", "DATA.zip", true},
        {"Old.Zip", "Old.zip", true},        {"ab", "zip", true},
        {"relazione è.pdf", "relazione è.zip", true},
    };
    Attached given;
    // Each attachment gets its own seed, so a mix-up between attachments shows as wrong content.
    int seed = 0;
    for (const auto &c : cases)
        given.emplace_back(QString::fromUtf8(c.name), mixedContent(++seed, 5000));
    ItemPtr item = itemWith(given);

    AttachmentCompressor compressor([] {});
    compressor.comprimiallegati(*item);

    const Attached after = attachmentsOf(*item);
    ASSERT_EQ(after.size(), std::size(cases));
    for (size_t i = 0; i < after.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(after[i].first, QString::fromUtf8(cases[i].attached));
        // A packed attachment must unpack to its original name and bytes; an unpacked one must
        // come back byte for byte.
        if (cases[i].packed)
            expectArchive(after[i].second, given[i].first, given[i].second);
        else
            EXPECT_EQ(after[i].second, given[i].second);
    }
    EXPECT_EQ(filesLeft(), QStringList());
}

TEST_F(Compression, AttachmentsOfTheSameNameKeepTheirOwnContent)
{
    const QByteArray one = mixedContent(7, 4000), two = mixedContent(8, 6000);
    ItemPtr item = itemWith({{QStringLiteral("report.doc"), one}, {QStringLiteral("report.doc"), two},
                             {QStringLiteral("a.zip"), "A"}, {QStringLiteral("a.zip"), "B"}});
    // A temporary compressor is destroyed at the end of the statement, which also removes its
    // directory.
    AttachmentCompressor([] {}).comprimiallegati(*item);

    const Attached after = attachmentsOf(*item);
    ASSERT_EQ(namesOf(after), QStringList({QStringLiteral("report.zip"), QStringLiteral("report.zip"),
                                           QStringLiteral("a.zip"), QStringLiteral("a.zip")}));
    const QString first = expectArchive(after[0].second, QStringLiteral("report.doc"), one);
    const QString second = expectArchive(after[1].second, QStringLiteral("report.doc"), two);
    // Two "report.doc" files end up in different numbered directories, so neither overwrites the
    // other.
    EXPECT_NE(first, second);
    EXPECT_EQ(after[2].second, QByteArray("A"));
    EXPECT_EQ(after[3].second, QByteArray("B"));
    EXPECT_EQ(filesLeft(), QStringList());
}

TEST_F(Compression, AFileThatCannotBePackedIsAttachedUnpacked)
{
    const QByteArray doc = mixedContent(3, 3000), sheet = mixedContent(4, 3000);
    ItemPtr item = itemWith({{QStringLiteral("report.doc"), doc}, {QStringLiteral("sheet.xls"), sheet}});
    auto packer = std::make_unique<ScriptedPacker>();
    // Only report.doc is refused; sheet.xls goes to the real packer.
    packer->refuse = QStringLiteral("report.doc");
    AttachmentCompressor compressor([] {}, std::move(packer));
    compressor.comprimiallegati(*item);

    const Attached after = attachmentsOf(*item);
    // The refused file keeps its name and bytes and its place, ahead of the packed one.
    ASSERT_EQ(namesOf(after), QStringList({QStringLiteral("report.doc"), QStringLiteral("sheet.zip")}));
    EXPECT_EQ(after[0].second, doc);
    expectArchive(after[1].second, QStringLiteral("sheet.xls"), sheet);
    EXPECT_EQ(filesLeft(), QStringList());
}

TEST_F(Compression, AFailureAtAnyStepLeavesTheItemAsItWas)
{
    const struct {
        const char *what;
        Faults faults;
        int packerThrowsAt;
    } cases[] = {
        {"saving the second attachment", {.saveAt = 2}, 0},
        {"the packer, at the second file", {}, 2},
        {"the first Add", {.addAt = 1}, 0},
        {"the third Add", {.addAt = 3}, 0},
        {"the third Add, after attaching", {.addAt = 3, .addAttaches = true}, 0},
        {"the first Remove", {.removeAt = 1}, 0},
        {"the last Remove", {.removeAt = 3}, 0},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const Attached given = {{QStringLiteral("report.doc"), mixedContent(1, 2000)},
                                {QStringLiteral("photos.zip"), mixedContent(2, 1000)},
                                {QStringLiteral("report.doc"), mixedContent(3, 3000)}};
        ItemPtr item = itemWith(given);
        // The wrapper gets its own copy of the faults, so counters start at zero in every case.
        FaultyItem faulty(item, c.faults);
        auto packer = std::make_unique<ScriptedPacker>();
        packer->throwAt = c.packerThrowsAt;
        AttachmentCompressor compressor([] {}, std::move(packer));

        EXPECT_THROW(compressor.comprimiallegati(faulty), Error);
        // The check reads the real item, not the wrapper, to see what the failed call actually
        // left behind.
        EXPECT_EQ(attachmentsOf(*item), given);
        // Even after a failure, no file is left below the temporary root.
        EXPECT_EQ(filesLeft(), QStringList());
    }
}

TEST_F(Compression, AnItemWithoutAttachmentsIsLeftUntouched)
{
    ItemPtr item = itemWith({});
    int pumps = 0;
    AttachmentCompressor compressor([&] { ++pumps; });
    compressor.comprimiallegati(*item);
    EXPECT_EQ(item->Attachments()->Count(), 0);
    // With nothing to do, the pump is never called.
    EXPECT_EQ(pumps, 0);
    EXPECT_TRUE(compressor.filecompresso().isEmpty());
    EXPECT_EQ(filesLeft(), QStringList());
}

TEST_F(Compression, AHundredAttachmentsAreHandledAndMoreAreRefusedWhole)
{
    for (const int n : {100, 101}) {
        SCOPED_TRACE(n);
        Attached given;
        for (int k = 1; k <= n; ++k)
            given.emplace_back(QStringLiteral("nota%1.txt").arg(k), QByteArray::number(k).repeated(50));
        ItemPtr item = itemWith(given);
        AttachmentCompressor compressor([] {});
        // The branch is chosen by compress::kMaxAttachments, the same limit the compressor
        // applies.
        if (n <= compress::kMaxAttachments) {
            compressor.comprimiallegati(*item);
            const Attached after = attachmentsOf(*item);
            ASSERT_EQ(int(after.size()), n);
            for (int k = 1; k <= n; ++k)
                EXPECT_EQ(after[k - 1].first, QStringLiteral("nota%1.zip").arg(k));
            // The last of the hundred is checked as a real archive.
            expectArchive(after[99].second, QStringLiteral("nota100.txt"), given[99].second);
        } else {
            EXPECT_THROW(compressor.comprimiallegati(*item), Error);
            // A refused item keeps every original attachment, with no partial work applied.
            EXPECT_EQ(attachmentsOf(*item), given);
        }
        EXPECT_EQ(filesLeft(), QStringList());
    }
}

TEST_F(Compression, PendingEventsArePumpedAfterEachAttachmentInEveryPassAndWhilePacking)
{
    const Attached given = {{QStringLiteral("report.doc"), mixedContent(1, 200000)},
                            {QStringLiteral("photos.zip"), "PK"},
                            {QStringLiteral("sheet.xls"), mixedContent(2, 1000)}};
    // Without the packer's own calls: once per attachment in each of the three passes.
    {
        int pumps = 0;
        auto packer = std::make_unique<ScriptedPacker>();
        packer->pumpWhilePacking = false;
        ItemPtr item = itemWith(given);
        AttachmentCompressor(([&] { ++pumps; }), std::move(packer)).comprimiallegati(*item);
        EXPECT_EQ(pumps, 3 * 3);
    }
    // libzip's progress reports pump as well, for each file packed.
    {
        int pumps = 0;
        ItemPtr item = itemWith(given);
        AttachmentCompressor([&] { ++pumps; }).comprimiallegati(*item);
        // The two packed files, report.doc and sheet.xls, each pump at least once through libzip's
        // progress reports; photos.zip is not packed.
        EXPECT_GE(pumps, 3 * 3 + 2);
    }
}

TEST(Zipstampa, PumpsEventsAndLetsNoFailureOut)
{
    int calls = 0;
    std::function<void()> count = [&] { ++calls; };
    // Called with no archive and progress 0.5, it pumps exactly once.
    compress::zipstampa(nullptr, 0.5, &count);
    EXPECT_EQ(calls, 1);
    std::function<void()> fail = [] { throw std::runtime_error("pump failed"); };
    // A throwing pump is absorbed inside zipstampa, as is a missing pump.
    EXPECT_NO_THROW(compress::zipstampa(nullptr, 0.5, &fail));
    EXPECT_NO_THROW(compress::zipstampa(nullptr, 1.0, nullptr));
}

TEST(LibzipPacker, NeverReplacesAnExistingFileAndLeavesNoArchiveOnFailure)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString input = dir.filePath(QStringLiteral("DATA.ZIP"));
    QFile f(input);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("original");
    f.close();
    compress::LibzipPacker packer;

    // As on a file system that ignores case: the archive path is the input.
    EXPECT_FALSE(packer.pack(input, input, compress::entryNameFor(input), nullptr));
    ASSERT_TRUE(f.open(QIODevice::ReadOnly));
    EXPECT_EQ(f.readAll(), QByteArray("original"));
    f.close();

    const QString archive = dir.filePath(QStringLiteral("missing.zip"));
    // A missing input makes pack fail without leaving a partial archive behind.
    EXPECT_FALSE(packer.pack(dir.filePath(QStringLiteral("missing.txt")), archive, QStringLiteral("x"), nullptr));
    EXPECT_FALSE(QFile::exists(archive));
}

}  // namespace
