#include <QDir>
#include <QFileInfo>
#include <QUrl>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>
#include <thread>

#include "config/config.h"
#include "config/logger.h"
#include "config/translations.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/file_sink.h"
#include "patcher/net/dns.h"
#include "patcher/net/transfer.h"
#include "patcher/release/patchlist.h"
#include "patcher/run/log_lines.h"
#include "patcher/run/progress_report.h"
#include "patcher/run/scheduler.h"
#include "patcher/run/worker.h"
#include "platform/platform.h"

namespace {

using Clock = std::chrono::steady_clock;

// A patch list is small; a larger body is a wrong URL, not something to hold in memory.
constexpr qint64 MAX_TEXT = 64 * 1024 * 1024;

// Hands the body to the file sink and the progress reports. A try that continues a part
// accepts only the rest of the same body; a whole body starts the file over.
class DownloadSink : public Transfer::Sink {
public:
    DownloadSink(FileSink& file, ProgressReporter& reporter, const Transfer::Resume& resume,
                 std::function<void()> heard)
        : heard(std::move(heard)),
          accepted(resume.requested()),
          validator(resume.validator),
          file(file),
          reporter(reporter),
          resume(resume) {}

    bool beginResponse(const Transfer::Response& response) override {
        const Transfer::ResumeAnswer answer = Transfer::answer(resume, response);
        if (answer.kind == Transfer::ResumeAnswer::Refuse) {
            accepted = false;  // the part is not continued: the next try starts over
            return refuse(answer.refusal);
        }
        if (answer.kind == Transfer::ResumeAnswer::Restart && !file.restart()) return false;
        validator = response.validator;
        accepted = true;
        return begin(response.contentLength);
    }
    bool begin(qint64 contentLength) override {
        // Without a length there is nothing to report against: the body is just stored.
        reporting = contentLength >= 0;
        length = contentLength;
        reporter.begin(contentLength);
        return true;
    }
    bool write(const char* data, qint64 size) override {
        // A server's own length bounds its body, whatever else does.
        if (length >= 0 && received + size > length)
            return refuse(QStringLiteral("the body goes on past its announced %1 bytes").arg(length));
        heard();
        if (!file.write(data, size)) return false;
        received += size;
        if (reporting) reporter.advance(received);
        return true;
    }
    Failure failure() const override {
        return refusal.isEmpty() ? file.failure() : Failure{FailureKind::Other, refusal};
    }

    bool finish(const FileExpectations& expected) {
        if (!file.finish(expected)) return false;
        if (reporting) reporter.finish(received);
        return true;
    }

    const std::function<void()> heard;
    // A response was taken as this file's body (a part continued counts); its validator binds a
    // later range request, so a try that gets no answer leaves the part to the next.
    bool accepted = false;
    QByteArray validator;

private:
    bool refuse(const QString& why) {
        refusal = why;
        return false;
    }

    FileSink& file;
    ProgressReporter& reporter;
    const Transfer::Resume resume;
    qint64 received = 0;
    qint64 length = -1;
    bool reporting = false;
    QString refusal;
};

// A text body in memory that tells the worker each time bytes arrive.
class HeardSink : public MemorySink {
public:
    HeardSink(qint64 limit, std::function<void()> heard) : MemorySink(limit), heard(std::move(heard)) {}
    bool write(const char* data, qint64 size) override {
        heard();
        return MemorySink::write(data, size);
    }

private:
    std::function<void()> heard;
};

// The name a player knows a URL's file by.
QString shown_name(const QString& url) {
    const QString name = QUrl(url).fileName();
    return name.isEmpty() ? url : name;
}

}  // namespace

bool Patcher::_ensure_resolves(const QString& url, Failure* failure) {
    const QUrl u(url);
    const QString host = u.host(QUrl::FullyEncoded);
    if (host.isEmpty()) {
        if (failure) *failure = {FailureKind::Other, QStringLiteral("no host in URL %1").arg(url)};
        return false;
    }
    const int port = u.port(u.scheme().compare(QLatin1String("https"), Qt::CaseInsensitive) == 0 ? 443 : 80);
    // The fallback waits up to 10 s for an answer: leaving the window must not.
    const dns::Interrupted interrupted = [this] { return isInterruptionRequested(); };
    dns::Lookup lookup = dns::resolve(host, port, interrupted);
    if (!lookup.ok && !_dns_overridden && !isInterruptionRequested()) {
        switchResolvers(__func__, {},
                        QStringLiteral("DNS lookup failed for %1: %2. Overriding DNS and retrying.")
                            .arg(host, lookup.error));
        lookup = dns::resolve(host, port, interrupted);
    }
    if (!lookup.ok && failure)
        *failure = {isInterruptionRequested() ? FailureKind::Interrupted : FailureKind::Unreachable,
                    QStringLiteral("cannot resolve %1: %2").arg(host, lookup.error)};
    return lookup.ok;
}

