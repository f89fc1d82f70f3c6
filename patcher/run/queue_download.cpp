#include "patcher/run/queue_download.h"

#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <algorithm>
#include <chrono>
#include <future>
#include <random>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/logger.h"
#include "config/temporaries.h"
#include "config/translations.h"
#include "patcher/disk/delta_file_sink.h"
#include "patcher/disk/flusher.h"
#include "patcher/disk/kept_part.h"
#include "patcher/net/host_lookups.h"
#include "patcher/net/transfer_engine.h"
#include "patcher/release/patchlist.h"
#include "patcher/run/communication.h"
#include "patcher/run/log_lines.h"
#include "patcher/run/progress_report.h"
#include "patcher/run/queue_host.h"
#include "patcher/run/report_arithmetic.h"
#include "patcher/run/run_report.h"
#include "platform/platform.h"

namespace {
using Clock = std::chrono::steady_clock;

// A small text's body in memory, bounded as it arrives: a body (or its announced length) past
// the bound stops the transfer at once rather than filling memory.
class TextBody : public StagedFile {
public:
    TextBody(qint64 limit, bool utf8) : limit(limit), utf8(utf8) {}
    bool begin(qint64 contentLength) override {
        length = contentLength;
        body.clear();
        return contentLength <= limit || tooLarge();
    }
    bool write(const char* data, qint64 size) override {
        if (body.size() + size > limit) return tooLarge();
        body.append(data, static_cast<int>(size));
        return true;
    }
    Failure failure() const override { return why; }
    bool finish() override {
        QString text;
        if (!utf8 || decode_utf8(body, &text)) return true;
        why = {FailureKind::Other, QStringLiteral("the body is not valid UTF-8")};
        return false;
    }
    bool sync(VolumeFlushes&) override { return true; }
    bool commit() override { return true; }
    qint64 received() const override { return body.size(); }
    qint64 contentLength() const override { return length; }
    qint64 finalSize() const override { return 0; }
    qint64 onDisk() const override { return 0; }

    QByteArray body;

private:
    bool tooLarge() {
        why = {FailureKind::TooLarge, QStringLiteral("the body is larger than %1 bytes").arg(limit)};
        return false;
    }
    qint64 limit;
    bool utf8;
    qint64 length = -1;
    Failure why;
};

// Where a URL's connection goes: transfers to one origin share the engine's connections.
QString origin_of(const QString& url) {
    const QUrl u(url);
    const int port = u.port(u.scheme() == QLatin1String("https") ? 443 : 80);
    return u.scheme() + QLatin1String("://") + u.host() + QLatin1Char(':') + QString::number(port);
}

}  // namespace

// A log line of one file, held back until the file is at the head of the queue so the log
// reads in queue order.
struct QueueDownload::Line {
    Logger::Level level;
    const char* routine;
    QString message;
    QString details;
};

// What one file has in hand while the scheduler decides: its body's sink, transfer and flush,
// its held log lines, its reports.
struct QueueDownload::Staging {
    Item item;
    int index = 0;  // in the queue
    std::unique_ptr<FileChain> chain;
    std::unique_ptr<DeltaFileSink> delta;
    std::unique_ptr<TextBody> text;
    QByteArray body;  // an installed text
    QString finalUrl;
    bool overHttps = false;
    TransferTypes::Resume resume;  // what the next try asks for, when the chain holds a part
    // A try started while its host is looked up.
    struct Waiting {
        bool byDelta = false;
        int attempt = 0;
        QString url, host;
        int port = 0;
    };
    std::optional<Waiting> waiting;
    int transfer = 0;  // the engine's id while fetching
    QString url;       // the latest try's
    Clock::time_point tryStart = Clock::now();
    std::future<bool> synced;
    bool announced = false;
    QVector<Line> held;
    std::unique_ptr<ProgressReporter> reporter;
    Failure lastFailure;  // the latest try's, for its lines
    qint64 counted = 0;   // of the body in hand, already counted in the run's speed

    StagedFile* staged() const {
        if (delta) return delta.get();
        if (text) return text.get();
        return chain.get();
    }
    void waitSync() {
        if (synced.valid()) synced.wait();  // the flush still uses the file
        synced = {};
    }
    void dropChain() {
        waitSync();
        chain.reset();
        delta.reset();
        text.reset();
        resume = {};
    }
};

QueueDownload::Item plan_queue_item(const QString& name, const QString& remote) {
    QueueDownload::Item item;
    item.name = name;
    item.remote = remote;
    item.plan.unpack = name.endsWith(QLatin1String(".bz"));
    item.plan.target = item.plan.unpack ? name.chopped(3) : name;
    return item;
}

QueueDownload::QueueDownload(QueueHost& worker, TransferEngine& engine, std::vector<Item> items)
    : QueueDownload(worker, engine, std::move(items), Role()) {}

