// A fuzz harness for the IMAP response reader: responses a server might
// send, mutated at random (bytes changed, IMAP's own tokens inserted,
// pieces of other responses spliced in, literals announced with any size),
// fed in chunks of random sizes. The reader must give a response or say
// Broken; anything else (a crash, a hang, a sanitizer's report) is a fault.
// Run it for minutes, best in a build with -fsanitize=address,undefined;
// it is not a test and no CI runs it.
//
//   imapfuzz [seconds] [seed]      (default 60 seconds, seed from the clock)
#include "store/imap/protocol.h"

#include <QElapsedTimer>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <random>

namespace {

using store::imap::Broken;

const char *const kSeeds[] = {
    "* OK [CAPABILITY IMAP4rev1 UIDPLUS MOVE LITERAL+] pronto\r\n",
    "* OK [ALERT]\r\n",
    "* CAPABILITY IMAP4rev1 STARTTLS AUTH=PLAIN LOGINDISABLED\r\n",
    "* LIST (\\HasNoChildren \\Noselect) \"/\" \"Posta/Caf&AOk-\"\r\n",
    "* LIST () NIL {5}\r\nINBOX\r\n",
    "* 12 EXISTS\r\n* OK [UIDVALIDITY 3857529045] ok\r\n* OK [UIDNEXT 4392] ok\r\n",
    "* 3 FETCH (UID 7 FLAGS (\\Seen $Completed) INTERNALDATE \"17-Jul-1996 02:44:25 -0700\" RFC822.SIZE 44827)\r\n",
    "* 1 FETCH (UID 1 BODY[] {12}\r\nSubject: x\r\n)\r\n",
    "* 1 FETCH (BODY[HEADER.FIELDS (DATE FROM)] {0}\r\n UID 5)\r\n",
    "* SEARCH 2 84 882 4294967295\r\n",
    "V7 OK [COPYUID 38505 304,319:320 3956:3958] fatto\r\n",
    "V8 OK [APPENDUID 38505 3955] APPEND completed\r\n",
    "V9 NO [TRYCREATE] nope\r\n",
    "+ \r\n",
    "* BYE arrivederci\r\n",
};

const char *const kTokens[] = {"{",   "}",   "(",   ")",    "\"",   "\\",           "\r\n", "\n",       "[",     "]",
                               " ",   "*",   "+",   "NIL",  "~{3}", "{4294967296}", "{0}",  "{5+}\r\n", "FETCH", "BODY[]",
                               "UID", "999999999999999999999", "\x00", "\xff", "((((((((", "))))"};

/// Bytes as a stream, in chunks of random sizes; Broken at their end.
class ChunkStream : public store::imap::Stream {
public:
    ChunkStream(const QByteArray &bytes, std::mt19937 &random) : bytes_(bytes), random_(random) {}
    std::size_t readSome(char *into, std::size_t size) override
    {
        if (at_ >= bytes_.size())
            throw Broken{QStringLiteral("fine")};
        std::uniform_int_distribution<std::size_t> pick(1, 64);
        const std::size_t n = std::min({size, pick(random_), std::size_t(bytes_.size() - at_)});
        std::memcpy(into, bytes_.constData() + at_, n);
        at_ += qsizetype(n);
        return n;
    }
    void writeAll(const char *, std::size_t) override {}

private:
    const QByteArray &bytes_;
    std::mt19937 &random_;
    qsizetype at_ = 0;
};

QByteArray mutate(std::mt19937 &random)
{
    const std::size_t seeds = std::size(kSeeds), tokens = std::size(kTokens);
    std::uniform_int_distribution<std::size_t> seedPick(0, seeds - 1), tokenPick(0, tokens - 1);
    QByteArray out;
    const int parts = 1 + int(random() % 4);
    for (int i = 0; i < parts; ++i)
        out += kSeeds[seedPick(random)];
    const int edits = int(random() % 8);
    for (int i = 0; i < edits && !out.isEmpty(); ++i) {
        const qsizetype at = qsizetype(random() % std::uint64_t(out.size()));
        switch (random() % 4) {
        case 0: out[at] = char(random() % 256); break;
        case 1: out.insert(at, kTokens[tokenPick(random)]); break;
        case 2: out.remove(at, qsizetype(random() % 8)); break;
        case 3: out.insert(at, QByteArray(qsizetype(random() % 64), char(random() % 256))); break;
        }
    }
    return out;
}

}  // namespace

int main(int argc, char **argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 60;
    const unsigned seed = argc > 2 ? unsigned(std::strtoul(argv[2], nullptr, 10)) : unsigned(std::random_device{}());
    std::mt19937 random(seed);
    store::imap::Limits limits;
    limits.line = 64 * 1024;
    limits.literal = [](const QByteArray &before) { return std::uint64_t(before.size() % 2 ? 4096 : 1 << 20); };
    QElapsedTimer t;
    t.start();
    std::uint64_t inputs = 0, responses = 0, broken = 0;
    while (t.elapsed() < qint64(seconds * 1000)) {
        const QByteArray bytes = mutate(random);
        ChunkStream stream(bytes, random);
        store::imap::ResponseReader reader(stream);
        try {
            for (int i = 0; i < 64; ++i) {
                const store::imap::Response r = reader.next(limits);
                (void)r.shown();
                for (const store::imap::Value &v : r.values)
                    (void)v.number();
                ++responses;
            }
        } catch (const Broken &) {
            ++broken;
        }
        ++inputs;
    }
    std::printf("seed %u: %llu inputs, %llu responses read, %llu ended by Broken, no fault\n", seed,
                static_cast<unsigned long long>(inputs), static_cast<unsigned long long>(responses),
                static_cast<unsigned long long>(broken));
    return 0;
}
