#include "messagefileproof.h"

#include "store/backend.h"
#include "store/mime/mimetext.h"
#include "store/message/mapitags.h"
#include "store/syserror.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <vector>

namespace archive {

namespace {

// The compound file format (MS-CFB), as far as reading a message file's
// top-level streams needs it.
constexpr std::uint32_t kEndOfChain = 0xFFFFFFFE;
constexpr std::uint32_t kFreeSector = 0xFFFFFFFF;
constexpr std::uint32_t kLastRegular = 0xFFFFFFFA;  // above: special markers
constexpr std::uint32_t kNoStream = 0xFFFFFFFF;
constexpr int kDirEntrySize = 128;

store::Error unreadable(const QString &why)
{
    return store::Error::told(store::ErrorKind::InvalidData,
                              QStringLiteral("il file archiviato non è un file di messaggio completo (%1)").arg(why));
}

std::uint32_t u32(const char *p)
{
    std::uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // the format is little-endian, like every machine we build for
}

std::uint16_t u16(const char *p)
{
    std::uint16_t v;
    std::memcpy(&v, p, 2);
    return v;
}

class CompoundReader {
public:
    CompoundReader(int fd, qint64 size) : fd_(fd), size_(size) {}

    void open()
    {
        // A message file of common size is read with one read: every sector
        // is then served from memory. A larger one is read sector by sector
        // beyond its first part.
        head_.resize(std::size_t(std::min<qint64>(size_, kReadWhole)));
        readFromFile(0, head_.data(), qint64(head_.size()));
        char header[512];
        readAt(0, header, sizeof header);
        static const unsigned char kSignature[8] = {0xD0, 0xCF, 0x11, 0xE0, 0xA1, 0xB1, 0x1A, 0xE1};
        if (std::memcmp(header, kSignature, 8) != 0)
            throw unreadable(QStringLiteral("firma mancante"));
        const int shift = u16(header + 0x1E);
        if (shift != 9 && shift != 12)
            throw unreadable(QStringLiteral("dimensione dei settori"));
        sectorSize_ = 1 << shift;
        miniCutoff_ = u32(header + 0x38);
        if (size_ < 2 * qint64(sectorSize_))
            throw unreadable(QStringLiteral("file troncato"));
        sectorCount_ = std::uint32_t(std::min<qint64>((size_ - sectorSize_) / sectorSize_, kLastRegular));
        // The allocation table: its sectors come from the header's list and
        // the chain of further list sectors.
        std::vector<std::uint32_t> fatSectors;
        const std::uint32_t fatCount = u32(header + 0x2C);
        for (int i = 0; i < 109 && fatSectors.size() < fatCount; ++i)
            fatSectors.push_back(u32(header + 0x4C + 4 * i));
        std::uint32_t difat = u32(header + 0x44);
        std::vector<char> buf(sectorSize_);
        for (std::uint32_t guard = 0; fatSectors.size() < fatCount; ++guard) {
            if (difat >= sectorCount_ || guard > sectorCount_)
                throw unreadable(QStringLiteral("tabella di allocazione"));
            readSector(difat, buf.data());
            const int per = sectorSize_ / 4 - 1;
            for (int i = 0; i < per && fatSectors.size() < fatCount; ++i)
                fatSectors.push_back(u32(buf.data() + 4 * i));
            difat = u32(buf.data() + 4 * per);
        }
        fat_.reserve(fatSectors.size() * (sectorSize_ / 4));
        for (std::uint32_t s : fatSectors) {
            if (s >= sectorCount_)
                throw unreadable(QStringLiteral("tabella di allocazione fuori dal file"));
            readSector(s, buf.data());
            for (int i = 0; i < sectorSize_ / 4; ++i)
                fat_.push_back(u32(buf.data() + 4 * i));
        }
        // Every link of every chain stays inside the file.
        for (std::size_t i = 0; i < fat_.size(); ++i) {
            const std::uint32_t next = fat_[i];
            if (next <= kLastRegular && (next >= sectorCount_ || i >= sectorCount_))
                throw unreadable(QStringLiteral("catena di settori fuori dal file"));
        }
        directory_ = chain(u32(header + 0x30), -1);
        if (directory_.size() < kDirEntrySize)
            throw unreadable(QStringLiteral("directory vuota"));
        miniFat_ = chain(u32(header + 0x3C), -1);
        // The root entry's stream is the mini stream.
        const char *root = directory_.data();
        miniStream_ = chain(u32(root + 0x74), qint64(u32(root + 0x78)));
        // The streams directly below the root, by name.
        walk(u32(root + 0x4C));
    }

