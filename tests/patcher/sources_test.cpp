// Which server a file comes from, without a server: the primary and mirrors as plain data.
#include "patcher/run/sources.h"

#include <gtest/gtest.h>

namespace {

using Kind = FailureKind;

// Fills `source`'s connections so that pick() must look elsewhere.
void fill(Sources& s, int source) {
    for (int i = 0; i < Sources::SLOTS; ++i) s.started(source);
}

TEST(Sources, OneServerKeepsTheQueuesOwnRules) {
    Sources s(1);
    EXPECT_EQ(s.capacity(), Sources::SLOTS);
    // Failures of every kind, many files: the only server is never dropped, no try is free.
    for (int file = 0; file < 5; ++file) {
        for (Kind kind : {Kind::NotFound, Kind::TooSlow, Kind::Mismatch, Kind::Unreachable}) {
            const Sources::Verdict v = s.failed(0, file, kind);
            EXPECT_FALSE(v.moveOn);
            EXPECT_FALSE(v.dropped);
        }
        EXPECT_EQ(s.pick(file), 0);
    }
    fill(s, 0);
    EXPECT_EQ(s.pick(0), -1);
    s.ended(0);
    EXPECT_EQ(s.pick(0), 0);
}

TEST(Sources, AFailedFileMovesOnUntilEverySourceHasFailedIt) {
    Sources s(3);
    struct Step {
        int source;
        bool moveOn;
    };
    // File 7 fails at each source in turn; the last failure leaves no untried source.
    for (const Step& step : {Step{0, true}, Step{1, true}, Step{2, false}}) {
        const int picked = s.pick(7);
        EXPECT_EQ(picked, step.source);
        EXPECT_EQ(s.failed(picked, 7, Kind::NotFound).moveOn, step.moveOn) << "at source " << step.source;
    }
    // Then the retry rules apply, and any source may serve it again; other files are untouched.
    EXPECT_NE(s.pick(7), -1);
    EXPECT_EQ(s.pick(8), 0);
    // One file failed at the same source twice counts once toward its drop.
    s.failed(1, 7, Kind::NotFound);
    s.failed(1, 8, Kind::NotFound);
    EXPECT_TRUE(s.usable(1));
}

TEST(Sources, FailuresOfTheClientBlameNoSource) {
    Sources s(2);
    for (Kind kind : {Kind::NoRoom, Kind::InUse, Kind::Interrupted}) {
        for (int file = 0; file < 4; ++file) {
            const Sources::Verdict v = s.failed(0, file, kind);
            EXPECT_FALSE(v.moveOn);
            EXPECT_FALSE(v.dropped);
        }
    }
    EXPECT_TRUE(s.usable(0));
    EXPECT_EQ(s.pick(0), 0);
}

TEST(Sources, ThreeFailedFilesOrAStallDropASourceButNeverTheLast) {
    struct Case {
        const char* name;
        std::vector<Kind> failures;  // of files 0, 1, 2, ... at source 1
        int droppedAt;               // index of the failure that drops it; -1 none
    };
    const Case cases[] = {
        {"three files not found", {Kind::NotFound, Kind::NotFound, Kind::NotFound}, 2},
        {"wrong content, refused, unreachable", {Kind::Mismatch, Kind::Refused, Kind::Unreachable}, 2},
        {"a stall", {Kind::TooSlow}, 0},
        {"two files", {Kind::NotFound, Kind::CannotUnpack}, -1},
    };
    for (const Case& c : cases) {
        Sources s(3);
        for (int i = 0; i < static_cast<int>(c.failures.size()); ++i) {
            const Sources::Verdict v = s.failed(1, i, c.failures[static_cast<std::size_t>(i)]);
            EXPECT_EQ(v.dropped, i == c.droppedAt) << c.name << ", failure " << i;
            // The file goes elsewhere whether or not its source was dropped.
            EXPECT_TRUE(v.moveOn) << c.name;
        }
        const bool dropped = c.droppedAt >= 0;
        EXPECT_EQ(s.usable(1), !dropped) << c.name;
        EXPECT_EQ(s.capacity(), Sources::SLOTS * (dropped ? 2 : 3)) << c.name;
        fill(s, 0);
        fill(s, 2);
        EXPECT_EQ(s.pick(100), dropped ? -1 : 1) << c.name;
    }

    // The last usable source stays, whatever it does.
    Sources s(2);
    EXPECT_TRUE(s.failed(1, 0, Kind::TooSlow).dropped);
    EXPECT_FALSE(s.failed(0, 0, Kind::TooSlow).dropped);
    for (int file = 1; file < 5; ++file) EXPECT_FALSE(s.failed(0, file, Kind::NotFound).dropped);
    EXPECT_TRUE(s.usable(0));
}

// A source silent while another sends has stalled after ten of its quickest first bytes, within
// half a second and the two seconds; one never heard from is given the two seconds.
TEST(Sources, ASilenceIsAStallAfterTenOfTheSourcesQuickestFirstBytes) {
    struct Case {
        const char* name;
        std::vector<long long> firstBytes;  // of source 1's transfers, in ms
        long long stallMs;
    };
    const Case cases[] = {
        {"never heard from", {}, Sources::STALL_MS},
        {"40 ms: half a second at least", {80, 40, 120}, Sources::STALL_MIN_MS},
        {"120 ms", {300, 120}, 1200},
        {"a slow server: two seconds at most", {900}, Sources::STALL_MS},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Sources s(2);
        s.started(0, 0);
        s.started(1, 0);
        for (long long ms : c.firstBytes) s.firstByte(1, ms);
        EXPECT_EQ(s.stallMs(1), c.stallMs);
        s.received(1, 1, 0);
        s.received(0, 1000, c.stallMs - 1);
        EXPECT_EQ(s.stalled(c.stallMs - 1), -1);
        EXPECT_EQ(s.stalled(c.stallMs), 1);
    }
}

TEST(Sources, NewTransfersGoToTheFastestSourceWithAFreeConnection) {
    Sources s(3);
    // Unmeasured sources come first, so that each is tried: the primary, then in order.
    EXPECT_EQ(s.pick(0), 0);
    // Measured over a window: source 0 at 1 MB/s, source 1 at 5 MB/s, source 2 not yet.
    s.received(0, 0, 0);
    s.received(0, 2'000'000, Sources::WINDOW_MS);
    s.received(1, 0, 0);
    s.received(1, 10'000'000, Sources::WINDOW_MS);
    EXPECT_DOUBLE_EQ(s.throughput(0), 1'000'000);
    EXPECT_DOUBLE_EQ(s.throughput(1), 5'000'000);
    EXPECT_EQ(s.pick(0), 2);
    s.received(2, 0, 0);
    s.received(2, 4'000'000, Sources::WINDOW_MS);
    EXPECT_EQ(s.pick(0), 1);
    // Its connections full, the next best takes the file; then the slowest.
    fill(s, 1);
    EXPECT_EQ(s.pick(0), 2);
    fill(s, 2);
    EXPECT_EQ(s.pick(0), 0);
    // A file the fastest failed goes to the next best, not back to it.
    for (int i = 0; i < Sources::SLOTS; ++i) s.ended(1);
    s.failed(1, 9, Kind::NotFound);
    EXPECT_EQ(s.pick(9), 0);
    // A window still open changes nothing; a slower one lowers the source's rate.
    s.received(1, 1'000, Sources::WINDOW_MS + 10);
    EXPECT_DOUBLE_EQ(s.throughput(1), 5'000'000);
    s.received(1, 100'000, 2 * Sources::WINDOW_MS + 10);
    EXPECT_LT(s.throughput(1), s.throughput(0));
    EXPECT_EQ(s.pick(0), 0);
}

}  // namespace

TEST(Sources, AMultiplexingSourceCarriesItsStreamsTheOthersTheirConnections) {
    Sources s(2);
    s.multiplexed(1);
    EXPECT_EQ(s.capacity(), Sources::SLOTS + Sources::STREAMS);
    for (int i = 0; i < Sources::SLOTS; ++i) s.started(0);
    for (int i = 0; i < Sources::STREAMS - 1; ++i) s.started(1);
    EXPECT_EQ(s.pick(0), 1);
    s.started(1);
    EXPECT_EQ(s.pick(0), -1);
    EXPECT_FALSE(s.anyFree());
    s.multiplexed(5);  // not a source: nothing changes
    EXPECT_EQ(s.capacity(), Sources::SLOTS + Sources::STREAMS);
}
