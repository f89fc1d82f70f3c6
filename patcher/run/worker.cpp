#include "patcher/run/worker.h"

#include <QFile>
#include <QUrl>

#include "config/config.h"
#include "config/logger.h"
#include "config/translations.h"
#include "patcher/disk/file_codec.h"
#include "patcher/net/dns.h"
#include "patcher/net/transfer_engine.h"
#include "patcher/release/patchlist.h"
#include "patcher/run/log_lines.h"
#include "platform/platform.h"

Patcher::Patcher(PatcherCommunication* comm, QObject* parent) : QThread(parent), QueueHost(comm) {}

Patcher::~Patcher() {
    runEnded.load(std::memory_order_acquire);
}

bool Patcher::waitForEnd(unsigned long ms) {
    if (!wait(ms)) return false;
    runEnded.load(std::memory_order_acquire);
    return true;
}

void Patcher::setLogger(Logger* lg) {
    logger = lg;
    LOG_INFO(logger, QStringLiteral("Logger -> Patcher"));
}

QString Patcher::tr(const QString& key, const QString& fallback) const {
    if (Config::multiLanguage) return t(key);
    return fallback.isEmpty() ? key : fallback;
}

QString Patcher::text(const QString& key) const {
    return tr(key, fixed_text(key));
}

bool Patcher::abort(const QString& reason) {
    // A second abort would tell the window twice that the run is over.
    if (hasAborted) return false;
    hasAborted = true;
    LOG_CRITICAL(logger, reason);
    emit comm->aborted(reason);
    emit comm->enableButtons();
    emit comm->finished();
    return false;
}

bool Patcher::abort(const KeyedText& reason, const QString& detail) {
    return abort(render_text(reason), reason, detail);
}

bool Patcher::abort(const QString& reason, const KeyedText& sentence, const QString& detail) {
    if (hasAborted) return false;
    emit comm->abortExplained(sentence, detail);
    return abort(reason);
}

void Patcher::showTotal(const KeyedText& text) {
    emit comm->statusTotal(render_text(text));
    emit comm->statusTotalKeyed(text);
}

void Patcher::showCurrent(const KeyedText& text) {
    lastCurrent = text;
    emit comm->statusCurrent(render_text(text));
    emit comm->statusCurrentKeyed(text);
}

TransferTypes::Limits Patcher::transferLimits() const {
    TransferTypes::Limits limits;
    limits.connectMs = connectTimeoutMs;
    limits.stallMs = stallTimeoutMs;
    limits.lowSpeedSeconds = lowSpeedSeconds;
    return limits;
}

TransferEngine& Patcher::engine() {
    if (!engineImpl) {
        engineImpl = std::make_unique<TransferEngine>([this] { return isInterruptionRequested(); });
        engineImpl->setRateLimit(&speedLimit);
    }
    engineImpl->setLimits(transferLimits());
    engineImpl->setCaFile(Config::caFile);
    return *engineImpl;
}

void Patcher::setTransferTimeouts(int connectMs, int stallMs, int lowSpeedSecondsLimit) {
    connectTimeoutMs = connectMs;
    stallTimeoutMs = stallMs;
    lowSpeedSeconds = lowSpeedSecondsLimit;
}

std::optional<QString> Patcher::getCRC32(const QString& fileName) {
    auto crc = crc32_of_file(fileName);
    if (!crc) return std::nullopt;
    return fingerprint_text(*crc);
}

bool Patcher::bz2Decompress(const QString& path, const FileExpectations& expected, QString* mismatch) {
    if (hasAborted) return false;
    const QString output = unpacked_name(path);
    UnpackResult result;
    if (output.isEmpty()) {
        result.error = QStringLiteral("%1 does not end in .bz").arg(path);
    } else {
        result = bz2_unpack_file(path, output, expected, [&] {
            // Logged here, from inside the unpacking, so a file that cannot be opened gets no line.
            if (logger) logger->debug("bz2Decompress", unpacking_line(path));
        });
        if (result.ok && !QFile::remove(path)) {
            result.ok = false;
            result.error = QStringLiteral("cannot delete %1").arg(path);
        }
    }
    if (result.ok) return true;
    if (result.mismatch && mismatch) {
        QFile::remove(path);
        *mismatch = result.error;
        return false;
    }
    LOG_ERROR(logger, cannot_unpack_line(path), result.error);
    return abort(format_text(text(QStringLiteral("msg_error_extract")), {path}),
                 abort_sentence(output.isEmpty() ? path : output, FailureKind::CannotUnpack), path);
}

