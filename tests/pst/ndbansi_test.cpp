// ANSI files (Outlook 97-2002, wVer 14): read like Unicode ones, refused
// for writing. No ANSI sample is at hand, so the test makes one from a
// Unicode file (support/ansipst.h); pffinfo and pypff, which know ANSI
// files, check that the result is one before this layer reads it.
#include "ndbsequence.h"
#include "store/pst/messaging/messaging.h"
#include "store/pst/ndb/format.h"
#include "store/pst/ndb/internal.h"

#include "support/ansipst.h"

#include "support/testsupport.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;
using namespace pst;
using namespace pst::ndb;
using namespace pst::ndb::format;

// A store of the messaging layer with what stresses the trees: a folder, a
// message whose body goes over one block (an XBLOCK in a subnode), an
// attachment, and enough nodes for BTrees of two levels.
void writeSampleStore(const fs::path &path)
{
    auto file = PstFile::create(path.string());
    const std::array<std::uint8_t, 16> uid = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    messaging::StoreBuilder store("Archivio ANSI", uid, 133500000000000000ull,
                                  [&](messaging::NidType t) { return file->newNid(std::uint8_t(t)); });
    const Nid folder = store.addFolder(store.ipmSubtree(), "Posta in arrivo");
    for (int i = 0; i < 40; ++i) {
        messaging::Message m;
        m.properties.setString(ltp::makeTag(0x0037, ltp::PtypString), "Messaggio " + std::to_string(i));
        m.properties.setString(ltp::makeTag(0x001A, ltp::PtypString), "IPM.Note");
        m.properties.setString(ltp::makeTag(0x1000, ltp::PtypString), std::string(i == 0 ? 20000 : 300, 'x'));
        if (i % 10 == 0) {
            ltp::PropertySet a;
            a.setString(ltp::makeTag(0x3707, ltp::PtypString), "dati.bin");
            a.setBinary(ltp::makeTag(0x3701, ltp::PtypBinary), ndbsequence::bytesOf(std::uint32_t(i), 9000));
            m.attachments.push_back(a);
        }
        store.addMessage(folder, m);
    }
    messaging::writeStore(store, *file);
    file->close();
}

class NdbAnsi : public ::testing::TestWithParam<const char *> {
protected:
    void SetUp() override
    {
        dir = fs::temp_directory_path() / ("ndbansi-" + std::to_string(::getpid()));
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    void TearDown() override { fs::remove_all(dir); }
    fs::path dir;
};

int run(const std::string &command)
{
    return std::system((command + " > /dev/null 2>&1").c_str());
}

TEST_P(NdbAnsi, ReadLikeTheUnicodeFileAndRefusedForWriting)
{
    const std::string source = GetParam();
    const fs::path unicode = dir / "unicode.pst", ansi = dir / "ansi.pst";
    if (source == "engine") {
        writeSampleStore(unicode);
    } else {
        const fs::path original = fs::path(testsupport::pstCorpusDir().toStdString()) / source;
        if (!fs::exists(original))
            GTEST_SKIP() << "no corpus";
        fs::copy_file(original, unicode);
    }
    testsupport::writeAnsiCopy(unicode, ansi);
    ASSERT_EQ(probe(ansi.string()), FileKind::Ansi);

    // Readers that know ANSI files take it for one, with the same folders.
    if (run("command -v pffinfo") == 0) {
        EXPECT_EQ(run("pffinfo '" + ansi.string() + "'"), 0);
    }
    // Every folder's name, its number of messages and their subjects.
    const std::string folders = "/usr/bin/python3 -c \"import pypff,sys\n"
                                "def walk(x):\n"
                                "  for s in x.sub_folders:\n"
                                "    print(s.name, s.number_of_sub_messages, [m.subject for m in s.sub_messages])\n"
                                "    walk(s)\n"
                                "f=pypff.file(); f.open(sys.argv[1]); walk(f.get_root_folder())\" '";
    if (run("/usr/bin/python3 -c 'import pypff'") == 0) {
        const auto output = [&](const fs::path &p) {
            const std::string out = (dir / "out.txt").string();
            EXPECT_EQ(std::system((folders + p.string() + "' > '" + out + "' 2>&1").c_str()), 0);
            std::ifstream in(out);
            return std::string(std::istreambuf_iterator<char>(in), {});
        };
        const std::string listed = output(ansi);
        EXPECT_NE(listed.find(source == "engine" ? "Posta in arrivo 40" : "Contacts 2"), std::string::npos) << listed;
        EXPECT_EQ(listed, output(unicode));
    }

    // This layer reads every node as it reads the Unicode file's.
    const auto expected = ndbsequence::imagesOf(*PstFile::open(unicode.string()));
    auto file = PstFile::open(ansi.string());
    EXPECT_EQ(ndbsequence::differenceOf(*file, expected), "");
    const auto nodes = file->nodes();
    const auto unicodeNodes = PstFile::open(unicode.string())->nodes();
    ASSERT_EQ(nodes.size(), unicodeNodes.size());
    for (std::size_t i = 0; i < nodes.size(); ++i)
        EXPECT_EQ(nodes[i].parent, unicodeNodes[i].parent);
    file.reset();

    // Writing is refused with the error the store layer tells apart.
    EXPECT_THROW(PstFile::open(ansi.string(), PstFile::Mode::Write), ReadOnlyFormat);
}

INSTANTIATE_TEST_SUITE_P(Sources, NdbAnsi, ::testing::Values("engine", "dist-list.pst"),
                         [](const auto &info) { return std::string(info.param) == "engine" ? "Engine" : "Outlook"; });

}  // namespace
