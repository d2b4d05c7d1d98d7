// Packing one file into a ZIP archive of its own.
#pragma once

#include <QString>

#include <functional>

struct zip;

namespace compress {

/// Writes single-file ZIP archives. The compressor calls it once per
/// attachment; tests substitute their own to make packing fail.
class Packer {
public:
    virtual ~Packer() = default;
    /// Writes a new archive at `archive` that holds the file at `file` under
    /// the entry name `entryName`. Returns true when the archive is written;
    /// false when it could not be, and then nothing is left at `archive`
    /// (a file that was there before is never touched). `pumpEvents`, when
    /// set, is called while the archive is written. Throws store::Error when
    /// the packer itself cannot be used.
    virtual bool pack(const QString &file, const QString &archive, const QString &entryName,
                      const std::function<void()> *pumpEvents) = 0;
};

/// The packer behind the compressor: libzip, deflate at zlib's level 3, the
/// quickest levels' best compression: a third of the default level's time
/// on text for archives a fifth larger, the same size on data that hardly
/// compresses. An existing file at the archive path makes the packing fail
/// rather than be replaced.
class LibzipPacker : public Packer {
public:
    bool pack(const QString &file, const QString &archive, const QString &entryName,
              const std::function<void()> *pumpEvents) override;
};

/// The message routine handed to libzip: libzip calls it while it writes an
/// archive, and it pumps pending window events through the function that
/// `state` points to (a std::function<void()>, may be null). Whatever fails
/// inside is ignored: nothing may leave it towards libzip.
void zipstampa(zip *archive, double progress, void *state) noexcept;

}  // namespace compress
