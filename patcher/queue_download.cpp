/*
 * Downloads a list of files with several transfers open at once, yet installs, logs and reports
 * them in list order. run() drives it: each pass starts files up to the limits, installs what is
 * ready at the head, then lets the engine move, whose callbacks land in transferEnded. A body that
 * arrived whole is flushed on a second thread and waits until the head reaches it. head is the
 * first file not yet installed, next the one startMore looks at next. A request writes into its
 * entry's chain, so it must end or be cancelled before that chain is dropped.
 */
#include "patcher/queue_download.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <chrono>
#include <future>

#include "config/config.h"
#include "config/logger.h"
#include "config/translations.h"
#include "patcher/patcher.h"
#include "patcher/progress_report.h"
#include "patcher/transfer_engine.h"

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
    // A download passes Waiting, Fetching, Syncing, Ready and Installed in turn. A failed try goes
    // back to Waiting or ends in Failed; installOtherwise leads from Waiting straight to
    // Installed.
    enum class State { Waiting, Fetching, Syncing, Ready, Failed, Installed };

    Item item;
    State state = State::Waiting;
    int attempts = 0;
    std::unique_ptr<FileChain> chain;
    Transfer::Resume resume;  // what the next try asks for, when the chain holds a part
    int transfer = 0;         // the engine's id while fetching
    Clock::time_point tryStart = Clock::now();
    std::future<bool> synced;
    bool announced = false;
    QVector<Line> held;
    // Made by announce() and again by each later try, so a file at the head has one whenever it
    // becomes Ready.
    std::unique_ptr<ProgressReporter> reporter;
    QString reason;  // the abort's, once failed for good
    bool unpackFailed = false;

    void dropChain() {
        if (synced.valid()) synced.wait();  // the flush still uses the file
        synced = {};
        chain.reset();
        resume = {};
    }
};

QueueDownload::Item plan_queue_item(const QString& name, const QString& remote) {
    QueueDownload::Item item;
    item.name = name;
    item.remote = remote;
    // "data/map.bz" unpacks into "data/map"; the match is case-sensitive, so "data/map.BZ" keeps
    // its name and is not unpacked.
    item.plan.unpack = name.endsWith(QLatin1String(".bz"));
    item.plan.target = item.plan.unpack ? name.chopped(3) : name;
    return item;
}

QueueDownload::QueueDownload(Patcher& worker, TransferEngine& engine, std::vector<Item> items)
    : worker(worker), engine(engine) {
    for (Item& item : items) {
        entries.push_back(std::make_unique<Entry>());
        entries.back()->item = std::move(item);
    }
}

QueueDownload::~QueueDownload() {
    // Callbacks still waiting in the engine hold this object's address, so they are cancelled
    // before it goes away.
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
    // Cancels every request of the engine, not just this queue's, so the engine must carry nothing
    // else meanwhile. It comes before the chains are dropped because running transfers write into
    // them, and since cancelled requests do not call back, running is set to 0 by hand.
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
        startMore();
        if (!advanceHead()) return false;
        if (head == total) return true;
        reportHead();
        Entry& first = *entries[head];
        const bool headSyncing = first.state == Entry::State::Syncing;
        if (running > 0) {
            // The end of a flush does not wake the engine, so the wait is cut to 5 ms while the
            // head is being flushed; otherwise its install could be held up for the full 50 ms.
            engine.step(headSyncing ? 5 : 50);
        } else if (headSyncing) {
            first.synced.wait_for(std::chrono::milliseconds(50));
        }
    }
}

void QueueDownload::startMore() {
    const int total = static_cast<int>(entries.size());
    // next counts files looked at, not files started. With head at 10, indexes up to 73 may start,
    // so a slow file at the head cannot let finished temporary files pile up without bound.
    while (!stopStarting && !worker.aborted() && next < total && running < PARALLEL &&
           next - head < LOOKAHEAD) {
        const int index = next++;
        Entry& e = *entries[index];
        // Installed, failed for good or already running: an entry is started once per try.
        if (e.state != Entry::State::Waiting) continue;
        if (!e.item.refusal.isEmpty()) {
            log(index, {Logger::Level::Error, "downloadFile",
                        QStringLiteral("Impossibile scaricare: %1").arg(e.item.remote), e.item.refusal});
            failForGood(index,
                        format_text(worker.text(QStringLiteral("msg_error_download")), {e.item.remote}));
        } else if (!e.item.installOtherwise) {
            startTry(index);  // else at the head
        }
    }
}

