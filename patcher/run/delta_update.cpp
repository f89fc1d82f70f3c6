// Deltas in the patch run: the index once per run, then for each queued file whose local copy
// is a delta's reference, the delta instead of the whole file. The queue fetches it like any
// other file; any failure leaves the file to the full download, counted as its first try.
// Beside it, the other optional text fetched before the queue: an unkeyed release's sizes.
#include <QFileInfo>
#include <algorithm>

#include "config/logger.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/fingerprints.h"
#include "patcher/release/queue.h"
#include "patcher/release/size_hints.h"
#include "patcher/run/worker.h"

namespace {

// The index lists one line per delta; a larger body is not an index.
constexpr qint64 MAX_INDEX = 16 * 1024 * 1024;
// release.json names every file of a release once, with its size.
constexpr qint64 MAX_SIZE_HINTS = 64 * 1024 * 1024;

}  // namespace

void Patcher::fetchDeltaIndex(const QString& mirror, const QStringList& queue) {
    deltaIndex = DeltaIndex();
    // A delta needs the file it applies to: a first install spares the index its round trip.
    const bool anyLocal = std::any_of(queue.begin(), queue.end(), [](const QString& queued) {
        return QFileInfo(installed_name(queued)).isFile();
    });
    if (!anyLocal) return;
    const QString path = QStringLiteral("deltas/index");
    const QString url = mirror + path;
    // A text like the list, with the fallback resolvers: an absent index means no deltas; any
    // other failure before the switch of resolvers switches them and asks once more: the index
    // is worth a try, not the run's retries. A source that lacks or fails it is moved off as for
    // a client file: a mirror's index only names deltas, whose results meet the file's checks.
    Failure failure;
    const std::optional<QByteArray> body =
        fetchText(url, MAX_INDEX, __func__, false, true, &failure, path, fileMirrors(mirror));
    if (body) {
        deltaIndex = DeltaIndex(*body);
        LOG_INFO(logger, QStringLiteral("Indice dei delta: %1 voci").arg(deltaIndex.size()));
    } else if (!hasAborted) {
        LOG_INFO(logger, QStringLiteral("Nessun indice dei delta da %1 (%2): scarico i file interi")
                             .arg(url, failure.detail));
    }
}

void Patcher::fetchSizeHints(const QString& mirror) {
    sizeHints.clear();
    // Only hints: an absent or broken file gives none, and says nothing.
    Failure failure;
    const std::optional<QByteArray> body =
        fetchText(mirror + QStringLiteral("release.json"), MAX_SIZE_HINTS, __func__, false, true, &failure);
    if (body) sizeHints = parse_size_hints(*body);
}

void Patcher::planDeltas(std::vector<QueueDownload::Item>& items, const QString& mirror,
                         const QHash<QString, std::optional<QString>>& fingerprints) {
    if (deltaIndex.isEmpty() || hasAborted || isInterruptionRequested()) return;
    auto candidate = [&](const QueueDownload::Item& item) {
        return item.refusal.isEmpty() && item.plan.expected.crc && deltaIndex.names(item.plan.target) &&
               QFileInfo(item.plan.target).isFile();
    };
    // A pack pulled by its index was not fingerprinted by the check: it is now, every core at
    // once, before any transfer runs.
    QStringList unknown;
    for (const QueueDownload::Item& item : items)
        if (candidate(item) && !fingerprints.contains(item.plan.target)) unknown << item.plan.target;
    const auto crcs = crc32_of_files(unknown);
    QHash<QString, std::optional<QString>> local = fingerprints;
    for (int i = 0; i < unknown.size(); ++i) {
        const auto& crc = crcs[static_cast<std::size_t>(i)];
        local.insert(unknown[i], crc ? std::optional<QString>(fingerprint_text(*crc)) : std::nullopt);
    }
    for (QueueDownload::Item& item : items) {
        if (!candidate(item)) continue;
        const std::optional<QString> crc = local.value(item.plan.target);
        if (!crc) continue;
        const DeltaLine* line = deltaIndex.find(item.plan.target, *crc, *item.plan.expected.crc);
        if (!line) continue;
        const QString path = url_encode_path(QStringLiteral("deltas/") + line->file);
        item.delta = QueueDownload::Item::Delta{mirror + path, path, line->size};
    }
}