QueueDownload::QueueDownload(QueueHost& worker, TransferEngine& engine, std::vector<Item> items, Role role)
    : worker(worker), engine(engine), role(role), bytes(static_cast<int>(items.size())), speed(Clock::now()) {
    std::vector<Scheduler::File> plan;
    for (Item& item : items) {
        Scheduler::File file;
        file.pairedWithNext = item.pairedWithNext;
        file.hasDelta = item.delta.has_value();
        file.refused = !item.refusal.isEmpty();
        file.size = item.plan.expected.size.value_or(item.sizeHint);
        file.deltaSize = item.delta ? item.delta->size : -1;
        file.absentIsAnswer = item.absentIsAnswer;
        file.fromList = role.clientFiles && item.textLimit < 0;
        plan.push_back(file);
        // Until its body says otherwise, a file weighs what it is signed or declared to be.
        const qint64 weight = file.size >= 0 ? file.size : file.hasDelta ? file.deltaSize : -1;
        if (weight >= 0) bytes.setSize(static_cast<int>(plan.size()) - 1, weight);
        files.push_back(std::make_unique<Staging>());
        files.back()->item = std::move(item);
        files.back()->index = static_cast<int>(files.size()) - 1;
        // A file the signed manifest does not name is not what the release says it is.
        if (file.refused) files.back()->lastFailure = {FailureKind::Mismatch, files.back()->item.refusal};
    }
    Scheduler::Backoff backoff;
    backoff.firstMs = Config::retryWaitMs;
    backoff.seed = std::random_device{}();
    scheduler = std::make_unique<Scheduler>(
        std::move(plan), worker._dns_overridden,
        role.maxRetries >= 0 ? role.maxRetries : Config::maxNetworkRetries, backoff, 1 + role.mirrors.size());
    silence.start(Clock::now());
    engineParallel = engine.maxParallel();
    engineRequests = engine.maxRequests();
    if (!role.mirrors.isEmpty()) engine.setMaxParallel(engineParallel * (1 + role.mirrors.size()));
    // The scheduler holds each source to its own bound; the engine only must not hold back the
    // streams an HTTP/2 source may carry beyond its connections, nor those of a queue this one
    // runs within (the list fetched again while the client files' transfers go on).
    engine.setMaxRequests(
        std::max(engineRequests, Sources::STREAMS * (1 + static_cast<int>(role.mirrors.size()))));
    multiplexedSources.assign(static_cast<std::size_t>(1 + role.mirrors.size()), false);
    // An earlier queue (the list's, the manifest's) already heard a source speak HTTP/2 over the
    // connection these files reuse: its first round need not wait for one of them to say so.
    for (int source = 0; source < static_cast<int>(multiplexedSources.size()) && !files.empty(); ++source) {
        const QString url = source == 0 ? files.front()->item.remote : role.mirrors[source - 1];
        if (!worker.multiplexingOrigins.contains(origin_of(url))) continue;
        multiplexedSources[static_cast<std::size_t>(source)] = true;
        post({Event::Multiplexed, -1, source});
    }
    lookups = std::make_unique<HostLookups>([&worker] { return worker.isInterruptionRequested(); },
                                            [&engine] { engine.wakeup(); });
}

QueueDownload::~QueueDownload() {
    discardAll();
    engine.setMaxParallel(engineParallel);
    engine.setMaxRequests(engineRequests);
    if (!shownLeft.isEmpty()) emit worker.comm->statusLeft({});
}

void QueueDownload::log(int index, Line line) {
    Staging& s = *files[index];
    if (!s.announced) {
        s.held.push_back(std::move(line));
    } else if (worker.logger) {
        worker.logger->log(line.level, line.routine, line.message, line.details);
    }
}

// Only this queue's transfers: a queue may run within another's (the list fetched again while
// the client files' transfers go on), whose transfers are not its own.
void QueueDownload::discardAll() {
    for (auto& s : files) {
        if (s->transfer) engine.cancel(s->transfer);
        s->transfer = 0;
        s->waiting.reset();
        s->dropChain();
    }
}

const QByteArray& QueueDownload::text(int index) const {
    return files[index]->body;
}

QString QueueDownload::finalUrl(int index) const {
    return files[index]->finalUrl;
}

bool QueueDownload::overHttps(int index) const {
    return files[index]->overHttps;
}

bool QueueDownload::run() {
    if (total() == 0) return true;
    struct Running {
        int& count;
        ~Running() { --count; }
    } running{++worker.queuesRunning};
    within = worker.queuesRunning > 1;
    if (role.clientFiles && role.abortsRun && !fitsBeforeStart()) return false;
    for (;;) {
        if (worker.aborted() || gaveUp) {
            discardAll();
            return false;
        }
        if (scheduler->finished()) return true;
        if (worker.isInterruptionRequested()) {
            post({Event::Interrupted});
            drain();
            return false;
        }
        followPause();
        measure();
        pollFlushes();
        pollLookups();
        post({Event::Room, -1, platform::free_space(".")});
        drain();
        if (worker.aborted() || gaveUp || scheduler->finished()) continue;
        if (!paused) {
            reportHead();
            showBusyWait();
        }
        waitForWork();
    }
}

