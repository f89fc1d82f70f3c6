#pragma once
#include <QString>
#include <atomic>
#include <functional>
#include <memory>

#include "patcher/net/transfer_types.h"

// Several GETs at once on the calling thread (libcurl's multi interface): connections are
// reused, HTTP/2 streams multiplexed over https where the server offers it. Each request keeps
// the rules of HttpRequest. It knows URLs, bytes, statuses; nothing of what the bodies mean.
class TransferEngine {
public:
    using Done = std::function<void(const TransferTypes::Result& result)>;

    // `interrupted` is polled while transfers run; returning true stops all within a second.
    explicit TransferEngine(std::function<bool()> interrupted = {}, int maxParallel = 6);
    ~TransferEngine();
    TransferEngine(const TransferEngine&) = delete;
    TransferEngine& operator=(const TransferEngine&) = delete;

    void setLimits(const TransferTypes::Limits& limits);
    // Transfers at once over all hosts (each host keeps the constructor's bound): a queue with
    // mirrors runs several hosts' connections side by side.
    void setMaxParallel(int total);
    int maxParallel() const;
    // Requests at once over all hosts, when more than the connections (0: as many): HTTP/2
    // streams share a connection, so a multiplexing host may carry more requests than connections.
    // Each host still holds at most the constructor's bound of connections.
    void setMaxRequests(int total);
    int maxRequests() const;
    void setCaFile(const QString& path);
    // The player's limit in bytes per second over all transfers together (0: none), read at every
    // step so a change applies to the transfers under way. Must outlive the engine.
    void setRateLimit(const std::atomic<qint64>* bytesPerSecond);

    // Queues a GET of `url` into `sink` (which must outlive it); it starts as soon as fewer than
    // maxParallel run. `done` is called from step() once the request ended. Returns its id.
    // With `resume`, asks only for the rest of a body received in part before.
    int add(const QString& url, TransferTypes::Sink& sink, Done done,
            const TransferTypes::Resume& resume = {});
    // Stops the request (queued or running) at once: its sink gets nothing more, `done` is not called.
    void cancel(int id);
    void cancelAll();

    // Moves every running transfer along, waiting at most `waitMs` for network activity, and
    // calls the `done` of each request that ended. False when no request is left.
    bool step(int waitMs = 100);
    // Ends a step's wait early; any thread (a lookup that ended, say).
    void wakeup();
    // Whether the running request `id` was answered over HTTP/2 (or later), as a stream of a
    // shared connection; false before its response or once it ended (see Result::multiplexed).
    bool multiplexed(int id) const;
    int pending() const;  // queued and running

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
