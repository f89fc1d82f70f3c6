/*
 * Picks which source serves each file and keeps per-source load, speed and failures in one vector
 * indexed by source number. A transfer is expected to run pick, started, received as bytes arrive,
 * then ended, with failed called on top when it goes wrong. The byte reports set the rates pick
 * compares and the silence stalled measures, while failed marks the files and drops that pick
 * steers around. Callers supply the time, so nothing here reads a clock.
 */
#include "patcher/run/sources.h"

#include <algorithm>
#include <limits>

// A count below one still gives one source, so index 0 exists.
Sources::Sources(int count) : sources(static_cast<std::size_t>(std::max(count, 1))) {}

int Sources::capacity() const {
    int total = 0;
    for (const Source& s : sources)
        if (!s.dropped) total += s.limit;
    return total;
}

void Sources::multiplexed(int source) {
    if (source < 0 || source >= count()) return;
    sources[static_cast<std::size_t>(source)].limit = STREAMS;
}

bool Sources::anyFree() const {
    return std::any_of(sources.begin(), sources.end(),
                       [](const Source& s) { return !s.dropped && s.busy < s.limit; });
}

int Sources::usableCount() const {
    return static_cast<int>(
        std::count_if(sources.begin(), sources.end(), [](const Source& s) { return !s.dropped; }));
}

bool Sources::failedFile(const Source& s, int file) const {
    return std::find(s.failedFor.begin(), s.failedFor.end(), file) != s.failedFor.end();
}

bool Sources::untriedFor(int file) const {
    return std::any_of(sources.begin(), sources.end(),
                       [&](const Source& s) { return !s.dropped && !failedFile(s, file); });
}

// The comparison is strict, so equal rates keep the lowest index: before anything is measured,
// source 0 is filled to its limit before source 1 gets a file.
int Sources::pick(int file) const {
    // Once every usable source has failed the file, the retry rules decide and any may serve it.
    const bool untried = untriedFor(file);
    int best = -1;
    double bestRate = -1;
    for (int i = 0; i < count(); ++i) {
        const Source& s = sources[static_cast<std::size_t>(i)];
        if (s.dropped || s.busy >= s.limit || (untried && failedFile(s, file))) continue;
        const double rate = s.rate < 0 ? std::numeric_limits<double>::infinity() : s.rate;
        if (best < 0 || rate > bestRate) {
            best = i;
            bestRate = rate;
        }
    }
    return best;
}

void Sources::started(int source, long long nowMs) {
    Source& s = sources[static_cast<std::size_t>(source)];
    // Only a start from idle resets the silence; a further start beside a silent transfer must not
    // hide the stall.
    if (s.busy++ == 0) s.quietSince = nowMs;
}

void Sources::firstByte(int source, long long waitedMs) {
    Source& s = sources[static_cast<std::size_t>(source)];
    if (waitedMs >= 0 && (s.quickest < 0 || waitedMs < s.quickest)) s.quickest = waitedMs;
}

// With a quickest first byte of 30 ms, 300 is raised to 500; 80 ms gives 800; 250 ms gives 2500,
// cut to 2000.
long long Sources::stallMs(int source) const {
    const Source& s = sources[static_cast<std::size_t>(source)];
    if (s.quickest < 0) return STALL_MS;
    return std::clamp(s.quickest * STALL_FIRST_BYTES, STALL_MIN_MS, STALL_MS);
}

int Sources::stalled(long long nowMs) const {
    for (int i = 0; i < count(); ++i) {
        const Source& s = sources[static_cast<std::size_t>(i)];
        if (s.busy == 0 || nowMs - s.quietSince < stallMs(i)) continue;
        // Only while another source was heard since: a line down as a whole blames no source.
        for (const Source& other : sources)
            if (&other != &s && other.heardAt > s.quietSince) return i;
    }
    return -1;
}

void Sources::ended(int source) {
    Source& s = sources[static_cast<std::size_t>(source)];
    // Held at zero, since a negative count would let pick exceed the limit.
    s.busy = std::max(0, s.busy - 1);
}

void Sources::received(int source, long long bytes, long long nowMs) {
    Source& s = sources[static_cast<std::size_t>(source)];
    s.heardAt = s.quietSince = nowMs;
    if (s.windowStart < 0) s.windowStart = nowMs;
    s.windowBytes += bytes;
    const long long span = nowMs - s.windowStart;
    // The rate changes only when a window closes: 3,000,000 bytes over 2,500 ms give 1,200,000
    // bytes per second. Until the first one closes the source stays unmeasured.
    if (span >= WINDOW_MS) {
        s.rate = s.windowBytes * 1000.0 / static_cast<double>(span);
        s.windowStart = nowMs;
        s.windowBytes = 0;
    }
}

bool Sources::blamesSource(FailureKind kind) {
    switch (kind) {
        case FailureKind::NotFound:
        case FailureKind::Refused:
        case FailureKind::Busy:  // a 503 from this source: another may serve the file now
        case FailureKind::TooSlow:
        case FailureKind::Unreachable:
        case FailureKind::Mismatch:
        case FailureKind::CannotUnpack:
        case FailureKind::TooLarge:
        case FailureKind::Other:
            return true;
        case FailureKind::NoRoom:
        case FailureKind::InUse:
        case FailureKind::Interrupted:
            return false;
    }
    return false;
}

// The failure is recorded, and a drop made, before untriedFor is asked, so moveOn never counts on
// this source. A file failing twice here counts once: failures of files 4, 4, 9 and 12 drop the
// source at 12. The busy count is left to ended.
Sources::Verdict Sources::failed(int source, int file, FailureKind kind) {
    Verdict v;
    if (!blamesSource(kind)) return v;
    Source& s = sources[static_cast<std::size_t>(source)];
    if (!failedFile(s, file)) {
        s.failedFor.push_back(file);
        ++s.failedFiles;
    }
    // A stall says the source cannot keep up now; three files say it does not hold the release.
    if (!s.dropped && usableCount() > 1 &&
        (kind == FailureKind::TooSlow || s.failedFiles >= FAILED_FILES_TO_DROP)) {
        s.dropped = true;
        v.dropped = true;
    }
    v.moveOn = untriedFor(file);
    return v;
}