// With every final size known, a run that cannot fit says so before its first byte rather than
// after filling the disk. Only signed sizes count: a size a server merely declares could refuse a
// run that fits.
bool QueueDownload::fitsBeforeStart() {
    std::vector<RoomNeed> needs;
    for (const auto& s : files) {
        const QFileInfo old(s->item.plan.target);
        needs.push_back({old.isFile() ? old.size() : 0, s->item.plan.expected.size.value_or(-1)});
    }
    const std::optional<qint64> needed = room_needed(needs, Scheduler::RESERVE + Scheduler::SLACK);
    const long long free = platform::free_space(".");
    if (!needed || free < 0 || free >= *needed) return true;
    const KeyedText sentence = room_sentence(*needed, free);
    worker.abort(render_text(sentence), sentence, QDir::toNativeSeparators(QDir::currentPath()));
    return false;
}

long long QueueDownload::sinceStart() const {
    return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
}

void QueueDownload::post(Event event) {
    event.at = sinceStart();
    inbox.push_back(event);
}

void QueueDownload::drain() {
    while (!inbox.empty()) {
        const Event event = inbox.front();
        inbox.pop_front();
        for (const Action& action : scheduler->handle(event)) carryOut(action);
    }
    if (!gaveUp) announceHead();
}

void QueueDownload::carryOut(const Action& a) {
    switch (a.kind) {
        case Action::Start:
            startTry(a.file, a.byDelta, a.attempt, a.source);
            break;
        case Action::Cancel:
            cancel(a.file);
            break;
        case Action::Install:
            install(a.file, a.partner);
            break;
        case Action::Retry:
            showRetry(a);
            break;
        case Action::SwitchResolvers:
            switchResolvers(a.file);
            break;
        case Action::WholeInstead:
            wholeInstead(a.file);
            break;
        case Action::Abort:
            abortAt(a.file, a.reason);
            break;
        case Action::MoveOn:
            movedOn(a);
            break;
        case Action::DropSource:
            dropSource(a);
            break;
        case Action::Stalled:
            stalled(a);
            break;
        case Action::Hold:
            hold(a.file);
            break;
        case Action::AskList:
            askList(a.file);
            break;
        case Action::Stop:
            stopForLeaving();
            break;
    }
}

void QueueDownload::stopForLeaving() {
    keepParts();
    discardAll();
    worker.stopForInterruption(files[std::min(scheduler->head(), total() - 1)]->item.remote);
}

void QueueDownload::followPause() {
    const bool wanted = worker.pauseRequested() && !within;
    if (wanted == paused) return;
    paused = wanted;
    const auto now = Clock::now();
    if (paused) {
        // Transfers that ended before the pause are taken as they ended, not held.
        engine.step(0);
        pausedAt = now;
        // A silence told is over: nothing is asked of the server while paused.
        if (silence.stop() && !beforeSilence.isEmpty()) worker.showCurrent(beforeSilence);
        busyFile = -1;
        beforePause = worker.lastCurrent;
        post({Event::Paused});
        worker.showCurrent({QStringLiteral("status_paused"), {}});
        return;
    }
    speed.skip(now - pausedAt);
    timeLeft.skip(now - pausedAt);
    silence.start(now);
    leftShownAt = now;
    if (!beforePause.isEmpty()) worker.showCurrent(beforePause);
    post({Event::Resumed});
}

void QueueDownload::hold(int index) {
    Staging& s = *files[index];
    s.waiting.reset();  // a try still waiting for its lookup does not start once paused
    if (s.transfer) engine.cancel(s.transfer);
    s.transfer = 0;
    takeBytes(s);
    // Stopped here, not cut by the server: what arrived is a prefix of the body, bound to its
    // validator like a cut one.
    if (s.chain && !s.delta && !s.text) s.resume = s.chain->continuation(TransferTypes::Result());
    if (s.resume.requested()) return;
    s.dropChain();
    post({Event::Bytes, index, 0});
}

// Waits for the network or for the flush the head waits for (its own, or its index's).
void QueueDownload::waitForWork() {
    const int head = scheduler->head();
    Staging* awaited = nullptr;
    for (int i = head; i < std::min(total(), head + 2) && !awaited; ++i)
        if (files[i]->synced.valid() && (i == head || scheduler->entry(head).file.pairedWithNext))
            awaited = files[i].get();
    if (engine.pending() > 0) {
        engine.step(awaited ? 5 : 50);  // a lookup that ends wakes it
    } else if (awaited) {
        awaited->synced.wait_for(std::chrono::milliseconds(lookups->busy() ? 5 : 50));
    } else if (lookups->busy()) {
        lookups->wait(50);
    } else {
        // Only a back-off (or the pause) is left to wait for: sleep towards it, still looking up
        // now and then.
        const long long wake = paused ? -1 : scheduler->nextWake();
        const long long ms = paused ? 50 : wake < 0 ? 5 : std::clamp(wake - sinceStart(), 1LL, 50LL);
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    }
}

