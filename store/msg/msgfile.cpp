#include "msgfile.h"

#include "compoundfile.h"
#include "mimemapping.h"

#include "store/mime.h"

#include <QFile>
#include <QRandomGenerator>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace store::msg {

namespace {

// The class identifier that marks a compound file as a message file.
constexpr ClassId messageClassId = {0x0B, 0x0D, 0x02, 0x00, 0x00, 0x00, 0x00, 0x00,
                                    0xC0, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x46};

void writeContent(CompoundStorage &storage, const MessageData &message, bool top)
{
    for (std::size_t i = 0; i < message.recipients.size(); ++i) {
        CompoundStorage recipient = storage.addStorage(QString::asprintf("__recip_version1.0_#%08X", unsigned(i)));
        message.recipients[i].write(recipient, PropertyBag::Header::SubObject);
    }
    for (std::size_t i = 0; i < message.attachments.size(); ++i) {
        const AttachmentData &a = message.attachments[i];
        CompoundStorage attachment = storage.addStorage(QString::asprintf("__attach_version1.0_#%08X", unsigned(i)));
        if (a.embedded) {
            CompoundStorage embedded = attachment.addStorage(PropertyBag::streamName(PR_ATTACH_DATA_OBJ));
            writeContent(embedded, *a.embedded, false);
        }
        a.properties.write(attachment, PropertyBag::Header::SubObject);
    }
    if (top) {
        // Named properties: none are used, but readers expect the storage
        // and its three streams (GUIDs, entries, strings).
        CompoundStorage names = storage.addStorage(QStringLiteral("__nameid_version1.0"));
        names.addStream(PropertyBag::streamName(propTag(0x0002, PT_BINARY)), {});
        names.addStream(PropertyBag::streamName(propTag(0x0003, PT_BINARY)), {});
        names.addStream(PropertyBag::streamName(propTag(0x0004, PT_BINARY)), {});
    }
    message.properties.write(storage, top ? PropertyBag::Header::TopMessage : PropertyBag::Header::EmbeddedMessage,
                             std::uint32_t(message.recipients.size()), std::uint32_t(message.attachments.size()));
}

ErrorKind kindOf(int error)
{
    switch (error) {
    case EEXIST:
        return ErrorKind::Exists;
    case ENOENT:
    case ENOTDIR:
        return ErrorKind::NotFound;
    case EACCES:
    case EPERM:
    case EROFS:
        return ErrorKind::Permission;
    case ENAMETOOLONG:
    case EINVAL:
    case EISDIR:
    case ENOTEMPTY:
        return ErrorKind::NotPossible;
    default:
        return ErrorKind::Temporary;
    }
}

Error systemError(const QString &path, int error)
{
    return Error(kindOf(error), QStringLiteral("Cannot write the message file %1: %2")
                                    .arg(path, QString::fromLocal8Bit(std::strerror(error))));
}

/// The temporary file that becomes the message file: removed unless it was
/// renamed into place.
class TempFile {
public:
    explicit TempFile(const QString &path) : path_(path)
    {
        const QByteArray target = QFile::encodeName(path);
        const qsizetype slash = target.lastIndexOf('/');
        if (slash == target.size() - 1 || target.isEmpty())
            throw systemError(path, EISDIR);
        const QByteArray dir = slash < 0 ? QByteArray(".") : target.left(std::max<qsizetype>(slash, 1));
        // A short name of its own, so that a long target name that the file
        // system accepts is not refused for its temporary.
        for (int attempt = 0; attempt < 100; ++attempt) {
            const quint64 r = QRandomGenerator::global()->generate64();
            name_ = dir + "/.vestrano-" + QByteArray::number(r, 36) + ".tmp";
            fd_ = ::open(name_.constData(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ >= 0 || errno != EEXIST)
                break;
        }
        if (fd_ < 0)
            throw systemError(path, errno);
        file_ = fdopen(fd_, "r+b");
        if (!file_) {
            const int error = errno;
            cleanUp();
            throw systemError(path, error);
        }
        setvbuf(file_, nullptr, _IOFBF, 1 << 16);
    }

    ~TempFile() { cleanUp(); }

    FILE *file() const { return file_; }

    /// Flushes and closes the file, then gives it its final name.
    void commit()
    {
        errno = 0;
        if (fflush(file_) != 0 || ferror(file_))
            fail(errno ? errno : EIO);
        // No fsync per file: it would cost more than the whole conversion.
        // The name only ever points at a complete file for this process and
        // any other; durability across a power loss comes from
        // syncMessageFiles(), once for many files.
        FILE *f = file_;
        file_ = nullptr;
        fd_ = -1;
        if (fclose(f) != 0)
            fail(errno);
        // Never over an existing file: another item's message file under the
        // same name stays as it is, and the caller chooses another name.
        const QByteArray target = QFile::encodeName(path_);
        if (::renameat2(AT_FDCWD, name_.constData(), AT_FDCWD, target.constData(), RENAME_NOREPLACE) != 0) {
            if (errno != EINVAL && errno != ENOSYS)
                fail(errno);
            // A file system without that kind of rename: a hard link fails
            // the same way when the name is taken.
            if (::link(name_.constData(), target.constData()) == 0) {
                ::unlink(name_.constData());
            } else {
                if (errno != EPERM && errno != EOPNOTSUPP && errno != ENOSYS)
                    fail(errno);
                // Nor hard links (network shares): claim the name with an
                // empty file of our own, then rename over that one.
                const int claim = ::open(target.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
                if (claim < 0)
                    fail(errno);
                ::close(claim);
                if (::rename(name_.constData(), target.constData()) != 0) {
                    const int error = errno;
                    ::unlink(target.constData());
                    fail(error);
                }
            }
        }
        name_.clear();
    }

private:
    [[noreturn]] void fail(int error)
    {
        cleanUp();
        throw systemError(path_, error ? error : EIO);
    }

    void cleanUp()
    {
        if (file_)
            fclose(file_);
        else if (fd_ >= 0)
            ::close(fd_);
        file_ = nullptr;
        fd_ = -1;
        if (!name_.isEmpty())
            ::unlink(name_.constData());
        name_.clear();
    }

    QString path_;
    QByteArray name_;
    int fd_ = -1;
    FILE *file_ = nullptr;
};

}  // namespace

void writeMessage(CompoundStorage &root, const MessageData &message)
{
    writeContent(root, message, true);
}

}  // namespace store::msg

namespace store {

void syncMessageFiles(const QString &directory)
{
    const QByteArray dir = QFile::encodeName(directory.isEmpty() ? QStringLiteral(".") : directory);
    const int fd = ::open(dir.constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int result = fd < 0 ? -1 : syncfs(fd);
    const int error = errno;
    if (fd >= 0)
        ::close(fd);
    if (result != 0)
        throw Error(msg::kindOf(error), QStringLiteral("Cannot make the message files in %1 durable: %2")
                                            .arg(directory, QString::fromLocal8Bit(std::strerror(error))));
}

namespace {

WrittenMessage writeMapped(const msg::MessageData &message, const QString &path)
{
    using namespace store::msg;
    TempFile temp(path);
    try {
        CompoundFile file(temp.file(), path, messageClassId);
        writeMessage(file.root(), message);
        file.finish();
    } catch (const Error &e) {
        const int error = ferror(temp.file()) ? errno : 0;
        if (error)
            throw systemError(path, error);
        throw Error(e.kind(), QStringLiteral("%1: %2").arg(e.message(), path));
    }
    temp.commit();
    return WrittenMessage{message.unmapped};
}

}  // namespace

WrittenMessage writeMessageFile(const MessageRecord &record, const QString &path)
{
    return writeMapped(msg::mapRecord(record), path);
}

WrittenMessage writeMessageFile(const MessageRecord &record, const QString &path, const MimeMessage &message)
{
    return writeMapped(msg::mapRecord(record, message), path);
}

}  // namespace store