// One try of a file, as the one-at-a-time download made it: the host looked up (the switch of
// resolvers may happen here), the folders made, the retry line, then the transfer.
void QueueDownload::startTry(int index) {
    Entry& e = *entries[index];
    // Taken before anything can fail, so a lookup or folder failure hands it to tryFailed and the
    // part survives for the next try.
    const bool continues = e.chain && e.resume.requested();
    QString failure;
    bool ok = worker._ensure_resolves(e.item.remote, &failure);
    if (ok) {
        const QString folder = QFileInfo(e.item.name).path();
        ok = QDir().mkpath(folder);
        if (!ok) failure = QStringLiteral("cannot create the folder %1").arg(folder);
    }
    // A file the game holds open fails here, before its body is fetched, not at the replace.
    if (ok) ok = worker.canReplace(e.item.name, &failure);
    if (ok) {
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
        }
        if (continues) {
            e.chain->continueWith(e.resume);
        } else {
            e.chain = std::make_unique<FileChain>(e.item.plan);
            ok = e.chain->open();
            if (!ok) failure = e.chain->error();
        }
    }
    if (!ok) {
        tryFailed(index, failure, continues);
        return;
    }
    e.state = Entry::State::Fetching;
    ++running;
    e.transfer = engine.add(
        e.item.remote, *e.chain,
        [this, index](const Transfer::Result& result) { transferEnded(index, result); },
        continues ? e.resume : Transfer::Resume());
}

void QueueDownload::transferEnded(int index, const Transfer::Result& result) {
    Entry& e = *entries[index];
    --running;
    e.transfer = 0;
    if (!e.chain) return;  // dropped meanwhile
    if (result.interrupted || worker.isInterruptionRequested()) {
        e.state = Entry::State::Waiting;
        return;  // the run's loop stops everything
    }
    if (result.ok && e.chain->finish()) {
        e.state = Entry::State::Syncing;
        // The flush runs on another thread so the other transfers keep moving. The raw pointer
        // stays good because dropChain waits for the flush before it frees the chain.
        FileChain* chain = e.chain.get();
        e.synced = std::async(std::launch::async, [chain] { return chain->sync(); });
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
        failForGood(index, format_text(worker.text(QStringLiteral("msg_error_extract")), {path}));
        return;
    }
    // The transfer itself succeeded, so it was finish() that failed: nothing is kept and the next
    // try starts from the first byte.
    if (result.ok) {
        tryFailed(index, e.chain->error());
        return;
    }
    // A body cut short is continued by the next try, with the same decoder and fingerprints.
    e.resume = e.chain->continuation(result);
    tryFailed(index, result.error, e.resume.requested());
}

// The retry rules of one file: the first failure of the process switches resolvers and tries
// the same attempt again; then attempts 1 to the limit; then the file fails for good.
void QueueDownload::tryFailed(int index, const QString& failure, bool keepPart) {
    Entry& e = *entries[index];
    if (!keepPart) e.dropChain();
    e.state = Entry::State::Waiting;
    if (worker.isInterruptionRequested()) return;
    // The flag belongs to the worker, so at most one file of the queue takes this branch, and its
    // attempt is not counted. With a limit of 3, that file gets up to 5 tries (attempts 0, 0, 1,
    // 2, 3) and the others up to 4.
    if (!worker._dns_overridden) {
        log(index, {Logger::Level::Info,
                    "downloadFile",
                    QStringLiteral("downloadFile(%1) failed: %2; overriding DNS and retrying")
                        .arg(e.item.remote, failure),
                    {}});
        worker.override_dns();
        worker._dns_overridden = true;
    } else if (e.attempts >= Config::maxNetworkRetries) {
        log(index, {Logger::Level::Error, "downloadFile",
                    QStringLiteral("Impossibile scaricare: %1").arg(e.item.remote), failure});
        failForGood(index, format_text(worker.text(QStringLiteral("msg_error_download")), {e.item.remote}));
        return;
    } else {
        ++e.attempts;
    }
    // Goes ahead regardless of stopStarting, so files before a failed one still get their retries.
    // A try that fails before its transfer starts comes back here, nested no deeper than the retry
    // limit allows.
    startTry(index);
}

