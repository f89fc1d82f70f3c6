#include "patcher/run/scheduler.h"

#include <algorithm>
#include <utility>

Scheduler::Scheduler(std::vector<File> files, bool switched, int maxRetries, Backoff backoff, int sources)
    : sources(sources),
      maxRetries(maxRetries),
      backoff(backoff),
      random(backoff.seed % 2147483647u ? backoff.seed % 2147483647u : 1),
      switched(switched) {
    for (const File& file : files) {
        Entry e;
        e.file = file;
        entries.push_back(e);
    }
    startLimit = size();
}

Scheduler::Scheduler(std::vector<File> files, bool switched, int maxRetries)
    : Scheduler(std::move(files), switched, maxRetries, Backoff()) {}

bool Scheduler::paired(int file) const {
    return entry(file).file.pairedWithNext && file + 1 < size();
}

// The head and, for a pack, its index: what a one-at-a-time run would fetch now.
bool Scheduler::inHeadGroup(int file) const {
    return file == headIndex || (file == headIndex + 1 && paired(headIndex));
}

bool Scheduler::headGroupFailedATry() const {
    if (finished()) return false;
    return entry(headIndex).failedTry || (paired(headIndex) && entry(headIndex + 1).failedTry);
}

void Scheduler::release(Entry& e) {
    e.holdsRoom = false;
    e.onDisk = 0;
    e.finalSize = -1;
}

std::vector<Scheduler::Action> Scheduler::handle(const Event& event) {
    Actions out;
    if (stopped) return out;
    if (event.kind == Event::Interrupted) {
        stopped = true;
        out.push_back({Action::Stop});
        return out;
    }
    now = std::max(now, event.at);
    apply(event, out);
    // On the loop's tick only: every source's bytes of the round came before it.
    if (!stopped && event.kind == Event::Room) stalls(out);
    if (!stopped && !installing && !pausedNow && !askingList) plan(out);
    return out;
}

long long Scheduler::nextWake() const {
    long long wake = -1;
    for (int i = headIndex; i < std::min(size(), headIndex + LOOKAHEAD); ++i) {
        const Entry& e = entry(i);
        if ((e.state == State::Waiting || e.state == State::Ready) && !due(e) &&
            (wake < 0 || e.notBefore < wake))
            wake = e.notBefore;
    }
    return wake;
}

// The wait before the file's next try: exponential in the tries it failed, spread by the jitter,
// and at least what the server asked for (within the cap). MINSTD's constants: the same
// sequence on every compiler.
long long Scheduler::delayMs(const Entry& e, long long retryAfterMs) {
    const int doublings = std::min(std::max(e.failedTries - 1, 0), backoff.doublings);
    const long long base = static_cast<long long>(backoff.firstMs) << doublings;
    random = static_cast<std::uint32_t>((static_cast<std::uint64_t>(random) * 48271u) % 2147483647u);
    const long long spread = base * backoff.jitterPercent / 100;
    const long long jittered =
        spread > 0
            ? base - spread + static_cast<long long>(random % static_cast<std::uint32_t>(2 * spread + 1))
            : base;
    const long long asked = std::min<long long>(retryAfterMs, backoff.retryAfterCapMs);
    return std::max(jittered, asked);
}

void Scheduler::apply(const Event& event, Actions& out) {
    switch (event.kind) {
        case Event::Failed:
            failed(event, out);
            break;
        case Event::InstallBlocked:
            installBlocked(event, out);
            break;
        case Event::Paused:
            pause(out);
            break;
        case Event::ListUnchanged:
            listUnchanged(out);
            break;
        case Event::Room:
        case Event::Switched:
        case Event::Multiplexed:
        case Event::Resumed:
        case Event::Interrupted:
            noteRun(event);
            break;
        case Event::Started:
        case Event::Sized:
        case Event::Bytes:
        case Event::Received:
        case Event::Ended:
        case Event::Flushed:
        case Event::Installed:
            noteFile(event);
            break;
    }
}

// What the run learned; the plan that follows decides what it changes.
void Scheduler::noteRun(const Event& event) {
    switch (event.kind) {
        case Event::Room:
            freeBytes = event.value;
            break;
        case Event::Switched:
            switched = true;
            break;
        case Event::Multiplexed:
            sources.multiplexed(event.file >= 0 ? at(event.file).source : static_cast<int>(event.value));
            break;
        case Event::Resumed:
            pausedNow = false;
            break;
        default:  // Interrupted is handled before: the run stops
            break;
    }
}

