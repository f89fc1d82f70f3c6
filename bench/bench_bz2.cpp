// bz2Decompress of a large bzip2 file against bzip2 -dc > file.
//   bench_bz2 [--mib 200] [--repeat 2]   (--mib: size of the compressed file)
#include <bzlib.h>
#include <unistd.h>

#include <QCoreApplication>
#include <random>

#include "bench_util.h"
#include "config/config.h"
#include "patcher/patcher.h"

namespace {

// A bzip2 file of about `compressedBytes`, from bytes of a skewed 16-letter alphabet (bzip2
// halves them, so it has real work to do on both sides).
bool write_bz2(const QString& path, qint64 compressedBytes, qint64* rawBytes) {
    QFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    bz_stream s{};
    if (BZ2_bzCompressInit(&s, 9, 0, 0) != BZ_OK) return false;
    std::mt19937_64 rng(42);
    std::vector<char> in(1 << 20), buf(1 << 20);
    *rawBytes = 0;
    qint64 written = 0;
    int action = BZ_RUN;
    for (;;) {
        if (action == BZ_RUN && s.avail_in == 0) {
            if (written >= compressedBytes) {
                action = BZ_FINISH;
            } else {
                for (char& c : in) {
                    const auto r = rng();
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
        const qint64 n = buf.size() - s.avail_out;
        if (n > 0 && out.write(buf.data(), n) != n) return false;
        written += n;
        if (rc == BZ_STREAM_END) break;
        if (rc != BZ_RUN_OK && rc != BZ_FINISH_OK) return false;
    }
    BZ2_bzCompressEnd(&s);
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = bench::arg_value(args, "--mib", 200);
    const int repeat = static_cast<int>(bench::arg_value(args, "--repeat", 2));

    bench::Scratch scratch("bz2");
    const QString source = scratch.file("source.bin.bz");
    qint64 raw = 0;
    std::fprintf(stderr, "bench: compressing about %lld MiB of bzip2 data\n", mib);
    if (!write_bz2(source, mib << 20, &raw)) return 1;
    const double compressed = QFile(source).size() / 1048576.0;

    const QString plain = scratch.file("bzip2.bin");
    const QString input = scratch.file("data.bin.bz");
    bench::timed_run("cat", {source});  // into the page cache
    PatcherCommunication comm;
    Patcher patcher(&comm);
    // Turns alternate so that both meet the same load from the rest of the machine.
    double bzip2 = -1, ours = -1;
    for (int i = 0; i < repeat; ++i) {
        const double b = bench::timed_run("bzip2", {"-dc", source}, plain);
        QFile::remove(plain);
        QFile::remove(scratch.file("data.bin"));
        // bz2Decompress deletes its input: give it a second name for the same bytes.
        if (link(QFile::encodeName(source).constData(), QFile::encodeName(input).constData()) != 0) return 1;
        const double o = bench::timed([&] { return patcher.bz2Decompress(input); });
        if (b < 0 || o < 0) return 1;
        bzip2 = bzip2 < 0 ? b : std::min(bzip2, b);
        ours = ours < 0 ? o : std::min(ours, o);
    }
    if (bzip2 < 0 || ours < 0) return 1;
    if (QFile(scratch.file("data.bin")).size() != raw) {
        std::fprintf(stderr, "bench: bz2Decompress wrote the wrong size\n");
        return 1;
    }
    std::printf(
        "bz2: %.0f MiB compressed (%.0f MiB unpacked), bz2Decompress %.3f s (%.1f MiB/s out), "
        "bzip2 -dc > file %.3f s (%.1f MiB/s out): throughput ratio %.2f (target >= 0.95)\n",
        compressed, raw / 1048576.0, ours, raw / 1048576.0 / ours, bzip2, raw / 1048576.0 / bzip2,
        bzip2 / ours);
    return 0;
}
