#include "threadedcontrols.h"

#include "storegate.h"

#include <QMetaObject>
#include <QThread>

#include <type_traits>

namespace app {

namespace {
// The window repaints the bar at most this often during a run: a frame.
constexpr auto kStepInterval = std::chrono::milliseconds(33);
}  // namespace

ThreadedControls::ThreadedControls(archive::RunControls &window, QObject *context, StoreGate &gate)
    : window_(window), context_(context), gate_(gate)
{
    itemControlsChanged();
}

void ThreadedControls::itemControlsChanged()
{
    compress_.store(window_.compress());
    compressOnly_.store(window_.compressOnly());
}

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
// Read for every item: the value the window keeps here, never a wait.
bool ThreadedControls::compress() const
{
    if (QThread::currentThread() == context_->thread())
        return window_.compress();
    return compress_.load();
}
bool ThreadedControls::deleteArchived() const { return onWindow([this] { return window_.deleteArchived(); }); }
bool ThreadedControls::compressOnly() const
{
    if (QThread::currentThread() == context_->thread())
        return window_.compressOnly();
    return compressOnly_.load();
}
bool ThreadedControls::fullBackup() const { return onWindow([this] { return window_.fullBackup(); }); }
bool ThreadedControls::storeLevel() const { return onWindow([this] { return window_.storeLevel(); }); }
store::FolderPtr ThreadedControls::dataFileRoot() const { return onWindow([this] { return window_.dataFileRoot(); }); }

// The copy status is seen while the copy works: set before the run goes on.
void ThreadedControls::copyStatus(const QString &text) { onWindow([this, text] { window_.copyStatus(text); }); }
void ThreadedControls::folderStarted(const QString &folder) { toWindow([this, folder] { window_.folderStarted(folder); }); }
void ThreadedControls::postStep(bool flush)
{
    if (step_ == shownStep_)
        return;
    const auto now = std::chrono::steady_clock::now();
    if (!flush && now - lastStep_ < kStepInterval)
        return;
    lastStep_ = now;
    shownStep_ = step_;
    toWindow([this, j = step_] { window_.progressStep(j); });
}

void ThreadedControls::progressStart(qint64 n)
{
    postStep(true);  // the bar's last value before it starts anew
    step_ = shownStep_ = -1;
    toWindow([this, n] { window_.progressStart(n); });
}

void ThreadedControls::progressStep(qint64 j)
{
    if (QThread::currentThread() == context_->thread()) {
        window_.progressStep(j);
        return;
    }
    // Painting every step would cost the run more than the item: the
    // window shows the latest value once a frame.
    step_ = j;
    postStep(false);
    gate_.yield();  // a new item: the window may take its turn at the store
}

void ThreadedControls::progressEnd()
{
    postStep(true);  // the bar reaches the last value before it goes back
    toWindow([this] { window_.progressEnd(); });
}

void ThreadedControls::pumpEvents()
{
    if (QThread::currentThread() == context_->thread())
        window_.pumpEvents();
    else
        gate_.yield();
}

void ThreadedControls::awayFromStore(const std::function<void()> &wait)
{
    // Only the thread holding the store lets go of it, once: a wait within a
    // wait (the writers' wait inside another) or a writer's own wait leaves
    // the gate as it is, or the run would take it twice and stop for good.
    if (QThread::currentThread() == context_->thread() || !gate_.heldHere()) {
        wait();
        return;
    }
    gate_.leave();
    struct Retake {
        StoreGate &gate;
        ~Retake() { gate.enter(); }
    } retake{gate_};
    wait();
}

void ThreadedControls::report(const QString &text) { onWindow([this, text] { window_.report(text); }); }

}  // namespace app
