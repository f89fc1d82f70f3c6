// Unpacking a large bzip2 file: bz2Decompress (every core) and the decoder on one thread,
// against bzip2 -dc > file and lbzip2 -dc -n <cores> > file, side by side; and the peak memory
// of an unpacking in a process of its own.
//   bench_bz2 [--mib 200] [--repeat 2]   (--mib: size of the compressed file)
#include <bzlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <QCoreApplication>
#include <random>
#include <thread>

#include "bench_util.h"
#include "config/config.h"
#include "patcher/codec/bz2_stream.h"
#include "patcher/disk/file_codec.h"
#include "patcher/run/worker.h"

namespace {

// A bzip2 file of about `compressedBytes`, from bytes of a skewed 16-letter alphabet (bzip2
// halves them, so it has real work to do on both sides).
bool write_bz2(const QString& path, qint64 compressedBytes, qint64* rawBytes) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    // Zeroed fields leave the allocator pointers null, so bzlib falls back to malloc and free.
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) return false;
    // The fixed seed makes each run with the same --mib compress the same bytes, so timings of
    // separate runs can be compared.
    std::mt19937_64 rng(42);
    std::vector<char> in(1 << 20), buf(1 << 20);
    *rawBytes = 0;
    qint64 written = 0;
    int action = BZ_RUN;
    for (;;) {
        // Input is refilled only once the compressor has taken all of it, because next_in points
        // straight into `in`. The size test sits here too, so the file overshoots the target by
        // whatever is still held inside the compressor when finishing starts.
        if (action == BZ_RUN && s.avail_in == 0) {
            if (written >= compressedBytes) {
                action = BZ_FINISH;
            } else {
                for (char& c : in) {
                    const auto r = rng();
                    // ANDing two random 4-bit numbers leaves each index bit set one time in four.
                    // Index 0, 'e', therefore comes up in 81 of 256 draws and index 15, 'w', in 1
                    // of 256. A low byte of 0x6C gives 12 & 6 = 4, the letter 'i'.
                    c = "etaoinshrdlucmfw"[(r & 15) & ((r >> 4) & 15)];
                }
                s.next_in = in.data();
                s.avail_in = in.size();
                *rawBytes += in.size();
            }
        }
        s.next_out = buf.data();
        s.avail_out = buf.size();
        const int rc = BZ2_bzCompress(&s, action);
        // The whole buffer is offered again before each call, so what is no longer free is exactly
        // what this call produced, often nothing while a block fills.
        const qint64 n = buf.size() - s.avail_out;
        if (n > 0 && out.write(buf.data(), n) != n) return false;
        written += n;
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) return false;
    }
    BZ2_bzCompressEnd(&s);
    return true;
}

// The unpacking's own loop with a chosen number of decoding threads.
bool unpack_with(const QString& path, const QString& output, unsigned threads) {
    QFile in(path), out(output);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered) || !out.open(QIODevice::WriteOnly))
        return false;
    // The decoder is declared after `out` and so destroyed before it, which keeps the file the
    // sink writes to alive for the decoder's whole life. A short write makes the sink return
    // false.
    Bz2StreamDecoder decoder(
        [&](const char* data, std::size_t size) {
            return out.write(data, static_cast<qint64>(size)) == static_cast<qint64>(size);
        },
        threads);
    std::vector<char> buf(256 * 1024);
    for (;;) {
        const qint64 n = in.read(buf.data(), static_cast<qint64>(buf.size()));
        if (n < 0) return false;
        if (n == 0) break;
        if (!decoder.feed(buf.data(), static_cast<std::size_t>(n))) return false;
    }
    return decoder.finish();
}

// Totals are cumulative, so callers subtract two readings. RUSAGE_SELF covers all threads of this
// process; RUSAGE_CHILDREN counts a child only after it has ended and been waited for.
double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Wall and processor seconds of one run, the best wall time kept.
struct Timing {
    // A negative wall time means no run has been kept yet. The processor time belongs to the
    // fastest run and is not a minimum of its own: keep(2.0, 3.0) then keep(1.8, 3.4) leaves 1.8
    // and 3.4.
    double wall = -1, cpu = 0;
    void keep(double w, double c) {
        if (wall < 0 || w < wall) wall = w, cpu = c;
    }
};

// `f` returns its wall seconds, or a negative number on failure, which leaves `t` untouched. With
// RUSAGE_CHILDREN it must have waited for its child before returning, or that child's time is
// missed.
template <class F>
bool measure(Timing& t, int who, F f) {
    const double c = cpu_seconds(who);
    const double w = f();
    if (w < 0) return false;
    t.keep(w, cpu_seconds(who) - c);
    return true;
}

// On Linux this is in KiB, and it is a high-water mark that never falls, which is why the
// unpacking is measured in a fresh process.
long peak_kib() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_maxrss;
}