// What one file's transfer or install told.
void Scheduler::noteFile(const Event& event) {
    Entry& e = at(event.file);
    switch (event.kind) {
        case Event::Started:
            e.beforeSwitch = !switched;
            break;
        case Event::Sized:
            e.finalSize = event.value;
            break;
        case Event::Bytes:
            e.onDisk = event.value;
            break;
        case Event::Received:
            if (e.source < 0) break;
            if (e.awaitingSince >= 0) sources.firstByte(e.source, now - std::exchange(e.awaitingSince, -1));
            sources.received(e.source, event.value, now);
            break;
        case Event::Ended:
            bodyEnded(event.file);
            break;
        case Event::Flushed:
            if (e.state == State::Syncing) e.state = State::Ready;
            break;
        case Event::Installed:
            installed(event.file);
            break;
        default:
            break;
    }
}

// The player's pause: every transfer stops where it is and goes back to waiting, no try counted,
// so nothing runs that a stall or a source's silence could be held against. A plain body keeps
// its part, continued by the try after the pause; a delta's part cannot be continued, and the
// delta starts again.
void Scheduler::pause(Actions& out) {
    pausedNow = true;
    for (int i = headIndex; i < size(); ++i) {
        Entry& e = at(i);
        if (e.state != State::Fetching) continue;
        stopFetching(e);
        e.state = State::Waiting;
        if (e.byDelta()) release(e);
        out.push_back({Action::Hold, i});
    }
}

void Scheduler::bodyEnded(int file) {
    Entry& e = at(file);
    if (e.state != State::Fetching) return;
    stopFetching(e);
    e.state = State::Syncing;
}

void Scheduler::stopFetching(Entry& e) {
    --running;
    sources.ended(e.source);
}

void Scheduler::failed(const Event& event, Actions& out) {
    Entry& e = at(event.file);
    const bool transferFailed = e.state == State::Fetching;
    if (transferFailed) stopFetching(e);
    if (e.state == State::Installing) installing = false;
    if (e.state == State::Failed || e.state == State::Installed) return;
    e.state = State::Waiting;
    if (!event.keepsPart || e.byDelta()) release(e);
    if (e.byDelta()) {
        // Any failure of the delta way costs no try: the file comes whole.
        e.deltaOver = true;
        out.push_back({Action::WholeInstead, event.file});
        return;
    }
    // A body that fails its check from the primary may be a release published under the run's
    // list: the list is asked about before any source or try is counted. A mirror's mismatch
    // first moves the file to another source; the list is asked once no source is left.
    const bool listQuestion = event.failure == FailureKind::Mismatch && e.file.fromList && !listAsked;
    if (listQuestion && transferFailed && e.source <= 0) return askList(event, true, out);
    if (transferFailed && movedOn(event, out)) return;
    if (listQuestion && transferFailed) return askList(event, false, out);
    judge(event, out);
}

void Scheduler::askList(const Event& event, bool mayMoveOn, Actions& out) {
    listAsked = askingList = true;
    askedFor = event;
    askedMayMoveOn = mayMoveOn;
    out.push_back({Action::AskList, event.file});
}

// The list is the run's: the failure is judged as it would have been without the question.
void Scheduler::listUnchanged(Actions& out) {
    if (!askingList) return;
    askingList = false;
    const Entry& e = entry(askedFor.file);
    if (e.state != State::Waiting) return;  // cancelled or given up meanwhile
    if (askedMayMoveOn && movedOn(askedFor, out)) return;
    judge(askedFor, out);
}

// The retry rules for a failure no source took.
void Scheduler::judge(const Event& event, Actions& out) {
    const Entry& e = entry(event.file);
    const bool absent = event.failure == FailureKind::NotFound && e.file.absentIsAnswer;
    if (event.failure == FailureKind::CannotUnpack || absent)
        giveUp(event.file, event.failure, out);  // the same body would not unpack again
    else if (event.failure == FailureKind::NoRoom)
        noRoom(event.file, out);
    else
        countTry(event.file, event, out);
}

// Whether a source's failure of the file sends it to another source, with no try counted: only
// while an untried usable source remains, and only for what another server may answer better
// (the client's own troubles, and an unpackable body, stay with the retry rules). A source that
// stalled or failed its third file is dropped now.
bool Scheduler::movedOn(const Event& event, Actions& out) {
    if (sources.count() < 2) return false;
    const Entry& e = entry(event.file);
    const Sources::Verdict verdict = sources.failed(e.source, event.file, event.failure);
    if (verdict.dropped) {
        Action drop{Action::DropSource, event.file};
        drop.source = e.source;
        drop.reason = event.failure;
        out.push_back(drop);
    }
    switch (event.failure) {
        case FailureKind::NotFound:
        case FailureKind::Refused:
        case FailureKind::Busy:
        case FailureKind::TooSlow:
        case FailureKind::Unreachable:
        case FailureKind::Mismatch:
            break;
        default:
            return false;
    }
    if (!verdict.moveOn) return false;
    // Like the switch's, a try that the rules did not count: the retry line's n grows by one.
    Entry& moved = at(event.file);
    ++moved.failedTries;
    ++moved.freeTries;
    Action move{Action::MoveOn, event.file};
    move.source = e.source;
    move.reason = event.failure;
    out.push_back(move);
    return true;
}

