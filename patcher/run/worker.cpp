#include "patcher/run/worker.h"

#include <QFile>

#include "config/config.h"
#include "config/logger.h"
#include "config/translations.h"
#include "patcher/disk/file_codec.h"
#include "patcher/net/transfer.h"
#include "patcher/net/transfer_engine.h"
#include "patcher/run/log_lines.h"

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

void Patcher::watchSilence(const QString& what) {
    silentWhat = what;
    silence.start(SilenceWatch::Clock::now());
}

void Patcher::heardBytes() {
    if (silence.heard(SilenceWatch::Clock::now()) && !beforeSilence.isEmpty()) showCurrent(beforeSilence);
}

void Patcher::pollSilence() {
    if (!silence.due(SilenceWatch::Clock::now())) return;
    beforeSilence = lastCurrent;
    showCurrent({QStringLiteral("status_waiting"), {silentWhat}});
}

void Patcher::endSilence() {
    if (silence.stop() && !beforeSilence.isEmpty()) showCurrent(beforeSilence);
}

Transfer& Patcher::transfer() {
    if (!transferImpl) {
        // Polled about once a second while a transfer waits: the moment to tell of a silence.
        transferImpl = std::make_unique<Transfer>([this] {
            pollSilence();
            return isInterruptionRequested();
        });
    }
    transferImpl->setLimits(transferLimits());
    transferImpl->setCaFile(Config::caFile);
    return *transferImpl;
}

Transfer::Limits Patcher::transferLimits() const {
    Transfer::Limits limits;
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
