#include "sectoroutput.h"

#include "store/store.h"

#include <QString>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <sys/types.h>
#include <unistd.h>

namespace store::msg::cfb {

namespace {

// Large enough that a typical message file is one write, small enough to be
// one of "a few buffers" beside an attachment of any size.
constexpr std::size_t bufferSize = std::size_t(1) << 20;

[[noreturn]] void fail(const char *what)
{
    throw Error(ErrorKind::Temporary, QStringLiteral("Cannot write %1 of the message file").arg(QLatin1String(what)));
}

// The buffer of the last file written on this thread, taken over by the
// next one: a writer thread writes file after file with one buffer.
thread_local std::vector<char> spareBuffer;

}  // namespace

SectorOutput::SectorOutput(FILE *file) : file_(file)
{
    take();
}

SectorOutput::SectorOutput(int fd) : fd_(fd)
{
    take();
}

void SectorOutput::take()
{
    buffer_.swap(spareBuffer);
    buffer_.clear();
    if (buffer_.capacity() != bufferSize) {
        buffer_ = std::vector<char>();
        buffer_.reserve(bufferSize);
    }
    buffer_.resize(headerSize);  // the header's place
}

SectorOutput::~SectorOutput()
{
    if (spareBuffer.capacity() != bufferSize)
        spareBuffer.swap(buffer_);
}

void SectorOutput::append(const void *data, std::size_t size)
{
    if (size <= buffer_.capacity() - buffer_.size()) {
        const char *bytes = static_cast<const char *>(data);
        buffer_.insert(buffer_.end(), bytes, bytes + size);
        return;
    }
    flush();
    if (size >= buffer_.capacity() / 2) {
        put(data, size);
        flushed_ += size;
    } else {
        append(data, size);
    }
}

void SectorOutput::appendZeros(std::size_t size)
{
    while (size > 0) {
        if (buffer_.size() == buffer_.capacity())
            flush();
        const std::size_t n = std::min(size, buffer_.capacity() - buffer_.size());
        buffer_.resize(buffer_.size() + n);
        size -= n;
    }
}

void SectorOutput::finish(const unsigned char *header)
{
    if (flushed_ == 0) {
        std::memcpy(buffer_.data(), header, headerSize);
        flush();
        return;
    }
    flush();
    if (!file_) {
        for (std::size_t done = 0; done < headerSize;) {
            const ssize_t n = ::pwrite(fd_, header + done, headerSize - done, off_t(done));
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0) {
                error_ = n < 0 ? errno : EIO;
                fail("the header");
            }
            done += std::size_t(n);
        }
        return;
    }
    if (fseeko(file_, 0, SEEK_SET) != 0)
        fail("the header");
    put(header, headerSize);
    if (fseeko(file_, 0, SEEK_END) != 0)
        fail("the header");
}

void SectorOutput::flush()
{
    if (buffer_.empty())
        return;
    put(buffer_.data(), buffer_.size());
    flushed_ += buffer_.size();
    buffer_.clear();
}

void SectorOutput::put(const void *data, std::size_t size)
{
    if (file_) {
        if (std::fwrite(data, 1, size, file_) != size)
            fail("the data");
        return;
    }
    const char *bytes = static_cast<const char *>(data);
    for (std::size_t done = 0; done < size;) {
        const ssize_t n = ::write(fd_, bytes + done, size - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            // A write that takes nothing: the disk is full.
            error_ = n < 0 ? errno : ENOSPC;
            fail("the data");
        }
        done += std::size_t(n);
    }
}

}  // namespace store::msg::cfb
