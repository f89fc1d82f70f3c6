// The queue's decisions without a server: each case is a sequence of events and the actions the
// scheduler answers each with, following the transition table of docs/patch-flow.md.
#include "patcher/run/scheduler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

namespace {

using Event = Scheduler::Event;
using Action = Scheduler::Action;
using Kind = FailureKind;
constexpr long long MiB = 1024 * 1024;

const char* kind_name(Kind k) {
    switch (k) {
        case Kind::NotFound:
            return "NotFound";
        case Kind::Refused:
            return "Refused";
        case Kind::Busy:
            return "Busy";
        case Kind::TooSlow:
            return "TooSlow";
        case Kind::Unreachable:
            return "Unreachable";
        case Kind::NoRoom:
            return "NoRoom";
        case Kind::InUse:
            return "InUse";
        case Kind::Mismatch:
            return "Mismatch";
        case Kind::CannotUnpack:
            return "CannotUnpack";
        case Kind::TooLarge:
            return "TooLarge";
        case Kind::Interrupted:
            return "Interrupted";
        case Kind::Other:
            break;
    }
    return "Other";
}

// An action as the tables write it: "start 2", "start 2 delta", "retry 0 2/5 NotFound in 1000", ...
std::string text(const Action& a) {
    const std::string f = std::to_string(a.file);
    switch (a.kind) {
        case Action::Start:
            return "start " + f + (a.byDelta ? " delta" : "") +
                   (a.source ? " @" + std::to_string(a.source) : "") +
                   (a.attempt ? " #" + std::to_string(a.attempt) : "");
        case Action::MoveOn:
            return "move " + f + " @" + std::to_string(a.source) + " " + kind_name(a.reason);
        case Action::DropSource:
            return "drop @" + std::to_string(a.source) + " " + kind_name(a.reason);
        case Action::Stalled:
            return "stalled " + f + " @" + std::to_string(a.source);
        case Action::Cancel:
            return "cancel " + f;
        case Action::Install:
            return "install " + f + (a.partner >= 0 ? "+" + std::to_string(a.partner) : "");
        case Action::Retry:
            return "retry " + f + " " + std::to_string(a.shownTry) + "/" + std::to_string(a.tries) + " " +
                   kind_name(a.reason) + (a.delayMs ? " in " + std::to_string(a.delayMs) : "");
        case Action::SwitchResolvers:
            return "switch " + f;
        case Action::WholeInstead:
            return "whole " + f;
        case Action::Abort:
            return "abort " + f + " " + kind_name(a.reason);
        case Action::Stop:
            return "stop";
        case Action::Hold:
            return "hold " + f;
        case Action::AskList:
            return "ask " + f;
    }
    return "?";
}

Event room(long long free) {
    return {Event::Room, -1, free};
}
Event ev(Event::Kind kind, int file) {
    return {kind, file};
}
Event started(int f) {
    return ev(Event::Started, f);
}
Event ended(int f) {
    return ev(Event::Ended, f);
}
Event flushed(int f) {
    return ev(Event::Flushed, f);
}
Event installed(int f) {
    return ev(Event::Installed, f);
}
Event failed(int f, Kind kind, bool keepsPart = false) {
    Event e{Event::Failed, f};
    e.failure = kind;
    e.keepsPart = keepsPart;
    return e;
}
Event blocked(int f, Kind kind) {
    Event e{Event::InstallBlocked, f};
    e.failure = kind;
    return e;
}
// The event at `ms` on the queue's clock; a tick is the loop's look at the volume.
Event at(long long ms, Event e) {
    e.at = ms;
    return e;
}
Event tick(long long ms) {
    return at(ms, room(-1));
}
Event received(int f, long long bytes) {
    return {Event::Received, f, bytes};
}
Event busy(int f, long long retryAfterMs) {
    Event e = failed(f, Kind::Busy);
    e.retryAfterMs = retryAfterMs;
    return e;
}

// The tables of the other rules do not wait between tries; the back-off has its own.
Scheduler::Backoff no_wait() {
    Scheduler::Backoff b;
    b.firstMs = 0;
    return b;
}

struct Step {
    Event event;
    std::string actions;  // comma-separated, as text() writes them; "" for none
};

struct Case {
    const char* name;
    std::vector<Scheduler::File> files;
    bool switched;
    int maxRetries;
    std::vector<Step> steps;
    Scheduler::Backoff backoff = no_wait();
    int sources = 1;  // the primary, and mirrors beyond 1
};

Scheduler::File plain(long long size = -1) {
    Scheduler::File f;
    f.size = size;
    return f;
}
Scheduler::File pack() {
    Scheduler::File f;
    f.pairedWithNext = true;
    return f;
}
Scheduler::File withDelta() {
    Scheduler::File f;
    f.hasDelta = true;
    return f;
}
Scheduler::File absentIsAnswer() {
    Scheduler::File f;
    f.absentIsAnswer = true;
    return f;
}
Scheduler::File refused() {
    Scheduler::File f;
    f.refused = true;
    return f;
}
std::vector<Scheduler::File> files(std::vector<Scheduler::File> first, int plainAfter) {
    for (int i = 0; i < plainAfter; ++i) first.push_back(plain());
    return first;
}

// The first steps of most cases: room, then `count` files started one at a time, each start
// answered by the next one's.
std::vector<Step> opening(int count) {
    std::vector<Step> steps = {{room(-1), "start 0"}};
    for (int f = 0; f + 1 < count; ++f) steps.push_back({started(f), "start " + std::to_string(f + 1)});
    return steps;
}

std::vector<Step> then(std::vector<Step> first, std::vector<Step> next) {
    first.insert(first.end(), next.begin(), next.end());
    return first;
}

void run_case(const Case& c) {
    SCOPED_TRACE(c.name);
    Scheduler s(c.files, c.switched, c.maxRetries, c.backoff, c.sources);
    int n = 0;
    for (const Step& step : c.steps) {
        std::string got;
        for (const Action& a : s.handle(step.event)) got += (got.empty() ? "" : ", ") + text(a);
        EXPECT_EQ(got, step.actions) << "step " << n;
        ++n;
    }
}

}  // namespace