void Patcher::override_dns() {
    // A resolver that cannot be built leaves the system's in place; the caller sets the flag anyway.
    dns::switch_to_fallback(Config::fallbackDnsServers);
}

bool Patcher::stopForInterruption(const QString& remote) {
    if (!isInterruptionRequested()) return false;
    hasAborted = true;
    if (logger) logger->info("downloadFile", QStringLiteral("Download interrotto: %1").arg(remote));
    return true;
}

bool Patcher::fetchText(const QString& remote, QString* body, Failure* failure) {
    HeardSink sink(MAX_TEXT, [this] { heardBytes(); });
    watchSilence(shown_name(remote));
    const Transfer::Result result = transfer().get(remote, sink);
    endSilence();
    if (!result.ok) {
        *failure = result.failure();
        return false;
    }
    if (!decode_utf8(sink.body, body)) {
        *failure = {FailureKind::Other, QStringLiteral("the body is not valid UTF-8")};
        return false;
    }
    lastBody = sink.body;
    lastFinalUrl = result.finalUrl;
    lastOverHttps = result.httpsEveryHop;
    return true;
}

QString Patcher::downloadString(const QString& remote) {
    for (;;) {
        if (hasAborted) return {};
        Failure failure;
        QString body;
        if (_ensure_resolves(remote, &failure) && fetchText(remote, &body, &failure)) return body;
        if (stopForInterruption(remote)) return {};
        if (_dns_overridden) {
            LOG_ERROR(logger, QStringLiteral("Impossibile scaricare %1").arg(remote), failure.detail);
            return {};
        }
        switchResolvers("downloadString", remote, failure.detail);
    }
}

// The part of a body that a failed try received, kept (with its fingerprints so far) for the
// next try to continue; the temporary file goes with it.
struct PartialBody {
    std::unique_ptr<FileSink> file;
    QByteArray validator;

    Transfer::Resume resume() const {
        if (!file || !file->writable() || file->size() == 0) return {};
        return {file->size(), validator};
    }
};

// Steps 4 to 8 of a try: the body goes to a file beside `local`, which replaces `local`
// only once the body is complete and is what `expected` says.
bool Patcher::fetchFile(const QString& remote, const QString& local, const FileExpectations& expected,
                        qint64 maxBytes, PartialBody& part, Failure* failure) {
    emit comm->progressCurrent(0);
    // A file the game holds open fails here, before its body is fetched, not at the replace.
    if (!canReplace(local, failure)) return false;
    const Transfer::Resume resume = part.resume();
    if (!resume.requested()) {
        part.file = std::make_unique<FileSink>();
        if (!part.file->open(local)) {
            *failure = part.file->failure();
            part.file.reset();
            return false;
        }
        if (maxBytes >= 0) part.file->setMaxSize(maxBytes);
        if (expected.size) part.file->setMaxSize(*expected.size);
        part.file->setSha256(expected.sha256.has_value());
    }
    FileSink& file = *part.file;
    const auto start = Clock::now();
    ProgressReporter reporter(comm, local, text(QStringLiteral("status_downloading")), start);
    DownloadSink sink(file, reporter, resume, [this] { heardBytes(); });
    watchSilence(local);
    const Transfer::Result result = transfer().get(remote, sink, resume);
    endSilence();
    if (!result.ok || !sink.finish(expected)) {
        *failure = result.ok ? sink.failure() : result.failure();
        if (file.outOfRoom()) *failure = file.failure();
        // Only a body cut short is continued; anything else starts over at the next try.
        part.validator = sink.validator;
        if (!Transfer::keepsPart(result, sink.accepted, part.validator)) part.file.reset();
        return false;
    }
    // The commit flushes the file to disk before it takes the target's place, so a power cut
    // cannot leave a renamed but empty file (pack files are not fingerprinted at every run).
    const bool committed = file.commit();
    if (!committed) *failure = file.failure();
    part.file.reset();
    if (!committed) return false;
    lastFinalUrl = result.finalUrl;
    lastOverHttps = result.httpsEveryHop;
    return true;
}

bool Patcher::canReplace(const QString& local, Failure* failure) {
    QStringList targets{local};
    // A packed download is unpacked over the file without its ".bz".
    if (local.endsWith(QLatin1String(".bz"))) targets << local.left(local.size() - 3);
    for (const QString& target : targets) {
        bool inUse = false;
        const std::string blocker = platform::replace_blocker(target.toStdString(), &inUse);
        if (!blocker.empty()) {
            *failure = {inUse ? FailureKind::InUse : FailureKind::Other,
                        QStringLiteral("cannot replace %1: %2").arg(target, QString::fromStdString(blocker))};
            return false;
        }
    }
    return true;
}

