// Sequential, buffered output of a compound file.
#pragma once

#include "compoundformat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace store::msg::cfb {

/// Writes a compound file from offset 0 onwards, in large pieces, to a stdio
/// file or straight to a file descriptor. The header is known only at the
/// end: its 512 bytes are left free at the start and filled by finish(). A
/// file that fits the buffer goes out in one write; a larger one is written
/// as the buffer fills (big pieces straight from the caller's memory), and
/// its header at offset 0 afterwards. Throws store::Error when the file
/// refuses bytes; systemError() (or, for a stdio file, its error indicator)
/// then tells why.
class SectorOutput {
public:
    explicit SectorOutput(FILE *file);
    /// Writes to `fd` (open for writing, at offset 0) with write(2): no stdio
    /// buffer between the bytes and the file.
    explicit SectorOutput(int fd);
    ~SectorOutput();
    SectorOutput(const SectorOutput &) = delete;
    SectorOutput &operator=(const SectorOutput &) = delete;

    void append(const void *data, std::size_t size);
    void appendZeros(std::size_t size);
    /// Bytes given so far, the header's place included.
    std::uint64_t size() const { return flushed_ + buffer_.size(); }
    /// Writes the header at offset 0 and everything still buffered.
    void finish(const unsigned char *header);
    /// The system error of the write that failed on a descriptor (0: none).
    int systemError() const { return error_; }

private:
    void flush();
    void put(const void *data, std::size_t size);

    void take();

    FILE *file_ = nullptr;
    int fd_ = -1;
    int error_ = 0;
    std::vector<char> buffer_;  // never grows past its first capacity
    std::uint64_t flushed_ = 0;
};

}  // namespace store::msg::cfb