// Up to six at once, started in queue order, one start at a time (its outcome first); a file is
// installed once it is flushed and at the head, and the next waiting file takes the free slot.
TEST(Scheduler, StartsInstallsAndRetriesInQueueOrder) {
    const std::vector<Case> cases = {
        {"six at once, installed in order", files({}, 8), true, 4,
         then(opening(6), {{started(5), ""},
                           {ended(1), "start 6"},
                           {started(6), ""},
                           {flushed(1), ""},
                           {ended(0), "start 7"},
                           {started(7), ""},
                           {flushed(0), "install 0"},
                           {installed(0), "install 1"},
                           {installed(1), ""}})},
        {"a failed try: the next try counts, with its line; the last one gives up",
         files({}, 1),
         true,
         2,
         {{room(-1), "start 0"},
          {started(0), ""},
          {failed(0, Kind::NotFound), "retry 0 2/3 NotFound, start 0 #1"},
          {started(0), ""},
          {failed(0, Kind::TooSlow, true), "retry 0 3/3 TooSlow, start 0 #2"},
          {started(0), ""},
          {failed(0, Kind::Refused), "abort 0 Refused"}}},
        // The first failure of the process switches resolvers (its line now) and costs no try;
        // neither does a try that was under way at the switch: every file keeps its tries.
        {"the switch of resolvers costs no file a try",
         files({}, 2),
         false,
         1,
         {{room(-1), "start 0"},
          {started(0), "start 1"},
          {started(1), ""},
          {failed(1, Kind::Unreachable), "switch 1, retry 1 2/3 Unreachable, start 1"},
          {started(1), ""},
          {failed(0, Kind::Unreachable), "retry 0 2/3 Unreachable, start 0"},
          {started(0), ""},
          {failed(0, Kind::Unreachable), "retry 0 3/3 Unreachable, start 0 #1"},
          {started(0), ""},
          {failed(0, Kind::Unreachable), "cancel 1, abort 0 Unreachable"}}},
        {"a body that does not unpack ends the run at once",
         files({}, 2),
         true,
         4,
         {{room(-1), "start 0"},
          {started(0), "start 1"},
          {started(1), ""},
          {failed(0, Kind::CannotUnpack), "cancel 1, abort 0 CannotUnpack"},
          {installed(1), ""}}},
        {"a failed delta is followed by the whole file, no try counted",
         files({withDelta()}, 0),
         true,
         4,
         {{room(-1), "start 0 delta"},
          {started(0), ""},
          {failed(0, Kind::Mismatch), "whole 0, start 0"},
          {started(0), ""},
          {ended(0), ""},
          {flushed(0), "install 0"}}},
        {"a later file refused stops what follows it, never what precedes it",
         files({plain(), refused()}, 1),
         true,
         4,
         {{room(-1), "start 0"},
          {started(0), ""},
          {ended(0), ""},
          {flushed(0), "install 0"},
          {installed(0), "abort 1 Mismatch"}}},
        {"leaving stops everything and says nothing",
         files({}, 2),
         true,
         4,
         {{room(-1), "start 0"},
          {started(0), "start 1"},
          {ev(Event::Interrupted, -1), "stop"},
          {started(1), ""}}},
    };
    for (const Case& c : cases) run_case(c);
}

