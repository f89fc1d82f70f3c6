#pragma once
#include <cstdint>
#include <vector>

#include "patcher/net/failure_kind.h"
#include "patcher/run/sources.h"

// The download queue's decisions as a state machine without I/O: events about the queue's files
// go in, actions come out. It knows no URL, file, clock or thread; the queue (queue_download.cpp)
// carries out the actions with the engine, the sinks, the log and the window, and feeds back
// what happened. Every rule is a row of the table in docs/patch-flow.md, and each row a case of
// tests/patcher/scheduler_test.cpp. Files come from the primary server (source 0) or a mirror;
// which one is the Sources' choice, made as each try starts.
class Scheduler {
public:
    // Files fetched at once from one source (more as HTTP/2 streams), and how far past the head
    // of the queue they may run: four rounds of streams, so a head that waits for its flush (a
    // busy volume's takes a round trip or two) does not hold the next round back.
    static constexpr int PARALLEL = Sources::SLOTS;
    static constexpr int LOOKAHEAD = 4 * Sources::STREAMS;
    // The free space a run keeps on the client's volume, and the slack of each file still being
    // written (whole blocks, and a sink's check of a write block ahead).
    static constexpr long long RESERVE = 64LL * 1024 * 1024;
    static constexpr long long SLACK = 1024 * 1024;

    // What the queue knows of a file before any try.
    struct File {
        bool pairedWithNext = false;  // a pack whose index is the next file
        bool hasDelta = false;        // tried as a delta first
        bool refused = false;         // may not be fetched at all (the signed manifest names it not)
        long long size = -1;          // its final size when known before its body: signed, else a hint
        long long deltaSize = -1;     // the delta's result size, when the index gives it
        bool absentIsAnswer = false;  // "not found" is an answer, not a failure to retry
        // A client file of the patch list: a body that fails its check may mean that the list on
        // the server changed since the run took it.
        bool fromList = false;
    };

    enum class State { Waiting, Fetching, Syncing, Ready, Installing, Failed, Installed };

    // A file's state, plain data.
    // The wait between tries of a file: `firstMs` after its first failed try, doubled after each
    // (up to `doublings` times), each spread by ±`jitterPercent` so players who failed together
    // come back apart; a server's Retry-After is waited for when it asks for longer, up to
    // `retryAfterCapMs`. The spread comes from `seed`, so a table of events is repeatable.
    struct Backoff {
        int firstMs = 1000;
        int doublings = 3;
        int jitterPercent = 25;
        int retryAfterCapMs = 60000;
        std::uint32_t seed = 1;
    };

    struct Entry {
        File file;
        State state = State::Waiting;
        bool deltaOver = false;     // the delta failed (or there is none): the file comes whole
        int attempts = 0;           // retries the rules counted
        int failedTries = 0;        // tries that failed, counted or not: the retry line's k
        int freeTries = 0;          // of them, those the rules did not count (the switch of resolvers)
        bool failedTry = false;     // a try failed since the file was last fetched whole
        bool beforeSwitch = false;  // the try in flight started before the resolvers were switched
        bool holdsRoom = false;     // a temporary file of it is on the volume
        long long finalSize = -1;   // what that file will hold once whole; -1 unknown
        long long onDisk = 0;       // what it holds now
        FailureKind reason = FailureKind::Other;  // why it failed for good
        long long notBefore = 0;                  // its next try waits until then (the events' clock)
        int source = -1;                          // the source of its latest try
        long long awaitingSince = -1;             // its try's start, until its first byte

        bool byDelta() const { return file.hasDelta && !deltaOver; }
    };

    struct Event {
        enum Kind {
            Room,            // value: the volume's free bytes (-1 unknown); also the loop's tick
            Started,         // the try's transfer is under way
            Sized,           // value: the file's final size, learnt from its body's headers
            Bytes,           // value: what its temporary file holds now
            Ended,           // the body is whole and checked; its flush has begun
            Flushed,         // on the disk: ready to install
            Failed,          // the try failed (`failure`); `keepsPart`: the next try continues it
            Installed,       // in its target's place
            InstallBlocked,  // its target cannot be replaced now (`failure`); the body is kept
            Switched,        // the resolvers were switched outside the queue
            Interrupted,     // the window is leaving
            Received,        // value: body bytes the file's transfer received since the last one
            Multiplexed,     // the file's latest try was answered over HTTP/2: its source may carry
                             // Sources::STREAMS transfers at once, as streams of one connection;
                             // with no file (-1), the source `value` did so before the queue began
            Paused,          // the player paused the run: every transfer stops, nothing starts
            Resumed,         // the player let the run go on
            ListUnchanged,   // the list fetched again for `file` is the run's (or could not be had):
                             // the file's failure goes on under the retry rules
        };
        Kind kind = Room;
        int file = -1;
        long long value = -1;
        FailureKind failure = FailureKind::Other;
        bool keepsPart = false;
        long long retryAfterMs = -1;  // Failed: the server's Retry-After, -1 when it gave none
        long long at = 0;             // when it happened, in ms on the queue's monotonic clock
    };

