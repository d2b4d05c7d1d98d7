// The MIME layer under every item: broken messages, attachment names,
// attachments added to messages of every shape, content decoded in pieces
// and sources read by offset.
#include <glib.h>

#include "store/mime/mime.h"
#include "store/mime/mimetext.h"
#include "store/mime/mimereader.h"
#include "support/testsupport.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fcntl.h>

using store::MimeMessage;

// Each of the four inputs must still build a message: no bytes, binary bytes, a lone header with
// no empty line after it, and a multipart whose parts are all empty. The count only has to be
// non-negative, and the bytes must come back as given.
TEST(Mime, BrokenInputStillGivesAMessage)
{
    // The binary input is built with an explicit length because it starts with a NUL byte, and a
    // plain C-string constructor would stop there and give an empty array.
    for (const QByteArray &bytes : {QByteArray(), QByteArray("\x00\xff\xfe garbage", 12), QByteArray("Subject: solo\r\n"),
                                    QByteArray("Content-Type: multipart/mixed; boundary=x\r\n\r\n--x\r\n--x\r\n--x--")}) {
        MimeMessage m(bytes);
        EXPECT_GE(m.attachmentCount(), 0);
        EXPECT_EQ(m.bytes(), bytes);  // unchanged messages keep their bytes
    }
}

// The message is built by testsupport with only a subject and a date. Adding attachments to it
// must give a message that still keeps that subject and that lists the attachments in the order
// they were added.
TEST(Mime, AttachmentsOfASinglePartMessageAreAddedInAMixedPart)
{
    MimeMessage m(testsupport::makeMessage(QStringLiteral("ciao"), QDateTime::currentDateTime()));
    EXPECT_EQ(m.attachmentCount(), 0);
    // The file name has a non-ASCII letter and a blank in it, so a name that is encoded and then
    // read back is checked. The content is given with an explicit length of 4 bytes.
    m.addAttachment(QStringLiteral("relazione è.zip"), QByteArray("PK\x03\x04", 4));
    m.addAttachment(QStringLiteral("b.txt"), "bee");
    ASSERT_EQ(m.attachmentCount(), 2);
    EXPECT_EQ(m.attachmentFileName(0), QStringLiteral("relazione è.zip"));
    EXPECT_EQ(m.attachmentContent(1), QByteArray("bee"));
    // Parsing the serialised bytes again shows that the name and the content survive being written
    // out, and not only the in-memory state.
    MimeMessage reread(m.bytes());
    EXPECT_EQ(reread.subject(), QStringLiteral("ciao"));
    ASSERT_EQ(reread.attachmentCount(), 2);
    EXPECT_EQ(reread.attachmentFileName(0), QStringLiteral("relazione è.zip"));
    EXPECT_EQ(reread.attachmentContent(0), QByteArray("PK\x03\x04", 4));
    // Indices shift after each removal, so removing index 0 twice takes out both attachments.
    reread.removeAttachment(0);
    reread.removeAttachment(0);
    EXPECT_EQ(reread.attachmentCount(), 0);
    // Once no attachments are left, index 0 is out of range and removal must throw store::Error
    // rather than do nothing.
    EXPECT_THROW(reread.removeAttachment(0), store::Error);
}

TEST(Mime, NamesAreReducedToTheirLastComponent)
{
    // Each `\\\\` in the source is two backslashes in the name, so the first name is a Windows
    // path whose last component is doc.txt. The name ".." has no usable last component.
    MimeMessage m(testsupport::makeMessage(QStringLiteral("n"), QDateTime::currentDateTime(),
                                           {{QStringLiteral("C:\\\\Users\\\\doc.txt"), "1"}, {QStringLiteral(".."), "2"}}));
    ASSERT_EQ(m.attachmentCount(), 2);
    EXPECT_EQ(m.attachmentFileName(0), QStringLiteral("doc.txt"));
    // With no usable name left, the attachment at index 1 gets the fallback name numbered 2.
    EXPECT_EQ(m.attachmentFileName(1), QStringLiteral("ATT00002.dat"));
}

