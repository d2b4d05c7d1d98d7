// The layout of a compound file as it is written: stream bytes go out as they
// come, the mini stream fills sector by sector, and the allocation tables,
// the directory and the header follow at the end.
#pragma once

#include "compounddirectory.h"
#include "compoundformat.h"
#include "sectoroutput.h"

#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

namespace store::msg::cfb {

/// Writes one compound file. Entries are numbers into its directory (0 is
/// the root). At most one stream is open at a time: adding or opening another
/// stream meanwhile is a programming error (std::logic_error). Write failures
/// throw store::Error; after one, finish() fails too.
class CompoundWriter {
public:
    CompoundWriter(FILE *file, const std::array<std::uint8_t, 16> &rootClassId);
    CompoundWriter(int fd, const std::array<std::uint8_t, 16> &rootClassId);

    std::uint32_t addStorage(std::uint32_t parent, const QString &name);
    void addStream(std::uint32_t parent, const QString &name, QByteArrayView data);

    void openStream(std::uint32_t parent, const QString &name);
    void write(QByteArrayView data);
    void closeStream();

    /// Keeps a failure that could not be thrown where it happened (a stream
    /// closed by its destructor); finish() throws it.
    void keepFailure(std::exception_ptr failure);
    void finish();
    /// The system error of a failed write to a descriptor (0: none).
    int systemError() const { return out_.systemError(); }

private:
    struct Run {
        std::uint32_t first;  // sector
        std::uint32_t count;
        // After the last sector of the run: the next sector of its chain,
        // endOfChain, or the mark that every sector of the run carries
        // (FAT and DIFAT sectors).
        std::uint32_t next;
    };

    void checkUsable() const;
    void checkNoOpenStream() const;
    std::uint32_t allocate(std::uint64_t sectors);
    void writeRegular(std::uint32_t entry, const char *data, std::size_t size);
    void endRegular(std::uint32_t entry);
    void writeMini(std::uint32_t entry, const char *data, std::size_t size);
    void appendMini(const char *data, std::size_t size);
    void flushMiniSector();
    void writeMiniFat();
    void writeAllocationTables(std::uint32_t fatCount, std::uint32_t difatCount);
    void writeHeader(std::uint32_t fatCount, std::uint32_t difatCount, std::uint32_t directoryStart,
                     std::uint32_t miniFatStart, std::uint32_t miniFatCount);

    SectorOutput out_;
    Directory directory_;
    std::array<std::uint8_t, 16> rootClassId_;
    std::uint32_t nextSector_ = 0;
    std::vector<Run> runs_;  // every sector in the file's order

    // The mini stream: its sector being filled, and its chain so far.
    unsigned char miniSector_[sectorSize];
    std::size_t miniFill_ = 0;
    std::uint32_t miniSectors_ = 0;  // 64-byte sectors handed out
    std::uint32_t miniStart_ = endOfChain;
    std::size_t lastMiniRun_ = SIZE_MAX;

    // The open stream: its first bytes, until it is known to be a regular one.
    std::uint32_t openEntry_ = noStream;
    bool openRegular_ = false;
    std::size_t pendingSize_ = 0;
    char pending_[miniStreamCutoff];

    bool broken_ = false;
    bool finished_ = false;
    std::exception_ptr failure_;
};

}  // namespace store::msg::cfb
