// Sequential, buffered output of a compound file.
#pragma once

#include "compoundformat.h"

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace store::msg::cfb {

/// Writes a compound file from offset 0 onwards, in large pieces. The header
/// is known only at the end: its 512 bytes are left free at the start and
/// filled by finish(). A file that fits the buffer goes out in one write;
/// a larger one is written as the buffer fills (big pieces straight from the
/// caller's memory), and its header by seeking back. Throws store::Error when
/// the file refuses bytes; the stdio error indicator then tells why.
class SectorOutput {
public:
    explicit SectorOutput(FILE *file);
    ~SectorOutput();
    SectorOutput(const SectorOutput &) = delete;
    SectorOutput &operator=(const SectorOutput &) = delete;

    void append(const void *data, std::size_t size);
    void appendZeros(std::size_t size);
    /// Bytes given so far, the header's place included.
    std::uint64_t size() const { return flushed_ + buffer_.size(); }
    /// Writes the header at offset 0 and everything still buffered.
    void finish(const unsigned char *header);

private:
    void flush();
    void put(const void *data, std::size_t size);

    FILE *file_;
    std::vector<char> buffer_;  // never grows past its first capacity
    std::uint64_t flushed_ = 0;
};

}  // namespace store::msg::cfb