// A pack and its index: the index starts first, the pack after it; both go in together or not
// at all. Once the head or its index failed a try, nothing new starts until the head is in:
// an index answering 404 used to leave later files starting, to be thrown away at the abort.
TEST(Scheduler, NothingNewStartsWhileTheHeadOrItsIndexIsRetried) {
    const std::vector<Case> cases = {
        {"the index's failed try holds later files back",
         files({pack(), plain()}, 7),
         true,
         4,
         {{room(-1), "start 1"},
          {started(1), "start 0"},
          {started(0), "start 2"},
          {started(2), "start 3"},
          {started(3), "start 4"},
          {started(4), "start 5"},
          {started(5), ""},
          {failed(1, Kind::NotFound), "retry 1 2/5 NotFound, start 1 #1"},
          {started(1), ""},
          {ended(2), ""},
          {ended(3), ""},
          {ended(1), ""},
          {flushed(1), ""},
          {ended(0), ""},
          {flushed(0), "install 0+1"},
          {installed(0), "install 1"},
          {installed(1), "start 6"}}},
        {"the head's failed try holds later files back", files({}, 8), true, 4,
         then(opening(6), {{started(5), ""},
                           {failed(0, Kind::TooSlow), "retry 0 2/5 TooSlow, start 0 #1"},
                           {started(0), ""},
                           {ended(1), ""},
                           {ended(0), ""},
                           {flushed(0), "install 0"},
                           {installed(0), "start 6"}})},
        {"an index that fails for good stops its pack; the run ends at the index",
         files({pack(), plain()}, 1),
         true,
         0,
         {{room(-1), "start 1"},
          {started(1), "start 0"},
          {started(0), "start 2"},
          {started(2), ""},
          {failed(1, Kind::NotFound), "cancel 0, cancel 2, abort 1 NotFound"}}},
        {"an index that cannot be replaced keeps both bodies and is tried again",
         files({pack(), plain()}, 0),
         true,
         4,
         {{room(-1), "start 1"},
          {started(1), "start 0"},
          {started(0), ""},
          {ended(1), ""},
          {flushed(1), ""},
          {ended(0), ""},
          {flushed(0), "install 0+1"},
          {blocked(1, Kind::InUse), "retry 1 2/5 InUse, install 0+1"},
          {installed(0), "install 1"},
          {installed(1), ""}}},
    };
    for (const Case& c : cases) run_case(c);
}

// A text alone (the list, the manifest, the delta index) is a queue of one with no retries of
// its own: the first failure of the process buys it the switch's try, and nothing more. Where
// its absence is an answer (no delta index), a 404 ends it at once, switching nothing.
TEST(Scheduler, ATextAloneGetsOnlyTheSwitchsTry) {
    const std::vector<Case> cases = {
        {"before the switch: two tries",
         files({}, 1),
         false,
         0,
         {{room(-1), "start 0"},
          {started(0), ""},
          {failed(0, Kind::TooLarge), "switch 0, retry 0 2/2 TooLarge, start 0"},
          {started(0), ""},
          {failed(0, Kind::TooLarge), "abort 0 TooLarge"}}},
        {"after the switch: one try",
         files({}, 1),
         true,
         0,
         {{room(-1), "start 0"}, {started(0), ""}, {failed(0, Kind::Refused), "abort 0 Refused"}}},
        {"absent: an answer, no switch",
         files({absentIsAnswer()}, 0),
         false,
         0,
         {{room(-1), "start 0"}, {started(0), ""}, {failed(0, Kind::NotFound), "abort 0 NotFound"}}},
        {"an absent-is-an-answer text that fails otherwise switches",
         files({absentIsAnswer()}, 0),
         false,
         0,
         {{room(-1), "start 0"},
          {started(0), ""},
          {failed(0, Kind::TooSlow), "switch 0, retry 0 2/2 TooSlow, start 0"},
          {started(0), ""},
          {failed(0, Kind::NotFound), "abort 0 NotFound"}}},
    };
    for (const Case& c : cases) run_case(c);
}

