/*
 * Runs dns::resolve() for several hosts at once, each on its own thread, so that one slow name
 * does not hold up the owner. start() launches a lookup, wait() sleeps until one ends or the time
 * is up, and finished() hands over the results that are ready.
 */
#include "patcher/net/host_lookups.h"

#include <chrono>

HostLookups::HostLookups(dns::Interrupted interrupted, std::function<void()> ended)
    : interrupted(std::move(interrupted)), ended(std::move(ended)) {}

HostLookups::~HostLookups() {
    // Has to come before the joins: a fallback lookup then gives up within about 0.1 s, while a
    // system lookup is waited out.
    stopping = true;
    running.clear();  // each future joins its thread
}

void HostLookups::start(const QString& host, int port) {
    const QString key = host + QLatin1Char(':') + QString::number(port);
    if (running.count(key)) return;
    auto lookup = [this, host, port] {
        const dns::Lookup result =
            dns::resolve(host, port, [this] { return stopping || (interrupted && interrupted()); });
        {
            std::lock_guard<std::mutex> lock(mutex);
            ++endedCount;
        }
        endedSignal.notify_all();
        // Runs on the lookup's thread, not on the owner's.
        if (ended) ended();
        return result;
    };
    running[key] = {host, port, std::async(std::launch::async, lookup)};
}

std::vector<HostLookups::Ended> HostLookups::finished() {
    // Counted before the look: a lookup that ends during it still ends the next wait at once.
    int count;
    {
        std::lock_guard<std::mutex> lock(mutex);
        count = endedCount;
    }
    std::vector<Ended> out;
    for (auto it = running.begin(); it != running.end();) {
        if (it->second.result.wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
            ++it;
            continue;
        }
        // get() empties the future, so the entry must go; the same host can then be started again.
        out.push_back({it->second.host, it->second.port, it->second.result.get()});
        it = running.erase(it);
    }
    std::lock_guard<std::mutex> lock(mutex);
    endedSeen = count;
    return out;
}

void HostLookups::wait(int ms) {
    std::unique_lock<std::mutex> lock(mutex);
    endedSignal.wait_for(lock, std::chrono::milliseconds(ms), [this] { return endedCount != endedSeen; });
}