// A source that stalled fails each of its transfers as too slow: they move on (or count a try
// once every source has failed the file) and the source is dropped.
void Scheduler::stalls(Actions& out) {
    if (sources.count() < 2) return;
    const int source = sources.stalled(now);
    if (source < 0) return;
    for (int i = headIndex; i < size(); ++i) {
        if (entry(i).state != State::Fetching || entry(i).source != source) continue;
        Action stall{Action::Stalled, i};
        stall.source = source;
        out.push_back(stall);
        Event failure{Event::Failed, i};
        failure.failure = FailureKind::TooSlow;
        failure.at = now;
        failed(failure, out);
    }
}

void Scheduler::installBlocked(const Event& event, Actions& out) {
    installing = false;
    // The body stays for the next try, which only installs it; a pack waits with its index.
    if (at(headIndex).state == State::Installing) at(headIndex).state = State::Ready;
    Entry& e = at(event.file);
    e.state = State::Ready;
    countTry(event.file, event, out);
}

void Scheduler::installed(int file) {
    installing = false;
    Entry& e = at(file);
    e.state = State::Installed;
    e.failedTry = false;
    release(e);
    if (file == headIndex) {
        ++headIndex;
        roomShort = false;
    }
}

// The retry rules of one file: the first failure of the process switches resolvers and tries
// the same attempt again; so does a try that was started before the switch; then attempts 1 to
// the limit; then the file fails for good. Every next try waits its back-off.
void Scheduler::countTry(int file, const Event& event, Actions& out) {
    const FailureKind kind = event.failure;
    Entry& e = at(file);
    e.failedTry = true;
    ++e.failedTries;
    if (!switched) {
        switched = true;
        ++e.freeTries;
        out.push_back({Action::SwitchResolvers, file});
    } else if (e.beforeSwitch) {
        ++e.freeTries;
    } else if (e.attempts >= maxRetries) {
        giveUp(file, kind, out);
        return;
    } else {
        ++e.attempts;
    }
    e.beforeSwitch = false;
    Action retry{Action::Retry, file};
    retry.shownTry = e.failedTries + 1;
    retry.tries = e.freeTries + 1 + maxRetries;
    retry.reason = kind;
    retry.delayMs = static_cast<int>(delayMs(e, event.retryAfterMs));
    e.notBefore = now + retry.delayMs;
    out.push_back(retry);
}

// A file met the volume's reserve. A later file goes back to waiting; the head is tried again
// once the later files are cancelled; only a head alone on the volume fails, and for good:
// another try would find the disk as full. No try is counted.
void Scheduler::noRoom(int file, Actions& out) {
    roomShort = true;
    if (!inHeadGroup(file)) return;
    const int last = paired(headIndex) ? headIndex + 1 : headIndex;
    if (!holdsRoomBesides(headIndex, last)) {
        giveUp(file, FailureKind::NoRoom, out);
        return;
    }
    cancelLater(last, out);
}

bool Scheduler::holdsRoomBesides(int first, int last) const {
    for (int i = 0; i < size(); ++i)
        if ((i < first || i > last) && (entry(i).holdsRoom || entry(i).state == State::Fetching)) return true;
    return false;
}

// Every file after `after` that holds a temporary file or a transfer goes back to waiting
// without it; no try is counted.
void Scheduler::cancelLater(int after, Actions& out) {
    for (int j = after + 1; j < size(); ++j) {
        Entry& later = at(j);
        const bool busy = later.state == State::Fetching || later.state == State::Syncing ||
                          later.state == State::Ready || later.holdsRoom;
        if (!busy || later.state == State::Failed || later.state == State::Installed) continue;
        if (later.state == State::Fetching) stopFetching(later);
        later.state = State::Waiting;
        release(later);
        out.push_back({Action::Cancel, j});
    }
}