// A body whose only trouble is that its target is held (a game started meanwhile) is kept: the
// next try installs it without fetching it again; the last try gives up as any other.
TEST(Scheduler, ABodyIsKeptWhileOnlyItsInstallIsBlocked) {
    run_case({"install blocked, then free",
              files({}, 1),
              true,
              1,
              {{room(-1), "start 0"},
               {started(0), ""},
               {ended(0), ""},
               {flushed(0), "install 0"},
               {blocked(0, Kind::InUse), "retry 0 2/2 InUse, install 0"},
               {installed(0), ""}}});
    run_case({"install blocked on every try",
              files({}, 1),
              true,
              1,
              {{room(-1), "start 0"},
               {started(0), ""},
               {ended(0), ""},
               {flushed(0), "install 0"},
               {blocked(0, Kind::InUse), "retry 0 2/2 InUse, install 0"},
               {blocked(0, Kind::InUse), "abort 0 InUse"}}});
}

// Never more room than a one-at-a-time run: known sizes are counted before a file starts; a file
// of unknown size counts as unknown (what it holds), and when one meets the reserve the later
// files give their room back (cancelled, no try) before the head is failed, which happens only
// when nothing else holds room.
TEST(Scheduler, RoomIsNeverMoreThanOneAtATime) {
    const std::vector<Case> cases = {
        {"known sizes: the third would break the reserve",
         {plain(30 * MiB), plain(30 * MiB), plain(30 * MiB)},
         true,
         4,
         {{room(130 * MiB), "start 0"},
          {started(0), "start 1"},
          {started(1), ""},
          {room(100 * MiB), ""},
          {ended(0), ""},
          {flushed(0), "install 0"},
          {installed(0), ""},
          // Whole on the disk, its bytes are in the free space measured: the third fits now.
          {ended(1), "start 2"}}},
        {"the head alone may always start",
         {plain(300 * MiB), plain(1)},
         true,
         4,
         {{room(100 * MiB), "start 0"}, {started(0), ""}}},
        {"unknown sizes: a later file meeting the reserve waits, the head goes on alone",
         files({}, 3),
         true,
         4,
         {{room(200 * MiB), "start 0"},
          {started(0), "start 1"},
          {started(1), "start 2"},
          {started(2), ""},
          {failed(2, Kind::NoRoom), ""},
          {failed(0, Kind::NoRoom), "cancel 1, start 0"},
          {started(0), ""},
          {ended(0), ""},
          {flushed(0), "install 0"},
          {installed(0), "start 1"}}},
        {"no room fails the head only when nothing else holds room",
         files({}, 2),
         true,
         4,
         {{room(200 * MiB), "start 0"},
          {started(0), "start 1"},
          {started(1), ""},
          {failed(0, Kind::NoRoom), "cancel 1, start 0"},
          {started(0), ""},
          {failed(0, Kind::NoRoom), "abort 0 NoRoom"}}},
    };
    for (const Case& c : cases) run_case(c);
}

// A failed try waits before the next: about 1, 2, 4, 8 s, each spread by a quarter either way
// (from the seed, so the rows repeat), and longer when a busy server asks for it, up to 60 s.
// Nothing is started or installed before its time; a file that waits lets later ones pass.
TEST(Scheduler, TriesOfAFileWaitTheirBackOff) {
    Scheduler::Backoff seeded;
    seeded.seed = 7;
    const std::vector<Case> cases = {
        {"about 1, 2 and 4 s, the next try only once due",
         files({}, 1),
         true,
         3,
         {{tick(0), "start 0"},
          {started(0), ""},
          {at(100, failed(0, Kind::Refused)), "retry 0 2/4 Refused in 973"},
          {tick(1072), ""},
          {tick(1073), "start 0 #1"},
          {at(2000, failed(0, Kind::TooSlow, true)), "retry 0 3/4 TooSlow in 2095"},
          {tick(4095), "start 0 #2"},
          {at(9000, failed(0, Kind::NotFound)), "retry 0 4/4 NotFound in 3812"},
          {tick(12811), ""},
          {tick(12812), "start 0 #3"}},
         seeded},
        {"a busy server's Retry-After is waited for when longer, up to 60 s",
         files({}, 1),
         true,
         3,
         {{tick(0), "start 0"},
          {at(10, busy(0, 5000)), "retry 0 2/4 Busy in 5000"},
          {tick(5009), ""},
          {tick(5010), "start 0 #1"},
          {at(6000, busy(0, 3600 * 1000)), "retry 0 3/4 Busy in 60000"},
          {tick(66000), "start 0 #2"},
          {at(70000, busy(0, 0)), "retry 0 4/4 Busy in 3812"}},
         seeded},
        {"while the head waits nothing later starts; a later file's wait lets the next pass",
         files({}, 3),
         true,
         3,
         {{tick(0), "start 0"},
          {started(0), "start 1"},
          {at(5, failed(1, Kind::Refused)), "retry 1 2/4 Refused in 973, start 2"},
          {started(2), ""},
          {at(10, failed(0, Kind::Refused)), "retry 0 2/4 Refused in 930"},
          {tick(939), ""},
          {tick(940), "start 0 #1"},
          {started(0), ""},
          {ended(0), ""},
          {flushed(0), "install 0"},
          {at(1000, installed(0)), "start 1 #1"}},
         seeded},
        {"a held install waits its back-off too",
         files({}, 1),
         true,
         3,
         {{tick(0), "start 0"},
          {started(0), ""},
          {ended(0), ""},
          {flushed(0), "install 0"},
          {at(50, blocked(0, Kind::InUse)), "retry 0 2/4 InUse in 973"},
          {tick(1022), ""},
          {tick(1023), "install 0"}},
         seeded},
    };
    for (const Case& c : cases) run_case(c);
}

