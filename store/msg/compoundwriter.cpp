/*
 * Lays out a compound file front to back in one pass. allocate() hands out sector numbers in the
 * order bytes reach the output, and each allocation is recorded as a Run, so the FAT can later be
 * built from runs_ alone. Streams of 4096 bytes or more go straight out and must occupy contiguous
 * sectors. Shorter ones are packed into 64-byte mini sectors that gather in miniSector_ and go out
 * as whole 512-byte sectors between the regular streams. finish() then appends the mini FAT, the
 * directory, the FAT and the DIFAT, and hands over the header last. A failure while writing sets
 * broken_, after which adding, writing and finishing throw.
 */
#include "compoundwriter.h"

#include "store/store.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace store::msg::cfb {

namespace {

[[noreturn]] void tooLarge()
{
    throw Error(ErrorKind::NotPossible, QStringLiteral("The message file would be larger than a compound file can be"));
}

std::uint64_t units(std::uint64_t bytes, std::uint64_t unit)
{
    // Rounds up: units(1000, 512) is 2 and units(0, 512) is 0.
    return (bytes + unit - 1) / unit;
}

/// Collects 32-bit table entries into whole sectors.
class TableSector {
public:
    explicit TableSector(SectorOutput &out) : out_(out) {}
    void add(std::uint32_t value)
    {
        put32(bytes_ + 4 * fill_, value);
        // One table sector holds 128 entries; the 128th entry sends the sector out and starts the
        // buffer again.
        if (++fill_ == idsPerSector) {
            out_.append(bytes_, sectorSize);
            fill_ = 0;
        }
    }
    /// Fills the last sector with free entries.
    void close()
    {
        // Does nothing when the last sector is already full or empty; after 130 entries, the
        // second sector gets 126 freeSector entries.
        while (fill_ != 0)
            add(freeSector);
    }

private:
    SectorOutput &out_;
    unsigned char bytes_[sectorSize];
    int fill_ = 0;
};

}  // namespace

CompoundWriter::CompoundWriter(FILE *file, const std::array<std::uint8_t, 16> &rootClassId)
    : out_(file), rootClassId_(rootClassId)
{
}

CompoundWriter::CompoundWriter(int fd, const std::array<std::uint8_t, 16> &rootClassId)
    : out_(fd), rootClassId_(rootClassId)
{
}

void CompoundWriter::checkUsable() const
{
    if (finished_)
        throw std::logic_error("the compound file is finished");
    if (broken_)
        throw Error(ErrorKind::Temporary, QStringLiteral("Cannot write the message file after a failed write"));
}

void CompoundWriter::checkNoOpenStream() const
{
    if (openEntry_ != noStream)
        throw std::logic_error("another stream of the compound file is still open");
}

std::uint32_t CompoundWriter::addStorage(std::uint32_t parent, const QString &name)
{
    checkUsable();
    return directory_.add(parent, name, EntryType::Storage);
}

void CompoundWriter::addStream(std::uint32_t parent, const QString &name, QByteArrayView data)
{
    checkUsable();
    checkNoOpenStream();
    const std::uint32_t entry = directory_.add(parent, name, EntryType::Stream);
    try {
        // A stream of exactly 4096 bytes is a regular one.
        if (std::uint64_t(data.size()) < miniStreamCutoff) {
            writeMini(entry, data.data(), std::size_t(data.size()));
        } else {
            // The stream starts at the next unallocated sector. Nothing else allocates before
            // endRegular, which checks that allocate() really returns this sector.
            directory_[entry].start = nextSector_;
            writeRegular(entry, data.data(), std::size_t(data.size()));
            endRegular(entry);
        }
    } catch (...) {
        // The output may already hold part of the stream with no run to account for it, so the
        // file cannot be finished.
        broken_ = true;
        throw;
    }
}

void CompoundWriter::openStream(std::uint32_t parent, const QString &name)
{
    checkUsable();
    checkNoOpenStream();
    openEntry_ = directory_.add(parent, name, EntryType::Stream);
    openRegular_ = false;
    pendingSize_ = 0;
}

