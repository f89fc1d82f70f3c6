/*
 * Runs one worker thread that takes the queued files as a batch, syncs them outside the lock and
 * answers through a promise per file. `lock` guards `jobs` and `ending`; a VolumeFlushes lives for
 * one batch, so its remembered results never vouch for files finished later.
 */
#include "patcher/disk/flusher.h"

#include <algorithm>

#include "patcher/disk/staged_file.h"
#include "platform/platform.h"

bool VolumeFlushes::flush(int fd) {
    const long long volume = own ? -1 : platform::volume_id(fd);
    if (volume < 0) return platform::flush_to_disk(fd);
    const auto seen =
        std::find_if(volumes.begin(), volumes.end(), [volume](const auto& v) { return v.first == volume; });
    if (seen != volumes.end()) return seen->second || platform::flush_to_disk(fd);
    const bool whole = platform::flush_volume(fd);
    // A failure is remembered too, so later files on the volume go straight to their own flush
    // instead of trying the volume again.
    volumes.emplace_back(volume, whole);
    return whole || platform::flush_to_disk(fd);
}

Flusher::Flusher() : worker([this] { loop(); }) {}

Flusher::~Flusher() {
    {
        const std::lock_guard<std::mutex> hold(lock);
        ending = true;
    }
    wake.notify_one();
    worker.join();
}

std::future<bool> Flusher::flush(StagedFile& file) {
    Job job{&file, {}};
    std::future<bool> done = job.done.get_future();
    {
        const std::lock_guard<std::mutex> hold(lock);
        jobs.push_back(std::move(job));
    }
    wake.notify_one();
    return done;
}

void Flusher::loop() {
    std::unique_lock<std::mutex> hold(lock);
    for (;;) {
        wake.wait(hold, [this] { return ending || !jobs.empty(); });
        if (jobs.empty()) return;  // ending, with nothing left to flush
        std::deque<Job> batch;
        batch.swap(jobs);
        hold.unlock();
        const auto small = [](const Job& job) { return job.file->onDisk() < OWN_FLUSH_BYTES; };
        // For files of 1, 3 and 20 MiB the first two share and the third flushes itself; with just
        // one below 8 MiB, none share.
        const bool share = std::count_if(batch.begin(), batch.end(), small) >= 2;
        VolumeFlushes volumes;
        VolumeFlushes own(true);
        for (Job& job : batch) job.done.set_value(job.file->sync(share && small(job) ? volumes : own));
        hold.lock();
    }
}