// Whatever the seed, each wait stays within a quarter of 1, 2, 4, 8 s (8 s from the fourth on),
// and the spread is used: players who failed together do not come back together.
TEST(Scheduler, TheBackOffsSpreadStaysWithinAQuarter) {
    std::vector<long long> firstWaits;
    for (std::uint32_t seed = 1; seed <= 200; ++seed) {
        Scheduler::Backoff b;
        b.seed = seed;
        Scheduler s(files({}, 1), true, 5, b);
        s.handle(tick(0));
        for (int k = 0; k < 5; ++k) {
            Action retry;
            for (const Action& a : s.handle(at(k * 100000, failed(0, Kind::Refused))))
                if (a.kind == Action::Retry) retry = a;
            const long long base = 1000LL << std::min(k, 3);
            EXPECT_GE(retry.delayMs, base * 3 / 4) << "seed " << seed << " wait " << k;
            EXPECT_LE(retry.delayMs, base * 5 / 4) << "seed " << seed << " wait " << k;
            if (k == 0) firstWaits.push_back(retry.delayMs);
            s.handle(tick(k * 100000 + 99999));
        }
    }
    std::sort(firstWaits.begin(), firstWaits.end());
    EXPECT_LT(firstWaits.front(), 850);
    EXPECT_GT(firstWaits.back(), 1150);
}