namespace {

// The patch list, the manifest: a larger body is a wrong URL, not something to hold in memory.
constexpr qint64 MAX_TEXT = 64 * 1024 * 1024;

// The name a player knows a URL's file by.
QString shown_name(const QString& url) {
    const QString name = QUrl(url).fileName();
    return name.isEmpty() ? url : name;
}

}  // namespace

QueueHost::Resolved Patcher::_ensure_resolves(const QString& url, const dns::Lookup& lookup,
                                              Failure* failure) {
    if (lookup.ok) return Resolved::Yes;
    const QString host = QUrl(url).host(QUrl::FullyEncoded);
    if (!lookup.fallback && !isInterruptionRequested()) {
        if (!_dns_overridden)
            switchResolvers(__func__, {},
                            QStringLiteral("DNS lookup failed for %1: %2. Overriding DNS and retrying.")
                                .arg(host, lookup.error));
        // The system's answer, before a switch made now or by another file's lookup meanwhile.
        if (dns::switched()) return Resolved::LookAgain;
    }
    *failure = {isInterruptionRequested() ? FailureKind::Interrupted : FailureKind::Unreachable,
                QStringLiteral("cannot resolve %1: %2").arg(host, lookup.error)};
    return Resolved::No;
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

// A text alone is a queue of one: the client files' engine, scheduler and lines, with no
// retry but the one the switch of resolvers buys, and no line or bar of its own.
std::optional<QByteArray> Patcher::fetchText(const QString& remote, qint64 limit, const char* routine,
                                             bool utf8, bool absentIsAnswer, Failure* failure,
                                             const QString& path, const QStringList& mirrors) {
    if (hasAborted) return std::nullopt;
    QueueDownload::Item item;
    item.name = path.isEmpty() ? shown_name(remote) : path;  // as a mirror's line names it
    item.remote = remote;
    item.plan.target = item.name;
    item.textLimit = limit;
    item.utf8 = utf8;
    item.absentIsAnswer = absentIsAnswer;
    item.path = path;
    QueueDownload::Role role;
    if (!path.isEmpty()) role.mirrors = mirrors;
    role.routine = routine;
    role.clientFiles = false;
    role.abortsRun = false;
    role.maxRetries = 0;
    std::vector<QueueDownload::Item> items;
    items.push_back(std::move(item));
    QueueDownload one(*this, engine(), std::move(items), role);
    if (!one.run()) {
        *failure = one.failure();
        return std::nullopt;
    }
    lastFinalUrl = one.finalUrl(0);
    lastOverHttps = one.overHttps(0);
    return one.text(0);
}

QString Patcher::downloadString(const QString& remote, qint64 limit) {
    Failure failure;
    lastFetchFailure.reset();
    lastBody.clear();
    const std::optional<QByteArray> body =
        fetchText(remote, limit >= 0 ? limit : MAX_TEXT, __func__, true, false, &failure);
    if (!body) {
        lastFetchFailure = failure.kind;
        if (!hasAborted)
            LOG_ERROR(logger, QStringLiteral("Impossibile scaricare %1").arg(remote), failure.detail);
        return {};
    }
    lastBody = *body;
    QString text;
    decode_utf8(lastBody, &text);
    return text;
}

// A file alone is a queue of one: the same retries, resume, lines and reports as a client
// file's, without the queue's "file k of n".
bool Patcher::downloadFile(const QString& remote, const QString& local, bool forceExtract,
                           const FileExpectations& expected, bool mirrored) {
    if (hasAborted) return false;
    QueueDownload::Item item = plan_queue_item(local, remote);
    if (forceExtract) item.plan.unpack = true;  // a name without ".bz" is unpacked into itself
    item.plan.expected = expected;
    QueueDownload::Role role;
    role.clientFiles = false;
    // Code run unchecked must not come from a mirror: only a file its signed hash decides does.
    if (mirrored && expected.sha256 && remote.startsWith(Config::patchBaseUrl)) {
        item.path = remote.mid(Config::patchBaseUrl.size());
        role.mirrors = fileMirrors(Config::patchBaseUrl);
    }
    std::vector<QueueDownload::Item> items;
    items.push_back(std::move(item));
    QueueDownload one(*this, engine(), std::move(items), role);
    if (!one.run()) return false;
    lastFinalUrl = one.finalUrl(0);
    lastOverHttps = one.overHttps(0);
    return true;
}