// In a process of its own: the peak resident size before and after one bz2_unpack_file.
int measure_memory(const QString& path) {
    const long before = peak_kib();
    const UnpackResult r = bz2_unpack_file(path, path + ".out");
    QFile::remove(path + ".out");
    if (!r.ok) {
        std::fprintf(stderr, "bench: unpacking failed: %s\n", qPrintable(r.error));
        return 1;
    }
    // The parent splits this line at the space, so nothing else may go to standard output in this
    // mode.
    std::printf("%ld %ld\n", before, peak_kib());
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    // The child started at the end of main takes this branch, before any scratch folder or test
    // data is made.
    if (args.size() == 3 && args[1] == "--memory-of") return measure_memory(args[2]);
    const qint64 mib = bench::arg_value(args, "--mib", 200);
    const int repeat = static_cast<int>(bench::arg_value(args, "--repeat", 2));
    // hardware_concurrency may return 0 when the count is unknown.
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

    bench::Scratch scratch("bz2");
    const QString source = scratch.file("source.bin.bz");
    qint64 raw = 0;
    std::fprintf(stderr, "bench: compressing about %lld MiB of bzip2 -9 data\n", mib);
    if (!write_bz2(source, mib << 20, &raw)) {
        std::fprintf(stderr, "bench: cannot write %s\n", qPrintable(source));
        return 1;
    }
    const double compressed = QFile(source).size() / 1048576.0;

    const QString plain = scratch.file("tool.bin");
    const QString single = scratch.file("single.bin");
    const QString input = scratch.file("data.bin.bz");
    bench::timed_run("cat", {source});  // into the page cache
    PatcherCommunication comm;
    Patcher patcher(&comm);
    const QString lbzipThreads = QString::number(cores);
    // Turns alternate so that all meet the same load from the rest of the machine.
    Timing bzip2, lbzip2, ours, one;
    for (int i = 0; i < repeat; ++i) {
        bool ok = measure(bzip2, RUSAGE_CHILDREN, [&] {
            return bench::timed_run("bzip2", {"-dc", source}, plain);
        });
        QFile::remove(plain);
        ok = ok && measure(lbzip2, RUSAGE_CHILDREN, [&] {
                 return bench::timed_run("lbzip2", {"-dc", "-n", lbzipThreads, source}, plain);
             });
        QFile::remove(plain);
        QFile::remove(scratch.file("data.bin"));
        // bz2Decompress deletes its input: give it a second name for the same bytes.
        if (link(QFile::encodeName(source).constData(), QFile::encodeName(input).constData()) != 0) {
            // link fails if the name still exists, so each round relies on bz2Decompress having
            // removed it in the round before.
            std::perror("bench: link");
            return 1;
        }
        if (!ok) return 1;
        ok = measure(ours, RUSAGE_SELF,
                     [&] { return bench::timed([&] { return patcher.bz2Decompress(input); }); });
        if (!ok) {
            // bz2Decompress reports only success or failure here; unpacking the source again
            // obtains an error text to print.
            const UnpackResult r = bz2_unpack_file(source, scratch.file("again.bin"));
            std::fprintf(stderr, "bench: bz2Decompress failed; unpacked again: %s\n",
                         r.ok ? "fine" : qPrintable(r.error));
            return 1;
        }
        QFile::remove(single);
        ok = measure(one, RUSAGE_SELF,
                     [&] { return bench::timed([&] { return unpack_with(source, single, 1); }); });
        if (!ok) {
            std::fprintf(stderr, "bench: the decoder on one thread failed\n");
            return 1;
        }
    }
    // Outputs of the last round are still there to check. Only their sizes are compared, not their
    // bytes.
    if (QFile(scratch.file("data.bin")).size() != raw || QFile(single).size() != raw) {
        std::fprintf(stderr, "bench: an unpacking wrote the wrong size\n");
        return 1;
    }
    QFile::remove(single);

    const double out = raw / 1048576.0;
    std::printf("bz2: %u cores; %.0f MiB compressed, %.0f MiB unpacked; best of %d\n", cores, compressed, out,
                repeat);
    // Rates count unpacked bytes. Processor over wall time gives the cores kept busy: 6 s of cpu
    // in 3 s is 2.00.
    auto line = [&](const char* what, const Timing& t) {
        std::printf("bz2:   %-30s %7.3f s  %6.1f MiB/s out  cpu %7.3f s (%.2f cores)\n", what, t.wall,
                    out / t.wall, t.cpu, t.cpu / t.wall);
    };
    line("bzip2 -dc > file", bzip2);
    line(qPrintable(QString("lbzip2 -dc -n %1 > file").arg(cores)), lbzip2);
    line("bz2Decompress (all cores)", ours);
    line("decoder on one thread", one);
    // All sides unpack the same bytes, so throughput ratios are inverted times: 10 s against 5 s
    // gives 2.00. The lbzip2 line divides the other way, so there lower is better.
    std::printf("bz2: throughput against bzip2 -d %.2f (target >= 1.8 on 2 cores)\n", bzip2.wall / ours.wall);
    std::printf("bz2: time against lbzip2 %.2f (target <= 1.15)\n", ours.wall / lbzip2.wall);
    std::printf("bz2: one thread, throughput against bzip2 -d %.2f (target >= 1.0)\n", bzip2.wall / one.wall);
    std::fflush(stdout);

    QProcess child;
    child.start(QCoreApplication::applicationFilePath(), {"--memory-of", source});
    if (!child.waitForFinished(-1) || child.exitCode() != 0) {
        std::fprintf(stderr, "bench: the memory run failed (%s): %s\n", qPrintable(child.errorString()),
                     child.readAllStandardError().constData());
        return 1;
    }
    // An output of "20480 61440" becomes 20 and 60 MiB, reported as 40 MiB above 20.
    const QStringList kib = QString::fromLatin1(child.readAllStandardOutput()).split(' ');
    const double baseMiB = kib.value(0).toDouble() / 1024, peakMiB = kib.value(1).toDouble() / 1024;

    std::printf("bz2: peak memory of the unpacking %.1f MiB above the process's %.1f MiB (target < 64)\n",
                peakMiB - baseMiB, baseMiB);
    return 0;
}