// Mirrors: six connections per source, a file that a source failed goes to one it has not
// tried without a counted try (and without a busy server's wait), and only then do the retry
// rules count; a source that stalls or fails three files is dropped once, with one action.
TEST(Scheduler, AFileASourceFailedMovesOnWithoutATry) {
    const std::vector<Case> cases = {
        {"the seventh file goes to the mirror; what it lacks comes from the primary's next free slot",
         files({}, 7), true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), ""},
                           {busy(6, 30000), "move 6 @1 Busy"},
                           {ended(0), "start 6"},
                           {started(6), ""},
                           // Both sources failed it now: the rules count, and the line counts the free try.
                           {failed(6, Kind::NotFound), "retry 6 3/6 NotFound, start 6 #1"},
                           {started(6), ""},
                           {ended(6), ""},
                           {flushed(0), "install 0"}}),
         no_wait(), 2},
        {"three files failed at a mirror drop it once; its later failures still move on", files({}, 12), true,
         4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), "start 7 @1"},
                           {started(7), "start 8 @1"},
                           {started(8), "start 9 @1"},
                           {started(9), "start 10 @1"},
                           {started(10), "start 11 @1"},
                           {started(11), ""},
                           {failed(6, Kind::NotFound), "move 6 @1 NotFound"},
                           {failed(7, Kind::Mismatch), "move 7 @1 Mismatch"},
                           {failed(8, Kind::Refused), "drop @1 Refused, move 8 @1 Refused"},
                           {failed(9, Kind::NotFound), "move 9 @1 NotFound"},
                           // Six connections in all now, every one held by the primary's first files.
                           {ended(0), "start 6"},
                           {started(6), ""},
                           {ended(1), "start 7"}}),
         no_wait(), 2},
        {"a stall drops the source at once; the file keeps its part and moves on", files({}, 7), true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), ""},
                           {failed(6, Kind::TooSlow, true), "drop @1 TooSlow, move 6 @1 TooSlow"},
                           {ended(5), "start 6"}}),
         no_wait(), 2},
        {"the client's own troubles are no source's: a held target counts a try as before", files({}, 7),
         true, 4,
         then(opening(6),
              {{started(5), "start 6 @1"}, {failed(6, Kind::InUse), "retry 6 2/5 InUse, start 6 @1 #1"}}),
         no_wait(), 2},
        // A mirror that sends nothing while the primary sends is not waited out to the
        // transfer's own limit; a line where nothing comes from anyone blames no source.
        {"a source silent while another sends has stalled; its files move on at once", files({}, 7), true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), ""},
                           {tick(5000), ""},
                           // Seen at the loop's tick, after every source's bytes of the round.
                           {at(5500, received(0, 1000)), ""},
                           {tick(5500), "stalled 6 @1, drop @1 TooSlow, move 6 @1 TooSlow"},
                           {at(5500, ended(0)), "start 6"}}),
         no_wait(), 2},
        // Its first byte came 40 ms after its start: ten of those, or half a second at least,
        // of silence while the primary sends is a stall, long before the two seconds.
        {"a source that answered quickly before has stalled sooner", files({}, 8), true, 4,
         then(opening(6),
              {{started(5), "start 6 @1"},
               {started(6), "start 7 @1"},
               {started(7), ""},
               {at(40, received(6, 1)), ""},
               {at(300, received(0, 1000)), ""},
               {tick(539), ""},
               {at(540, received(0, 1000)), ""},
               {tick(540),
                "stalled 6 @1, drop @1 TooSlow, move 6 @1 TooSlow, stalled 7 @1, move 7 @1 TooSlow"}}),
         no_wait(), 2},
        // Room held back the starts while both sources freed a connection: the next file may
        // take either, and goes where the bytes came fastest.
        {"a new transfer goes to the source with the best recent throughput", files({}, 13), true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), "start 7 @1"},
                           {started(7), "start 8 @1"},
                           {started(8), "start 9 @1"},
                           {started(9), "start 10 @1"},
                           {started(10), "start 11 @1"},
                           {started(11), ""},
                           {at(0, received(0, 1000)), ""},
                           {at(0, received(6, 1000000)), ""},
                           {at(1000, received(0, 500)), ""},
                           {at(1000, received(6, 500000)), ""},
                           {at(2000, received(0, 1000)), ""},
                           {at(2000, received(6, 1000000)), ""},
                           {at(2000, room(Scheduler::RESERVE)), ""},
                           {at(2000, ended(0)), ""},
                           {at(2000, ended(6)), ""},
                           {tick(2000), "start 12 @1"}}),
         no_wait(), 2},
    };
    for (const Case& c : cases) run_case(c);
}

namespace {

Event multiplexed(int f) {
    return ev(Event::Multiplexed, f);
}
// Known before any of the queue's files: an earlier transfer to that server said so.
Event source_multiplexes(int source) {
    return {Event::Multiplexed, -1, source};
}

}  // namespace

// A source that answers over HTTP/2 carries more files at once, as streams of one connection; an
// HTTP/1.1 source keeps six. Only the source of the file that told it changes.
TEST(Scheduler, ASourceSpeakingHttp2TakesMoreFilesAtOnce) {
    const std::vector<Case> cases = {
        {"six until the server is known to multiplex, then more", files({}, 9), true, 4,
         then(opening(6), {{started(5), ""},
                           {multiplexed(2), "start 6"},
                           {started(6), "start 7"},
                           {started(7), "start 8"},
                           {started(8), ""}})},
        {"a server known to multiplex before the queue takes more than six from the first round",
         files({}, 9),
         true,
         4,
         {{source_multiplexes(0), "start 0"},
          {started(0), "start 1"},
          {started(1), "start 2"},
          {started(2), "start 3"},
          {started(3), "start 4"},
          {started(4), "start 5"},
          {started(5), "start 6"},
          {started(6), "start 7"},
          {started(7), "start 8"},
          {started(8), ""}}},
        {"a mirror speaking HTTP/2 takes the files beyond the primary's six", files({}, 15), true, 4,
         then(opening(6),
              {{started(5), "start 6 @1"},
               {started(6), "start 7 @1"},
               {started(7), "start 8 @1"},
               {started(8), "start 9 @1"},
               {started(9), "start 10 @1"},
               {started(10), "start 11 @1"},
               {started(11), ""},
               {multiplexed(11), "start 12 @1"},
               {started(12), "start 13 @1"},
               {started(13), "start 14 @1"},
               {started(14), ""},
               // The primary's answer over HTTP/1.1 says nothing: its sixth connection is still its last.
               {ended(0), ""},
               {flushed(0), "install 0"}}),
         no_wait(), 2},
    };
    for (const Case& c : cases) run_case(c);
}