    struct Action {
        enum Kind {
            Start,            // a try of `file`: as its delta when `byDelta`; `attempt` > 0 is a retry
            Cancel,           // stop `file`'s transfer and remove its temporary file; no try counted
            Install,          // put `file` in place, once `partner` (-1: none) is checked replaceable too
            Retry,            // `file` failed a try: "Retrying (`shownTry` of `tries`)", why `reason`;
                              // its next try after `delayMs`
            SwitchResolvers,  // `file`'s failure switches the resolvers, the line said now
            WholeInstead,     // `file`'s delta failed: it comes whole, with one line, no try counted
            Abort,            // the run ends at `file`, for `reason`
            Stop,             // interrupted: every transfer stops, nothing is said
            MoveOn,           // `source` failed `file` for `reason`: another source tries it, no try counted
            DropSource,       // `source` is not used again in this run: it stalled (`reason` too slow)
                              // or failed three files; `file` is the latest
            Stalled,          // `source` sent `file` nothing for a while as others sent: stop its
                              // transfer (the failure and move that follow say the rest)
            Hold,             // paused: stop `file`'s transfer and keep what arrived for its next
                              // try, which continues it; no try counted
            AskList,          // `file` failed its check: fetch the patch list again (once per run);
                              // nothing starts or is installed until ListUnchanged, or the queue
                              // ends to go on with a new list
        };
        Kind kind = Start;
        int file = -1;
        int source = 0;  // Start: where from; MoveOn, DropSource: the source that failed
        bool byDelta = false;
        int attempt = 0;
        int partner = -1;
        int shownTry = 0;
        int tries = 0;
        int delayMs = 0;
        FailureKind reason = FailureKind::Other;
    };

    // `switched`: the resolvers were switched before the queue began; `maxRetries`: the retries a
    // file gets after its first try; `sources`: the primary and its mirrors.
    Scheduler(std::vector<File> files, bool switched, int maxRetries, Backoff backoff, int sources = 1);
    Scheduler(std::vector<File> files, bool switched, int maxRetries);

    std::vector<Action> handle(const Event& event);

    int head() const { return headIndex; }
    bool finished() const { return headIndex == static_cast<int>(entries.size()); }
    bool ended() const { return stopped || finished(); }
    bool paused() const { return pausedNow; }
    bool switchedResolvers() const { return switched; }
    // The earliest time a file waits for before its next try or install; -1 when none waits.
    long long nextWake() const;
    const Entry& entry(int file) const { return entries[static_cast<std::size_t>(file)]; }
    // How long the source may send nothing before it has stalled.
    long long stallMs(int source) const { return sources.stallMs(source); }
    int size() const { return static_cast<int>(entries.size()); }

private:
    using Actions = std::vector<Action>;

    Entry& at(int file) { return entries[static_cast<std::size_t>(file)]; }
    bool paired(int file) const;
    bool inHeadGroup(int file) const;
    bool headGroupFailedATry() const;
    bool holdsRoomBesides(int first, int last) const;
    bool roomFor(int file) const;
    void release(Entry& e);

    void stopFetching(Entry& e);
    bool movedOn(const Event& event, Actions& out);
    void stalls(Actions& out);
    void pause(Actions& out);
    void apply(const Event& event, Actions& out);
    void noteRun(const Event& event);
    void noteFile(const Event& event);
    void bodyEnded(int file);
    void failed(const Event& event, Actions& out);
    void askList(const Event& event, bool mayMoveOn, Actions& out);
    void listUnchanged(Actions& out);
    void judge(const Event& event, Actions& out);
    void installBlocked(const Event& event, Actions& out);
    void installed(int file);
    void countTry(int file, const Event& event, Actions& out);
    long long delayMs(const Entry& e, long long retryAfterMs);
    bool due(const Entry& e) const { return e.notBefore <= now; }
    void noRoom(int file, Actions& out);
    void cancelLater(int after, Actions& out);
    void giveUp(int file, FailureKind kind, Actions& out);
    void plan(Actions& out);
    bool startMore(Actions& out);
    void advanceHead(Actions& out);

    std::vector<Entry> entries;
    Sources sources;
    int maxRetries;
    Backoff backoff;
    std::uint32_t random;  // the jitter's state: a plain linear congruential sequence
    long long now = 0;     // the latest event's time
    int headIndex = 0;
    int running = 0;
    // Files from here on are not started: the first file that failed for good, or the end.
    int startLimit = 0;
    long long freeBytes = -1;
    bool switched = false;
    // A file met the reserve: only the head (with its index) starts until the head is installed.
    bool roomShort = false;
    bool installing = false;  // an Install is out; its outcome comes before anything else
    bool stopped = false;
    bool pausedNow = false;  // by the player: nothing starts or is installed until resumed
    // The list is fetched again at most once per run's queue, at the first client file that
    // fails its check; until the answer its failure waits, with whether a source may take it.
    bool listAsked = false;
    bool askingList = false;
    Event askedFor;
    bool askedMayMoveOn = false;
};
