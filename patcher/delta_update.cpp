// Deltas in the patch run: the index once per run, then for each queued file whose local copy
// is a delta's reference, the delta instead of the whole file. Any failure leaves the file to
// the full download, which follows at once and is counted as that file's first try.
#include <QFileInfo>
#include <chrono>

#include "config/logger.h"
#include "config/translations.h"
#include "patcher/codec.h"
#include "patcher/delta_file.h"
#include "patcher/download.h"
#include "patcher/patcher.h"
#include "patcher/queue.h"
#include "patcher/transfer.h"

namespace {

using Clock = std::chrono::steady_clock;

// The index lists one line per delta; a larger body is not an index.
constexpr qint64 MAX_INDEX = 16 * 1024 * 1024;

}  // namespace

void Patcher::fetchDeltaIndex(const QString& mirror) {
    deltaIndex.clear();
    const QString url = mirror + QStringLiteral("deltas/index");
    MemorySink sink(MAX_INDEX);
    const Transfer::Result result = transfer().get(url, sink);
    if (!result.ok) {
        LOG_INFO(logger, QStringLiteral("Nessun indice dei delta da %1 (%2): scarico i file interi")
                             .arg(url, result.error));
        return;
    }
    deltaIndex = parse_delta_index(sink.body);
    LOG_INFO(logger, QStringLiteral("Indice dei delta: %1 voci").arg(deltaIndex.size()));
}

bool Patcher::deltaIndexNames(const QString& target) const {
    for (const DeltaLine& line : deltaIndex)
        if (line.name == target) return true;
    return false;
}

bool Patcher::installByDelta(const QString& mirror, const QString& queued,
                             const QHash<QString, std::optional<QString>>& fingerprints) {
    if (deltaIndex.isEmpty() || hasAborted || isInterruptionRequested()) return false;
    const QString target = queued.endsWith(QLatin1String(".bz")) ? unpacked_name(queued) : queued;
    const FileExpectations expected = expectationsFor(queued);
    if (!expected.crc) return false;
    const QString listCrc = *expected.crc;
    if (!QFileInfo(target).isFile()) return false;
    // A pack pulled by its index was not fingerprinted by the check: it is now.
    std::optional<QString> local =
        fingerprints.contains(target) ? fingerprints.value(target) : getCRC32(target);
    if (!local) return false;
    const DeltaLine* line = find_delta(deltaIndex, target, *local, listCrc);
    if (!line) return false;

    const QString url = mirror + url_encode_path(QStringLiteral("deltas/") + line->file);
    emit comm->progressCurrent(0);
    const QString statusTemplate = text(QStringLiteral("status_downloading"));
    const auto start = Clock::now();
    Clock::time_point lastStatus;
    int lastPercent = 0;
    auto showStatus = [&](qint64 received, Clock::time_point now) {
        const auto speed = speed_of(received, std::chrono::duration<double>(now - start).count());
        if (speed) emit comm->statusCurrent(format_text(statusTemplate, {target, speed->value, speed->unit}));
        lastStatus = now;
    };
    DeltaFileSink::Options options;
    options.target = target;
    options.expected = expected;
    qint64 received = 0;
    options.progress = [&](qint64 bytes, qint64 total) {
        received = bytes;
        const auto now = Clock::now();
        if (now - lastStatus >= std::chrono::milliseconds(100)) showStatus(bytes, now);
        const auto percent = percent_of(bytes, total);
        if (percent && *percent != lastPercent) {
            lastPercent = *percent;
            emit comm->progressCurrent(*percent);
        }
    };
    QString failure;
    {
        DeltaFileSink sink(options);
        const Transfer::Result result = transfer().get(url, sink);
        if (result.ok && sink.finish()) {
            showStatus(received, Clock::now());
        } else {
            failure = sink.error().isEmpty() ? result.error : sink.error();
            if (failure.isEmpty()) failure = QStringLiteral("the delta could not be applied");
        }
    }
    if (!failure.isEmpty()) {
        if (!isInterruptionRequested())
            LOG_INFO(logger, QStringLiteral("Delta per %1 non applicato (%2): scarico il file intero")
                                 .arg(target, failure));
        return false;
    }
    LOG_INFO(logger, QStringLiteral("%1 aggiornato con il delta %2").arg(target, url));
    return true;
}