TEST(Mime, TheSubjectFromTheHeaderBlockIsTheSubjectOfTheWholeMessage)
{
    // Header blocks read without GMime and blocks left to it: every one must
    // give what a parse of the whole message gives.
    std::vector<QByteArray> messages = {
        "Subject: semplice\r\n\r\ncorpo",
        "subject:  minuscolo \n\ncorpo",
        "From: a@b\r\nSubject: =?UTF-8?Q?caff=C3=A8?=\r\n =?UTF-8?Q?_e_pi=C3=B9?=\r\n\tpiegato\r\nTo: c@d\r\n\r\n",
        "Subject: primo\nSubject: secondo\n\n",
        "Subject:\r\n\r\nvuoto",
        "Subject: \xe8 latin1 \xff\r\n\r\n",
        "To: x@y\r\n\r\nSubject: nel corpo",
        "\r\n  \r\nSubject: dopo righe vuote\r\n\r\n",
        "\xEF\xBB\xBFSubject: con BOM\r\n\r\n",
        " Subject: rientrato\r\n\r\n",
        "From nessuno Mon Jan  1 00:00:00 2024\nSubject: mbox\n\n",
        "Subject : spazio prima\r\n\r\n",
        "X-Strano\r\nSubject: riga senza due punti\r\n\r\n",
        "Subject: a\rb\r\n\r\n",
        QByteArray("Subject: con\0nul\r\n\r\n", 20),
        "Subject: senza fine",
        "Subject: =?ISO-8859-1?B?UXVhbGNvc2Egw6g=?= =?ISO-8859-1?B?IGJlbGxv?=\n\n",
        "\xEF\xBB\xBF\xEF\xBB\xBFSubject: due BOM\r\n\r\n",
        QByteArray("From: a@b\r\nX-Nul: \0\r\nSubject: dopo un NUL\r\n\r\n", 45),
        QByteArray("\0Subject: NUL in testa\r\n\r\n", 26),
        QByteArray(3000, ' ') + "\r\nSubject: dopo una lunga riga vuota\r\n\r\n",
        QByteArray(3000, ' ') + "Subject: dopo tanti spazi\r\n\r\n",
        "Subject: riga\r\n \r\nFrom: a@b\r\n\r\n",
        "From: a@b\r\n \t \r\nSubject: dopo una riga di soli spazi\r\n\r\n",
    };
    // The corpus files are added only when a corpora directory is configured. Each file under the
    // directory above it is read whole, except those under an outlook-msg directory.
    if (const QString corpora = testsupport::corporaDir(); !corpora.isEmpty()) {
        QDirIterator it(corpora + QStringLiteral("/.."), QDir::Files, QDirIterator::Subdirectories);
        while (it.hasNext()) {
            QFile f(it.next());
            if (!it.filePath().contains(QLatin1String("/outlook-msg/")) && f.open(QIODevice::ReadOnly))
                messages.push_back(f.readAll());
        }
    }
    for (const QByteArray &bytes : messages) {
        // The whole parse and the reader that looks only at the header block must agree on every
        // input, including inputs with no subject at all.
        const QString whole = MimeMessage(bytes).subject();
        const QString alone = store::mime::subjectOf(*store::mime::Source::fromBytes(bytes));
        EXPECT_EQ(alone, whole) << bytes.left(120).toStdString();
        // QString equality treats a null string and an empty one as equal, so null-ness is
        // compared on its own to tell "no Subject header" apart from "an empty Subject".
        EXPECT_EQ(alone.isNull(), whole.isNull()) << bytes.left(120).toStdString();
    }
}