// How many files run at once once every source's protocol is known: each start is answered at
// once, and the sources named multiplexing are told so by their first file's answer.
TEST(Scheduler, FilesInFlightStayWithinTheStreamsTheRoomAndTheLookAhead) {
    struct Bound {
        const char* name;
        int sources;
        std::vector<int> multiplexing;
        int files;
        std::vector<long long> sizes;  // every file's, when known; empty: unknown
        long long freeBytes;
        std::vector<int> inFlight;  // per source, at the end
    };
    const long long MB = MiB;
    const std::vector<Bound> bounds = {
        {"HTTP/1.1 keeps six", 1, {}, 100, {}, -1, {6}},
        {"HTTP/2 runs up to its streams", 1, {0}, 100, {}, -1, {Sources::STREAMS}},
        {"an HTTP/1.1 mirror keeps six beside an HTTP/2 primary", 2, {0}, 100, {}, -1, {Sources::STREAMS, 6}},
        // 5 × 32 streams would run 160: the look-ahead keeps to 128 files past the head.
        {"the look-ahead bounds the streams", 5, {0, 1, 2, 3, 4}, 200, {}, -1, {32, 32, 32, 32, 0}},
        // Each 1 MiB file takes its size and a block of slack: ten fit beside the reserve.
        {"the room bounds the streams", 1, {0}, 100, {MB}, Scheduler::RESERVE + 20 * MB, {10}},
        {"fewer files than streams", 1, {0}, 12, {}, -1, {12}},
    };
    for (const Bound& b : bounds) {
        SCOPED_TRACE(b.name);
        std::vector<Scheduler::File> list;
        for (int i = 0; i < b.files; ++i) list.push_back(plain(b.sizes.empty() ? -1 : b.sizes.front()));
        Scheduler s(list, true, 4, no_wait(), b.sources);
        std::vector<int> perSource(static_cast<std::size_t>(b.sources), 0);
        std::vector<bool> told(static_cast<std::size_t>(b.sources), false);
        std::vector<Event> inbox = {room(b.freeBytes)};
        while (!inbox.empty()) {
            const Event event = inbox.front();
            inbox.erase(inbox.begin());
            for (const Action& a : s.handle(event)) {
                ASSERT_EQ(a.kind, Action::Start) << text(a);
                ++perSource[static_cast<std::size_t>(a.source)];
                inbox.push_back(started(a.file));
                const bool multiplexes =
                    std::find(b.multiplexing.begin(), b.multiplexing.end(), a.source) != b.multiplexing.end();
                if (multiplexes && !told[static_cast<std::size_t>(a.source)]) {
                    told[static_cast<std::size_t>(a.source)] = true;
                    inbox.push_back(multiplexed(a.file));
                }
            }
        }
        EXPECT_EQ(perSource, b.inFlight);
    }
}

// The player's pause: every transfer stops with what it received and goes back to waiting, no try
// counted; nothing starts or is installed until the run is resumed; then each file is started
// again at the attempt it had (its part continued), a delta as a delta.
TEST(Scheduler, APauseHoldsEveryTransferWithoutATry) {
    const Event paused = ev(Event::Paused, -1), resumed = ev(Event::Resumed, -1);
    const std::vector<Case> cases = {
        {"held without a try, nothing starts or goes in while paused, resumed where it was",
         files({plain(), plain(), withDelta()}, 1),
         true,
         2,
         {{room(-1), "start 0"},
          {started(0), "start 1"},
          {started(1), "start 2 delta"},
          {started(2), "start 3"},
          {started(3), ""},
          {failed(1, Kind::TooSlow, true), "retry 1 2/3 TooSlow, start 1 #1"},
          {started(1), ""},
          {ended(0), ""},
          {paused, "hold 1, hold 2, hold 3"},
          {flushed(0), ""},
          {tick(60000), ""},
          {paused, ""},
          {resumed, "start 1 #1"},
          {started(1), "start 2 delta"},
          {started(2), "start 3"},
          {started(3), "install 0"},
          {installed(0), ""},
          // Two failed tries in all: the pause counted none.
          {failed(1, Kind::NotFound), "retry 1 3/3 NotFound, start 1 #2"}}},
        {"a file waiting out its back-off is not started by the resume before it is due",
         files({}, 1),
         true,
         4,
         {{at(0, room(-1)), "start 0"},
          {started(0), ""},
          {at(100, failed(0, Kind::Busy)), "retry 0 2/5 Busy in 1000"},
          {at(200, paused), ""},
          {at(500, resumed), ""},
          {tick(1100), "start 0 #1"}},
         Scheduler::Backoff{1000, 3, 0, 60000, 1}},
        // A source quiet because of the pause is not stalled: its transfers were held, and the
        // ones after the pause are timed from their start.
        {"a pause holds no stall against a mirror", files({}, 7), true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), ""},
                           {at(1000, received(0, 1000)), ""},
                           {at(1500, paused), "hold 0, hold 1, hold 2, hold 3, hold 4, hold 5, hold 6"},
                           {tick(9000), ""},
                           {at(9000, resumed), "start 0"},
                           {started(0), "start 1"},
                           {started(1), "start 2"},
                           {started(2), "start 3"},
                           {started(3), "start 4"},
                           {started(4), "start 5"},
                           {started(5), "start 6 @1"},
                           {started(6), ""},
                           {at(10000, received(0, 1000)), ""},
                           {tick(10900), ""}}),
         no_wait(), 2},
        {"leaving while paused stops the run as ever",
         files({}, 2),
         true,
         4,
         {{room(-1), "start 0"},
          {started(0), "start 1"},
          {paused, "hold 0, hold 1"},
          {ev(Event::Interrupted, -1), "stop"},
          {resumed, ""}}},
    };
    for (const Case& c : cases) run_case(c);
}

