// Reading ahead on a second connection: while the messages of one batch
// are being written, a worker thread fetches the contents of the next
// batch, so that the server and the writer work at the same time. The
// worker has a connection of its own (the account's, logged in with the
// same password) and touches nothing else of the store; whatever it fails
// at is left to the main connection, which then fetches and reports.
#pragma once

#include "connection.h"
#include "messages.h"

#include <condition_variable>
#include <mutex>
#include <thread>

namespace store::imap {

class Prefetcher {
public:
    Prefetcher(const Account &account, Secret password);
    ~Prefetcher();
    Prefetcher(const Prefetcher &) = delete;
    Prefetcher &operator=(const Prefetcher &) = delete;

    /// Starts fetching the contents of `uids` of a mailbox as `uidValidity`
    /// numbers it, dropping what an earlier request brought and nobody took.
    void request(const QByteArray &mailbox, std::uint32_t uidValidity, std::vector<Meta> wanted);
    /// The contents of the request that holds `uid` of that mailbox, once
    /// fetched (waiting for it); std::nullopt when no request holds it or
    /// the fetch failed.
    std::optional<std::vector<Body>> take(const QByteArray &mailbox, std::uint32_t uidValidity, std::uint32_t uid);
    /// Tries the connection again at the next request (after a failure).
    void retry();

private:
    void work();

    struct Request {
        QByteArray mailbox;
        std::uint32_t uidValidity = 0;
        std::vector<Meta> wanted;
        std::vector<std::uint32_t> uids;  // ascending
    };

    Connection connection_;
    Secret password_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::optional<Request> request_;  // the latest request
    std::uint64_t serial_ = 0;        // counts the requests
    std::uint64_t servedSerial_ = 0;  // the request the worker took last
    bool done_ = false;               // result_ answers request_
    bool resultOk_ = false;           // and holds its contents
    bool failed_ = false;             // a fetch failed: no more requests until retry()
    bool stop_ = false;
    std::vector<Body> result_;
    std::thread thread_;
};

}  // namespace store::imap
