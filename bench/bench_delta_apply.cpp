// Applying a delta to a large reference: wall time and peak memory. The reference (--mib, default
// 1024) is mapped, so its pages count as file cache, not as the launcher's own memory: the figure
// that matters is the peak of anonymous memory (RssAnon), sampled every 5 ms while the delta is
// applied, against the 128 MiB target.
//   bench_delta_apply [--mib 1024]
#include <QCoreApplication>
#include <QFile>
#include <QStringList>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>

#include "bench_util.h"
#include "patcher/disk/delta_file_sink.h"
#include "patcher/disk/file_codec.h"

namespace {

// Makes a noise file and a changed copy, has zstd write the delta between them, then feeds that
// delta to DeltaFileSink in small pieces while a second thread samples memory. The main thread and
// the sampler share only two atomics, the stop flag and the peak. Memory figures come from the
// kernel's status text by field prefix, in KiB, or -1 when the file or field can't be read.
qint64 status_kib(const char* field) {
    QFile f("/proc/self/status");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    for (const QByteArray& line : f.readAll().split('\n'))
        if (line.startsWith(field))
            return line.mid(static_cast<int>(qstrlen(field))).trimmed().split(' ')[0].toLongLong();
    return -1;
}

// The change of the launcher benchmark, scaled: 40 replaced 64 KiB regions, 10 insertions of
// 4 KiB, 2 MiB appended.
bool change(const QString& from, const QString& to, qint64 bytes) {
    QFile in(from), out(to);
    if (!in.open(QIODevice::ReadOnly) || !out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // For 1024 MiB a step is 21474836 bytes, and 50 of them leave 24 bytes over, which the readAll
    // after the loop copies.
    const qint64 step = bytes / 50;
    QByteArray block;
    for (int i = 0; i < 50; ++i) {
        block = in.read(step);
        if (i < 40) {
            QByteArray fresh(65536, '\0');
            for (int k = 0; k < fresh.size(); ++k) fresh[k] = static_cast<char>((k * 131 + i * 7) ^ (k >> 3));
            // The block keeps its length only if step / 3 + 65536 fits within step, that is from
            // 98304 bytes, which a reference of 5 MiB or more gives.
            block.replace(step / 3, 65536, fresh);
        } else {
            block.insert(step / 2, QByteArray(4096, static_cast<char>('a' + i)));
        }
        if (out.write(block) != block.size()) return false;
    }
    out.write(in.readAll());
    QByteArray tail(2 << 20, 't');
    return out.write(tail) == tail.size();
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const int i = args.indexOf("--mib");
    const qint64 mib = i >= 0 && i + 1 < args.size() ? args[i + 1].toLongLong() : 1024;
    bench::Scratch scratch("delta_apply");
    const QString ref = scratch.file("pack.kpk"), next = scratch.file("next.kpk"),
                  delta = scratch.file("delta.zst");
    std::printf("bench_delta_apply: %lld MiB reference\n", static_cast<long long>(mib));
    if (!bench::write_noise(ref, mib << 20) || !change(ref, next, mib << 20)) return 1;
    const double made =
        bench::timed_run("zstd", {"-q", "-f", "-3", "--long=31", "--patch-from=" + ref, next, "-o", delta});
    if (made < 0) return 1;
    // Taken before the new file is removed, since this fingerprint is all that remains of it to
    // check the result against.
    const QString crc = fingerprint_text(*crc32_of_file(next));
    QFile::remove(next);
    QFile d(delta);
    if (!d.open(QIODevice::ReadOnly)) return 1;
    const QByteArray body = d.readAll();
    std::printf("  delta %lld bytes, made by zstd -3 --long=31 --patch-from in %.2f s\n",
                static_cast<long long>(body.size()), made);

    // Read after the delta is loaded, so the bytes of body belong to the baseline and not to the
    // growth.
    const qint64 before = status_kib("RssAnon:");
    std::atomic<bool> done{false};
    std::atomic<qint64> peak{before};
    std::thread sampler([&] {
        while (!done) {
            const qint64 now = status_kib("RssAnon:");
            // Separate load and store are enough because this thread is the sole writer once it
            // runs.
            if (now > peak) peak = now;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    DeltaFileSink::Options o;
    o.target = ref;
    o.expected.crc = crc;
    bool ok = false;
    const auto start = std::chrono::steady_clock::now();
    {
        DeltaFileSink sink(o);
        ok = sink.begin(body.size());
        // A body of 40000 bytes goes in as 16384, 16384 and 7232; the first failed write ends the
        // loop.
        for (int at = 0; ok && at < body.size(); at += 16384)
            ok = sink.write(body.constData() + at, std::min(16384, body.size() - at));
        ok = ok && sink.install();
        if (!ok) std::fprintf(stderr, "bench_delta_apply: %s\n", qPrintable(sink.error()));
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    done = true;
    // Joined before any return, as destroying a joinable std::thread ends the process; a failed
    // apply therefore waits in ok until here.
    sampler.join();
    if (!ok) return 1;
    const double extra = (peak - before) / 1024.0;
    std::printf(
        "  applied in %.2f s; anonymous memory: %.1f MiB before, peak %.1f MiB (+%.1f MiB); "
        "VmHWM %.1f MiB (mapped files included)\n",
        seconds, before / 1024.0, peak / 1024.0, extra, status_kib("VmHWM:") / 1024.0);
    // A missed target is only printed; the exit code stays 0.
    std::printf("  target: under 128 MiB beyond the mapped files: %s\n", extra < 128 ? "met" : "MISSED");
    return 0;
}
