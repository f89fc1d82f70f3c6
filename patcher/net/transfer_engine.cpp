#include "patcher/net/transfer_engine.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <map>
#include <vector>

#include "patcher/net/http_request.h"
#include "patcher/net/rate_limit.h"

struct TransferEngine::Impl {
    struct Job {
        int id = 0;
        QString url;
        TransferTypes::Sink* sink = nullptr;
        Done done;
        TransferTypes::Resume resume;
        CURL* easy = nullptr;
        std::unique_ptr<HttpRequest> request;
        qint64 counted = 0;  // body bytes of the current hop already spent from the bucket
    };

    CURLM* multi = nullptr;
    int maxParallel = 6;
    int maxRequests = 0;  // 0: maxParallel
    std::function<bool()> interrupted;
    TransferTypes::Limits limits;
    QString caFile;
    int nextId = 1;
    std::deque<Job> queued;
    std::map<CURL*, Job> running;
    std::vector<CURL*> spare;  // easy handles kept for the next requests
    // Requests that ended, their `done` not yet called: a cancel before then still holds.
    struct Ended {
        int id;
        Done done;
        TransferTypes::Result result;
    };
    std::deque<Ended> ended;

    // The speed limit: a piece of a body goes to its sink only while the bucket is open; a
    // request refused a piece is held back (libcurl keeps the piece) until the bucket opens again.
    const std::atomic<qint64>* rateSetting = nullptr;
    TokenBucket bucket;

