#pragma once
#include <vector>

#include "patcher/net/failure_kind.h"

// Where the queue's files come from: the primary server (source 0) and the mirrors, as plain
// data without I/O. Each new transfer goes to the usable source with the best recent
// throughput that has a free connection and has not failed that file; a file that a source
// failed moves on to another without a counted try while an untried one remains; a source that
// fails three files, or stalls (a try too slow), is dropped for the run. The last usable source
// is never dropped: with one server the rules are the queue's own, unchanged. A source known to
// speak HTTP/2 carries its transfers as streams of one connection, and more of them at once.
class Sources {
public:
    static constexpr int SLOTS = 6;     // transfers at once from one source: its connections
    static constexpr int STREAMS = 32;  // from a source that multiplexes (HTTP/2): streams of one
    static constexpr int FAILED_FILES_TO_DROP = 3;
    // Throughput is measured over windows of this length; a source not yet measured counts as
    // the best, so that every source is tried.
    static constexpr long long WINDOW_MS = 2000;
    // A source whose transfers have received nothing for this long, while another source's
    // did, has stalled: far sooner than a transfer's own stall limit, which is meant for a line
    // that may be down as a whole.
    static constexpr long long STALL_MS = 2000;
    // Sooner for a source that has answered quickly before: silent for this many of its quickest
    // first bytes (a round trip or two), but never less than STALL_MIN_MS, it has stalled too.
    // A server that stops after a few files then costs the head's file half a second, not two.
    static constexpr int STALL_FIRST_BYTES = 10;
    static constexpr long long STALL_MIN_MS = 500;

    explicit Sources(int count);

    int count() const { return static_cast<int>(sources.size()); }
    // Transfers all usable sources may hold at once. (Not `slots`: Qt takes that word.)
    int capacity() const;
    // `source` answered over HTTP/2: from now on it may carry STREAMS transfers at once.
    void multiplexed(int source);
    int limit(int source) const { return sources[static_cast<std::size_t>(source)].limit; }
    // Whether a usable source has a free connection.
    bool anyFree() const;
    bool usable(int source) const { return !sources[static_cast<std::size_t>(source)].dropped; }

    // The source for a new transfer of `file`, or -1 when every source that may serve it is busy.
    int pick(int file) const;
    // A transfer from `source` begins at `nowMs`.
    void started(int source, long long nowMs = 0);
    void ended(int source);
    // `bytes` more received from `source` at `nowMs` (a monotonic clock): feeds its throughput.
    void received(int source, long long bytes, long long nowMs);

    struct Verdict {
        bool moveOn = false;   // another source will try the file: no try counted
        bool dropped = false;  // the source is dropped for the run now
    };
    // A transfer from `source` received its first byte `waitedMs` after it started.
    void firstByte(int source, long long waitedMs);
    // How long the source's transfers may receive nothing before it has stalled.
    long long stallMs(int source) const;
    // The source with transfers under way whose transfers have received nothing for its
    // stallMs, while another source's received bytes since; -1 when none has.
    int stalled(long long nowMs) const;

    // `file`'s transfer from `source` failed for `kind`.
    Verdict failed(int source, int file, FailureKind kind);

    // Bytes per second over the last finished window; -1 while unmeasured.
    double throughput(int source) const { return sources[static_cast<std::size_t>(source)].rate; }

    // Whether a failure of this kind tells something about the source rather than the file or
    // the client (room, a held target, the window leaving).
    static bool blamesSource(FailureKind kind);

private:
    struct Source {
        bool dropped = false;
        int busy = 0;
        int limit = SLOTS;  // transfers at once
        int failedFiles = 0;
        std::vector<int> failedFor;  // files this source failed
        double rate = -1;
        long long windowStart = -1;
        long long windowBytes = 0;
        long long quietSince = 0;  // its last byte, or the start that ended its idleness
        long long heardAt = -1;    // its last byte
        long long quickest = -1;   // its quickest first byte of a transfer, in ms; -1 none yet
    };
    bool failedFile(const Source& s, int file) const;
    int usableCount() const;
    bool untriedFor(int file) const;

    std::vector<Source> sources;
};