TEST(MimeText, LineBreaksBecomeCrLf)
{
    // Every lone CR or LF becomes CR LF, and an existing CR LF is left alone. For example, "\n\r"
    // is a lone LF followed by a lone CR, which gives two CR LF pairs.
    const std::pair<QString, QString> cases[] = {
        {u""_qs, u""_qs},
        {u"riga"_qs, u"riga"_qs},
        {u"a\nb"_qs, u"a\r\nb"_qs},
        {u"a\r\nb\r\n"_qs, u"a\r\nb\r\n"_qs},
        {u"a\rb"_qs, u"a\r\nb"_qs},
        {u"\r\r\n"_qs, u"\r\n\r\n"_qs},
        {u"\n\n"_qs, u"\r\n\r\n"_qs},
        {u"\n\r"_qs, u"\r\n\r\n"_qs},
        {u"x\r"_qs, u"x\r\n"_qs},
        {u"a\r\n\r\nb\nc\rd\r\r"_qs, u"a\r\n\r\nb\r\nc\r\nd\r\n\r\n"_qs},
        {u"è\n\u20ac\r"_qs, u"è\r\n\u20ac\r\n"_qs},
    };
    for (const auto &[in, expected] : cases)
        EXPECT_EQ(store::mime::withCrLf(in), expected) << in.toStdString();

    // Breaks at every place against the blocks that are searched at once:
    // random text of breaks and other units against the rule unit by unit.
    const auto byRule = [](const QString &in) {
        // This reference rule looks at one unit at a time. A CR is kept as it is only when an LF
        // follows it, and an LF only when a CR comes before it; any other CR or LF is written as
        // CR LF. For example, "\r\r\n" becomes CR LF and then the kept CR LF.
        QString out;
        for (qsizetype i = 0; i < in.size(); ++i) {
            const bool crBeforeLf = in[i] == u'\r' && i + 1 < in.size() && in[i + 1] == u'\n';
            const bool lfAfterCr = in[i] == u'\n' && i > 0 && in[i - 1] == u'\r';
            if ((in[i] == u'\r' || in[i] == u'\n') && !crBeforeLf && !lfAfterCr)
                out += u"\r\n";
            else
                out += in[i];
        }
        return out;
    };
    // U+0A0D and U+0D0A each hold the byte values of LF and CR inside one 16-bit unit, so they
    // catch a search that looks at bytes rather than whole units.
    const char16_t units[] = {u'a', u'\r', u'\n', u'\u00e8', u'\u8000', u'\u0a0d', u'\u0d0a', u'\t'};
    // A linear congruential generator with a fixed seed makes the 20000 random inputs the same on
    // every run, so a failure can be reproduced.
    std::uint32_t state = 7;
    for (int round = 0; round < 20000; ++round) {
        QString in;
        state = state * 1664525u + 1013904223u;
        // The top 6 bits give a length of 0 to 63 units. Each unit is then picked by the top byte
        // of the next state, taken modulo the 8 entries of the table.
        for (int i = 0, n = int(state >> 26); i < n; ++i) {
            state = state * 1664525u + 1013904223u;
            in += QChar(units[(state >> 24) % std::size(units)]);
        }
        // On failure the input is printed as the hex of its raw UTF-16 units, because a QString
        // with lone CRs would not print readably.
        ASSERT_EQ(store::mime::withCrLf(in), byRule(in)) << QByteArray(reinterpret_cast<const char *>(in.utf16()), in.size() * 2).toHex().toStdString();
    }
}

TEST(MimeText, ACharsetIsReadBeforeAnyMessageIsParsed)
{
    // Run alone (as ctest runs each test) nothing has started GMime yet: its
    // charset tables must not be used before they exist (GLib reports that
    // as critical, made fatal here).
    g_log_set_always_fatal(GLogLevelFlags(G_LOG_LEVEL_CRITICAL | G_LOG_LEVEL_ERROR));
    // Each input is in a single-byte charset, and the result is compared with its UTF-8 form
    // spelled out as bytes.
    EXPECT_EQ(store::mime::decodeCharset("caff\xe8", "latin1"), QString::fromUtf8("caff\xc3\xa8"));
    EXPECT_EQ(store::mime::decodeCharset("\x93x\x94", "windows-1252"), QString::fromUtf8("\xe2\x80\x9cx\xe2\x80\x9d"));
}