// The steps of one try between its host's lookup and its transfer, as the one-at-a-time
// download made them: the folders made, the retry line, the bar back to 0, the file's
// replacement checked (a file the game holds open fails here, before anything is fetched). A
// text has no folder or file of its own.
bool QueueDownload::prepareTry(int index, int attempt, Failure* failure) {
    Staging& s = *files[index];
    const bool isText = s.item.textLimit >= 0;
    const QString folder = QFileInfo(s.item.name).path();
    if (!isText && !QDir().mkpath(folder)) {
        *failure = {FailureKind::Other, QStringLiteral("cannot create the folder %1").arg(folder)};
        return false;
    }
    if (attempt > 0)
        log(index,
            {Logger::Level::Info, "downloadFile", retry_try_line(s.item.name, s.item.remote, attempt), {}});
    s.tryStart = Clock::now();
    if (s.announced && !isText) {
        emit worker.comm->progressCurrent(0);
        s.reporter = std::make_unique<ProgressReporter>(
            worker.comm, s.item.name, worker.text(QStringLiteral("status_downloading")), s.tryStart);
        s.reporter->setSpeedSource([this] { return speed.bytesPerSecond(Clock::now()); });
    }
    return isText || worker.canReplace(s.item.name, failure);
}

// The sink of the try: the delta's, a new chain, or the chain that continues its part.
bool QueueDownload::openSink(int index, bool byDelta, bool continues) {
    Staging& s = *files[index];
    if (byDelta) {
        DeltaFileSink::Options options;
        options.target = s.item.plan.target;
        options.expected = s.item.plan.expected;
        options.declaredSize = s.item.delta->size;
        s.delta = std::make_unique<DeltaFileSink>(options);
        if (s.delta->failure().detail.isEmpty()) return true;
        tryFailed(index, s.delta->failure());
        return false;
    }
    if (s.item.textLimit >= 0) {
        s.text = std::make_unique<TextBody>(s.item.textLimit, s.item.utf8);
        return true;
    }
    if (continues) {
        s.chain->continueWith(s.resume);
        return true;
    }
    s.chain = std::make_unique<FileChain>(s.item.plan);
    if (s.chain->open()) return true;
    tryFailed(index, s.chain->failure());
    return false;
}

// Where the try asks: the primary's URL, or the mirror's base URL with the item's path.
QString QueueDownload::sourceUrl(int index, bool byDelta, int source) const {
    const Item& item = files[index]->item;
    const QString path = byDelta ? item.delta->path : item.path;
    if (source <= 0 || path.isEmpty()) return byDelta ? item.delta->remote : item.remote;
    return role.mirrors[source - 1] + path;
}

QString QueueDownload::sourceName(int source) const {
    return source <= 0 ? QStringLiteral("the primary server") : role.mirrors[source - 1];
}

// A source failed the file and another will try it: the line says so, in the file's place.
void QueueDownload::movedOn(const Action& action) {
    const Staging& s = *files[action.file];
    log(action.file, {Logger::Level::Info,
                      "downloadFile",
                      QStringLiteral("%1 failed at %2 (%3): trying another server, no try counted")
                          .arg(s.item.name, sourceName(action.source), s.lastFailure.detail),
                      {}});
}

void QueueDownload::stalled(const Action& action) {
    cancel(action.file);
    files[action.file]->lastFailure = {
        FailureKind::TooSlow, QStringLiteral("nothing received for %1 s while other servers sent")
                                  .arg(static_cast<double>(scheduler->stallMs(action.source)) / 1000.0)};
}

// Concerns every later file, like the switch of resolvers: said when it happens.
void QueueDownload::dropSource(const Action& action) {
    if (!worker.logger) return;
    const QString why = action.reason == FailureKind::TooSlow
                            ? QStringLiteral("it stalled")
                            : QStringLiteral("it failed %1 files").arg(Sources::FAILED_FILES_TO_DROP);
    worker.logger->info(
        "downloadFile",
        QStringLiteral("%1 is no longer used in this run: %2").arg(sourceName(action.source), why));
}