void CompoundWriter::write(QByteArrayView data)
{
    checkUsable();
    if (openEntry_ == noStream)
        throw std::logic_error("no stream of the compound file is open");
    const std::size_t size = std::size_t(data.size());
    // Bytes stay in pending_ while the total stays under 4096. With 4000 pending, 95 more stay
    // (4095); 96 more reach 4096 and switch the stream to regular sectors. pendingSize_ therefore
    // never passes 4095, and the copy fits.
    if (!openRegular_ && pendingSize_ + size < miniStreamCutoff) {
        if (size > 0)
            std::memcpy(pending_ + pendingSize_, data.data(), size);
        pendingSize_ += size;
        return;
    }
    try {
        if (!openRegular_) {
            // Too long for the mini stream: from here on the bytes go
            // straight to the stream's own sectors.
            openRegular_ = true;
            directory_[openEntry_].start = nextSector_;
            // The held-back bytes must go out before the new data so that the stream stays in
            // order; e.size accumulates across both calls.
            writeRegular(openEntry_, pending_, pendingSize_);
        }
        writeRegular(openEntry_, data.data(), size);
    } catch (...) {
        broken_ = true;
        throw;
    }
}

void CompoundWriter::closeStream()
{
    const std::uint32_t entry = openEntry_;
    openEntry_ = noStream;
    // openEntry_ is cleared first, so a second close does nothing. After a failure or finish, the
    // stream is dropped without throwing, which lets a destructor close it quietly.
    if (entry == noStream || broken_ || finished_)
        return;
    try {
        if (openRegular_)
            endRegular(entry);
        else
            writeMini(entry, pending_, pendingSize_);
    } catch (...) {
        broken_ = true;
        throw;
    }
}

void CompoundWriter::keepFailure(std::exception_ptr failure)
{
    broken_ = true;
    // Only the first kept failure is rethrown by finish().
    if (!failure_)
        failure_ = std::move(failure);
}

std::uint32_t CompoundWriter::allocate(std::uint64_t sectors)
{
    // Valid sector numbers run up to maxRegularSector, so at most maxRegularSector + 1 sectors
    // exist. The sum is computed in 64 bits so it cannot wrap.
    if (nextSector_ + sectors > std::uint64_t(maxRegularSector) + 1)
        tooLarge();
    const std::uint32_t first = nextSector_;
    nextSector_ += std::uint32_t(sectors);
    return first;
}

void CompoundWriter::writeRegular(std::uint32_t entry, const char *data, std::size_t size)
{
    DirectoryEntry &e = directory_[entry];
    const std::uint64_t total = e.size + size;
    // Checked before appending, so a stream that is too large throws before any of its bytes are
    // written. Its sectors are not yet allocated, so they are counted from nextSector_.
    if (total > maxStreamSize || nextSector_ + units(total, sectorSize) > std::uint64_t(maxRegularSector) + 1)
        tooLarge();
    out_.append(data, size);
    e.size = total;
}

void CompoundWriter::endRegular(std::uint32_t entry)
{
    DirectoryEntry &e = directory_[entry];
    const std::uint64_t sectors = units(e.size, sectorSize);
    // Pads to a whole sector: 5000 bytes need 10 sectors, so 120 zero bytes follow.
    out_.appendZeros(std::size_t(sectors * sectorSize - e.size));
    const std::uint32_t first = allocate(sectors);
    if (first != e.start)
        throw std::logic_error("a compound file stream is not contiguous");
    // Within this run, each sector chains to the next and the last one ends the chain.
    runs_.push_back({first, std::uint32_t(sectors), endOfChain});
}

void CompoundWriter::writeMini(std::uint32_t entry, const char *data, std::size_t size)
{
    DirectoryEntry &e = directory_[entry];
    e.size = size;
    // An empty stream takes no mini sectors, and writeMiniFat skips it.
    if (size == 0) {
        e.start = endOfChain;
        return;
    }
    // 100 bytes take 2 mini sectors, followed by 28 zero bytes.
    const std::uint64_t sectors = units(size, miniSectorSize);
    if (miniSectors_ + sectors > std::uint64_t(maxRegularSector) + 1)
        tooLarge();
    e.start = miniSectors_;
    miniSectors_ += std::uint32_t(sectors);
    static const char zeros[miniSectorSize] = {};
    appendMini(data, size);
    appendMini(zeros, std::size_t(sectors * miniSectorSize - size));
}