TEST(MimeText, Utf8IsJudgedAsGLibJudgesIt)
{
    // The edges that matter (overlong forms, surrogates, the last code
    // point, truncated sequences, NULs, ASCII runs around each), then
    // random bytes drawn mostly from those edges.
    const QByteArray edges[] = {"", "a", QByteArray("\0", 1), QByteArray("abcdefg\0hij", 12), "\xc3\xa8", "\xc3",
                                "\xc0\x80", "\xc1\xbf", "\xc2\x80", "\xe0\x9f\xbf", "\xe0\xa0\x80", "\xed\x9f\xbf",
                                "\xed\xa0\x80", "\xed\xbf\xbf", "\xee\x80\x80", "\xef\xbf\xbf", "\xf0\x8f\xbf\xbf",
                                "\xf0\x90\x80\x80", "\xf4\x8f\xbf\xbf", "\xf4\x90\x80\x80", "\xf5\x80\x80\x80",
                                "\xf8\x88\x80\x80\x80", "\xfe", "\xff", "\x80", "\xe2\x82", "\xe2\x82\xac"};
    // The length is passed explicitly. With a length, GLib counts an embedded NUL as invalid, so
    // the NUL edges check that isValidUtf8 rejects NUL in the same way.
    const auto glib = [](const QByteArray &b) { return bool(g_utf8_validate(b.constData(), b.size(), nullptr)); };
    // Each edge is tried alone, after 8 ASCII bytes, before them, at an odd offset after 7 bytes,
    // and twice in a row. This moves it to different offsets within the input.
    for (const QByteArray &e : edges)
        for (const QByteArray &bytes : {e, "12345678" + e, e + "12345678", "1234567" + e + "x", e + e})
            EXPECT_EQ(store::mime::isValidUtf8(bytes), glib(bytes)) << bytes.toHex().toStdString();
    std::uint32_t state = 12345;
    const auto next = [&] { return state = state * 1664525u + 1013904223u; };
    const unsigned char pool[] = {'a', 0, 0x7f, 0x80, 0x8f, 0x90, 0x9f, 0xa0, 0xbf, 0xc0, 0xc2, 0xdf, 0xe0,
                                  0xed, 0xef, 0xf0, 0xf4, 0xf5, 0xff};
    for (int round = 0; round < 200000; ++round) {
        QByteArray bytes;
        // The length is 0 to 15 bytes. For each byte, if the top byte of the state is below 128
        // (about half the time) an ASCII letter from 'a' to 'h' is used; otherwise a byte is taken
        // from the pool of edge values.
        for (int i = 0, n = int(next() >> 28); i < n; ++i)
            bytes += (next() >> 24) < 128 ? char('a' + (next() >> 29)) : char(pool[(next() >> 16) % sizeof pool]);
        ASSERT_EQ(store::mime::isValidUtf8(bytes), glib(bytes)) << bytes.toHex().toStdString();
    }
}

// ---------------------------------------------------------------------------
// Content decoded in pieces, and sources read by offset

