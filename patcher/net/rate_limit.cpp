#include "patcher/net/rate_limit.h"

#include <algorithm>
#include <cmath>

namespace {
// A bucket that holds a quarter second lets the transfers read in the sizes the network
// delivers, yet lets no burst above the limit show in a speed measured over a few seconds.
constexpr double BURST_SECONDS = 0.25;
// Below this a bucket could not hold one of curl's reads.
constexpr double MIN_CAPACITY = 16 * 1024;
}  // namespace

double TokenBucket::capacity() const {
    return std::max(MIN_CAPACITY, static_cast<double>(bytesPerSecond) * BURST_SECONDS);
}

void TokenBucket::setRate(qint64 rate, qint64 nowMs) {
    bytesPerSecond = std::max<qint64>(0, rate);
    // A quarter second's worth to start with, even where the bucket may hold more: a low limit
    // would otherwise begin with seconds of bytes at full speed.
    tokens = static_cast<double>(bytesPerSecond) * BURST_SECONDS;
    lastMs = nowMs;
}

void TokenBucket::spend(qint64 bytes) {
    if (bytesPerSecond > 0 && bytes > 0) tokens -= static_cast<double>(bytes);
}

void TokenBucket::refill(qint64 nowMs) {
    if (nowMs <= lastMs) return;  // a clock that stood still or stepped back earns nothing
    if (bytesPerSecond > 0) {
        const double earned =
            static_cast<double>(bytesPerSecond) * static_cast<double>(nowMs - lastMs) / 1000.0;
        tokens = std::min(capacity(), tokens + earned);
    }
    lastMs = nowMs;
}

int TokenBucket::msUntilOpen() const {
    if (open()) return 0;
    const double ms = std::ceil((-tokens + 1) * 1000.0 / static_cast<double>(bytesPerSecond));
    return static_cast<int>(std::min(ms, 60000.0));
}