// Nothing after this file will be installed: what runs after it stops now, what runs before
// it goes on, and the run ends when this file reaches the head of the queue.
void Scheduler::giveUp(int file, FailureKind kind, Actions& out) {
    Entry& e = at(file);
    e.state = State::Failed;
    e.reason = kind;
    release(e);
    // Without its index a pack is of no use: it stops too.
    const bool packWaits = file > 0 && paired(file - 1) && entry(file - 1).state != State::Installed;
    const int first = packWaits ? file - 1 : file;
    startLimit = std::min(startLimit, first);
    if (packWaits) {
        Entry& pack = at(first);
        if (pack.state == State::Fetching) stopFetching(pack);
        if (pack.state != State::Waiting || pack.holdsRoom) out.push_back({Action::Cancel, first});
        pack.state = State::Waiting;
        release(pack);
    }
    cancelLater(file, out);
}

void Scheduler::plan(Actions& out) {
    if (startMore(out)) return;
    advanceHead(out);
}

// Starts the first waiting file that may start, in queue order from the head on, while
// transfers, the look-ahead and the room allow: one at a time, since its start may fail at
// once. A file is started once per try and never after it is installed.
bool Scheduler::startMore(Actions& out) {
    const int end = std::min(startLimit, headIndex + LOOKAHEAD);
    for (int i = headIndex; i < end && sources.anyFree(); ++i) {
        Entry& e = at(i);
        if (e.state != State::Waiting) continue;
        // Once the head (or its index) failed a try, only the head's next try starts: an abort
        // then has fetched no more than what was in flight. The same while room is short.
        if (!inHeadGroup(i) && (headGroupFailedATry() || roomShort)) return false;
        if (!due(e)) continue;  // in its back-off: a later file may use the slot meanwhile
        // A pack starts once its index has, so the index's place is checked first.
        if (paired(i) && entry(i + 1).state == State::Waiting) continue;
        if (e.file.refused) {
            giveUp(i, FailureKind::Mismatch, out);
            return false;
        }
        if (!roomFor(i)) return false;  // in queue order: the next file waits for room too
        const int source = sources.pick(i);
        if (source < 0) continue;  // the sources it may come from are full: a later file may go
        e.state = State::Fetching;
        e.source = source;
        e.awaitingSince = now;
        sources.started(source, now);
        ++running;
        e.holdsRoom = true;
        if (e.finalSize < 0)
            e.finalSize = e.byDelta() && e.file.deltaSize >= 0 ? e.file.deltaSize : e.file.size;
        Action start{Action::Start, i};
        start.byDelta = e.byDelta();
        start.attempt = e.attempts;
        start.source = source;
        out.push_back(start);
        return true;
    }
    return false;
}

// Whether the file may start with what the other files hold and will still write: the volume
// keeps its reserve after all of them. A file of unknown final size counts what it holds and a
// block of slack; should it grow past the room, a later file is cancelled (noRoom). The head
// with nothing in flight is what a one-at-a-time run would fetch now: it may always start.
bool Scheduler::roomFor(int file) const {
    if (inHeadGroup(file) && running == 0) return true;
    if (freeBytes < 0) return true;
    bool held = false;
    long long outstanding = 0;
    const int end = std::min(size(), headIndex + LOOKAHEAD);
    for (int i = headIndex; i < end; ++i) {
        const Entry& e = entry(i);
        if (!e.holdsRoom) continue;
        held = true;
        if (e.state != State::Fetching && e.state != State::Waiting) continue;  // whole already
        if (e.finalSize < 0)
            outstanding += SLACK;
        else if (e.finalSize > e.onDisk)
            outstanding += e.finalSize - e.onDisk + SLACK;
    }
    if (!held) return true;
    const Entry& e = entry(file);
    const long long known = e.byDelta() && e.file.deltaSize >= 0 ? e.file.deltaSize : e.file.size;
    return freeBytes - outstanding - std::max(known, 0LL) - SLACK >= RESERVE;
}

// Installs the head once it (and a pack's index) is ready, or ends the run at a head that
// failed for good. One install at a time: its outcome comes back as an event.
void Scheduler::advanceHead(Actions& out) {
    while (!finished()) {
        Entry& e = at(headIndex);
        if (e.state == State::Failed) {
            Action abort{Action::Abort, headIndex};
            abort.reason = e.reason;
            out.push_back(abort);
            stopped = true;
            return;
        }
        if (paired(headIndex) && entry(headIndex + 1).state == State::Failed) {
            // Neither goes in: the run ends at the index, with its reason.
            if (e.holdsRoom) out.push_back({Action::Cancel, headIndex});
            release(e);
            ++headIndex;
            continue;
        }
        if (e.state != State::Ready || !due(e)) return;
        if (paired(headIndex) && (entry(headIndex + 1).state != State::Ready || !due(entry(headIndex + 1))))
            return;
        e.state = State::Installing;
        installing = true;
        Action install{Action::Install, headIndex};
        install.partner = paired(headIndex) ? headIndex + 1 : -1;
        out.push_back(install);
        return;
    }
}
