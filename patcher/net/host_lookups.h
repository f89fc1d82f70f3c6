#pragma once
#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <vector>

#include "patcher/net/dns.h"

// Host-name lookups off the caller's thread, one at a time per host and port: a name slow to
// answer holds up only the transfers to it, and many files of one host cost one lookup.
class HostLookups {
public:
    struct Ended {
        QString host;
        int port = 0;
        dns::Lookup lookup;
    };

    // `ended` is called on the lookup's own thread as it ends (to wake the caller's wait).
    HostLookups(dns::Interrupted interrupted, std::function<void()> ended);
    // Waits for the lookups under way: a fallback lookup ends within 0.1 s, a system lookup
    // when the system's resolver returns.
    ~HostLookups();
    HostLookups(const HostLookups&) = delete;
    HostLookups& operator=(const HostLookups&) = delete;

    // Looks `host` up for `port` unless that lookup is under way.
    void start(const QString& host, int port);
    bool busy() const { return !running.empty(); }
    // The lookups that ended since the last call.
    std::vector<Ended> finished();
    // Until a lookup ends, `ms` at most.
    void wait(int ms);

private:
    struct Running {
        QString host;
        int port = 0;
        std::future<dns::Lookup> result;
    };
    dns::Interrupted interrupted;
    std::function<void()> ended;
    std::atomic<bool> stopping{false};
    std::map<QString, Running> running;
    std::mutex mutex;
    std::condition_variable endedSignal;
    int endedCount = 0;  // under `mutex`
    int endedSeen = 0;
};
