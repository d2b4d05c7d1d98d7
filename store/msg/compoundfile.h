// Writing a compound file (MS-CFB, version 3, 512-byte sectors): a tree of
// storages and streams in one file. The rest of the message-file writer sees
// storages and streams only; the layout lives in compoundwriter.h.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace store::msg {

namespace cfb {
class CompoundWriter;
}

using ClassId = std::array<std::uint8_t, 16>;

/// A stream being written piece by piece. Its first 4095 bytes are held back:
/// a stream that ends shorter goes to the mini stream, a longer one is written
/// straight to its own sectors as its bytes come, so a stream of any size
/// costs a few fixed buffers. Only one stream of the whole file is open at a
/// time. Destroying an open stream closes it; a failure then is kept and
/// thrown by CompoundFile::finish().
class CompoundStream {
public:
    CompoundStream(CompoundStream &&other) noexcept;
    CompoundStream &operator=(CompoundStream &&) = delete;
    ~CompoundStream();

    /// Appends bytes. Throws store::Error when they cannot be written or the
    /// stream would pass the format's 2 GB, std::logic_error once closed.
    void write(QByteArrayView data);
    void close();

private:
    friend class CompoundStorage;
    explicit CompoundStream(cfb::CompoundWriter *writer) : writer_(writer) {}
    cfb::CompoundWriter *writer_;
};

/// One storage of a compound file being written. Names are at most 31 UTF-16
/// units, without / \ : or !, and unique within their storage (case is
/// ignored); anything else is a programming error and throws
/// std::invalid_argument (a repeated name when the file is finished). A
/// storage may be used until the file is finished; close() only ends this
/// handle, and destroying it closes it.
class CompoundStorage {
public:
    CompoundStorage(CompoundStorage &&other) noexcept;
    CompoundStorage &operator=(CompoundStorage &&) = delete;
    ~CompoundStorage();

    CompoundStorage addStorage(const QString &name);
    /// Adds a stream with its whole content. Throws store::Error when the
    /// data cannot be written, std::logic_error while a stream is open.
    void addStream(const QString &name, QByteArrayView data);
    /// Opens a stream to be written piece by piece (see CompoundStream).
    /// Throws std::logic_error while another stream is open.
    CompoundStream openStream(const QString &name);
    void close();

private:
    friend class CompoundFile;
    CompoundStorage(cfb::CompoundWriter *writer, std::uint32_t entry) : writer_(writer), entry_(entry) {}
    void checkOpen() const;

    cfb::CompoundWriter *writer_;
    std::uint32_t entry_;
};

/// A compound file written to an open stdio file, or straight to a file
/// descriptor, from its start, in large pieces; the header goes in last.
/// Nothing is complete until finish() returns; the caller checks the FILE
/// for write errors afterwards, or systemError() for a descriptor. Directory
/// entries carry no time stamps, so the same tree gives the same bytes.
/// Storages and streams must not outlive their file.
class CompoundFile {
public:
    CompoundFile(FILE *file, const QString &name, const ClassId &rootClassId);
    /// Writes to `fd` (open for writing, at offset 0) without a stdio buffer.
    CompoundFile(int fd, const ClassId &rootClassId);
    ~CompoundFile();
    CompoundFile(const CompoundFile &) = delete;
    CompoundFile &operator=(const CompoundFile &) = delete;

    CompoundStorage &root() { return *root_; }
    /// Writes the rest of the mini stream, the directory, the allocation
    /// tables and the header. No stream may be open then (std::logic_error).
    /// Throws store::Error on failure.
    void finish();
    /// The system error (errno) of a write to the descriptor that failed; 0
    /// when none did.
    int systemError() const;

private:
    std::unique_ptr<cfb::CompoundWriter> writer_;
    std::unique_ptr<CompoundStorage> root_;
};

}  // namespace store::msg
