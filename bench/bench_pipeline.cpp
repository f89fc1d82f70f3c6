// The download queue's throughput on one large file from nginx on loopback, the way a run
// meets it (updateFiles: transfer, unpacking while downloading, fingerprinting, flush, install):
// a pack against `curl -s URL | lbzip2 -d -n <cores> > file`, and an uncompressed file
// against `curl -s -o file`, each reference followed by an fsync of its file (`sync FILE`).
//   bench_pipeline [--mib 1024] [--repeat 3] [--data DIR]
// --data keeps the generated files in DIR and reuses them on the next run.
#include <unistd.h>

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <thread>

#include "bench_util.h"
#include "config/config.h"
#include "config/projects.h"
#include "patcher/disk/file_codec.h"
#include "patcher/run/worker.h"

namespace {

QString crc_text(const QString& path) {
    const auto crc = crc32_of_file(path);
    return crc ? fingerprint_text(*crc) : QString();
}

// updateFiles of a one-entry list, from an empty folder; seconds, or -1 when it failed.
double run_queue(const QString& client, const QString& base, const QString& name, const QString& crc) {
    QDir(client).removeRecursively();
    QDir().mkpath(client);
    ::sync();
    const QString previous = QDir::currentPath();
    QDir::setCurrent(client);
    PatcherCommunication comm;
    Patcher patcher(&comm);
    patcher.patchFile = PatchList();
    patcher.patchFile->insert(name, crc);
    const double s = bench::timed([&] { return patcher.updateFiles(base); });
    const bool ok = s >= 0 && crc_text(name) == crc && QDir().entryList(QDir::Files).size() == 1;
    QDir::setCurrent(previous);
    return ok ? s : -1;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = bench::arg_value(args, "--mib", 1024);
    const int repeat = static_cast<int>(bench::arg_value(args, "--repeat", 3));
    const int dataAt = args.indexOf("--data");
    Config::load(*find_project("velk"));
    Config::fallbackDnsServers = QStringList{QStringLiteral("127.0.0.1:9")};
    Config::clientRepair = true;  // a pack is looked at only in repair mode
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());

    bench::Scratch scratch("pipeline");
    const QString data = dataAt >= 0 && dataAt + 1 < args.size() ? QDir(args[dataAt + 1]).absolutePath()
                                                                 : scratch.file("data");
    const QString www = data + "/www";
    const QString pack = "world" + Config::packExtension, plain = "plain.bin";
    QDir().mkpath(www);
    const QString stamp = data + QStringLiteral("/made-%1").arg(mib);
    if (!QFile::exists(stamp)) {
        std::fprintf(stderr, "bench: writing %lld MiB twice and packing one with lbzip2 -9\n", mib);
        if (!bench::write_text(www + "/" + pack, mib << 20, 0) ||
            !bench::write_noise(www + "/" + plain, mib << 20))
            return 1;
        if (bench::timed_run("sh", {"-c", "lbzip2 -9 -n \"$1\" -c \"$2\" > \"$2.bz\" && rm \"$2\"", "sh",
                                    QString::number(cores), www + "/" + pack}) < 0)
            return 1;
        QFile(stamp).open(QIODevice::WriteOnly);
    }
    // The list's values: the unpacked pack's CRC-32 comes from its decoded bytes.
    const QString packCrc = [&] {
        const QString out = scratch.file("unpacked");
        if (bench::timed_run("sh",
                             {"-c", "lbzip2 -d -c \"$1\" > \"$2\"", "sh", www + "/" + pack + ".bz", out}) < 0)
            return QString();
        const QString crc = crc_text(out);
        QFile::remove(out);
        return crc;
    }();
    const QString plainCrc = crc_text(www + "/" + plain);
    if (packCrc.isEmpty() || plainCrc.isEmpty()) return 1;

    const QString serve = QStringLiteral(SOURCE_DIR "/scripts/lib/nginx-serve");
    const int port = free_loopback_port();
    for (QString dir = www; QFileInfo(dir).path() != dir; dir = QFileInfo(dir).path())
        QFile::setPermissions(dir, QFile::permissions(dir) | QFileDevice::ReadOther | QFileDevice::ExeOther);
    if (bench::timed_run(serve, {"start", www, QString::number(port), scratch.file("nginx")}) < 0) return 1;
    struct Stop {
        QString serve, state;
        ~Stop() { bench::timed_run(serve, {"stop", state}); }
    } stop{serve, scratch.file("nginx")};
    const QString base = QStringLiteral("http://127.0.0.1:%1/").arg(port);
    const QString client = scratch.file("client"), out = scratch.file("curl.out");

    double oursPack = -1, refPack = -1, oursPlain = -1, refPlain = -1;
    auto best = [](double& b, double s) {
        if (s >= 0 && (b < 0 || s < b)) b = s;
        return s >= 0;
    };
    for (int i = 0; i < repeat; ++i) {
        // Turns alternate so that both meet the same load from the rest of the machine.
        QFile::remove(out);
        ::sync();
        // The references end with their file on the disk, as the queue's files do.
        if (!best(refPack,
                  bench::timed_run(
                      "sh", {"-c", "curl -fsS \"$1\" | lbzip2 -d -n \"$2\" > \"$3\" && sync -- \"$3\"", "sh",
                             base + pack + ".bz", QString::number(cores), out})))
            return 1;
        QFile::remove(out);
        if (!best(oursPack, run_queue(client, base, pack, packCrc))) {
            std::fprintf(stderr, "bench: the pack's run failed\n");
            return 1;
        }
        ::sync();
        if (!best(refPlain, bench::timed_run("sh", {"-c", "curl -fsS -o \"$1\" \"$2\" && sync -- \"$1\"",
                                                    "sh", out, base + plain})))
            return 1;
        QFile::remove(out);
        if (!best(oursPlain, run_queue(client, base, plain, plainCrc))) {
            std::fprintf(stderr, "bench: the plain file's run failed\n");
            return 1;
        }
    }
    QDir(client).removeRecursively();
    std::printf(
        "pack: %lld MiB unpacked, updateFiles %.2f s, curl | lbzip2 -d -n %u %.2f s: ratio %.2f (target <= "
        "1.1)\n",
        mib, oursPack, cores, refPack, oursPack / refPack);
    std::printf(
        "plain: %lld MiB, updateFiles %.2f s (%.0f MiB/s), curl -o %.2f s (%.0f MiB/s): rate ratio %.2f "
        "(target >= 0.9)\n",
        mib, oursPlain, mib / oursPlain, refPlain, mib / refPlain, refPlain / oursPlain);
    std::printf("best of %d each; command: BENCH=bench_pipeline scripts/bench %s\n", repeat,
                qPrintable(args.mid(1).join(' ')));
    return 0;
}
