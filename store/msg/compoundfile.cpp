#include "compoundfile.h"

#include "store/store.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <QtEndian>

#include <algorithm>
#include <mutex>
#include <stdexcept>
#include <vector>

#include <unistd.h>

namespace store::msg {

namespace {

// Directory entry names hold at most 31 UTF-16 units (plus the terminator).
constexpr qsizetype maxNameLength = 31;

void initGsf()
{
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

QByteArray checkedName(const QString &name)
{
    if (name.isEmpty() || name.size() > maxNameLength)
        throw std::invalid_argument("compound file entry name must have 1 to 31 characters: " + name.toStdString());
    return name.toUtf8();
}

GsfOutfile *outfile(void *p)
{
    return static_cast<GsfOutfile *>(p);
}

Error writeError(const QString &what)
{
    return Error(ErrorKind::Temporary, QStringLiteral("Cannot write %1 of the message file").arg(what));
}

// The directory as laid out in the file (MS-CFB 2.2 and 2.6).
constexpr std::uint32_t noStream = 0xFFFFFFFF;
constexpr std::uint32_t endOfChain = 0xFFFFFFFE;
constexpr off_t headerSize = 512;
constexpr int entrySize = 128;
constexpr std::uint8_t red = 0, black = 1;

struct DirEntry {
    std::uint8_t *raw;  // the entry's 128 bytes in its sector
    std::u16string name;
    std::uint8_t type;  // 0 unused, 1 storage, 2 stream, 5 root
    std::uint32_t left, right, child;
    std::uint8_t colour = black;
};

/// Reads and writes the directory of a compound file in place, through the
/// file descriptor (the stdio buffer is flushed first and not used again).
class Directory {
public:
    explicit Directory(FILE *file) : fd_(fileno(file))
    {
        if (fflush(file) != 0)
            throw std::runtime_error("cannot write the file");
        std::uint8_t header[headerSize];
        read(0, header, headerSize);
        if (qFromLittleEndian<std::uint16_t>(header + 0x1E) != 9)
            throw std::runtime_error("unexpected sector size");
        for (int i = 0; i < 109; ++i)
            difat_.push_back(qFromLittleEndian<std::uint32_t>(header + 0x4C + 4 * i));
        std::uint32_t difatSector = qFromLittleEndian<std::uint32_t>(header + 0x44);
        const std::uint32_t difatCount = qFromLittleEndian<std::uint32_t>(header + 0x48);
        std::uint8_t sector[sectorSize];
        for (std::uint32_t n = 0; n < difatCount && difatSector < endOfChain; ++n) {
            read(sectorOffset(difatSector), sector, sectorSize);
            for (std::uint32_t i = 0; i + 1 < perSector; ++i)
                difat_.push_back(qFromLittleEndian<std::uint32_t>(sector + 4 * i));
            difatSector = qFromLittleEndian<std::uint32_t>(sector + 4 * (perSector - 1));
        }

        // The directory is a chain of sectors, each of four entries.
        std::uint32_t next = qFromLittleEndian<std::uint32_t>(header + 0x30);
        while (next < endOfChain) {
            if (sectors_.size() > (1u << 20))
                throw std::runtime_error("directory chain loops");
            sectors_.push_back({next, std::vector<std::uint8_t>(sectorSize)});
            read(sectorOffset(next), sectors_.back().bytes.data(), sectorSize);
            next = fatEntry(next);
        }
        for (Sector &s : sectors_) {
            for (int i = 0; i < sectorSize / entrySize; ++i) {
                std::uint8_t *raw = s.bytes.data() + i * entrySize;
                DirEntry e;
                e.raw = raw;
                // The name length counts bytes, the terminating NUL included.
                const int units = std::clamp(qFromLittleEndian<std::uint16_t>(raw + 0x40) / 2 - 1, 0, 31);
                for (int c = 0; c < units; ++c)
                    e.name.push_back(char16_t(qFromLittleEndian<std::uint16_t>(raw + 2 * c)));
                e.type = raw[0x42];
                e.left = qFromLittleEndian<std::uint32_t>(raw + 0x44);
                e.right = qFromLittleEndian<std::uint32_t>(raw + 0x48);
                e.child = qFromLittleEndian<std::uint32_t>(raw + 0x4C);
                entries_.push_back(std::move(e));
            }
        }
    }

    /// Rebuilds the children of every storage as a balanced red-black tree
    /// in the order of MS-CFB (shorter names first, then by upper case).
    void balance()
    {
        for (DirEntry &e : entries_) {
            if (e.type != 1 && e.type != 5)
                continue;
            std::vector<std::uint32_t> children;
            collect(e.child, children, 0);
            std::sort(children.begin(), children.end(),
                      [&](std::uint32_t a, std::uint32_t b) { return less(entries_[a].name, entries_[b].name); });
            int height = 0;
            while ((std::size_t(2) << height) <= children.size())
                ++height;
            e.child = build(children, 0, std::ptrdiff_t(children.size()) - 1, 0, height);
        }
    }

    void write()
    {
        for (const DirEntry &e : entries_) {
            if (e.type == 0)
                continue;
            e.raw[0x43] = e.colour;
            qToLittleEndian(e.left, e.raw + 0x44);
            qToLittleEndian(e.right, e.raw + 0x48);
            qToLittleEndian(e.child, e.raw + 0x4C);
        }
        for (const Sector &s : sectors_) {
            if (pwrite(fd_, s.bytes.data(), sectorSize, sectorOffset(s.number)) != sectorSize)
                throw std::runtime_error("cannot write the directory");
        }
    }

private:
    static constexpr int sectorSize = 512;
    static constexpr std::uint32_t perSector = sectorSize / 4;

    struct Sector {
        std::uint32_t number;
        std::vector<std::uint8_t> bytes;
    };

    static bool less(const std::u16string &a, const std::u16string &b)
    {
        if (a.size() != b.size())
            return a.size() < b.size();
        for (std::size_t i = 0; i < a.size(); ++i) {
            const char16_t x = QChar(a[i]).toUpper().unicode(), y = QChar(b[i]).toUpper().unicode();
            if (x != y)
                return x < y;
        }
        return false;
    }

    void collect(std::uint32_t id, std::vector<std::uint32_t> &out, int depth)
    {
        if (id == noStream)
            return;
        if (id >= entries_.size() || depth > int(entries_.size()))
            throw std::runtime_error("bad directory tree");
        collect(entries_[id].left, out, depth + 1);
        out.push_back(id);
        collect(entries_[id].right, out, depth + 1);
    }

    // Middle split: every level but the last is full, so colouring the last
    // level red (below a black root) keeps all paths equally black.
    std::uint32_t build(const std::vector<std::uint32_t> &ids, std::ptrdiff_t lo, std::ptrdiff_t hi, int depth,
                        int height)
    {
        if (lo > hi)
            return noStream;
        const std::ptrdiff_t mid = lo + (hi - lo) / 2;
        DirEntry &e = entries_[ids[std::size_t(mid)]];
        e.left = build(ids, lo, mid - 1, depth + 1, height);
        e.right = build(ids, mid + 1, hi, depth + 1, height);
        e.colour = (depth == height && depth > 0) ? red : black;
        return ids[std::size_t(mid)];
    }

    static off_t sectorOffset(std::uint32_t sector) { return headerSize + off_t(sector) * sectorSize; }

    std::uint32_t fatEntry(std::uint32_t sector)
    {
        const std::uint32_t fatIndex = sector / perSector;
        if (fatIndex >= difat_.size())
            throw std::runtime_error("sector outside the allocation table");
        if (fatIndex != cachedFat_) {
            read(sectorOffset(difat_[fatIndex]), fat_, sectorSize);
            cachedFat_ = fatIndex;
        }
        return qFromLittleEndian<std::uint32_t>(fat_ + 4 * (sector % perSector));
    }

    void read(off_t offset, void *data, std::size_t size)
    {
        if (pread(fd_, data, size, offset) != ssize_t(size))
            throw std::runtime_error("cannot read the directory back");
    }

    int fd_;
    std::vector<std::uint32_t> difat_;
    std::vector<Sector> sectors_;
    std::vector<DirEntry> entries_;
    std::uint8_t fat_[sectorSize];
    std::uint32_t cachedFat_ = noStream;
};

}  // namespace

CompoundStorage::CompoundStorage(CompoundStorage &&other) noexcept : outfile_(other.outfile_)
{
    other.outfile_ = nullptr;
}

CompoundStorage::~CompoundStorage()
{
    close();
}

CompoundStorage CompoundStorage::addStorage(const QString &name)
{
    const QByteArray utf8 = checkedName(name);
    GsfOutput *child = gsf_outfile_new_child(outfile(outfile_), utf8.constData(), TRUE);
    if (!child)
        throw writeError(name);
    return CompoundStorage(child);
}

void CompoundStorage::addStream(const QString &name, QByteArrayView data)
{
    const QByteArray utf8 = checkedName(name);
    GsfOutput *child = gsf_outfile_new_child(outfile(outfile_), utf8.constData(), FALSE);
    if (!child)
        throw writeError(name);
    // Large streams go straight to the file as they are written; the library
    // takes one at a time, so each stream is closed before the next starts.
    const bool written = data.isEmpty() || gsf_output_write(child, size_t(data.size()),
                                                            reinterpret_cast<const guint8 *>(data.data()));
    const bool closed = gsf_output_close(child);
    g_object_unref(child);
    if (!written || !closed)
        throw writeError(name);
}

void CompoundStorage::close()
{
    if (!outfile_)
        return;
    GsfOutput *out = GSF_OUTPUT(outfile_);
    outfile_ = nullptr;
    // Closing a storage only marks it done; the root writes the directory.
    if (gsf_output_container(out))
        gsf_output_close(out);
    g_object_unref(out);
}

CompoundFile::CompoundFile(FILE *file, const QString &name, const ClassId &rootClassId) : file_(file)
{
    initGsf();
    GsfOutput *sink = gsf_output_stdio_new_FILE(name.toUtf8().constData(), file, TRUE);
    if (!sink)
        throw writeError(QStringLiteral("the start"));
    sink_ = sink;
    GsfOutfile *ole = gsf_outfile_msole_new_full(sink, 512, 64);
    if (!ole) {
        g_object_unref(sink);
        sink_ = nullptr;
        throw writeError(QStringLiteral("the header"));
    }
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), rootClassId.data());
    root_.reset(new CompoundStorage(ole));
}

