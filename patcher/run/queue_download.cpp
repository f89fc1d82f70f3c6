#include "patcher/run/queue_download.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <future>
#include <utility>

#include "config/config.h"
#include "config/logger.h"
#include "config/translations.h"
#include "patcher/disk/delta_file_sink.h"
#include "patcher/disk/room_budget.h"
#include "patcher/net/transfer_engine.h"
#include "patcher/run/communication.h"
#include "patcher/run/progress_report.h"
#include "patcher/run/queue_host.h"
#include "platform/platform.h"

namespace {
using Clock = std::chrono::steady_clock;
}

// A log line of one file, held back until the file is at the head of the queue so the log
// reads in queue order.
struct QueueDownload::Line {
    Logger::Level level;
    const char* routine;
    QString message;
    QString details;
};

struct QueueDownload::Entry {
    enum class State { Waiting, Fetching, Syncing, Ready, Failed, Installed };

    Item item;
    State state = State::Waiting;
    int attempts = 0;
    // A try has failed since the file was last fetched whole: while this is the head, nothing
    // new starts.
    bool failedTry = false;
    // The try in flight was started before the resolvers were switched: its failure is not
    // counted, so every file keeps its tries on the fallback resolvers.
    bool beforeSwitch = false;
    bool deltaOver = false;  // the delta failed (or there is none): the file comes whole
    std::unique_ptr<FileChain> chain;
    std::unique_ptr<DeltaFileSink> delta;
    Transfer::Resume resume;  // what the next try asks for, when the chain holds a part
    int transfer = 0;         // the engine's id while fetching
    Clock::time_point tryStart = Clock::now();
    std::future<bool> synced;
    bool announced = false;
    QVector<Line> held;
    std::unique_ptr<ProgressReporter> reporter;
    QString reason;      // the abort's, once failed for good
    KeyedText sentence;  // the same for the window
    bool unpackFailed = false;
    // Tries that failed, and those of them the retry rules did not count (the switch of
    // resolvers): the retry line's "k of n".
    int failedTries = 0;
    int freeTries = 0;
    qint64 counted = 0;  // of the body in hand, already counted in the run's speed

    bool byDelta() const { return item.delta && !deltaOver; }
    StagedFile* staged() const {
        if (delta) return delta.get();
        return chain.get();
    }
    // What the file will take on the disk, as far as is known before its body begins.
    qint64 expectedSize() const {
        if (item.plan.expected.size) return *item.plan.expected.size;
        if (byDelta() && item.delta->size >= 0) return item.delta->size;
        return item.sizeHint;
    }
    void waitSync() {
        if (synced.valid()) synced.wait();  // the flush still uses the file
        synced = {};
    }
    void dropChain() {
        waitSync();
        chain.reset();
        delta.reset();
        resume = {};
    }
};

QueueDownload::Item plan_queue_item(const QString& name, const QString& remote) {
    QueueDownload::Item item;
    item.name = name;
    item.remote = remote;
    item.plan.unpack = name.endsWith(QLatin1String(".bz"));
    item.plan.target = item.plan.unpack ? name.chopped(3) : name;
    const QFileInfo old(item.plan.target);
    if (old.isFile()) item.sizeHint = old.size();
    return item;
}

QueueDownload::QueueDownload(QueueHost& worker, TransferEngine& engine, std::vector<Item> items)
    : worker(worker), engine(engine), bytes(static_cast<int>(items.size())), speed(Clock::now()) {
    for (Item& item : items) {
        entries.push_back(std::make_unique<Entry>());
        entries.back()->item = std::move(item);
        // Until its body says otherwise, a file weighs what it is signed or declared to be.
        const Entry& e = *entries.back();
        if (e.item.plan.expected.size || e.byDelta())
            bytes.setSize(static_cast<int>(entries.size()) - 1, e.expectedSize());
    }
    startLimit = static_cast<int>(entries.size());
    silence.start(Clock::now());
}

QueueDownload::~QueueDownload() {
    discardAll();
}

void QueueDownload::log(int index, Line line) {
    Entry& e = *entries[index];
    if (!e.announced) {
        e.held.push_back(std::move(line));
    } else if (worker.logger) {
        worker.logger->log(line.level, line.routine, line.message, line.details);
    }
}

void QueueDownload::discardAll() {
    engine.cancelAll();
    running = 0;
    for (auto& e : entries) e->dropChain();
}

