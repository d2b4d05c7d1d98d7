// Compressed RTF read back by a reader that shares nothing with the writer:
// olecheck.py's reading of MS-OXRTFCP. (pst-extractor's LZFu decoder is no
// measure: its initial dictionary has LF CR where the format has CR LF, and
// it hands back trimmed text.)
#include "store/message/rtfcompression.h"

#include "readers.h"

#include <QCryptographicHash>
#include <QFile>

#include <gtest/gtest.h>

namespace {

using namespace readers;

TEST(RtfCompression, ReadersGetTheRtfBack)
{
    QByteArray noise(6000, Qt::Uninitialized);
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919 + 13) % 251);
    QByteArray rtf = "{\\rtf1\\ansi\\ansicpg1252\\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0\\fs20 ";
    for (int i = 0; i < 400; ++i)
        rtf += "Riga " + QByteArray::number(i) + " del testo, {\\b grassetto} e \\'e8 accentata.\\par\r\n";
    rtf += "}";
    const struct {
        const char *what;
        QByteArray rtf;
    } cases[] = {
        {"nothing", ""},
        {"one byte", "{"},
        {"the dictionary's own start", "{\\rtf1\\ansi\\mac\\deff0\\deftab720"},
        {"a run of one byte, longer than the dictionary", QByteArray(5000, 'x')},
        {"RTF longer than the dictionary", rtf},
        {"bytes without repeats", noise},
    };
    TempDir dir;
    const QString script = QStringLiteral(
        "import hashlib, sys\n"
        "sys.path.insert(0, sys.argv[1])\n"
        "import olecheck\n"
        "for path in sys.argv[2:]:\n"
        "    rtf, problem = olecheck.decompress_rtf(open(path, 'rb').read())\n"
        "    print(problem or hashlib.sha256(rtf).hexdigest())\n");
    QStringList args = {QStringLiteral("-c"), script, sourceDir() + QStringLiteral("/tests/msg")};
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const QString path = dir.path(QStringLiteral("%1.lzfu").arg(i));
        QFile f(path);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(store::msg::compressRtf(cases[i].rtf));
        f.close();
        args << path;
    }
    const ProcessResult r = run(python(), args);
    ASSERT_EQ(r.exitCode, 0) << r.err.toStdString();
    const QList<QByteArray> lines = r.out.trimmed().split('\n');
    ASSERT_EQ(lines.size(), qsizetype(std::size(cases)));

    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].what);
        EXPECT_EQ(lines[qsizetype(i)], QCryptographicHash::hash(cases[i].rtf, QCryptographicHash::Sha256).toHex());
    }
}

}  // namespace

namespace {

// Our reader of compressed RTF against the same cases written by the
// writer (whose output the test above proves with an outside reader), RTF
// stored whole, a value cut short, and values that are no compressed RTF.
TEST(RtfCompression, CompressedRtfIsReadBack)
{
    QByteArray rtf = "{\\rtf1\\ansi\\fromtext ";
    for (int i = 0; i < 500; ++i)
        rtf += "Riga " + QByteArray::number(i) + " del testo\\par\r\n";
    rtf += "}";
    for (const QByteArray &text : {QByteArray(), QByteArray("{"), QByteArray(5000, 'x'), rtf})
        EXPECT_EQ(store::msg::decompressRtf(store::msg::compressRtf(text)), text) << text.left(40).toStdString();

    // Stored whole ("MELA"): the raw size says how much.
    QByteArray stored("\x00\x00\x00\x00\x05\x00\x00\x00MELA\x00\x00\x00\x00{\\rtf", 21);
    stored[0] = char(stored.size() - 4);
    EXPECT_EQ(store::msg::decompressRtf(stored), QByteArray("{\\rtf"));

    // Cut short: as far as it goes, never past the value.
    const QByteArray whole = store::msg::compressRtf(rtf);
    const auto cut = store::msg::decompressRtf(whole.left(whole.size() / 2));
    ASSERT_TRUE(cut);
    EXPECT_TRUE(rtf.startsWith(*cut));
    EXPECT_GT(cut->size(), 0);

    EXPECT_FALSE(store::msg::decompressRtf("too short"));
    EXPECT_FALSE(store::msg::decompressRtf(QByteArray(32, 'z')));
}

// What an RTF body holds, as a MIME part gets it.
TEST(RtfText, EncapsulatedHtmlAndPlainTextComeOut)
{
    const struct {
        const char *what;
        QByteArray rtf;
        bool html;
        QString text;
    } cases[] = {
        {"plain text in RTF, 8-bit text in the code page and Unicode",
         "{\\rtf1\\ansi\\ansicpg1252\\fromtext \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}\\f0 Caff\\'e8 e t\\uc1\\u232\\'e8\\par "
         "seconda\\tab riga \\{ \\\\ \\}}",
         false, QStringLiteral("Caffè e tè\r\nseconda\triga { \\ }")},
        {"RTF of its own: its text without formatting or destinations",
         "{\\rtf1\\ansi{\\fonttbl{\\f0 Arial;}}{\\colortbl;\\red255\\green0\\blue0;}{\\*\\generator Riched20;}"
         "{\\info{\\title Titolo}}\\f0 Testo \\b grassetto\\b0\\par}",
         false, QStringLiteral("Testo grassetto\r\n")},
        {"HTML: the tags of htmltag groups and the text outside htmlrtf",
         "{\\rtf1\\ansi\\ansicpg1252\\fromhtml1 \\deff0{\\fonttbl{\\f0\\fswiss Arial;}}"
         "{\\*\\htmltag19 <html>}{\\*\\htmltag50 <body>}\\htmlrtf {\\htmlrtf0 Ciao "
         "{\\*\\htmltag84 <a href=\"x\">}\\htmlrtf {\\ul\\htmlrtf0 mondo{\\*\\htmltag92 </a>}\\htmlrtf }\\htmlrtf0 "
         "\\htmlrtf\\par\\htmlrtf0 {\\*\\htmltag148 &amp;}\\htmlrtf &\\htmlrtf0 }{\\*\\mhtmltag84 <a href=\"cid:x\">}"
         "{\\*\\htmltag58 </body>}{\\*\\htmltag27 </html>}}",
         true, QStringLiteral("<html><body>Ciao <a href=\"x\">mondo</a>&amp;</body></html>")},
        {"HTML with a line break inside a tag group",
         "{\\rtf1\\ansi\\fromhtml1 {\\*\\htmltag1 <pre>}riga\\par\\htmlrtf x\\htmlrtf0 {\\*\\htmltag1 </pre>\\par }}", true,
         QStringLiteral("<pre>riga\r\n</pre>\r\n")},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.what);
        const store::msg::RtfText text = store::msg::textOfRtf(c.rtf);
        EXPECT_EQ(text.html, c.html);
        EXPECT_EQ(text.text, c.text);
    }
}

}  // namespace