    static qint64 nowMs() {
        return std::chrono::duration_cast<std::chrono::milliseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    static bool multiplexed(CURL* easy) {
        long version = 0;
        return curl_easy_getinfo(easy, CURLINFO_HTTP_VERSION, &version) == CURLE_OK &&
               version >= CURL_HTTP_VERSION_2_0;
    }

    bool admit(qint64 bytes) {
        bucket.refill(nowMs());
        if (!bucket.open()) return false;
        bucket.spend(bytes);
        return true;
    }

    // Takes a new limit at once and lets held requests go once the bucket is open. True while a
    // request is still held back.
    bool throttle() {
        const qint64 limit = rateSetting ? rateSetting->load(std::memory_order_relaxed) : 0;
        if (limit != bucket.rate())
            bucket.setRate(limit, nowMs());
        else
            bucket.refill(nowMs());
        bool holding = false;
        for (auto& entry : running) {
            HttpRequest& request = *entry.second.request;
            if (!request.heldBack()) continue;
            if (bucket.open()) request.letGo();  // may hand the kept piece over, or be held again at once
            holding = holding || request.heldBack();
        }
        return holding;
    }

    CURL* takeHandle() {
        if (spare.empty()) return curl_easy_init();
        CURL* easy = spare.back();
        spare.pop_back();
        return easy;
    }

    void release(Job& job) {
        if (!job.easy) return;
        curl_multi_remove_handle(multi, job.easy);
        job.request.reset();
        spare.push_back(job.easy);
        job.easy = nullptr;
    }

    // Starts queued jobs while there is room; jobs that end before any traffic go to `ended`.
    void startQueued() {
        const int bound = std::max(maxParallel, maxRequests);
        while (!queued.empty() && static_cast<int>(running.size()) < bound) {
            Job job = std::move(queued.front());
            queued.pop_front();
            job.easy = takeHandle();
            job.request = std::make_unique<HttpRequest>(
                job.easy,
                HttpRequest::Options{limits, caFile, interrupted, true, job.resume,
                                     [this](qint64 bytes) { return admit(bytes); }},
                *job.sink);
            if (!job.easy || !job.request->begin(job.url)) {
                ended.push_back({job.id, std::move(job.done), job.request->result()});
                if (job.easy) {
                    job.request.reset();
                    spare.push_back(job.easy);
                }
                continue;
            }
            curl_multi_add_handle(multi, job.easy);
            CURL* key = job.easy;
            running.emplace(key, std::move(job));
        }
    }
};

TransferEngine::TransferEngine(std::function<bool()> interrupted, int maxParallel)
    : d(std::make_unique<Impl>()) {
    curl_global_once();
    d->interrupted = std::move(interrupted);
    d->maxParallel = maxParallel;
    d->multi = curl_multi_init();
    if (d->multi) {
        curl_multi_setopt(d->multi, CURLMOPT_PIPELINING, CURLPIPE_MULTIPLEX);
        curl_multi_setopt(d->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(maxParallel));
        curl_multi_setopt(d->multi, CURLMOPT_MAX_HOST_CONNECTIONS, static_cast<long>(maxParallel));
    }
}

TransferEngine::~TransferEngine() {
    cancelAll();
    for (CURL* easy : d->spare) curl_easy_cleanup(easy);
    if (d->multi) curl_multi_cleanup(d->multi);
}

void TransferEngine::setMaxParallel(int total) {
    d->maxParallel = total;
    if (d->multi) curl_multi_setopt(d->multi, CURLMOPT_MAX_TOTAL_CONNECTIONS, static_cast<long>(total));
}

int TransferEngine::maxParallel() const {
    return d->maxParallel;
}

void TransferEngine::setMaxRequests(int total) {
    d->maxRequests = total;
}

int TransferEngine::maxRequests() const {
    return d->maxRequests;
}

bool TransferEngine::multiplexed(int id) const {
    for (const auto& entry : d->running)
        if (entry.second.id == id) return Impl::multiplexed(entry.first);
    return false;
}

void TransferEngine::setLimits(const TransferTypes::Limits& limits) {
    d->limits = limits;
}
void TransferEngine::setCaFile(const QString& path) {
    d->caFile = path;
}
void TransferEngine::setRateLimit(const std::atomic<qint64>* bytesPerSecond) {
    d->rateSetting = bytesPerSecond;
}

int TransferEngine::add(const QString& url, TransferTypes::Sink& sink, Done done,
                        const TransferTypes::Resume& resume) {
    Impl::Job job;
    job.resume = resume;
    job.id = d->nextId++;
    job.url = url;
    job.sink = &sink;
    job.done = std::move(done);
    d->queued.push_back(std::move(job));
    return d->nextId - 1;
}

void TransferEngine::cancel(int id) {
    for (auto it = d->ended.begin(); it != d->ended.end(); ++it) {
        if (it->id == id) {
            d->ended.erase(it);
            return;
        }
    }
    for (auto it = d->queued.begin(); it != d->queued.end(); ++it) {
        if (it->id == id) {
            d->queued.erase(it);
            return;
        }
    }
    for (auto it = d->running.begin(); it != d->running.end(); ++it) {
        if (it->second.id == id) {
            d->release(it->second);
            d->running.erase(it);
            return;
        }
    }
}

void TransferEngine::cancelAll() {
    d->ended.clear();
    d->queued.clear();
    for (auto& entry : d->running) d->release(entry.second);
    d->running.clear();
}

int TransferEngine::pending() const {
    return static_cast<int>(d->queued.size() + d->running.size() + d->ended.size());
}

void TransferEngine::wakeup() {
    if (d->multi) curl_multi_wakeup(d->multi);
}

bool TransferEngine::step(int waitMs) {
    if (!d->multi) {
        TransferTypes::Result failed;
        failed.error = QStringLiteral("libcurl could not be initialised");
        for (auto& job : d->queued) d->ended.push_back({job.id, std::move(job.done), failed});
        d->queued.clear();
    }
    d->startQueued();
    if (!d->running.empty()) {
        int stillRunning = 0;
        curl_multi_perform(d->multi, &stillRunning);
        int left = 0;
        while (CURLMsg* msg = curl_multi_info_read(d->multi, &left)) {
            if (msg->msg != CURLMSG_DONE) continue;
            auto it = d->running.find(msg->easy_handle);
            if (it == d->running.end()) continue;
            Impl::Job& job = it->second;
            const CURLcode rc = msg->data.result;
            // The message points into the handle: nothing of it is read after the removal.
            curl_multi_remove_handle(d->multi, job.easy);
            if (job.request->afterHop(rc)) {
                curl_multi_add_handle(d->multi, job.easy);  // the next redirect hop
                continue;
            }
            TransferTypes::Result result = job.request->result();
            result.multiplexed = Impl::multiplexed(job.easy);
            d->ended.push_back({job.id, std::move(job.done), std::move(result)});
            d->release(job);
            d->running.erase(it);
        }
        d->startQueued();
        // A held request has nothing to wait for but the bucket.
        if (d->throttle()) waitMs = std::min(waitMs, std::max(1, d->bucket.msUntilOpen()));
        if (d->ended.empty() && !d->running.empty()) curl_multi_poll(d->multi, nullptr, 0, waitMs, nullptr);
    }
    // Last, one at a time, so a callback may add or cancel requests freely.
    while (!d->ended.empty()) {
        Impl::Ended next = std::move(d->ended.front());
        d->ended.pop_front();
        if (next.done) next.done(next.result);
    }
    return pending() > 0;
}