namespace {

// Client files of the patch list: a failed check may mean the list changed on the server.
std::vector<Scheduler::File> listed(std::vector<Scheduler::File> first, int plainAfter) {
    std::vector<Scheduler::File> all = files(std::move(first), plainAfter);
    for (Scheduler::File& f : all) f.fromList = true;
    return all;
}
Event list_unchanged(int f) {
    return ev(Event::ListUnchanged, f);
}

}  // namespace

// A client file that fails its check from the primary has the list asked about at once, before
// any try is counted or waited for: a release published under the run's list costs no retries.
// Meanwhile nothing starts or goes in; an unchanged list lets the file's own rules go on, and
// the list is asked once per run.
TEST(Scheduler, AFailedCheckAsksForTheListBeforeAnyTry) {
    const std::vector<Case> cases = {
        {"asked at the first failed check; unchanged, the tries go on; asked once", listed({}, 4), true, 2,
         then(opening(4), {{started(3), ""},
                           {failed(1, Kind::Mismatch), "ask 1"},
                           {ended(0), ""},
                           {flushed(0), ""},
                           {list_unchanged(1), "retry 1 2/3 Mismatch, start 1 #1"},
                           {started(1), "install 0"},
                           {installed(0), ""},
                           {failed(1, Kind::Mismatch), "retry 1 3/3 Mismatch, start 1 #2"}})},
        {"other failures, and files of no list, go by the retry rules alone",
         files({plain()}, 0),
         true,
         2,
         {{room(-1), "start 0"},
          {started(0), ""},
          {failed(0, Kind::Mismatch), "retry 0 2/3 Mismatch, start 0 #1"},
          {started(0), ""},
          {failed(0, Kind::NotFound), "retry 0 3/3 NotFound, start 0 #2"}}},
        {"a delta's failed check brings the file whole; the whole body's asks",
         listed({withDelta()}, 0),
         true,
         4,
         {{room(-1), "start 0 delta"},
          {started(0), ""},
          {failed(0, Kind::Mismatch), "whole 0, start 0"},
          {started(0), ""},
          {failed(0, Kind::Mismatch), "ask 0"},
          {list_unchanged(0), "retry 0 2/5 Mismatch, start 0 #1"}}},
        {"the primary's failed check asks first, then moves on; a mirror's moves on unasked", listed({}, 8),
         true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), "start 7 @1"},
                           {started(7), ""},
                           {failed(6, Kind::Mismatch), "move 6 @1 Mismatch"},
                           {failed(0, Kind::Mismatch), "ask 0"},
                           {list_unchanged(0), "move 0 @0 Mismatch, start 0 @1"}}),
         no_wait(), 2},
        {"a mirror's failed check with no source left to try asks", listed({}, 7), true, 4,
         then(opening(6), {{started(5), "start 6 @1"},
                           {started(6), ""},
                           {failed(0, Kind::NotFound), "move 0 @0 NotFound, start 0 @1"},
                           {started(0), ""},
                           {failed(0, Kind::Mismatch), "ask 0"},
                           {list_unchanged(0), "retry 0 3/6 Mismatch, start 0 #1"}}),
         no_wait(), 2},
    };
    for (const Case& c : cases) run_case(c);
}