namespace {

/// `in` handed over in pieces of `piece` bytes (all of it at once for 0).
template <class F>
void inPieces(const QByteArray &in, qsizetype piece, F &&feed)
{
    // A piece size of 0 means one call with the whole input. An empty input never calls `feed`.
    if (piece == 0)
        piece = std::max<qsizetype>(in.size(), 1);
    // The last piece is shorter when the size does not divide evenly. For example, 10 bytes in
    // pieces of 3 are fed as 3, 3, 3 and 1.
    for (qsizetype at = 0; at < in.size(); at += piece)
        feed(QByteArrayView(in).sliced(at, std::min(piece, in.size() - at)));
}

QByteArray uuLine(const QByteArray &bytes)
{
    // The first character holds the line's byte count plus 0x20. For 45 bytes this gives 0x4D.
    QByteArray line(1, char(0x20 + bytes.size()));
    for (qsizetype i = 0; i < bytes.size(); i += 3) {
        const auto at = [&](qsizetype k) { return k < bytes.size() ? static_cast<unsigned char>(bytes[k]) : 0; };
        // Three bytes make 24 bits, written as four 6-bit groups from the top (shifts 18, 12, 6,
        // 0), each plus 0x20. Bytes past the end count as 0.
        const unsigned v = (at(i) << 16) | (at(i + 1) << 8) | at(i + 2);
        for (int s = 18; s >= 0; s -= 6)
            line += char(0x20 + ((v >> s) & 0x3F));
    }
    return line;
}

}  // namespace

TEST(MimeContent, DecodersReadPiecesAsTheyReadTheWhole)
{
    QByteArray noise(3000, Qt::Uninitialized);
    // The bytes come from a fixed formula, so the noise is the same on every run and covers values
    // 0 to 250.
    for (qsizetype i = 0; i < noise.size(); ++i)
        noise[i] = char((i * 7919 + 13) % 251);
    QByteArray wrapped;
    const QByteArray encoded = noise.toBase64();
    // The Base64 text is wrapped at 76 characters with CR LF, the usual shape of a mail body.
    for (qsizetype i = 0; i < encoded.size(); i += 76)
        wrapped += encoded.mid(i, 76) + "\r\n";
    // Base64 as Python's email package reads it: padding lost, padding that
    // ends the content in the middle, "=" where no padding can stand, junk.
    const std::pair<QByteArray, QByteArray> base64[] = {
        {wrapped, noise},
        {"aGVsbG8gd29ybGQ", "hello world"},
        {"aGVs\r\nbG8=\r\nd29ybGQ=", "hello"},
        {"!!aG*Vs;bG8 \tgd2", "hello w"},
        {"=", ""},
        {"aGVsbA=x=Gd2", "hell\x0c"},
        {"aG=Vs", "hel"},
    };
    for (const auto &[in, expected] : base64) {
        SCOPED_TRACE(in.left(40).toStdString());
        // Piece sizes 1, 2, 3, 5 and 7 place the cuts at every offset within a 4-character group,
        // and 0 feeds the whole input at once, so the decoder's carried-over state is exercised.
        for (qsizetype piece : {1, 2, 3, 5, 7, 0}) {
            store::mime::Base64Decoder decoder;
            QByteArray out;
            inPieces(in, piece, [&](QByteArrayView p) {
                // The output room is 3/4 of the piece plus 3, which covers characters left over
                // from earlier pieces. For example, a 1-byte piece gets 3 bytes of room.
                QByteArray buffer(p.size() * 3 / 4 + 3, Qt::Uninitialized);
                out.append(buffer.constData(), qsizetype(decoder.decode(p, buffer.data())));
            });
            EXPECT_EQ(out, expected) << "pieces of " << piece;
        }
    }

    // uuencode whose lines lost their trailing blanks, CR LF or LF, a last
    // line without break, text after "end".
    const QByteArray data = QByteArray("tre zeri\0\0\0", 11) + noise.left(200) + QByteArray(4, '\0');
    QByteArray uu = "preamble\nbegin 644 dati.bin\r\n";
    // 215 bytes give lines at offsets 0, 45, 90, 135 and 180, with 35 bytes on the last line.
    for (qsizetype i = 0; i < data.size(); i += 45) {
        QByteArray line = uuLine(data.mid(i, 45));
        while (line.endsWith(' '))
            line.chop(1);
        // Lines at offsets that are multiples of 90 end in CR LF, and the others end in LF, so
        // both kinds of line break are mixed.
        uu += line + (i % 90 ? "\n" : "\r\n");
    }
    // The backquote line holds zero bytes and ends the data. The text after "end" must not reach
    // the output.
    uu += "`\nend\nnot data";
    for (qsizetype piece : {1, 4, 9, 0}) {
        QByteArray out;
        store::mime::UuDecoder decoder([&](const char *d, std::size_t n) { out.append(d, qsizetype(n)); });
        inPieces(uu, piece, [&](QByteArrayView p) { decoder.feed(p); });
        // finish() is called after the last piece, so a decoder that holds back a partial line has
        // to emit it then.
        decoder.finish();
        EXPECT_EQ(out, data) << "pieces of " << piece;
    }
}