void QueueDownload::takeKeptPart(int index) {
    Staging& s = *files[index];
    const QString& target = s.item.plan.target;
    if (!QFileInfo::exists(kept_part_record(target, own_run_id()))) return;
    const std::optional<KeptPart> part = read_kept_part(target);
    const FileExpectations& expected = s.item.plan.expected;
    const std::optional<QString> crc =
        expected.crc ? std::optional<QString>(expected.crc->toLower()) : std::nullopt;
    QString why;
    if (!part)
        why = QStringLiteral("its record cannot be read");
    else if (part->name != s.item.name || part->crc != crc || part->size != expected.size.value_or(-1))
        why = QStringLiteral("it is not the file the list asks for now");
    const QString prefix = kept_part_prefix(target, own_run_id(), QLatin1String(PREFIX_TAG));
    if (why.isEmpty() && part->tag != QLatin1String(PREFIX_TAG) &&
        !replace_file(kept_part_prefix(target, own_run_id(), part->tag), prefix, &why))
        why = QStringLiteral("its part cannot be taken: %1").arg(why);
    if (why.isEmpty()) {
        auto chain = std::make_unique<FileChain>(s.item.plan);
        const TransferTypes::Resume resume =
            chain->open() ? chain->adopt(prefix, part->validator) : TransferTypes::Resume();
        if (resume.requested()) {
            release_kept_prefix(target);
            s.chain = std::move(chain);
            s.resume = resume;
            log(index, {Logger::Level::Info,
                        "downloadFile",
                        QStringLiteral("%1: continuing the %2 bytes an earlier run received")
                            .arg(s.item.name)
                            .arg(resume.from),
                        {}});
            return;
        }
        why = chain->failure().detail;
    }
    remove_kept_part(target, part);
    log(index, {Logger::Level::Info,
                "downloadFile",
                QStringLiteral("%1: the part an earlier run received is not continued (%2); removed")
                    .arg(s.item.name, why),
                {}});
}

void QueueDownload::keepParts() {
    for (auto& s : files) {
        if (s->transfer) engine.cancel(s->transfer);
        s->transfer = 0;
        if (!s->chain || s->delta || s->text || !s->item.plan.keepsPart) continue;
        const Scheduler::State state = scheduler->entry(s->index).state;
        // A body whole already is not a part: the next start checks the file again instead.
        if (state != Scheduler::State::Waiting && state != Scheduler::State::Fetching) continue;
        s->waitSync();
        s->chain->keepForLater();
    }
}