bool QueueDownload::run() {
    const int total = static_cast<int>(entries.size());
    if (total == 0) return true;
    for (;;) {
        if (worker.aborted()) {
            discardAll();
            return false;
        }
        if (worker.isInterruptionRequested()) {
            discardAll();
            worker.stopForInterruption(entries[std::min(head, total - 1)]->item.remote);
            return false;
        }
        measure();
        startMore();
        if (!advanceHead()) return false;
        if (head == total) return true;
        reportHead();
        // The flush the head waits for: its own, or its index's once a pack is ready.
        Entry& first = *entries[head];
        Entry& awaited = first.state == Entry::State::Ready && paired(head) ? *entries[head + 1] : first;
        const bool headSyncing = awaited.state == Entry::State::Syncing;
        if (running > 0) {
            engine.step(headSyncing ? 5 : 50);
        } else if (headSyncing) {
            awaited.synced.wait_for(std::chrono::milliseconds(50));
        }
    }
}

// Starts waiting files in queue order, from the head on, while transfers, the look-ahead and
// the room allow. A file is started once per try and never after it is installed.
void QueueDownload::startMore() {
    const int end = std::min(startLimit, head + LOOKAHEAD);
    for (int index = head; index < end && running < PARALLEL; ++index) {
        if (worker.aborted()) return;
        Entry& e = *entries[index];
        if (e.state != Entry::State::Waiting) continue;
        // Once the head failed a try, only its own next try starts: an abort then has fetched
        // no more than what was in flight.
        if (!atHead(index) && entries[head]->failedTry) return;
        // A pack starts once its index has, so the index's place is checked before the pack is
        // fetched, and an index that cannot be replaced fails its own tries.
        if (paired(index) && entries[index + 1]->state == Entry::State::Waiting) continue;
        if (!e.item.refusal.isEmpty()) {
            cannotDownload(index, e.item.refusal);
            return;
        }
        if (!roomFor(index)) return;  // in queue order: the next file waits for room too
        startTry(index);
    }
}

// Whether the file may start with what the files fetched ahead hold and will still write.
bool QueueDownload::roomFor(int index) const {
    // The head with nothing in flight is what a one-at-a-time run would fetch now.
    if (atHead(index) && running == 0) return true;
    RoomBudget budget(FileSink::FREE_SPACE_RESERVE);
    const int end = std::min(static_cast<int>(entries.size()), head + LOOKAHEAD);
    for (int i = head; i < end; ++i) {
        const Entry& e = *entries[i];
        if (const StagedFile* file = e.staged())
            budget.hold(i, file->finalSize(), file->onDisk(), e.expectedSize());
    }
    return budget.allows(entries[index]->expectedSize(), platform::free_space("."));
}

// The steps of one try before its transfer, as the one-at-a-time download made them: the host
// looked up (the switch of resolvers may happen here), the folders made, the file's replacement
// checked (a file the game holds open fails here, before anything is fetched), the retry line.
bool QueueDownload::prepareTry(int index, const QString& url, QString* failure) {
    Entry& e = *entries[index];
    if (!worker._ensure_resolves(url, failure)) return false;
    const QString folder = QFileInfo(e.item.name).path();
    if (!QDir().mkpath(folder)) {
        *failure = QStringLiteral("cannot create the folder %1").arg(folder);
        return false;
    }
    if (!worker.canReplace(e.item.name, failure)) return false;
    if (e.attempts > 0)
        log(index, {Logger::Level::Info,
                    "downloadFile",
                    QStringLiteral("Scarico %1 da %2, tentativo %3")
                        .arg(e.item.name, e.item.remote, QString::number(e.attempts)),
                    {}});
    e.tryStart = Clock::now();
    if (e.announced) {
        emit worker.comm->progressCurrent(0);
        e.reporter = std::make_unique<ProgressReporter>(
            worker.comm, e.item.name, worker.text(QStringLiteral("status_downloading")), e.tryStart);
        e.reporter->setSpeedSource([this] { return speed.bytesPerSecond(Clock::now()); });
    }
    return true;
}