// One try of a one-at-a-time download: the host looked up, the folder made, the body fetched
// into a file beside `local`, a packed one unpacked and checked.
bool Patcher::downloadTry(const QString& remote, const QString& local, int attempt, bool extract,
                          const FileExpectations& expected, PartialBody& part, Failure* failure) {
    // A packed file is checked once unpacked; the packed bytes themselves have no expectation
    // but a bound: bzip2 makes no stream larger than its own bound for the signed size.
    const qint64 maxBytes = extract && expected.size ? bzip2_bound(*expected.size) : -1;
    if (!_ensure_resolves(remote, failure)) return false;
    const QString folder = QFileInfo(local).path();
    if (!QDir().mkpath(folder)) {
        *failure = {FailureKind::Other, QStringLiteral("cannot create the folder %1").arg(folder)};
        return false;
    }
    // Logged as the download it is part of, as it always was.
    if (attempt > 0 && logger) logger->info("downloadFile", retry_try_line(local, remote, attempt));
    if (!fetchFile(remote, local, extract ? FileExpectations{} : expected, maxBytes, part, failure))
        return false;
    if (!extract) return true;
    showCurrent({QStringLiteral("status_extracting"), {local}});
    QString mismatch;
    if (bz2Decompress(local, expected, &mismatch)) return true;
    *failure = {FailureKind::Mismatch, mismatch};  // when the stream itself was broken, the run aborted
    return false;
}

// The same retry rules as the queue's, from the same scheduler: a queue of one file.
bool Patcher::downloadFile(const QString& remote, const QString& local, bool forceExtract,
                           const FileExpectations& expected) {
    const bool extract = forceExtract || local.endsWith(QLatin1String(".bz"));
    const QString shown = local.endsWith(QLatin1String(".bz")) ? local.chopped(3) : local;
    Scheduler::Backoff backoff;
    backoff.firstMs = Config::retryWaitMs;
    backoff.seed = std::random_device{}();
    Scheduler plan({Scheduler::File{}}, _dns_overridden, Config::maxNetworkRetries, backoff);
    const auto begun = Clock::now();
    const auto sinceStart = [begun] {
        return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - begun).count();
    };
    PartialBody part;
    Failure failure;
    std::vector<Scheduler::Action> actions = plan.handle({Scheduler::Event::Room});
    while (!actions.empty()) {
        std::vector<Scheduler::Event> events;
        for (const Scheduler::Action& a : actions) {
            if (hasAborted) return false;
            if (a.kind == Scheduler::Action::Start) {
                if (downloadTry(remote, local, a.attempt, extract, expected, part, &failure)) return true;
                if (hasAborted || stopForInterruption(remote)) return false;
                events = failedTry(failure, part.resume().requested(), plan.switchedResolvers());
                for (Scheduler::Event& e : events) e.at = sinceStart();
            } else if (a.kind == Scheduler::Action::Retry) {
                if (a.reason != FailureKind::Busy || a.delayMs <= 0)
                    showCurrent(retry_line(a.shownTry, a.tries, shown, a.reason));
                // The back-off, told second by second when the server said it is busy.
                const auto until = Clock::now() + std::chrono::milliseconds(a.delayMs);
                long long shownSeconds = -1;
                for (auto left = until - Clock::now(); left > Clock::duration::zero();
                     left = until - Clock::now()) {
                    if (stopForInterruption(remote)) return false;
                    const long long ms = std::chrono::duration_cast<std::chrono::milliseconds>(left).count();
                    if (a.reason == FailureKind::Busy && (ms + 999) / 1000 != shownSeconds)
                        showCurrent(busy_line(shownSeconds = (ms + 999) / 1000));
                    std::this_thread::sleep_for(
                        std::chrono::milliseconds(std::min({ms, (ms - 1) % 1000 + 1, 100LL})));
                }
                events.push_back({Scheduler::Event::Room});
                events.back().at = sinceStart();
            } else if (a.kind == Scheduler::Action::SwitchResolvers) {
                switchResolvers("downloadFile", remote, failure.detail);
            } else if (a.kind == Scheduler::Action::Abort) {
                LOG_ERROR(logger, cannot_download_line(remote), failure.detail);
                return abort(format_text(text(QStringLiteral("msg_error_download")), {remote}),
                             abort_sentence(shown, a.reason), remote);
            }
        }
        actions.clear();
        for (const Scheduler::Event& e : events)
            for (const Scheduler::Action& a : plan.handle(e)) actions.push_back(a);
    }
    return false;
}

// What a failed try tells the scheduler: a switch of resolvers made while looking up the host,
// then the try's start and its failure.
std::vector<Scheduler::Event> Patcher::failedTry(const Failure& failure, bool keepsPart,
                                                 bool switchedBefore) const {
    using Event = Scheduler::Event;
    std::vector<Event> events;
    if (_dns_overridden && !switchedBefore) events.push_back({Event::Switched});
    events.push_back({Event::Started, 0});
    Event failed{Event::Failed, 0};
    failed.failure = failure.kind;
    failed.keepsPart = keepsPart;
    failed.retryAfterMs = failure.retryAfterMs;
    events.push_back(failed);
    return events;
}
