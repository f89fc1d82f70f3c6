// downloadFile of a large file from nginx on loopback against curl -s -o of the same URL.
// The worker's reports stay on, counted by a receiver as the window would take them.
//   bench_download [--mib 1024] [--repeat 5]
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QCoreApplication>

#include "bench_util.h"
#include "config/config.h"
#include "patcher/net/dns.h"
#include "patcher/run/worker.h"

namespace {

double cpu_seconds(int who) {
    rusage u{};
    getrusage(who, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    const qint64 mib = bench::arg_value(args, "--mib", 1024);
    const int repeat = static_cast<int>(bench::arg_value(args, "--repeat", 5));
    Config::fallbackDnsServers = QStringList{QStringLiteral("127.0.0.1:9")};

    bench::Scratch scratch("download");
    QDir().mkpath(scratch.file("www"));
    QDir().mkpath(scratch.file("client"));
    if (!bench::write_noise(scratch.file("www/data.bin"), mib << 20)) return 1;

    const QString serve = QStringLiteral(SOURCE_DIR "/scripts/lib/nginx-serve");
    const int port = free_loopback_port();
    if (bench::timed_run(serve,
                         {"start", scratch.file("www"), QString::number(port), scratch.file("nginx")}) < 0)
        return 1;
    struct Stop {
        QString serve, state;
        ~Stop() { bench::timed_run(serve, {"stop", state}); }
    } stop{serve, scratch.file("nginx")};

    const QString url = QStringLiteral("http://127.0.0.1:%1/data.bin").arg(port);
    const QString curlOut = scratch.file("client/curl.bin");
    QDir::setCurrent(scratch.file("client"));
    PatcherCommunication comm;
    qint64 percents = 0, statuses = 0;
    QObject::connect(&comm, &PatcherCommunication::progressCurrent, [&](int) { ++percents; });
    QObject::connect(&comm, &PatcherCommunication::statusCurrent, [&](const QString&) { ++statuses; });
    Patcher patcher(&comm);

    // Turns alternate so that both meet the same load from the rest of the machine.
    bench::timed_run("curl", {"-s", "-o", curlOut, url});  // warm-up
    double curl = -1, ours = -1, curlSync = -1;
    double curlCpu = 1e9, oursCpu = 1e9;  // processor time of the client alone
    for (int i = 0; i < repeat; ++i) {
        QFile::remove(curlOut);
        const double childCpu = cpu_seconds(RUSAGE_CHILDREN);
        const double c = bench::timed_run("curl", {"-s", "-o", curlOut, url});
        curlCpu = std::min(curlCpu, cpu_seconds(RUSAGE_CHILDREN) - childCpu);
        QFile::remove(curlOut);
        // The like-for-like reference: downloadFile also flushes the file to disk before it
        // moves it into place.
        const double cs =
            bench::timed_run("sh", {"-c", "curl -s -o \"$1\" \"$2\" && sync \"$1\"", "sh", curlOut, url});
        QFile::remove(curlOut);
        if (cs >= 0) curlSync = curlSync < 0 ? cs : std::min(curlSync, cs);
        QFile::remove("data.bin");
        percents = statuses = 0;
        const double selfCpu = cpu_seconds(RUSAGE_SELF);
        const double o = bench::timed([&] { return patcher.downloadFile(url, "data.bin"); });
        oursCpu = std::min(oursCpu, cpu_seconds(RUSAGE_SELF) - selfCpu);
        QFile::remove("data.bin");
        if (c < 0 || o < 0) return 1;
        curl = curl < 0 ? c : std::min(curl, c);
        ours = ours < 0 ? o : std::min(ours, o);
    }
    QDir::setCurrent(QStringLiteral(BENCH_TMP));
    if (curl < 0 || ours < 0) return 1;
    std::printf(
        "download: %lld MiB, downloadFile %.3f s (%.0f MiB/s; %lld percent and %lld status reports), "
        "curl -s -o %.3f s (%.0f MiB/s): throughput ratio %.2f (target >= 0.9); "
        "curl -s -o then sync of the file %.3f s: ratio %.2f; client processor time %.3f s against curl's "
        "%.3f s\n",
        mib, ours, mib / ours, percents, statuses, curl, mib / curl, curl / ours, curlSync, curlSync / ours,
        oursCpu, curlCpu);
    return 0;
}