void QueueDownload::startTry(int index) {
    Entry& e = *entries[index];
    const bool byDelta = e.byDelta();
    const QString url = byDelta ? e.item.delta->remote : e.item.remote;
    const bool continues = !byDelta && e.chain && e.resume.requested();
    QString failure;
    if (!prepareTry(index, url, &failure)) {
        tryFailed(index, failure, continues);
        return;
    }
    if (byDelta) {
        DeltaFileSink::Options options;
        options.target = e.item.plan.target;
        options.expected = e.item.plan.expected;
        options.declaredSize = e.item.delta->size;
        e.delta = std::make_unique<DeltaFileSink>(options);
        if (!e.delta->error().isEmpty()) {
            deltaFailed(index, e.delta->error());
            return;
        }
    } else if (continues) {
        e.chain->continueWith(e.resume);
    } else {
        e.chain = std::make_unique<FileChain>(e.item.plan);
        if (!e.chain->open()) {
            tryFailed(index, e.chain->error());
            return;
        }
    }
    e.state = Entry::State::Fetching;
    // Only what this try receives counts in the run's speed: a continued part is not counted again.
    e.counted = e.staged()->received();
    e.beforeSwitch = !worker._dns_overridden;
    ++running;
    e.transfer = engine.add(
        url, *e.staged(), [this, index](const Transfer::Result& result) { transferEnded(index, result); },
        continues ? e.resume : Transfer::Resume());
}

void QueueDownload::transferEnded(int index, const Transfer::Result& result) {
    Entry& e = *entries[index];
    --running;
    e.transfer = 0;
    if (!e.staged()) return;  // dropped meanwhile
    if (result.interrupted || worker.isInterruptionRequested()) {
        e.state = Entry::State::Waiting;
        return;  // the run's loop stops everything
    }
    if (e.delta)
        deltaEnded(index, result);
    else
        fileEnded(index, result);
}

void QueueDownload::beginSync(int index) {
    Entry& e = *entries[index];
    e.state = Entry::State::Syncing;
    StagedFile* file = e.staged();
    e.synced = std::async(std::launch::async, [file] { return file->sync(); });
}