void QueueDownload::startTry(int index, bool byDelta, int attempt, int source) {
    Staging& s = *files[index];
    const QString url = sourceUrl(index, byDelta, source);
    if (!byDelta && !s.chain && s.item.plan.keepsPart) takeKeptPart(index);
    // The head's lines and retries are shown from its first try on; its bar once a try gets
    // past the lookup.
    if (!s.announced && index == scheduler->head()) announce(index, false);
    const QUrl u(url);
    const QString host = u.host(QUrl::FullyEncoded);
    if (host.isEmpty())
        return tryFailed(index, {FailureKind::Other, QStringLiteral("no host in URL %1").arg(url)},
                         !byDelta && s.chain && s.resume.requested());
    const int port = u.port(u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    s.waiting = Staging::Waiting{byDelta, attempt, url, host, port};
    if (dns::known(host, port)) return beginTry(index);
    lookups->start(host, port);
}

// Lookups that ended: the tries waiting for them begin or fail; the first failure of the
// system's resolver switches the resolvers and asks again.
void QueueDownload::pollLookups() {
    for (const HostLookups::Ended& ended : lookups->finished()) {
        std::vector<int> waiting;
        for (const auto& s : files)
            if (s->waiting && s->waiting->host == ended.host && s->waiting->port == ended.port)
                waiting.push_back(s->index);
        if (waiting.empty()) continue;  // cancelled meanwhile
        Failure failure;
        const QueueHost::Resolved resolved =
            worker._ensure_resolves(files[waiting.front()]->waiting->url, ended.lookup, &failure);
        if (worker._dns_overridden && !scheduler->switchedResolvers()) post({Event::Switched});
        if (resolved == QueueHost::Resolved::LookAgain) {
            lookups->start(ended.host, ended.port);
            continue;
        }
        for (const int index : waiting) {
            if (resolved == QueueHost::Resolved::Yes) {
                beginTry(index);
                continue;
            }
            Staging& s = *files[index];
            const bool continues = !s.waiting->byDelta && s.chain && s.resume.requested();
            s.waiting.reset();
            tryFailed(index, failure, continues);
        }
    }
}

void QueueDownload::beginTry(int index) {
    Staging& s = *files[index];
    const Staging::Waiting w = *s.waiting;
    s.waiting.reset();
    const bool continues = !w.byDelta && s.chain && s.resume.requested();
    Failure failure;
    const bool prepared = prepareTry(index, w.attempt, &failure);
    if (worker._dns_overridden && !scheduler->switchedResolvers()) post({Event::Switched});
    if (!prepared) return tryFailed(index, failure, continues);
    if (!openSink(index, w.byDelta, continues)) return;
    // Only what this try receives counts in the run's speed: a continued part is not counted again.
    s.counted = s.staged()->received();
    s.url = w.url;
    s.transfer = engine.add(
        w.url, *s.staged(),
        [this, index](const TransferTypes::Result& result) { transferEnded(index, result); },
        continues ? s.resume : TransferTypes::Resume());
    post({Event::Started, index});
}

void QueueDownload::tryFailed(int index, const Failure& failure, bool keepPart) {
    Staging& s = *files[index];
    takeBytes(s);
    if (!keepPart) s.dropChain();
    s.lastFailure = failure;
    Event event{Event::Failed, index};
    event.failure = failure.kind;
    event.keepsPart = keepPart;
    event.retryAfterMs = failure.retryAfterMs;
    post(event);
}

// Called from the engine's step: the outcome waits in the inbox for the loop.
void QueueDownload::transferEnded(int index, const TransferTypes::Result& result) {
    Staging& s = *files[index];
    s.transfer = 0;
    if (!s.staged()) return;                                             // dropped meanwhile
    if (result.interrupted || worker.isInterruptionRequested()) return;  // the loop stops everything
    s.finalUrl = result.finalUrl;
    s.overHttps = result.httpsEveryHop;
    if (result.multiplexed) sourceMultiplexes(index);
    bodyEnded(index, result);
}

// The file's source answered over HTTP/2: the scheduler is told once per source, and later
// queues of the run once per server.
void QueueDownload::sourceMultiplexes(int index) {
    worker.multiplexingOrigins.insert(origin_of(files[index]->url));
    const int source = scheduler->entry(index).source;
    if (source < 0 || source >= static_cast<int>(multiplexedSources.size()) ||
        multiplexedSources[static_cast<std::size_t>(source)])
        return;
    multiplexedSources[static_cast<std::size_t>(source)] = true;
    post({Event::Multiplexed, index});
}

bool QueueDownload::sourceKnownMultiplexing(int index) const {
    const int source = scheduler->entry(index).source;
    return source < 0 || source >= static_cast<int>(multiplexedSources.size()) ||
           multiplexedSources[static_cast<std::size_t>(source)];
}

void QueueDownload::bodyEnded(int index, const TransferTypes::Result& result) {
    Staging& s = *files[index];
    if (s.delta) {
        if (result.ok && s.delta->finish()) return beginSync(index);
        Failure failure = s.delta->failure();
        if (failure.detail.isEmpty()) failure = result.failure();
        if (failure.detail.isEmpty())
            failure = {FailureKind::Other, QStringLiteral("the delta could not be applied")};
        return tryFailed(index, failure);
    }
    if (s.text) {
        if (!result.ok)
            return tryFailed(index,
                             s.text->failure().detail.isEmpty() ? result.failure() : s.text->failure());
        if (!s.text->finish()) return tryFailed(index, s.text->failure());
        post({Event::Ended, index});
        return post({Event::Flushed, index});  // nothing to flush
    }
    if (result.ok && s.chain->finish()) return beginSync(index);
    const Failure failure = s.chain->failure();
    if (s.chain->hasFailed() || result.ok) return tryFailed(index, failure);
    // A body cut short is continued by the next try, with the same decoder and fingerprints.
    s.resume = s.chain->continuation(result);
    tryFailed(index, result.failure(), s.resume.requested());
}

void QueueDownload::beginSync(int index) {
    Staging& s = *files[index];
    if (!flusher) flusher = std::make_unique<Flusher>();
    s.synced = flusher->flush(*s.staged());
    post({Event::Ended, index});
}

void QueueDownload::pollFlushes() {
    const int head = scheduler->head();
    const int end = std::min(total(), head + LOOKAHEAD);
    for (int i = head; i < end; ++i) {
        Staging& s = *files[i];
        if (!s.synced.valid() || s.synced.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
            continue;
        const bool flushed = s.synced.get();
        s.synced = {};
        if (flushed)
            post({Event::Flushed, i});
        else
            tryFailed(i, s.staged()->failure());
    }
}

// Whether the file's target (and a ".bz"'s unpacked file) can be replaced now; when not, the
// body is kept and the scheduler told.
bool QueueDownload::replaceable(int index) {
    Staging& s = *files[index];
    Failure failure;
    if (worker.canReplace(s.item.name, &failure)) return true;
    s.lastFailure = failure;
    Event blocked{Event::InstallBlocked, index};
    blocked.failure = failure.kind;
    post(blocked);
    return false;
}

// Puts the head's finished file in place with its lines; a pack only when its index can follow.
void QueueDownload::install(int index, int partner) {
    announce(index);
    if (partner >= 0 && !replaceable(partner)) return;
    if (!replaceable(index)) return;
    Staging& s = *files[index];
    StagedFile& file = *s.staged();
    if (file.contentLength() >= 0 && s.reporter) {
        s.reporter->begin(file.contentLength());
        s.reporter->finish(file.received());
    }
    if (!commit(index)) return;
    takeBytes(s);
    if (s.text) s.body = std::move(s.text->body);
    s.chain.reset();
    s.delta.reset();
    s.text.reset();
    s.reporter.reset();
    bytes.setInstalled(index);
    if (index + 1 < total()) {
        announce(index + 1);
    } else if (role.clientFiles) {
        const int percent = bytes.percent();
        if (percent != shownTotal) emit worker.comm->progressTotal(shownTotal = percent);
    }
    post({Event::Installed, index});
}

bool QueueDownload::commit(int index) {
    Staging& s = *files[index];
    if (s.delta) {
        if (!s.delta->commit()) {
            tryFailed(index, s.delta->failure());
            return false;
        }
        log(index,
            {Logger::Level::Info,
             "installByDelta",
             QStringLiteral("%1 aggiornato con il delta %2").arg(s.item.plan.target, s.item.delta->remote),
             {}});
        return true;
    }
    if (s.item.plan.unpack) {
        worker.showCurrent({QStringLiteral("status_extracting"), {s.item.name}});
        if (worker.logger) worker.logger->debug("bz2Decompress", unpacking_line(s.item.name));
    }
    if (s.text || s.chain->commit()) return true;
    tryFailed(index, s.chain->failure());
    return false;
}

void QueueDownload::cancel(int index) {
    Staging& s = *files[index];
    s.waiting.reset();
    if (s.transfer) engine.cancel(s.transfer);
    s.transfer = 0;
    takeBytes(s);
    s.dropChain();
}

void QueueDownload::switchResolvers(int index) {
    const Staging& s = *files[index];
    worker.switchResolvers(role.routine, s.item.remote, s.lastFailure.detail);
}

void QueueDownload::wholeInstead(int index) {
    const Staging& s = *files[index];
    if (worker.isInterruptionRequested()) return;
    // The routine is the one that has always applied deltas, so logs read as before.
    log(index, {Logger::Level::Info,
                "installByDelta",
                QStringLiteral("Delta per %1 non applicato (%2): scarico il file intero")
                    .arg(s.item.plan.target, s.lastFailure.detail),
                {}});
}

// The file at the head failed for good: its lines, then the run ends with its reason.
void QueueDownload::abortAt(int index, FailureKind reason) {
    announce(index);
    const Staging& s = *files[index];
    const QString detail = s.lastFailure.detail;
    if (!role.abortsRun) {
        // The caller says it in its own words; the run goes on or ends there.
        stoppedBy = {reason, detail};
        gaveUp = true;
        discardAll();
        return;
    }
    const KeyedText sentence = abort_sentence(s.item.name, reason);
    if (reason == FailureKind::CannotUnpack) {
        // A body that does not unpack is not retried, as before.
        log(index, {Logger::Level::Debug, "bz2Decompress", unpacking_line(s.item.name), {}});
        log(index, {Logger::Level::Error, "bz2Decompress", cannot_unpack_line(s.item.name), detail});
        worker.showCurrent({QStringLiteral("status_extracting"), {s.item.name}});
        discardAll();
        worker.abort(format_text(worker.text(QStringLiteral("msg_error_extract")), {s.item.name}), sentence,
                     s.item.remote);
        return;
    }
    log(index, {Logger::Level::Error, "downloadFile", cannot_download_line(s.item.remote), detail});
    discardAll();
    worker.abort(format_text(worker.text(QStringLiteral("msg_error_download")), {s.item.remote}), sentence,
                 s.item.remote);
}

// The list is fetched again (a queue of its own on the same engine: the transfers in flight go
// on meanwhile). A new list ends this queue without the abort, each part in flight kept for the
// files the new list still names as they were; an unchanged one lets the file's failure go on.
void QueueDownload::askList(int index) {
    if (worker.takeChangedList()) {
        keepParts();
        discardAll();
        stoppedBy = {FailureKind::Mismatch, files[index]->lastFailure.detail};
        gaveUp = true;
        inbox.clear();
        return;
    }
    if (worker.aborted()) {  // the new list did not verify (its abort said so), or leaving
        if (worker.isInterruptionRequested()) keepParts();  // as at a close
        discardAll();
        inbox.clear();
        return;
    }
    post({Event::ListUnchanged, index});
}

// The current line follows the head: a later file's retry is not shown.
void QueueDownload::showRetry(const Action& retry) {
    const Staging& s = *files[retry.file];
    // A text's second try is not shown: it is the switch's, and quick.
    if (retry.file != scheduler->head() || !s.announced || s.item.textLimit >= 0) return;
    // The retry line replaces a waiting line; the next silence is counted from this try.
    silence.start(Clock::now());
    busyFile = -1;
    if (retry.reason == FailureKind::Busy && retry.delayMs > 0) {
        busyFile = retry.file;
        busyUntil = Clock::now() + std::chrono::milliseconds(retry.delayMs);
        busyShown = -1;
        showBusyWait();
        return;
    }
    worker.showCurrent(retry_line(retry.shownTry, retry.tries, files[retry.file]->item.name, retry.reason));
}

void QueueDownload::showBusyWait() {
    if (busyFile < 0) return;
    const long long leftMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(busyUntil - Clock::now()).count();
    if (leftMs <= 0 || busyFile != scheduler->head() ||
        scheduler->entry(busyFile).state != Scheduler::State::Waiting) {
        busyFile = -1;
        return;
    }
    const long long seconds = (leftMs + 999) / 1000;
    if (seconds == busyShown) return;
    busyShown = seconds;
    worker.showCurrent(busy_line(seconds));
}

void QueueDownload::takeBytes(Staging& s) {
    const StagedFile* file = s.staged();
    if (!file) return;
    const qint64 received = file->received();
    // A body that started over from its first byte counts from there.
    const qint64 fresh = received >= s.counted ? received - s.counted : received;
    arrived += fresh;
    s.counted = received;
    // Feeds the throughput of the file's source, by which the next transfers choose theirs.
    if (fresh > 0 && !role.mirrors.isEmpty()) post({Event::Received, s.index, fresh});
}

void QueueDownload::measure() {
    const int head = scheduler->head();
    const int end = std::min(total(), head + LOOKAHEAD);
    for (int i = head; i < end; ++i) {
        Staging& s = *files[i];
        const StagedFile* file = s.staged();
        if (!file) continue;
        // A running transfer tells the protocol as soon as its response began, not at its end.
        if (s.transfer && !sourceKnownMultiplexing(i) && engine.multiplexed(s.transfer)) sourceMultiplexes(i);
        takeBytes(s);
        const qint64 received = file->received(), length = file->contentLength();
        post({Event::Bytes, i, file->onDisk()});
        if (file->finalSize() >= 0) post({Event::Sized, i, file->finalSize()});
        if (!s.delta) {
            if (length >= 0) bytes.setSize(i, length);
            bytes.setReceived(i, received);
        } else if (length > 0 && s.item.delta->size >= 0) {
            // A delta's body is not the file: its share of the result's declared size.
            bytes.setReceived(
                i, static_cast<qint64>(static_cast<double>(s.item.delta->size) * received / length));
        }
    }
    const auto now = Clock::now();
    const qint64 fresh = std::exchange(arrived, 0);
    heard += fresh;
    speed.add(fresh, now);
    if (!paused) {
        watchSilence(now, fresh);
        showLeft(now);
    }
    const int percent = bytes.percent();
    if (role.clientFiles && percent != shownTotal) {
        shownTotal = percent;
        emit worker.comm->progressTotal(percent);
    }
}

void QueueDownload::watchSilence(Clock::time_point now, qint64 fresh) {
    // Bytes came, or nothing is asked of the server any more: a silence told is over.
    const bool over = fresh > 0 ? silence.heard(now) : engine.pending() == 0 && silence.stop();
    if (over && !beforeSilence.isEmpty()) worker.showCurrent(beforeSilence);
    if (engine.pending() == 0) {
        silence.start(now);  // nothing asked of the server: no silence to tell
    } else if (fresh == 0 && silence.due(now)) {
        beforeSilence = worker.lastCurrent;
        worker.showCurrent({QStringLiteral("status_waiting"), {files[scheduler->head()]->item.plan.target}});
    }
}

void QueueDownload::showLeft(Clock::time_point now) {
    if (now - leftShownAt < std::chrono::seconds(1)) return;
    leftShownAt = now;
    if (const auto rate = speed.bytesPerSecond(now)) timeLeft.addSpeed(*rate, now);
    const auto known = bytes.doneOfTotal();
    KeyedText left;
    if (known) left = left_line(known->first, known->second, timeLeft.seconds(known->second - known->first));
    const QString shown = left.isEmpty() ? QString() : render_text(left);
    if (shown == shownLeft) return;
    shownLeft = shown;
    emit worker.comm->statusLeft(left);
}

void QueueDownload::announceHead() {
    if (!scheduler->finished() && !worker.aborted()) announce(scheduler->head());
}

void QueueDownload::announce(int index, bool showBar) {
    Staging& s = *files[index];
    if (s.announced) return;
    s.announced = true;
    // The total bar follows bytes (measure); the line keeps counting files.
    if (role.clientFiles) worker.showTotal({QStringLiteral("status_updating"), {index + 1, total()}});
    for (Line& line : s.held)
        if (worker.logger) worker.logger->log(line.level, line.routine, line.message, line.details);
    s.held.clear();
    if (s.item.textLimit >= 0 || !showBar) return;  // a text has no bar of its own
    emit worker.comm->progressCurrent(0);
    s.reporter = std::make_unique<ProgressReporter>(
        worker.comm, s.item.name, worker.text(QStringLiteral("status_downloading")), s.tryStart);
    s.reporter->setSpeedSource([this] { return speed.bytesPerSecond(Clock::now()); });
}

void QueueDownload::reportHead() {
    Staging& s = *files[scheduler->head()];
    const StagedFile* file = s.staged();
    if (!s.announced || !file || !s.reporter || file->contentLength() < 0) return;
    s.reporter->begin(file->contentLength());
    s.reporter->advance(file->received());
}
