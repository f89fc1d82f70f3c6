// The player's limit as bookkeeping alone: a simulated line that delivers reads of a fixed size
// whenever the bucket is open, on a clock the test moves.
#include "patcher/net/rate_limit.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
constexpr qint64 KiB = 1024;
constexpr qint64 MiB = 1024 * KiB;

// Bytes received between `fromMs` and `toMs` by a line that, every `tickMs`, brings one read of
// `readBytes` while the bucket is open (as curl reads a socket once per step).
struct Line {
    TokenBucket bucket;
    qint64 nowMs = 0;
    qint64 run(qint64 untilMs, qint64 readBytes, qint64 tickMs = 10) {
        qint64 received = 0;
        for (; nowMs < untilMs; nowMs += tickMs) {
            bucket.refill(nowMs);
            if (!bucket.open()) continue;
            bucket.spend(readBytes);
            received += readBytes;
        }
        return received;
    }
};
}  // namespace

TEST(TokenBucket, KeepsTheSumOfAllReadsToTheLimit) {
    struct Case {
        const char* what;
        qint64 limit, readBytes, tickMs;
    };
    // Reads far above the bucket stand for a socket buffer emptied at once after a pause.
    const std::vector<Case> cases = {
        {"2 MB/s, 16 KiB reads", 2 * MiB, 16 * KiB, 1},
        {"2 MB/s, 1 MiB reads (debt)", 2 * MiB, 1 * MiB, 10},
        {"256 KB/s, 64 KiB reads", 256 * KiB, 64 * KiB, 5},
        {"10 MB/s, 4 MiB reads", 10 * MiB, 4 * MiB, 20},
        {"a limit below one read", 8 * KiB, 16 * KiB, 10},
    };
    for (const Case& c : cases) {
        Line line;
        line.bucket.setRate(c.limit, 0);
        const qint64 seconds = 30;
        const double rate = static_cast<double>(line.run(seconds * 1000, c.readBytes, c.tickMs)) / seconds;
        // Within 1 %, give or take the one read that straddles the end of the measurement.
        const double slack = 0.01 * static_cast<double>(c.limit) + static_cast<double>(c.readBytes) / seconds;
        EXPECT_NEAR(rate, static_cast<double>(c.limit), slack) << c.what;
    }
}

TEST(TokenBucket, AChangeOfTheLimitShowsAtOnce) {
    Line line;
    line.bucket.setRate(4 * MiB, 0);
    line.run(10000, 64 * KiB);
    line.bucket.setRate(1 * MiB, line.nowMs);
    // The first second after the change already keeps to the new limit.
    const qint64 received = line.run(line.nowMs + 1000, 64 * KiB);
    EXPECT_LE(received, 1 * MiB + 320 * KiB);  // a quarter second's bucket and one read
    EXPECT_GE(received, 1 * MiB - 64 * KiB);
    line.bucket.setRate(0, line.nowMs);
    EXPECT_TRUE(line.bucket.open());
    EXPECT_EQ(line.run(line.nowMs + 1000, 64 * KiB, 10), 100 * 64 * KiB) << "no limit reads at every step";
}

TEST(TokenBucket, DebtKeepsItClosedUntilPaidAndTheClockMustMove) {
    TokenBucket bucket;
    bucket.setRate(1 * MiB, 1000);
    bucket.spend(3 * MiB);  // the bucket held 256 KiB: about 2.75 s of debt
    EXPECT_FALSE(bucket.open());
    const int wait = bucket.msUntilOpen();
    EXPECT_GE(wait, 2700);
    EXPECT_LE(wait, 2800);
    bucket.refill(500);  // a clock stepped back earns nothing
    EXPECT_FALSE(bucket.open());
    bucket.refill(1000 + wait - 100);
    EXPECT_FALSE(bucket.open());
    bucket.refill(1000 + wait);
    EXPECT_TRUE(bucket.open());
    EXPECT_EQ(bucket.msUntilOpen(), 0);
}