// Nothing after this file will be installed: what runs after it stops now, what runs before
// it goes on, and the run ends when this file reaches the head of the queue.
void QueueDownload::failForGood(int index, const QString& reason) {
    Entry& e = *entries[index];
    e.dropChain();
    e.state = Entry::State::Failed;
    e.reason = reason;
    stopStarting = true;
    for (int j = index + 1; j < static_cast<int>(entries.size()); ++j) {
        Entry& later = *entries[j];
        if (later.transfer) {
            // cancel() does not call back, so running is lowered here; it also has to come before
            // dropChain, as the transfer writes into the chain.
            engine.cancel(later.transfer);
            later.transfer = 0;
            --running;
        }
        later.dropChain();
        // A later file that had already failed keeps its state, but the head stops at the earlier
        // one, whose reason is the one passed to the abort.
        if (later.state != Entry::State::Failed) later.state = Entry::State::Waiting;
    }
}

void QueueDownload::announce(int index) {
    Entry& e = *entries[index];
    const int total = static_cast<int>(entries.size());
    const int count = index + 1;
    e.announced = true;
    // Counts the file being worked on, not those finished: the third of 8 gives 37, cut down from
    // 37.5.
    emit worker.comm->progressTotal(
        std::min(100, static_cast<int>(static_cast<double>(count) / total * 100)));
    emit worker.comm->statusTotal(
        format_text(worker.text(QStringLiteral("status_updating")), {count, total}));
    for (Line& line : e.held)
        if (worker.logger) worker.logger->log(line.level, line.routine, line.message, line.details);
    e.held.clear();
    emit worker.comm->progressCurrent(0);
    e.reporter = std::make_unique<ProgressReporter>(
        worker.comm, e.item.name, worker.text(QStringLiteral("status_downloading")), e.tryStart);
}

void QueueDownload::reportHead() {
    Entry& e = *entries[head];
    if (!e.announced || !e.chain || !e.reporter || e.chain->contentLength() < 0) return;
    e.reporter->begin(e.chain->contentLength());
    e.reporter->advance(e.chain->received());
}

// Moves head over as many finished files as it can. True means only that the run goes on: the head
// still waits for something or the queue is done, which run() tells apart by head.
bool QueueDownload::advanceHead() {
    const int total = static_cast<int>(entries.size());
    while (head < total) {
        Entry& e = *entries[head];
        if (!e.announced) announce(head);
        if (e.item.installOtherwise && e.state == Entry::State::Waiting) {
            const auto other = std::move(e.item.installOtherwise);
            // Cleared so that it is tried once: a download that fails puts the state back to
            // Waiting and would otherwise enter this branch again.
            e.item.installOtherwise = nullptr;
            if (other()) {
                e.state = Entry::State::Installed;
                ++head;
                next = std::max(next, head);  // what the head passed is not started again
                continue;
            }
            if (worker.aborted() || worker.isInterruptionRequested()) return true;
            startTry(head);
            continue;
        }
        if (e.state == Entry::State::Failed) {
            if (e.unpackFailed)
                emit worker.comm->statusCurrent(
                    format_text(worker.text(QStringLiteral("status_extracting")), {e.item.name}));
            discardAll();
            worker.abort(e.reason);
            return false;
        }
        if (e.state == Entry::State::Syncing) {
            // Polls without waiting, so a slow flush does not hold up the other transfers; run()
            // does the waiting.
            if (e.synced.wait_for(std::chrono::seconds(0)) != std::future_status::ready) return true;
            const bool flushed = e.synced.get();
            e.synced = {};
            if (!flushed) {
                tryFailed(head, e.chain->error());
                continue;
            }
            e.state = Entry::State::Ready;
        }
        if (e.state != Entry::State::Ready) return true;
        if (e.chain->contentLength() >= 0) {
            e.reporter->begin(e.chain->contentLength());
            e.reporter->finish(e.chain->received());
        }
        if (e.item.plan.unpack) {
            emit worker.comm->statusCurrent(
                format_text(worker.text(QStringLiteral("status_extracting")), {e.item.name}));
            if (worker.logger)
                worker.logger->debug("bz2Decompress", QStringLiteral("Decompressione %1").arg(e.item.name));
        }
        // Only here does the file take its final place. A failure costs the whole download again,
        // since tryFailed drops the chain.
        if (!e.chain->commit()) {
            tryFailed(head, e.chain->error());
            continue;
        }
        e.chain.reset();
        e.reporter.reset();
        e.state = Entry::State::Installed;
        ++head;
        next = std::max(next, head);
    }
    return true;
}
