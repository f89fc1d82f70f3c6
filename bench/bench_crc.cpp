// getCRC32 over a large file in the page cache against reading it with cat > /dev/null.
//   bench_crc [--mib 1024] [--repeat 3]
#include <QCoreApplication>

#include "bench_util.h"
#include "config/config.h"
#include "patcher/run/worker.h"

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = bench::arg_value(args, "--mib", 1024);
    const int repeat = static_cast<int>(bench::arg_value(args, "--repeat", 3));

    bench::Scratch scratch("crc");
    const QString file = scratch.file("data.bin");
    if (!bench::write_noise(file, mib << 20)) return 1;
    bench::timed_run("cat", {file});  // into the page cache

    PatcherCommunication comm;
    // The patcher is never started as a run; getCRC32 is called directly from this thread.
    Patcher patcher(&comm);
    QString fingerprint;
    const double cat = bench::best_of(repeat, [&] { return bench::timed_run("cat", {file}); });
    const double crc = bench::best_of(repeat, [&] {
        return bench::timed([&] {
            // A missing fingerprint becomes an empty string, which makes the timed function report
            // failure instead of a very fast run.
            fingerprint = patcher.getCRC32(file).value_or(QString());
            return !fingerprint.isEmpty();
        });
    });
    // A negative time marks a failed side, and dividing by it would print a meaningless ratio.
    if (cat < 0 || crc < 0) return 1;
    // The ratio is time over time, so lower is better: 0.60 s against 0.50 s for cat gives 1.20,
    // within the target.
    std::printf(
        "crc: %lld MiB, getCRC32 %.3f s (%.0f MiB/s, %s), cat > /dev/null %.3f s (%.0f MiB/s): "
        "ratio %.2f (target <= 1.3)\n",
        mib, crc, mib / crc, qPrintable(fingerprint), cat, mib / cat, crc / cat);
    return 0;
}