TEST(MimeSource, AFileIsReadByOffsetAndOneThatGotShorterFails)
{
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("m.eml"));
    QByteArray content;
    // The content is decimal numbers separated by blanks, a little over 100000 bytes, so that a
    // wrong offset shows up as different text.
    for (int i = 0; content.size() < 100000; ++i)
        content += QByteArray::number(i) + ' ';
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly) && f.write(content) == content.size());
    f.close();
    // A source on the file itself, whatever its size.
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const auto source = std::make_shared<const store::mime::Source>(fd, qint64(content.size()), path);
    // This source built from a descriptor is expected to have no memory buffer.
    EXPECT_EQ(source->memory(), nullptr);
    // The second argument is an end offset, not a length: 1000 to 1010 is 10 bytes.
    EXPECT_EQ(source->bytes(1000, 1010), content.mid(1000, 10));
    QByteArray copied;
    // Copying from offset 7 up to the recorded size must hand over every remaining byte through
    // the callback, whatever the size of each chunk.
    source->copy(7, content.size(), [&](const char *d, std::size_t n) { copied.append(d, qsizetype(n)); });
    EXPECT_EQ(copied, content.mid(7));

    // Cut short behind the reader's back: what is read is no longer the
    // message, and nothing says otherwise.
    ASSERT_TRUE(f.resize(content.size() / 2));
    // Reading up to the recorded size now runs past the end of the file, and each way of reading
    // must throw rather than return a short message.
    EXPECT_THROW(source->copy(0, content.size(), [](const char *, std::size_t) {}), store::Error);
    EXPECT_THROW(source->check(), store::Error);
    EXPECT_THROW(MimeMessage{source}, store::Error);
}

TEST(MimeSource, ASpoolBeyondItsLimitLeavesNoFileBehind)
{
    QTemporaryDir tmp;
    // TMPDIR points at an empty directory, so any temporary file the spool leaves behind would
    // show up there. The old value is put back at the end.
    const QByteArray oldTmp = qgetenv("TMPDIR");
    qputenv("TMPDIR", QFile::encodeName(tmp.path()));
    QByteArray data;
    for (int i = 0; data.size() < 5000; ++i)
        data += QByteArray::number(i * i) + '\n';
    {
        // The limit of 100000 is far above the roughly 5000 bytes written, so the source stays in
        // memory.
        store::mime::Spool small(100000);
        small.write(data.constData(), std::size_t(data.size()));
        const store::mime::SourcePtr kept = small.finish();
        ASSERT_NE(kept->memory(), nullptr);
        EXPECT_EQ(kept->readAll(), data);

        store::mime::Spool spool(1024);
        // With a limit of 1024, the fourth 333-byte piece brings the total to 1332. This passes
        // the limit and moves the data into a file.
        inPieces(data, 333, [&](QByteArrayView p) { spool.write(p.data(), std::size_t(p.size())); });
        const store::mime::SourcePtr spilled = spool.finish();
        EXPECT_EQ(spilled->memory(), nullptr);
        EXPECT_EQ(spilled->readAll(), data);
        // The temporary file has no name: nothing to find or to leave.
        EXPECT_TRUE(QDir(tmp.path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).isEmpty());
    }
    qputenv("TMPDIR", oldTmp);
}
