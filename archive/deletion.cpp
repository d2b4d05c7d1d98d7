#include "deletion.h"

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

namespace archive {

namespace {

// The read-backs made ahead of the deletions: a window of items at a time,
// the next window read back on the writers while the run deletes the
// originals of this one. Only two windows of copies are held open at once.
class ReadAhead {
public:
    ReadAhead(const std::vector<Archived> &list, WriterPool &pool, RunControls &controls)
        : list_(list), pool_(pool), controls_(controls), slots_(list.size())
    {
    }
    ~ReadAhead()
    {
        // Whatever was handed to the writers ends before the slots go (the
        // pool's own wait lets go of the store meanwhile).
        pool_.wait();
    }

    /// The check for item `k` (0-based), once its read-back is done; throws
    /// the read-back's failure. The window after the item's is started first.
    std::function<void()> take(std::size_t k)
    {
        const std::size_t window = k / kWindow;
        start(window);
        start(window + 1);
        Slot &slot = slots_[k];
        // The wait lets the window at the store; the slot's lock is not
        // held while the run takes the store back.
        controls_.awayFromStore([&] {
            std::unique_lock lock(mutex_);
            done_.wait(lock, [&] { return slot.done; });
        });
        std::lock_guard lock(mutex_);
        std::function<void()> check = std::move(slot.check);
        slot.check = nullptr;
        if (slot.error)
            throw *slot.error;
        return check;
    }

private:
    static constexpr std::size_t kWindow = 64;  // items read back ahead
    static constexpr std::size_t kTask = 16;    // items of one writer's task

    struct Slot {
        bool done = false;
        std::function<void()> check;
        std::optional<store::Error> error;
    };

    void start(std::size_t window)
    {
        if (window < started_)
            return;
        started_ = window + 1;
        const std::size_t end = std::min(list_.size(), (window + 1) * kWindow);
        for (std::size_t from = window * kWindow; from < end; from += kTask) {
            const std::size_t to = std::min(end, from + kTask);
            pool_.submit([this, from, to] { readBack(from, to); }, 0);
        }
    }

    // On a writer: reads items [from, to) back.
    void readBack(std::size_t from, std::size_t to)
    {
        for (std::size_t k = from; k < to; ++k) {
            Slot &slot = slots_[k];
            const Archived &a = list_[k];
            std::function<void()> check;
            std::optional<store::Error> error;
            if (a.readAhead && !a.original.isEmpty()) {
                try {
                    check = a.readAhead();
                } catch (const store::Error &e) {
                    error.emplace(e);
                }
            }
            {
                std::lock_guard lock(mutex_);
                slot.check = std::move(check);
                slot.error = std::move(error);
                slot.done = true;
            }
            done_.notify_all();
        }
    }

    const std::vector<Archived> &list_;
    WriterPool &pool_;
    RunControls &controls_;
    std::vector<Slot> slots_;
    std::size_t started_ = 0;  // windows handed to the writers
    std::mutex mutex_;
    std::condition_variable done_;
};

}  // namespace

Kept deletionPass(store::Namespace &ns, RunControls &controls, const std::vector<Archived> &list, WriterPool *pool)
{
    Kept kept;
    const qint64 m = qint64(list.size());
    std::optional<ReadAhead> ahead;
    if (pool)
        ahead.emplace(list, *pool, controls);
    controls.progressStart(m);
    qint64 deleted = 0;
    for (qint64 k = 1; k <= m; ++k) {
        controls.progressStep(k);
        const Archived &a = list[std::size_t(k - 1)];
        if (!a.original.isEmpty()) {
            // The copy read back stays open until its original is gone.
            std::function<void()> check;
            try {
                if (a.readAhead) {
                    // Read back ahead (or here, without writers): checked
                    // right before the original goes.
                    check = ahead ? ahead->take(std::size_t(k - 1)) : a.readAhead();
                    check();
                } else if (a.proof) {
                    a.proof();
                } else {
                    throw store::Error(store::ErrorKind::NotPossible, QStringLiteral("No proof of the copy"));
                }
                ns.GetItemFromID(a.original)->Delete();
                ++deleted;
                controls.record().deleted(a.original);
            } catch (const store::Error &e) {
                controls.record().notDeleted(a.original, causeOf(e));
                ++kept.count;
                kept.causes.add(causeOf(e));
            }
        }
        controls.pumpEvents();
    }
    ahead.reset();
    if (deleted > 0) {
        try {
            ns.Flush();
        } catch (const store::Error &e) {
            kept.count += deleted;
            kept.causes.add(causeOf(e));
            controls.record().deletionsUndone(causeOf(e));
        }
    }
    return kept;
}

QString keptText(const Kept &kept, const QString &folder)
{
    return QStringLiteral("%1 elementi archiviati della cartella \"%2\" non sono stati cancellati "
                          "e restano nella cartella: %3.")
        .arg(kept.count)
        .arg(folder, kept.causes.text());
}

}  // namespace archive