void QueueDownload::settle(int index) {
    Entry& e = *entries[index];
    if (e.state != Entry::State::Syncing) return;
    if (e.synced.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return;
    const bool flushed = e.synced.get();
    e.synced = {};
    e.state = Entry::State::Ready;
    if (flushed) return;
    const QString failure = e.staged()->error();
    if (e.delta)
        deltaFailed(index, failure);
    else
        tryFailed(index, failure);
}

bool QueueDownload::paired(int index) const {
    return entries[index]->item.pairedWithNext && index + 1 < static_cast<int>(entries.size());
}

bool QueueDownload::atHead(int index) const {
    return index == head || (index == head + 1 && paired(head));
}

void QueueDownload::deltaEnded(int index, const Transfer::Result& result) {
    Entry& e = *entries[index];
    if (result.ok && e.delta->finish()) {
        beginSync(index);
        return;
    }
    QString failure = e.delta->error();
    if (failure.isEmpty()) failure = result.error;
    if (failure.isEmpty()) failure = QStringLiteral("the delta could not be applied");
    deltaFailed(index, failure);
}

void QueueDownload::fileEnded(int index, const Transfer::Result& result) {
    Entry& e = *entries[index];
    if (result.ok && e.chain->finish()) {
        beginSync(index);
        return;
    }
    if (e.chain->failure() == FileChain::Failure::Extract) {
        // A body that does not unpack is not retried, as before.
        const QString path = e.item.name;
        e.unpackFailed = true;
        log(index,
            {Logger::Level::Debug, "bz2Decompress", QStringLiteral("Decompressione %1").arg(path), {}});
        log(index, {Logger::Level::Error, "bz2Decompress",
                    QStringLiteral("Impossibile estrarre %1").arg(path), e.chain->error()});
        failForGood(index, format_text(worker.text(QStringLiteral("msg_error_extract")), {path}),
                    e.chain->error());
        e.sentence = abort_sentence(e.item.plan.target, FailureKind::NotVerified);
        return;
    }
    // Another try would find the volume as full.
    if (e.chain->outOfRoom()) {
        cannotDownload(index, e.chain->error());
        return;
    }
    if (result.ok) {
        tryFailed(index, e.chain->error());
        return;
    }
    // A body cut short is continued by the next try, with the same decoder and fingerprints.
    e.resume = e.chain->continuation(result);
    tryFailed(index, result.error, e.resume.requested());
}

void QueueDownload::deltaFailed(int index, const QString& failure) {
    Entry& e = *entries[index];
    takeBytes(e);
    e.dropChain();
    e.deltaOver = true;
    e.state = Entry::State::Waiting;
    if (worker.isInterruptionRequested()) return;
    // The routine is the one that has always applied deltas, so logs read as before.
    log(index, {Logger::Level::Info,
                "installByDelta",
                QStringLiteral("Delta per %1 non applicato (%2): scarico il file intero")
                    .arg(e.item.plan.target, failure),
                {}});
}

// The retry rules of one file: the first failure of the process switches resolvers and tries
// the same attempt again; so does a try that was started before the switch; then attempts 1 to
// the limit; then the file fails for good. The next try is started by startMore.
void QueueDownload::tryFailed(int index, const QString& failure, bool keepPart) {
    Entry& e = *entries[index];
    takeBytes(e);
    if (!keepPart) e.dropChain();
    e.state = Entry::State::Waiting;
    if (worker.isInterruptionRequested()) return;
    e.failedTry = true;
    ++e.failedTries;
    if (!worker._dns_overridden) {
        // Written now, not with the file's lines: it concerns every file after it.
        if (worker.logger)
            worker.logger->info("downloadFile",
                                QStringLiteral("downloadFile(%1) failed: %2; overriding DNS and retrying")
                                    .arg(e.item.remote, failure));
        worker.override_dns();
        worker._dns_overridden = true;
        ++e.freeTries;
    } else if (e.beforeSwitch) {
        // The same attempt again, on the new resolvers.
        ++e.freeTries;
    } else if (e.attempts >= Config::maxNetworkRetries) {
        cannotDownload(index, failure);
        return;
    } else {
        ++e.attempts;
    }
    e.beforeSwitch = false;
    showRetry(index, failure);
}

// The current line follows the head: a later file's retry is not shown.
void QueueDownload::showRetry(int index, const QString& failure) {
    const Entry& e = *entries[index];
    if (index != head || !e.announced) return;
    // The retry line replaces a waiting line; the next silence is counted from this try.
    silence.start(Clock::now());
    // Tries in all: the retries the rules count, the first, and those they did not count.
    const int tries = e.freeTries + 1 + Config::maxNetworkRetries;
    worker.showCurrent(retry_line(e.failedTries + 1, tries, e.item.plan.target, failure_kind(failure)));
}

void QueueDownload::takeBytes(Entry& e) {
    const StagedFile* file = e.staged();
    if (!file) return;
    const qint64 received = file->received();
    // A body that started over from its first byte counts from there.
    arrived += received >= e.counted ? received - e.counted : received;
    e.counted = received;
}

void QueueDownload::measure() {
    const auto now = Clock::now();
    const int end = std::min(static_cast<int>(entries.size()), head + LOOKAHEAD);
    for (int i = head; i < end; ++i) {
        Entry& e = *entries[i];
        const StagedFile* file = e.staged();
        if (!file) continue;
        takeBytes(e);
        const qint64 received = file->received(), length = file->contentLength();
        if (!e.delta) {
            if (length >= 0) bytes.setSize(i, length);
            bytes.setReceived(i, received);
        } else if (length > 0 && e.item.delta->size >= 0) {
            // A delta's body is not the file: its share of the result's declared size.
            bytes.setReceived(
                i, static_cast<qint64>(static_cast<double>(e.item.delta->size) * received / length));
        }
    }
    const qint64 fresh = std::exchange(arrived, 0);
    heard += fresh;
    speed.add(fresh, now);
    if (running == 0) {
        // Nothing asked of the server: no silence to tell.
        silence.start(now);
    } else if (fresh > 0) {
        if (silence.heard(now) && !beforeSilence.isEmpty()) worker.showCurrent(beforeSilence);
    } else if (silence.due(now)) {
        beforeSilence = worker.lastCurrent;
        worker.showCurrent({QStringLiteral("status_waiting"), {entries[head]->item.plan.target}});
    }
    const int percent = bytes.percent();
    if (percent != shownTotal) {
        shownTotal = percent;
        emit worker.comm->progressTotal(percent);
    }
}

void QueueDownload::cannotDownload(int index, const QString& failure) {
    const Entry& e = *entries[index];
    log(index, {Logger::Level::Error, "downloadFile",
                QStringLiteral("Impossibile scaricare: %1").arg(e.item.remote), failure});
    failForGood(index, format_text(worker.text(QStringLiteral("msg_error_download")), {e.item.remote}),
                failure);
}

// Nothing after this file will be installed: what runs after it stops now, what runs before
// it goes on, and the run ends when this file reaches the head of the queue.
void QueueDownload::failForGood(int index, const QString& reason, const QString& failure) {
    Entry& e = *entries[index];
    takeBytes(e);
    e.dropChain();
    e.state = Entry::State::Failed;
    e.reason = reason;
    e.sentence = abort_sentence(e.item.plan.target, failure_kind(failure));
    // Without its index a pack is of no use: it stops too.
    const int first = index > 0 && paired(index - 1) && entries[index - 1]->state != Entry::State::Installed
                          ? index - 1
                          : index;
    startLimit = std::min(startLimit, first);
    for (int j = first; j < static_cast<int>(entries.size()); ++j) {
        if (j == index) continue;
        Entry& later = *entries[j];
        if (later.transfer) {
            engine.cancel(later.transfer);
            later.transfer = 0;
            --running;
        }
        takeBytes(later);
        later.dropChain();
        if (later.state != Entry::State::Failed) later.state = Entry::State::Waiting;
    }
}

void QueueDownload::announce(int index) {
    Entry& e = *entries[index];
    const int total = static_cast<int>(entries.size());
    const int count = index + 1;
    e.announced = true;
    // The total bar follows bytes (measure); the line keeps counting files.
    worker.showTotal({QStringLiteral("status_updating"), {count, total}});
    for (Line& line : e.held)
        if (worker.logger) worker.logger->log(line.level, line.routine, line.message, line.details);
    e.held.clear();
    emit worker.comm->progressCurrent(0);
    e.reporter = std::make_unique<ProgressReporter>(
        worker.comm, e.item.name, worker.text(QStringLiteral("status_downloading")), e.tryStart);
    e.reporter->setSpeedSource([this] { return speed.bytesPerSecond(Clock::now()); });
}

void QueueDownload::reportHead() {
    Entry& e = *entries[head];
    const StagedFile* file = e.staged();
    if (!e.announced || !file || !e.reporter || file->contentLength() < 0) return;
    e.reporter->begin(file->contentLength());
    e.reporter->advance(file->received());
}

bool QueueDownload::advanceHead() {
    const int total = static_cast<int>(entries.size());
    while (head < total) {
        Entry& e = *entries[head];
        if (!e.announced) announce(head);
        if (e.state == Entry::State::Failed) {
            if (e.unpackFailed) worker.showCurrent({QStringLiteral("status_extracting"), {e.item.name}});
            discardAll();
            worker.abort(e.reason, e.sentence, e.item.remote);
            return false;
        }
        if (paired(head) && entries[head + 1]->state == Entry::State::Failed) {
            // Neither goes in: the run ends at the index, with its reason.
            e.dropChain();
            ++head;
            continue;
        }
        settle(head);
        if (e.state != Entry::State::Ready) return true;
        if (paired(head)) {
            // The pack waits for its index, and both must still be replaceable.
            Entry& index = *entries[head + 1];
            settle(head + 1);
            if (index.state != Entry::State::Ready) return true;
            QString failure;
            if (!worker.canReplace(index.item.name, &failure)) {
                tryFailed(head + 1, failure);
                return true;
            }
        }
        if (!install(head)) continue;
        e.state = Entry::State::Installed;
        bytes.setInstalled(head);
        ++head;
        if (head == total) {
            const int percent = bytes.percent();
            if (percent != shownTotal) emit worker.comm->progressTotal(shownTotal = percent);
        }
    }
    return true;
}

// Puts the head's finished file in place with its lines; false when it failed there (the file
// is then waiting for its next try or its download).
bool QueueDownload::install(int index) {
    Entry& e = *entries[index];
    StagedFile& file = *e.staged();
    if (file.contentLength() >= 0) {
        e.reporter->begin(file.contentLength());
        e.reporter->finish(file.received());
    }
    if (e.delta) {
        if (!e.delta->commit()) {
            deltaFailed(index, e.delta->error());
            return false;
        }
        log(index,
            {Logger::Level::Info,
             "installByDelta",
             QStringLiteral("%1 aggiornato con il delta %2").arg(e.item.plan.target, e.item.delta->remote),
             {}});
    } else {
        if (e.item.plan.unpack) {
            worker.showCurrent({QStringLiteral("status_extracting"), {e.item.name}});
            if (worker.logger)
                worker.logger->debug("bz2Decompress", QStringLiteral("Decompressione %1").arg(e.item.name));
        }
        if (!e.chain->commit()) {
            if (e.chain->outOfRoom())
                cannotDownload(index, e.chain->error());
            else
                tryFailed(index, e.chain->error());
            return false;
        }
    }
    takeBytes(e);
    e.chain.reset();
    e.delta.reset();
    e.reporter.reset();
    e.failedTry = false;
    return true;
}
