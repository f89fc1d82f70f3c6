/*
 * Spreads the CRC-32 of a list of files over a pool of threads, and finds by a dry run of the
 * queue builder which names will need a fingerprint. Workers claim indexes from a shared atomic
 * counter and write into their own result slots, while the calling thread sleeps on a condition
 * variable and runs the progress and byte callbacks itself. The mutex guards only `done`; the
 * index and byte counters are atomic.
 */
#include "patcher/disk/fingerprints.h"

#include <QSet>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "patcher/disk/file_codec.h"

std::vector<std::optional<std::uint32_t>> crc32_of_files(const QStringList& names, unsigned threads,
                                                         const std::function<void(int done)>& progress,
                                                         const std::function<bool()>& stop,
                                                         const std::function<void(qint64 bytes)>& bytesRead) {
    const int count = names.size();
    std::vector<std::optional<std::uint32_t>> results(static_cast<std::size_t>(count));
    if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
    threads = std::min<unsigned>(threads, static_cast<unsigned>(std::max(1, count)));

    std::atomic<int> next{0};
    std::mutex m;
    std::condition_variable changed;
    int done = 0;
    std::atomic<qint64> read{0};
    auto work = [&] {
        for (int i; (i = next++) < count;) {
            // A file passed over still counts as done below; otherwise the reporting loop would
            // wait forever after a stop.
            if (!stop || !stop())
                results[static_cast<std::size_t>(i)] =
                    crc32_of_file(names[i], stop, bytesRead ? &read : nullptr);
            {
                std::lock_guard<std::mutex> lock(m);
                ++done;
            }
            changed.notify_one();
        }
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) pool.emplace_back(work);
    for (int reported = 0; reported < count;) {
        int now;
        {
            std::unique_lock<std::mutex> lock(m);
            const auto moved = [&] { return done > reported; };
            if (bytesRead)
                changed.wait_for(lock, std::chrono::milliseconds(BYTES_REPORT_MS), moved);
            else
                changed.wait(lock, moved);
            now = done;
        }
        if (bytesRead) bytesRead(read.load());
        // Several files may finish between two wakes: with `reported` 2 and `now` 5, progress gets
        // 3, 4 and 5. After a timeout with nothing finished the two are equal and nothing is
        // reported.
        while (reported < now)
            if (progress)
                progress(++reported);
            else
                ++reported;
    }
    for (std::thread& t : pool) t.join();
    return results;
}

QStringList names_to_fingerprint(const QVector<QPair<QString, QString>>& entries, const QueueRules& rules,
                                 const std::function<bool(const QString& name)>& exists) {
    // The builder asks for a fingerprint whatever the earlier answers were, so a dry run with
    // a stand-in value asks for the same names.
    QStringList names;
    QSet<QString> seen;
    QueueProbe probe;
    probe.exists = exists;
    probe.fingerprint = [&](const QString& name) {
        if (!seen.contains(name)) {
            seen.insert(name);
            names << name;
        }
        return std::optional<QString>(QString());
    };
    // The queue it returns is dropped; only its calls to the probe matter.
    build_download_queue(entries, rules, probe);
    return names;
}
