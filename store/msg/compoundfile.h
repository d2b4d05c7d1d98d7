// Writing a compound file (MS-CFB, version 3, 512-byte sectors): a tree of
// storages and streams in one file. This is the only place that knows the
// library doing the work (GNOME libgsf); the rest of the message-file writer
// sees storages and streams only.
#pragma once

#include <QByteArrayView>
#include <QString>

#include <array>
#include <cstdint>
#include <cstdio>
#include <memory>

namespace store::msg {

using ClassId = std::array<std::uint8_t, 16>;

/// One storage of a compound file being written. Streams are written whole,
/// one after another. A storage is closed before its parent; destroying it
/// closes it.
class CompoundStorage {
public:
    CompoundStorage(CompoundStorage &&other) noexcept;
    CompoundStorage &operator=(CompoundStorage &&) = delete;
    ~CompoundStorage();

    /// Adds a sub-storage. Names are at most 31 UTF-16 units and unique
    /// within their storage (a longer name is a programming error and throws
    /// std::invalid_argument).
    CompoundStorage addStorage(const QString &name);
    /// Adds a stream with its whole content. Throws store::Error when the
    /// data cannot be written.
    void addStream(const QString &name, QByteArrayView data);
    void close();

private:
    friend class CompoundFile;
    explicit CompoundStorage(void *outfile) : outfile_(outfile) {}
    void *outfile_;  // GsfOutfile *, owned
};

/// A compound file written to an open stdio file (opened for reading and
/// writing) from its start. Nothing is
/// complete until finish() returns; the caller checks the FILE for write
/// errors afterwards. Directory entries carry no time stamps, so the same
/// tree gives the same bytes.
class CompoundFile {
public:
    CompoundFile(FILE *file, const QString &name, const ClassId &rootClassId);
    ~CompoundFile();
    CompoundFile(const CompoundFile &) = delete;
    CompoundFile &operator=(const CompoundFile &) = delete;

    CompoundStorage &root() { return *root_; }
    /// Writes the directory and the allocation tables. Every storage but the
    /// root must be closed by then. Throws store::Error on failure.
    void finish();

private:
    FILE *file_;
    void *sink_ = nullptr;  // GsfOutput *
    std::unique_ptr<CompoundStorage> root_;
    bool finished_ = false;
};

}  // namespace store::msg