void CompoundWriter::appendMini(const char *data, std::size_t size)
{
    while (size > 0) {
        // A mini stream may straddle two 512-byte sectors; only what fits in the current one is
        // copied each time round.
        const std::size_t n = std::min(size, sectorSize - miniFill_);
        std::memcpy(miniSector_ + miniFill_, data, n);
        miniFill_ += n;
        data += n;
        size -= n;
        if (miniFill_ == sectorSize)
            flushMiniSector();
    }
}

// A full sector of the mini stream goes out at once, wherever the file has
// got to; its chain links it to the one before.
void CompoundWriter::flushMiniSector()
{
    const std::uint32_t sector = allocate(1);
    out_.append(miniSector_, sectorSize);
    miniFill_ = 0;
    if (miniStart_ == endOfChain)
        miniStart_ = sector;
    // If the new sector directly follows the last mini run, that run grows. Otherwise a regular
    // stream was written in between, so the old run chains to the new sector. A run {10, 2} with
    // sector 12 becomes {10, 3}; with sector 20 it gets next = 20 and a run {20, 1} begins.
    if (lastMiniRun_ != SIZE_MAX && runs_[lastMiniRun_].first + runs_[lastMiniRun_].count == sector) {
        ++runs_[lastMiniRun_].count;
        return;
    }
    if (lastMiniRun_ != SIZE_MAX)
        runs_[lastMiniRun_].next = sector;
    runs_.push_back({sector, 1, endOfChain});
    lastMiniRun_ = runs_.size() - 1;
}

void CompoundWriter::writeMiniFat()
{
    // Mini sectors were handed out in the order the streams were added, each
    // stream's in one piece: its chain runs to its last mini sector.
    TableSector table(out_);
    std::uint32_t next = 0;
    for (std::uint32_t id = 1; id < directory_.count(); ++id) {
        const DirectoryEntry &e = directory_[id];
        if (e.type != EntryType::Stream || e.size == 0 || e.size >= miniStreamCutoff)
            continue;
        // Table position k describes mini sector k, so each mini stream must start exactly where
        // the one before ended.
        if (e.start != next)
            throw std::logic_error("compound file mini streams out of order");
        const std::uint32_t count = std::uint32_t(units(e.size, miniSectorSize));
        // Start 5 with count 3 gives the entries 6, 7 and endOfChain.
        for (std::uint32_t i = 1; i < count; ++i)
            table.add(e.start + i);
        table.add(endOfChain);
        next += count;
    }
    table.close();
}

void CompoundWriter::finish()
{
    if (finished_)
        throw std::logic_error("the compound file is finished");
    // A failure kept from a stream's destructor is thrown before anything else is written.
    if (failure_)
        std::rethrow_exception(failure_);
    checkUsable();
    checkNoOpenStream();
    try {
        // The partly filled mini sector is zero-padded and sent out, so all miniSectors_ * 64
        // bytes of the root's size lie in written sectors.
        if (miniFill_ > 0) {
            std::memset(miniSector_ + miniFill_, 0, sectorSize - miniFill_);
            miniFill_ = sectorSize;
            flushMiniSector();
        }
        DirectoryEntry &root = directory_[0];
        root.start = miniSectors_ > 0 ? miniStart_ : endOfChain;
        root.size = std::uint64_t(miniSectors_) * miniSectorSize;

        // One mini FAT sector per 128 mini sectors: 300 mini sectors need 3.
        const std::uint32_t miniFatCount = std::uint32_t(units(miniSectors_, idsPerSector));
        std::uint32_t miniFatStart = endOfChain;
        if (miniFatCount > 0) {
            // Allocated at the current end, where writeMiniFat's bytes go next. The run is pushed
            // after the sectors it describes, keeping runs_ in sector order.
            miniFatStart = allocate(miniFatCount);
            writeMiniFat();
            runs_.push_back({miniFatStart, miniFatCount, endOfChain});
        }

        // The directory's sectors are likewise numbered where its bytes are about to go.
        const std::uint32_t directoryStart = allocate(directory_.sectorCount());
        directory_.write(out_, rootClassId_);
        runs_.push_back({directoryStart, directory_.sectorCount(), endOfChain});

        // The FAT covers every sector, its own and the DIFAT's included.
        std::uint64_t fat = 0, difat = 0;
        for (;;) {
            // The FAT must also cover its own sectors and the DIFAT's, so the count is grown until
            // it is stable. With nextSector_ at 1000: needed = units(1000, 128) = 8, then
            // units(1008, 128) = 8, so the FAT has 8 sectors. DIFAT is needed only past 109 FAT
            // sectors, at 127 per DIFAT sector.
            difat = fat > headerDifatSlots ? units(fat - headerDifatSlots, idsPerDifatSector) : 0;
            const std::uint64_t needed = units(nextSector_ + fat + difat, idsPerSector);
            if (needed <= fat)
                break;
            fat = needed;
        }
        // The FAT and DIFAT come last and together, with the DIFAT directly after the FAT.
        const std::uint32_t fatStart = allocate(fat + difat);
        runs_.push_back({fatStart, std::uint32_t(fat), fatSectorMark});
        if (difat > 0)
            runs_.push_back({fatStart + std::uint32_t(fat), std::uint32_t(difat), difatSectorMark});
        writeAllocationTables(std::uint32_t(fat), std::uint32_t(difat));
        writeHeader(std::uint32_t(fat), std::uint32_t(difat), directoryStart, miniFatStart, miniFatCount);
    } catch (...) {
        broken_ = true;
        throw;
    }
    finished_ = true;
}

