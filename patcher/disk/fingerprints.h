#pragma once
#include <QStringList>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "patcher/release/queue.h"

// `bytesRead(bytes)`, when given, runs on the calling thread with the bytes read so far, at
// least every BYTES_REPORT_MS while files are read, so a check of a few huge files moves too.
constexpr int BYTES_REPORT_MS = 100;
// CRC-32 fingerprints of `names` (as crc32_of_file gives them), read on `threads` threads at
// once (0: one per core), returned in the order of `names`. `progress(done)` runs on the calling
// thread once for every file finished, with the count so far. Once `stop` (asked from every
// thread) holds, the files not yet read are passed over without a value.
std::vector<std::optional<std::uint32_t>> crc32_of_files(
    const QStringList& names, unsigned threads = 0, const std::function<void(int done)>& progress = {},
    const std::function<bool()>& stop = {}, const std::function<void(qint64 bytes)>& bytesRead = {});

// The names build_download_queue fingerprints for these entries, in list order, each once.
QStringList names_to_fingerprint(const QVector<QPair<QString, QString>>& entries, const QueueRules& rules,
                                 const std::function<bool(const QString& name)>& exists);
