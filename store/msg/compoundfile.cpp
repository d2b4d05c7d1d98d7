/*
 * Thin handles over one shared cfb::CompoundWriter. CompoundFile owns the writer and a root
 * storage at directory entry 0. Storages keep their entry number and pass additions on to the
 * writer, and a stream handle passes writes on until it is closed. A handle counts as closed once
 * its writer pointer is null, and a move nulls the source so that only one handle ever closes.
 */
#include "compoundfile.h"

#include "compoundwriter.h"

#include <stdexcept>

namespace store::msg {

CompoundStream::CompoundStream(CompoundStream &&other) noexcept : writer_(other.writer_)
{
    other.writer_ = nullptr;
}

CompoundStream::~CompoundStream()
{
    if (!writer_)
        return;
    // The pointer is copied because close() nulls writer_ before it can throw, and the failure
    // must still reach the writer.
    cfb::CompoundWriter *writer = writer_;
    try {
        close();
    } catch (...) {
        // Not thrown from a destructor: the file keeps it for finish().
        writer->keepFailure(std::current_exception());
    }
}

void CompoundStream::write(QByteArrayView data)
{
    if (!writer_)
        throw std::logic_error("the compound file stream is closed");
    writer_->write(data);
}

void CompoundStream::close()
{
    if (!writer_)
        return;
    cfb::CompoundWriter *writer = writer_;
    // Cleared before closeStream() so that a close that throws still leaves this handle closed,
    // and the destructor does not close it again.
    writer_ = nullptr;
    writer->closeStream();
}

CompoundStorage::CompoundStorage(CompoundStorage &&other) noexcept : writer_(other.writer_), entry_(other.entry_)
{
    other.writer_ = nullptr;
}

CompoundStorage::~CompoundStorage() = default;

void CompoundStorage::checkOpen() const
{
    if (!writer_)
        throw std::logic_error("the compound file storage is closed");
}

CompoundStorage CompoundStorage::addStorage(const QString &name)
{
    checkOpen();
    return CompoundStorage(writer_, writer_->addStorage(entry_, name));
}

void CompoundStorage::addStream(const QString &name, QByteArrayView data)
{
    checkOpen();
    writer_->addStream(entry_, name, data);
}

CompoundStream CompoundStorage::openStream(const QString &name)
{
    checkOpen();
    // If the writer refuses the open by throwing, no handle is made, so there is nothing left to
    // close.
    writer_->openStream(entry_, name);
    return CompoundStream(writer_);
}

void CompoundStorage::close()
{
    writer_ = nullptr;
}

CompoundFile::CompoundFile(FILE *file, const QString &, const ClassId &rootClassId)
    : writer_(std::make_unique<cfb::CompoundWriter>(file, rootClassId)),
      root_(new CompoundStorage(writer_.get(), 0))
{
}

CompoundFile::CompoundFile(int fd, const ClassId &rootClassId)
    : writer_(std::make_unique<cfb::CompoundWriter>(fd, rootClassId)), root_(new CompoundStorage(writer_.get(), 0))
{
}

CompoundFile::~CompoundFile() = default;

int CompoundFile::systemError() const
{
    return writer_->systemError();
}

void CompoundFile::finish()
{
    writer_->finish();
}

}  // namespace store::msg
