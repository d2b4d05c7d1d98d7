#include "threadedcontrols.h"

#include "storegate.h"

#include <QMetaObject>
#include <QThread>

#include <type_traits>

namespace app {

template <class Read>
auto ThreadedControls::onWindow(Read read) const
{
    using Value = std::invoke_result_t<Read>;
    // A run on the window's own thread (as in a test) reads directly.
    if (QThread::currentThread() == context_->thread())
        return read();
    gate_.leave();
    struct Retake {
        StoreGate &gate;
        ~Retake() { gate.enter(); }
    } retake{gate_};
    if constexpr (std::is_void_v<Value>) {
        QMetaObject::invokeMethod(context_.data(), read, Qt::BlockingQueuedConnection);
    } else {
        Value value{};
        QMetaObject::invokeMethod(context_.data(), [&] { value = read(); }, Qt::BlockingQueuedConnection);
        return value;
    }
}

template <class Change>
void ThreadedControls::toWindow(Change change)
{
    if (QThread::currentThread() == context_->thread())
        change();
    else
        QMetaObject::invokeMethod(context_.data(), std::move(change), Qt::QueuedConnection);
}

bool ThreadedControls::anyDate() const { return onWindow([this] { return window_.anyDate(); }); }
bool ThreadedControls::anySize() const { return onWindow([this] { return window_.anySize(); }); }
QString ThreadedControls::dateChoice() const { return onWindow([this] { return window_.dateChoice(); }); }
QString ThreadedControls::sizeOperator() const { return onWindow([this] { return window_.sizeOperator(); }); }
std::int32_t ThreadedControls::sizeKilobytes() const { return onWindow([this] { return window_.sizeKilobytes(); }); }
QDateTime ThreadedControls::startDate() const { return onWindow([this] { return window_.startDate(); }); }
QDateTime ThreadedControls::endDate() const { return onWindow([this] { return window_.endDate(); }); }
void ThreadedControls::setStartTime(const QTime &time) { onWindow([this, time] { window_.setStartTime(time); }); }
void ThreadedControls::setEndTime(const QTime &time) { onWindow([this, time] { window_.setEndTime(time); }); }

bool ThreadedControls::fileSystemDestination() const { return onWindow([this] { return window_.fileSystemDestination(); }); }
QString ThreadedControls::destination() const { return onWindow([this] { return window_.destination(); }); }
bool ThreadedControls::compress() const { return onWindow([this] { return window_.compress(); }); }
bool ThreadedControls::deleteArchived() const { return onWindow([this] { return window_.deleteArchived(); }); }
bool ThreadedControls::compressOnly() const { return onWindow([this] { return window_.compressOnly(); }); }
bool ThreadedControls::fullBackup() const { return onWindow([this] { return window_.fullBackup(); }); }
bool ThreadedControls::storeLevel() const { return onWindow([this] { return window_.storeLevel(); }); }
store::FolderPtr ThreadedControls::dataFileRoot() const { return onWindow([this] { return window_.dataFileRoot(); }); }

// The copy status is seen while the copy works: set before the run goes on.
void ThreadedControls::copyStatus(const QString &text) { onWindow([this, text] { window_.copyStatus(text); }); }
void ThreadedControls::folderStarted(const QString &folder) { toWindow([this, folder] { window_.folderStarted(folder); }); }
void ThreadedControls::progressStart(qint64 n) { toWindow([this, n] { window_.progressStart(n); }); }
void ThreadedControls::progressStep(qint64 j)
{
    toWindow([this, j] { window_.progressStep(j); });
    if (QThread::currentThread() != context_->thread())
        gate_.yield();  // a new item: the window may take its turn at the store
}
void ThreadedControls::progressEnd() { toWindow([this] { window_.progressEnd(); }); }

void ThreadedControls::pumpEvents()
{
    if (QThread::currentThread() == context_->thread())
        window_.pumpEvents();
    else
        gate_.yield();
}

void ThreadedControls::report(const QString &text) { onWindow([this, text] { window_.report(text); }); }

}  // namespace app
