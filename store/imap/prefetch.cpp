/*
 * Runs one fetch of message contents at a time on a worker thread beside the caller. request()
 * stores the latest batch under mutex_ and bumps serial_. work() takes each new serial once,
 * fetches without holding the lock, and publishes into result_ only if no newer request has
 * arrived in the meantime. take() blocks until that result is ready and hands it out once. A
 * failed fetch sets failed_, and request() does nothing until retry().
 */
#include "prefetch.h"

#include <algorithm>

namespace store::imap {

// The thread starts in the initializer list and runs work() at once. This relies on thread_ being
// the last member declared, so that every field work() touches is already built.
Prefetcher::Prefetcher(const Account &account, Secret password)
    : connection_(account), password_(std::move(password)), thread_([this] { work(); })
{
}

Prefetcher::~Prefetcher()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void Prefetcher::request(const QByteArray &mailbox, std::uint32_t uidValidity, std::vector<Meta> wanted)
{
    std::vector<std::uint32_t> uids;
    for (const Meta &m : wanted)
        uids.push_back(m.uid);
    // Sorted so that take() can binary_search the UIDs.
    std::sort(uids.begin(), uids.end());
    {
        std::lock_guard lock(mutex_);
        if (failed_ || stop_)
            return;
        request_ = Request{mailbox, uidValidity, std::move(wanted), std::move(uids)};
        ++serial_;
        done_ = false;
        result_.clear();
    }
    changed_.notify_all();
}

std::optional<std::vector<Body>> Prefetcher::take(const QByteArray &mailbox, std::uint32_t uidValidity, std::uint32_t uid)
{
    std::unique_lock lock(mutex_);
    if (!request_ || request_->mailbox != mailbox || request_->uidValidity != uidValidity ||
        !std::binary_search(request_->uids.begin(), request_->uids.end(), uid))
        return std::nullopt;
    const std::uint64_t serial = serial_;
    // A newer request() changes serial_, which ends the wait with nullopt; stop_ ends it the same
    // way.
    changed_.wait(lock, [&] { return stop_ || serial_ != serial || done_; });
    if (serial_ != serial || !done_ || !resultOk_)
        return std::nullopt;
    std::vector<Body> out = std::move(result_);
    result_.clear();
    // Clearing the request makes a second take() for the same batch return nullopt.
    request_.reset();
    done_ = false;
    return out;
}

void Prefetcher::retry()
{
    std::lock_guard lock(mutex_);
    failed_ = false;
}

void Prefetcher::work()
{
    bool connected = false;
    std::unique_lock lock(mutex_);
    while (true) {
        // Since servedSerial_ records the serial the worker last took, each request is fetched at
        // most once.
        changed_.wait(lock, [&] { return stop_ || (request_ && !done_ && servedSerial_ != serial_); });
        if (stop_)
            return;
        const Request r = *request_;
        const std::uint64_t serial = serial_;
        servedSerial_ = serial;
        // The fetch runs unlocked, so request() and take() can proceed meanwhile; r is a copy for
        // that reason.
        lock.unlock();

        std::vector<Body> bodies;
        bool ok = false;
        try {
            if (!connected) {
                connection_.openWith(password_.clone());
                connected = true;
            }
            // A renumbered mailbox gives nothing: the main connection finds out why.
            if (connection_.select(r.mailbox).uidValidity == r.uidValidity) {
                bodies = fetchBodies(connection_, r.wanted);
                ok = true;
            }
        } catch (const Error &) {
            // Reopens the connection on the next request; a bad_alloc keeps it open.
            connected = false;
        } catch (const std::bad_alloc &) {
            bodies.clear();
        }

        lock.lock();
        // A result for a superseded request is dropped, and the loop then fetches the newer one.
        if (serial == serial_) {
            done_ = true;
            resultOk_ = ok;
            result_ = std::move(bodies);
            if (!ok)
                failed_ = true;
        }
        changed_.notify_all();
    }
}

}  // namespace store::imap