    /// A stream directly below the root; false when there is none.
    bool stream(const QString &name, QByteArray &out)
    {
        const auto at = entries_.find(name);
        if (at == entries_.end())
            return false;
        const char *e = directory_.data() + qsizetype(at->second) * kDirEntrySize;
        if (e[0x42] != 2)
            return false;
        const std::uint32_t start = u32(e + 0x74);
        const qint64 size = qint64(u32(e + 0x78));
        out = size < miniCutoff_ ? miniChain(start, size) : chain(start, size);
        return true;
    }

private:
    void readAt(qint64 offset, char *out, qint64 n)
    {
        if (offset + n > size_)
            throw unreadable(QStringLiteral("file troncato"));
        if (offset + n <= qint64(head_.size())) {
            std::memcpy(out, head_.data() + offset, std::size_t(n));
            return;
        }
        readFromFile(offset, out, n);
    }
    void readFromFile(qint64 offset, char *out, qint64 n)
    {
        for (qint64 done = 0; done < n;) {
            const ssize_t got = ::pread(fd_, out + done, std::size_t(n - done), off_t(offset + done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got < 0)
                throw store::systemError(QStringLiteral("Cannot read the message file"), QString(), errno);
            if (got == 0)
                throw unreadable(QStringLiteral("file troncato"));
            done += got;
        }
    }
    void readSector(std::uint32_t s, char *out) { readAt(qint64(s + 1) * sectorSize_, out, sectorSize_); }

    // The bytes of a chain of sectors from `start`; `size` < 0: all of it.
    QByteArray chain(std::uint32_t start, qint64 size)
    {
        QByteArray out;
        std::uint32_t s = start;
        for (std::size_t guard = 0; s != kEndOfChain && (size < 0 || out.size() < size); ++guard) {
            if (s >= sectorCount_ || s >= fat_.size() || guard > fat_.size())
                throw unreadable(QStringLiteral("catena di settori interrotta"));
            const qsizetype at = out.size();
            out.resize(at + sectorSize_);
            readSector(s, out.data() + at);
            s = fat_[s];
        }
        if (size >= 0) {
            if (out.size() < size)
                throw unreadable(QStringLiteral("flusso più corto del dichiarato"));
            out.truncate(size);
        }
        return out;
    }

    QByteArray miniChain(std::uint32_t start, qint64 size)
    {
        constexpr int kMini = 64;
        QByteArray out;
        std::uint32_t s = start;
        const std::size_t entries = std::size_t(miniFat_.size() / 4);
        for (std::size_t guard = 0; out.size() < size; ++guard) {
            if (s == kEndOfChain || s >= entries || guard > entries || qint64(s + 1) * kMini > miniStream_.size())
                throw unreadable(QStringLiteral("catena del mini flusso interrotta"));
            out.append(miniStream_.constData() + qsizetype(s) * kMini, kMini);
            s = u32(miniFat_.constData() + 4 * qsizetype(s));
        }
        out.truncate(size);
        return out;
    }

    // The siblings of the root's children form a tree (left, right); any
    // shape is walked, each entry at most once.
    void walk(std::uint32_t first)
    {
        std::vector<std::uint32_t> pending{first};
        const std::size_t count = std::size_t(directory_.size() / kDirEntrySize);
        while (!pending.empty()) {
            const std::uint32_t index = pending.back();
            pending.pop_back();
            if (index == kNoStream)
                continue;
            if (index >= count || entries_.size() >= count)
                throw unreadable(QStringLiteral("directory"));
            const char *e = directory_.data() + qsizetype(index) * kDirEntrySize;
            const int bytes = std::min<int>(u16(e + 0x40), 64);
            const QString name = QString::fromUtf16(reinterpret_cast<const char16_t *>(e), std::max(0, bytes / 2 - 1));
            if (!entries_.emplace(name, index).second)
                throw unreadable(QStringLiteral("directory"));
            pending.push_back(u32(e + 0x44));
            pending.push_back(u32(e + 0x48));
        }
    }

    // Files up to this size are read whole at once.
    static constexpr qint64 kReadWhole = 4 << 20;

    int fd_;
    qint64 size_;
    std::vector<char> head_;  // the file's first bytes, read at once
    int sectorSize_ = 512;
    std::uint32_t miniCutoff_ = 4096;
    std::uint32_t sectorCount_ = 0;
    std::vector<std::uint32_t> fat_;
    QByteArray directory_, miniFat_, miniStream_;
    std::map<QString, std::uint32_t> entries_;
};

QString streamName(std::uint32_t tag)
{
    return QStringLiteral("__substg1.0_") + QStringLiteral("%1").arg(tag, 8, 16, QLatin1Char('0')).toUpper();
}

}  // namespace

QString expectedTransportHeaders(store::Item &item)
{
    QByteArray block;
    try {
        block = store::headerBlockOf(item);
    } catch (const store::Error &e) {
        if (e.kind() == store::ErrorKind::NotPossible)
            return QString();  // no stored message: the file's completeness is all there is to prove
        throw;
    }
    return store::mime::withCrLf(store::mime::textOfBytes(block));
}

namespace {

// Opens a message file for reading back, never through a link.
int openMessageFile(int dirFd, const QString &name)
{
    const int fd = ::openat(dirFd, QFile::encodeName(name).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            throw store::Error::told(store::ErrorKind::NotFound, QStringLiteral("il file archiviato non c'è più"));
        if (errno == ELOOP)
            throw store::Error::told(store::ErrorKind::InvalidData,
                                     QStringLiteral("al posto del file archiviato c'è un collegamento simbolico"));
        throw store::systemError(QStringLiteral("Cannot read the message file"), name, errno);
    }
    return fd;
}

struct Closing {
    int fd;
    ~Closing()
    {
        if (fd >= 0)
            ::close(fd);
    }
};

// The transport headers of the open message file `fd` (of status `st`).
QString transportHeadersOf(int fd, const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        throw unreadable(QStringLiteral("non è un file regolare"));
    CompoundReader reader(fd, qint64(st.st_size));
    reader.open();
    QByteArray properties, headers;
    if (!reader.stream(QStringLiteral("__properties_version1.0"), properties) || properties.size() < 32)
        throw unreadable(QStringLiteral("mancano le proprietà del messaggio"));
    if (!reader.stream(streamName(store::msg::PR_TRANSPORT_MESSAGE_HEADERS), headers))
        return QString();
    return QString::fromUtf16(reinterpret_cast<const char16_t *>(headers.constData()), headers.size() / 2);
}

void checkHeaders(const QString &found, const QString &expected)
{
    if (!expected.isNull() && found != expected)
        throw store::Error::told(store::ErrorKind::InvalidData,
                                 QStringLiteral("il file archiviato contiene un altro messaggio"));
}

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Whether the file is still as it was: a write or truncation moves the
// size or the times, a replacement the inode.
bool unchanged(const struct stat &a, const struct stat &b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size && sameTime(a.st_mtim, b.st_mtim) &&
           sameTime(a.st_ctim, b.st_ctim);
}

bool before(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

}  // namespace

QString readTransportHeaders(int dirFd, const QString &name)
{
    const Closing closing{openMessageFile(dirFd, name)};
    struct stat st;
    if (::fstat(closing.fd, &st) != 0)
        throw store::systemError(QStringLiteral("Cannot read the message file"), name, errno);
    return transportHeadersOf(closing.fd, st);
}

ProvenMessageFile::ProvenMessageFile(int dirFd, const QString &name, const QString &expected)
{
    // The file system stamps a change with the coarse clock: a change after
    // this moment carries a change time at or after it.
    struct timespec start {};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &start);
    Closing closing{openMessageFile(dirFd, name)};
    struct stat st;
    if (::fstat(closing.fd, &st) != 0)
        throw store::systemError(QStringLiteral("Cannot read the message file"), name, errno);
    checkHeaders(transportHeadersOf(closing.fd, st), expected);
    if (::fstat(closing.fd, &proven_) != 0)
        throw store::systemError(QStringLiteral("Cannot read the message file"), name, errno);
    // Times that moved while the file was read (a change meanwhile, or a
    // file system whose times move by themselves) cannot speak for it later.
    timesTell_ = unchanged(st, proven_) && before(proven_.st_ctim, start);
    fd_ = closing.fd;
    closing.fd = -1;
}

ProvenMessageFile::~ProvenMessageFile()
{
    if (fd_ >= 0)
        ::close(fd_);
}

void ProvenMessageFile::confirm(int dirFd, const QString &name, const QString &expected) const
{
    struct stat held, named;
    const bool same = timesTell_ && ::fstat(fd_, &held) == 0 && held.st_nlink > 0 && unchanged(held, proven_) &&
                      ::fstatat(dirFd, QFile::encodeName(name).constData(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
                      named.st_dev == held.st_dev && named.st_ino == held.st_ino;
    if (same)
        return;
    // Another file under the name, a change, times that cannot tell (the
    // tick of the proof, a file system whose times move by themselves): the
    // file under the name is read back and proven again, here.
    proveMessageFile(dirFd, name, expected);
}

void proveMessageFile(int dirFd, const QString &name, const QString &expected)
{
    checkHeaders(readTransportHeaders(dirFd, name), expected);
}

}  // namespace archive