CompoundFile::~CompoundFile()
{
    if (!finished_ && root_ && root_->outfile_) {
        // Abandoned half way (an exception): the caller throws the file away.
        // Closing still runs, because the library insists on it; its output
        // goes to a file that is deleted.
        GsfOutput *out = GSF_OUTPUT(root_->outfile_);
        root_->outfile_ = nullptr;
        gsf_output_close(out);
        g_object_unref(out);
    }
    root_.reset();
    if (sink_)
        g_object_unref(static_cast<GsfOutput *>(sink_));
}

void CompoundFile::finish()
{
    GsfOutput *out = GSF_OUTPUT(root_->outfile_);
    root_->outfile_ = nullptr;
    finished_ = true;
    const bool closed = gsf_output_close(out);
    g_object_unref(out);
    GsfOutput *sink = static_cast<GsfOutput *>(sink_);
    const bool sinkOk = gsf_output_error(sink) == nullptr;
    if (!closed || !sinkOk)
        throw writeError(QStringLiteral("the directory"));

    // libgsf chains the entries of a storage as a list of right siblings.
    // Readers that walk the tree recursively go as deep as the list is long
    // (hundreds of recipients), and lookups by name expect a search tree:
    // rebalance it in place.
    try {
        Directory directory(file_);
        directory.balance();
        directory.write();
    } catch (const std::runtime_error &) {
        throw writeError(QStringLiteral("the directory"));
    }
}

}  // namespace store::msg
