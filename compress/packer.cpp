#include "packer.h"

#include <QFile>

#include <zip.h>

namespace compress {

namespace {

// zlib's level 3, the last of its quick levels: on office text about three
// times faster than the default level 6 for archives a fifth larger; on
// data that hardly compresses (images, documents that are ZIPs themselves)
// as quick as level 1 and as small as level 6.
constexpr zip_uint32_t kDeflateLevel = 3;

}  // namespace

void zipstampa(zip *, double, void *state) noexcept
{
    try {
        if (auto *pump = static_cast<const std::function<void()> *>(state); pump && *pump)
            (*pump)();
    } catch (...) {
        // A failure while pumping events must not reach libzip.
    }
}

bool LibzipPacker::pack(const QString &file, const QString &archive, const QString &entryName,
                        const std::function<void()> *pumpEvents)
{
    const QByteArray archiveName = QFile::encodeName(archive);
    const QByteArray fileName = QFile::encodeName(file);
    const QByteArray entry = entryName.toUtf8();

    int error = 0;
    // ZIP_EXCL: a file already at the archive path (which may be the input
    // itself on a file system that ignores case) is never replaced.
    zip_t *za = zip_open(archiveName.constData(), ZIP_CREATE | ZIP_EXCL, &error);
    if (!za)
        return false;

    bool ok = false;
    if (zip_source_t *source = zip_source_file(za, fileName.constData(), 0, -1)) {
        const zip_int64_t index = zip_file_add(za, entry.constData(), source, ZIP_FL_ENC_UTF_8);
        if (index < 0) {
            zip_source_free(source);
        } else {
            ok = zip_set_file_compression(za, zip_uint64_t(index), ZIP_CM_DEFLATE, kDeflateLevel) == 0;
        }
    }
    if (ok && pumpEvents)
        zip_register_progress_callback_with_state(za, 0.0, &zipstampa, nullptr,
                                                  const_cast<std::function<void()> *>(pumpEvents));
    // zip_close writes into a temporary file next to the archive and renames
    // it into place only when everything was written.
    if (ok && zip_close(za) == 0)
        return true;
    zip_discard(za);
    QFile::remove(archive);  // the path was free when the archive was opened
    return false;
}

}  // namespace compress
