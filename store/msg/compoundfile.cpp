#include "compoundfile.h"

#include "store/store.h"

#include <gsf/gsf-outfile-msole.h>
#include <gsf/gsf-outfile.h>
#include <gsf/gsf-output-stdio.h>
#include <gsf/gsf-utils.h>

#include <mutex>
#include <stdexcept>

namespace store::msg {

namespace {

// Directory entry names hold at most 31 UTF-16 units (plus the terminator).
constexpr qsizetype maxNameLength = 31;

void initGsf()
{
    static std::once_flag once;
    std::call_once(once, [] { gsf_init(); });
}

QByteArray checkedName(const QString &name)
{
    if (name.isEmpty() || name.size() > maxNameLength)
        throw std::invalid_argument("compound file entry name must have 1 to 31 characters: " + name.toStdString());
    return name.toUtf8();
}

GsfOutfile *outfile(void *p)
{
    return static_cast<GsfOutfile *>(p);
}

Error writeError(const QString &what)
{
    return Error(ErrorKind::Temporary, QStringLiteral("Cannot write %1 of the message file").arg(what));
}

}  // namespace

CompoundStorage::CompoundStorage(CompoundStorage &&other) noexcept : outfile_(other.outfile_)
{
    other.outfile_ = nullptr;
}

CompoundStorage::~CompoundStorage()
{
    close();
}

CompoundStorage CompoundStorage::addStorage(const QString &name)
{
    const QByteArray utf8 = checkedName(name);
    GsfOutput *child = gsf_outfile_new_child(outfile(outfile_), utf8.constData(), TRUE);
    if (!child)
        throw writeError(name);
    return CompoundStorage(child);
}

void CompoundStorage::addStream(const QString &name, QByteArrayView data)
{
    const QByteArray utf8 = checkedName(name);
    GsfOutput *child = gsf_outfile_new_child(outfile(outfile_), utf8.constData(), FALSE);
    if (!child)
        throw writeError(name);
    // Large streams go straight to the file as they are written; the library
    // takes one at a time, so each stream is closed before the next starts.
    const bool written = data.isEmpty() || gsf_output_write(child, size_t(data.size()),
                                                            reinterpret_cast<const guint8 *>(data.data()));
    const bool closed = gsf_output_close(child);
    g_object_unref(child);
    if (!written || !closed)
        throw writeError(name);
}

void CompoundStorage::close()
{
    if (!outfile_)
        return;
    GsfOutput *out = GSF_OUTPUT(outfile_);
    outfile_ = nullptr;
    // Closing a storage only marks it done; the root writes the directory.
    if (gsf_output_container(out))
        gsf_output_close(out);
    g_object_unref(out);
}

CompoundFile::CompoundFile(FILE *file, const QString &name, const ClassId &rootClassId)
{
    initGsf();
    GsfOutput *sink = gsf_output_stdio_new_FILE(name.toUtf8().constData(), file, TRUE);
    if (!sink)
        throw writeError(QStringLiteral("the start"));
    sink_ = sink;
    GsfOutfile *ole = gsf_outfile_msole_new_full(sink, 512, 64);
    if (!ole) {
        g_object_unref(sink);
        sink_ = nullptr;
        throw writeError(QStringLiteral("the header"));
    }
    gsf_outfile_msole_set_class_id(GSF_OUTFILE_MSOLE(ole), rootClassId.data());
    root_.reset(new CompoundStorage(ole));
}

CompoundFile::~CompoundFile()
{
    if (!finished_ && root_ && root_->outfile_) {
        // Abandoned half way (an exception): the caller throws the file away.
        // Closing still runs, because the library insists on it; its output
        // goes to a file that is deleted.
        GsfOutput *out = GSF_OUTPUT(root_->outfile_);
        root_->outfile_ = nullptr;
        gsf_output_close(out);
        g_object_unref(out);
    }
    root_.reset();
    if (sink_)
        g_object_unref(static_cast<GsfOutput *>(sink_));
}

void CompoundFile::finish()
{
    GsfOutput *out = GSF_OUTPUT(root_->outfile_);
    root_->outfile_ = nullptr;
    finished_ = true;
    const bool closed = gsf_output_close(out);
    g_object_unref(out);
    GsfOutput *sink = static_cast<GsfOutput *>(sink_);
    const bool sinkOk = gsf_output_error(sink) == nullptr;
    if (!closed || !sinkOk)
        throw writeError(QStringLiteral("the directory"));
}

}  // namespace store::msg