void CompoundWriter::writeAllocationTables(std::uint32_t fatCount, std::uint32_t difatCount)
{
    TableSector table(out_);
    std::uint32_t sector = 0;
    for (const Run &run : runs_) {
        // FAT entry k must describe sector k, so the runs must cover the sectors without gaps and
        // in order.
        if (run.first != sector)
            throw std::logic_error("compound file sectors out of order");
        const bool marked = run.next == fatSectorMark || run.next == difatSectorMark;
        for (std::uint32_t i = 1; i <= run.count; ++i)
            table.add(marked ? run.next : i < run.count ? run.first + i : run.next);
        sector += run.count;
    }
    table.close();

    // The FAT sectors past the header's 109, listed in a chain of DIFAT sectors.
    const std::uint32_t fatStart = nextSector_ - fatCount - difatCount;
    for (std::uint32_t d = 0; d < difatCount; ++d) {
        for (std::uint32_t i = 0; i < idsPerDifatSector; ++i) {
            // DIFAT sector d lists the FAT sectors from 109 + 127 * d onward; slots past the last
            // FAT sector are free. Each DIFAT sector adds exactly 128 entries, so each fills one
            // table sector, and no close() is needed.
            const std::uint64_t fatIndex = headerDifatSlots + std::uint64_t(d) * idsPerDifatSector + i;
            table.add(fatIndex < fatCount ? fatStart + std::uint32_t(fatIndex) : freeSector);
        }
        // The last slot links to the next DIFAT sector, which follows directly, or ends the chain.
        table.add(d + 1 < difatCount ? fatStart + fatCount + d + 1 : endOfChain);
    }
}

void CompoundWriter::writeHeader(std::uint32_t fatCount, std::uint32_t difatCount, std::uint32_t directoryStart,
                                 std::uint32_t miniFatStart, std::uint32_t miniFatCount)
{
    static const unsigned char signature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
    unsigned char h[headerSize] = {};
    std::memcpy(h, signature, sizeof signature);
    put16(h + 0x18, 0x003E);  // minor version
    put16(h + 0x1A, 0x0003);  // major version: 512-byte sectors
    put16(h + 0x1C, 0xFFFE);  // little-endian
    put16(h + 0x1E, 9);       // sector size 2^9
    put16(h + 0x20, 6);       // mini sector size 2^6
    put32(h + 0x2C, fatCount);
    put32(h + 0x30, directoryStart);
    put32(h + 0x38, miniStreamCutoff);
    put32(h + 0x3C, miniFatStart);
    put32(h + 0x40, miniFatCount);
    const std::uint32_t fatStart = nextSector_ - fatCount - difatCount;
    // The first DIFAT sector directly follows the FAT sectors.
    put32(h + 0x44, difatCount > 0 ? fatStart + fatCount : endOfChain);
    put32(h + 0x48, difatCount);
    for (std::uint32_t i = 0; i < headerDifatSlots; ++i)
        put32(h + 0x4C + 4 * i, i < fatCount ? fatStart + i : freeSector);
    // The header is handed over last, once every count and start it holds is known.
    out_.finish(h);
}

}  // namespace store::msg::cfb
