// The real launcher (offscreen window) patching an empty client folder from nginx on loopback,
// against parallel_pipeline.sh doing the same work with standard tools of the same strength
// (one curl with up to six transfers at once, then lbzip2 or bzip2 -d); then the same run
// in-process to measure how many of the worker's signals wait in the window's event queue.
//   bench_launcher [--mib 1024] [--files 300] [--libs 2] [--repeat 2] [--data DIR]
//                  [--rtt MS] [--decoder lbzip2|bzip2] [--before LAUNCHER]
// --repeat 0 makes only the in-process run.
// --data keeps the sample client and its release in DIR and reuses them on the next run.
// --rtt puts delay_proxy.py between both clients and nginx, adding that round trip.
// --before times another launcher binary (an earlier build) in the same runs, for a before and
// after measured side by side on the same machine and load.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QApplication>
#include <QChildEvent>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <memory>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "config/logger.h"
#include "launcher_env.h"
#include "patcher/disk/file_codec.h"
#include "patcher/run/worker.h"
#include "window/mainWindow.h"

namespace {

using bench::timed;

// BENCH_TMP/<name>, emptied now and removed at the end.
struct Scratch {
    explicit Scratch(const QString& name) : dir(QStringLiteral(BENCH_TMP "/") + name) {
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
    }
    ~Scratch() { QDir(dir).removeRecursively(); }
    QString file(const QString& name) const { return dir + QLatin1Char('/') + name; }
    const QString dir;
};

qint64 arg_value(const QStringList& args, const QString& name, qint64 fallback) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toLongLong() : fallback;
}

bool port_is_free(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool ok = bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    return ok;
}

double children_cpu() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

bool run_quiet(const QString& program, const QStringList& args, const QString& cwd = {}) {
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.setStandardOutputFile(QProcess::nullDevice());
    if (!cwd.isEmpty()) p.setWorkingDirectory(cwd);
    p.start(program, args);
    const bool ok = p.waitForStarted(-1) && p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit &&
                    p.exitCode() == 0;
    if (!ok) std::fprintf(stderr, "bench: %s %s failed\n", qPrintable(program), qPrintable(args.join(' ')));
    return ok;
}

// One large pack with its index, a few executables and libraries, and `files` small files.
bool make_client(const QString& dir, qint64 mib, int files, int libs) {
    std::uint64_t seed = 1;
    bool ok = bench::write_text(dir + "/pack/world" + Config::packExtension, mib << 20, seed++) &&
              bench::write_text(dir + "/pack/world" + Config::indexExtension, 20000, seed++) &&
              bench::write_text(dir + "/drovanclient.exe", 1 << 20, seed++) &&
              bench::write_text(dir + "/config.exe", 200000, seed++) &&
              bench::write_text(dir + "/repairclient.bat", 60, seed++);
    for (int i = 0; ok && i < libs; ++i)
        ok = bench::write_text(dir + QStringLiteral("/lib/lib_%1.dll").arg(i, 2, 10, QChar('0')), 200000,
                               seed++);
    const QStringList folders = {"bgm", "locale/it", "locale/en", "locale/de", "textures/ui"};
    for (int i = 0; ok && i < files; ++i, ++seed) {
        const QString name = QStringLiteral("%1/%2/file_%3.txt")
                                 .arg(dir, folders[i % folders.size()])
                                 .arg(i, 4, 10, QChar('0'));
        ok = bench::write_text(name, 2000 + static_cast<qint64>((seed * 7919) % 30000), seed);
    }
    return ok;
}

// The patch list's client entries: name and fingerprint.
QVector<QPair<QString, QString>> listed_files(const QString& patchlist) {
    QVector<QPair<QString, QString>> out;
    QFile f(patchlist);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray& raw : f.readAll().split('\n')) {
        const QStringList fields = QString::fromUtf8(raw).trimmed().split('\t');
        if (fields.size() != 2) continue;
        if (QStringList{"Version", "NewPatchUrl", "NewScriptUrl", "PatchUrl"}.contains(fields[0])) continue;
        out.append({fields[0], fields[1]});
    }
    return out;
}

// Every listed file present with its fingerprint, a few compared byte for byte with the
// source, and nothing else in the folder (no ".bz", no temporary file).
bool verify(const QString& client, const QString& source, const QVector<QPair<QString, QString>>& listed,
            QString* why) {
    QStringList found;
    QDirIterator it(client, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString rel = QDir(client).relativeFilePath(it.next());
        // The run's own lock stays until the launcher, stopped at the last line, would have removed it.
        if (rel.startsWith("resources/") || rel == "patch.log" || rel == Config::lockFile ||
            (rel.startsWith(Config::lockFile + ".") && rel.endsWith(".runlck.patching")))
            continue;
        found << rel;
    }
    if (found.size() != listed.size()) {
        *why =
            QStringLiteral("%1 files in the client folder, %2 listed").arg(found.size()).arg(listed.size());
        return false;
    }
    int compared = 0;
    for (const auto& [name, fingerprint] : listed) {
        const auto crc = crc32_of_file(client + "/" + name);
        if (!crc || fingerprint_text(*crc) != fingerprint) {
            *why = name + QStringLiteral(": fingerprint differs from the list");
            return false;
        }
        if (QFileInfo(source + "/" + name).size() < (4 << 20) && compared++ % 60 == 0) {
            QFile a(client + "/" + name), b(source + "/" + name);
            if (!a.open(QIODevice::ReadOnly) || !b.open(QIODevice::ReadOnly) || a.readAll() != b.readAll()) {
                *why = name + QStringLiteral(": bytes differ from the source");
                return false;
            }
        }
    }
    return true;
}

// nginx's workers run as another user: every folder up to the root must let them through.
void open_to_nginx(QString dir) {
    for (;;) {
        QFile::setPermissions(dir, QFile::permissions(dir) | QFileDevice::ReadOther | QFileDevice::ExeOther);
        const QString up = QFileInfo(dir).path();
        if (up == dir) return;
        dir = up;
    }
}

bool fresh_client(const QString& dir) {
    QDir(dir).removeRecursively();
    QDir().mkpath(dir);
    const bool ok = run_quiet("cp", {"-r", SOURCE_DIR "/resources", dir});
    ::sync();  // the previous run's written gigabyte must not be flushed during this one
    return ok;
}

struct Run {
    double seconds = -1;
    double cpu = 0;
};

// A launcher binary from its start until patch.log says the run ended.
Run time_launcher(const QString& program, const QString& client, int port) {
    Run r;
    QProcess p;
    p.setProcessEnvironment(launcher_environment(QStringLiteral("http://127.0.0.1:%1/").arg(port), "pirune"));
    p.setWorkingDirectory(client);
    p.setStandardOutputFile(QProcess::nullDevice());
    p.setStandardErrorFile(QProcess::nullDevice());
    const double cpu0 = children_cpu();
    QElapsedTimer t;
    t.start();
    p.start(program, QStringList());
    if (!p.waitForStarted(-1)) return r;

    // Only the new end of the log is read, so watching costs little.
    QFile log(client + "/patch.log");
    QByteArray tail;
    bool done = false, failed = false;
    while (!done && t.elapsed() < 30 * 60 * 1000 && p.state() == QProcess::Running) {
        if (!log.isOpen()) log.open(QIODevice::ReadOnly | QIODevice::Unbuffered);
        if (log.isOpen()) {
            tail += log.readAll();
            failed = tail.contains("\tCRITICAL\t");
            done = failed || tail.contains("Patch terminata!");
            if (!done) tail = tail.right(64);
        }
        if (!done) QThread::msleep(5);
    }
    const double seconds = t.nsecsElapsed() / 1e9;
    p.kill();
    p.waitForFinished(-1);
    r.cpu = children_cpu() - cpu0;
    if (done && !failed)
        r.seconds = seconds;
    else
        std::fprintf(stderr, "bench: the launcher run did not end well; see %s/patch.log\n",
                     qPrintable(client));
    return r;
}

Run time_pipeline(const QString& client, int port, const QString& decoder) {
    Run r;
    const double cpu0 = children_cpu();
    r.seconds = timed([&] {
        return run_quiet("bash", {SOURCE_DIR "/bench/parallel_pipeline.sh",
                                  QStringLiteral("http://127.0.0.1:%1/").arg(port), client,
                                  Config::packExtension, decoder});
    });
    r.cpu = children_cpu() - cpu0;
    return r;
}

// Counts the window's deliveries of queued calls; the worker's emissions are counted where
// they happen, on its thread, so emitted minus delivered is what waits in the queue. Queued
// calls to one receiver arrive in the order posted, so the n-th delivery is the n-th emission
// and its wait is the time between them.
// The seven signals, in their declared order.
const char* const SIGNAL_NAMES[] = {"progressTotal", "progressCurrent", "statusTotal", "statusCurrent",
                                    "enableButtons", "disableButtons",  "finished"};
constexpr int SIGNALS = 7;

class CountingApp : public QApplication {
public:
    using QApplication::QApplication;
    bool notify(QObject* receiver, QEvent* event) override {
        if (receiver != window || event->type() != QEvent::MetaCall)
            return QApplication::notify(receiver, event);
        const long n = note_delivered();
        QElapsedTimer t;
        t.start();
        const bool result = QApplication::notify(receiver, event);
        if (n < RECORDED) {
            deliveredCount[kind[n]] += 1;
            deliveredNs[kind[n]] += t.nsecsElapsed();
        }
        return result;
    }
    void reset() {
        emitted = delivered = maxPending = 0;
        maxWaitNs = 0;
        maxPendingAtNs = 0;
        for (int k = 0; k < SIGNALS; ++k) deliveredCount[k] = deliveredNs[k] = 0;
        clock.start();
    }
    void note_emitted(int signal) {
        const long n = emitted++;
        if (n < RECORDED) {
            emittedAt[n] = clock.nsecsElapsed();
            kind[n] = static_cast<unsigned char>(signal);
        }
        const long pending = n + 1 - delivered.load();
        long seen = maxPending.load();
        while (pending > seen && !maxPending.compare_exchange_weak(seen, pending)) {
        }
        if (pending >= seen) maxPendingAtNs = clock.nsecsElapsed();
    }
    long note_delivered() {
        const long n = delivered++;
        if (n < RECORDED && n < emitted.load())
            maxWaitNs = std::max<qint64>(maxWaitNs, clock.nsecsElapsed() - emittedAt[n]);
        return n < emitted.load() ? n : RECORDED;  // a call not from the worker is not attributed
    }

    static constexpr long RECORDED = 1 << 22;
    QObject* window = nullptr;
    std::atomic<long> emitted{0}, delivered{0}, maxPending{0};
    std::atomic<qint64> maxPendingAtNs{0};
    qint64 maxWaitNs = 0;  // GUI thread only, as are the two below
    long deliveredCount[SIGNALS] = {};
    qint64 deliveredNs[SIGNALS] = {};  // time the window spent on each signal's deliveries
    QElapsedTimer clock;
    std::vector<qint64> emittedAt = std::vector<qint64>(RECORDED);
    std::vector<unsigned char> kind = std::vector<unsigned char>(RECORDED);
};

// Attaches the emission counters to the window's PatcherCommunication the moment it is
// parented, that is before the window connects it and before the worker starts.
class CommWatcher : public QObject {
public:
    explicit CommWatcher(CountingApp* app) : app(app) {}
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() != QEvent::ChildAdded) return false;
        auto* comm = qobject_cast<PatcherCommunication*>(static_cast<QChildEvent*>(event)->child());
        if (!comm || attached) return false;
        attached = true;
        // No context object: these run directly on the emitting (worker) thread.
        CountingApp* a = app;
        QObject::connect(comm, &PatcherCommunication::progressTotal, [a] { a->note_emitted(0); });
        QObject::connect(comm, &PatcherCommunication::progressCurrent, [a] { a->note_emitted(1); });
        QObject::connect(comm, &PatcherCommunication::statusTotal, [a] { a->note_emitted(2); });
        QObject::connect(comm, &PatcherCommunication::statusCurrent, [a] { a->note_emitted(3); });
        QObject::connect(comm, &PatcherCommunication::enableButtons, [a] { a->note_emitted(4); });
        QObject::connect(comm, &PatcherCommunication::disableButtons, [a] { a->note_emitted(5); });
        QObject::connect(comm, &PatcherCommunication::finished, [a] { a->note_emitted(6); });
        return false;
    }
    CountingApp* app;
    bool attached = false;
};

struct QueueRun {
    double seconds = -1;
    long emitted = 0, delivered = 0, maxPending = 0;
    double maxPendingAt = 0, maxWait = 0;  // seconds
    QString perSignal;
};

// The window and the real worker in this process, as the launcher's start-up builds them.
QueueRun run_in_process(CountingApp& app, const QString& client, int port) {
    QueueRun r;
    qputenv("PATCHER_PATCH_BASE_URL", QStringLiteral("http://127.0.0.1:%1/").arg(port).toUtf8());
    const QString previous = QDir::currentPath();
    QDir::setCurrent(client);
    load_config_for_process(QCoreApplication::applicationFilePath(), true);
    std::unique_ptr<Logger> logger = Logger::open(Config::logFile, Config::projectName);
    if (!logger) return r;

    QElapsedTimer t;
    t.start();
    {
        MainWindow window;
        CommWatcher watcher(&app);
        window.installEventFilter(&watcher);
        app.window = &window;
        app.reset();
        window.setLogger(logger.get());
        window.initialize();
        window.show();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            // terminatePatcher has run: the worker said finished and has ended.
            if (!window.patchRunning || t.elapsed() > 30 * 60 * 1000) app.quit();
        });
        poll.start(20);
        app.exec();
        // Anything still queued for the window is delivered before counting.
        QCoreApplication::sendPostedEvents(&window);
        r.seconds = t.nsecsElapsed() / 1e9;
        r.emitted = app.emitted;
        r.delivered = app.delivered;
        r.maxPending = app.maxPending;
        r.maxPendingAt = app.maxPendingAtNs / 1e9;
        r.maxWait = app.maxWaitNs / 1e9;
        QStringList parts;
        for (int k = 0; k < SIGNALS; ++k)
            if (app.deliveredCount[k])
                parts << QStringLiteral("%1 %2 (%3 ms each)")
                             .arg(SIGNAL_NAMES[k])
                             .arg(app.deliveredCount[k])
                             .arg(app.deliveredNs[k] / 1e6 / app.deliveredCount[k], 0, 'f', 3);
        r.perSignal = parts.join(QStringLiteral(", "));
        app.window = nullptr;
        if (window.patchRunning) r.seconds = -1;
    }
    QDir::setCurrent(previous);
    logger.reset();
    QFile log(client + "/patch.log");
    if (!log.open(QIODevice::ReadOnly) || !log.readAll().contains("Patch terminata!")) r.seconds = -1;
    return r;
}

}  // namespace

int main(int argc, char** argv) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    CountingApp app(argc, argv);
    // The project the release is made for, as the launcher's own start-up chooses it.
    qputenv("PATCHER_PROJECT", "pirune");
    qputenv("PATCHER_DNS_SERVERS", "127.0.0.1:9");
    load_config_for_process(QCoreApplication::applicationFilePath(), true);
    const QStringList args = app.arguments();
    const qint64 mib = arg_value(args, "--mib", 1024);
    const int files = static_cast<int>(arg_value(args, "--files", 300));
    const int libs = static_cast<int>(arg_value(args, "--libs", 2));
    const int rtt = static_cast<int>(arg_value(args, "--rtt", 0));
    const int decoderAt = args.indexOf("--decoder");
    const QString decoder = decoderAt >= 0 && decoderAt + 1 < args.size() ? args[decoderAt + 1] : "lbzip2";
    const int repeat = std::max(0, static_cast<int>(arg_value(args, "--repeat", 2)));
    const int beforeAt = args.indexOf("--before");
    const QString before = beforeAt >= 0 && beforeAt + 1 < args.size() ? args[beforeAt + 1] : QString();
    const int dataAt = args.indexOf("--data");
    const QString keep =
        dataAt >= 0 && dataAt + 1 < args.size() ? QDir(args[dataAt + 1]).absolutePath() : QString();

    Scratch scratch("launcher");
    const QString data = keep.isEmpty() ? scratch.file("data") : keep;
    const QString source = data + "/source", www = data + "/www";

    // A kept release is reused when it was made for this size and its port is free again.
    const QString stamp = QStringLiteral("%1 MiB, %2 files, %3 libraries").arg(mib).arg(files).arg(libs);
    QFile stampFile(data + "/made");
    int port = 0;
    if (stampFile.open(QIODevice::ReadOnly)) {
        const QStringList made = QString::fromUtf8(stampFile.readAll()).split('\n');
        stampFile.close();
        if (made.size() >= 2 && made[0] == stamp && port_is_free(made[1].toInt()) &&
            QFile::exists(www + "/patchlist"))
            port = made[1].toInt();
    }
    if (!port) {
        port = free_loopback_port();
        QDir(data).removeRecursively();
        QDir().mkpath(data);
        std::fprintf(stderr, "bench: writing a %lld MiB pack and %d small files, then publishing it\n", mib,
                     files);
        const double made = timed([&] {
            return make_client(source, mib, files, libs) &&
                   run_quiet(PATCHTOOL_PATH,
                             {"publish", source, www, "--project", "pirune", "--patch-url",
                              QStringLiteral("http://127.0.0.1:%1/").arg(port), "--version", "30"});
        });
        if (made < 0) return 1;
        std::fprintf(stderr, "bench: data made and published in %.1f s\n", made);
        if (stampFile.open(QIODevice::WriteOnly))
            stampFile.write(QStringLiteral("%1\n%2\n").arg(stamp).arg(port).toUtf8());
        stampFile.close();
    }
    open_to_nginx(www);

    // The release names `port`; with a round trip added, the proxy holds it and nginx sits behind.
    const int nginxPort = rtt > 0 ? free_loopback_port() : port;
    const QString serve = QStringLiteral(SOURCE_DIR "/scripts/lib/nginx-serve");
    if (!run_quiet(serve, {"start", www, QString::number(nginxPort), scratch.file("nginx")})) return 1;
    struct Stop {
        QString serve, state;
        ~Stop() { run_quiet(serve, {"stop", state}); }
    } stop{serve, scratch.file("nginx")};
    QProcess proxy;
    if (rtt > 0) {
        proxy.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        proxy.start("python3",
                    {SOURCE_DIR "/bench/delay_proxy.py", QString::number(port), QString::number(nginxPort),
                     "--rtt-ms", QString::number(rtt), "--seconds", "3600"});
        if (!proxy.waitForReadyRead(10000) || !proxy.readLine().startsWith("ready")) {
            std::fprintf(stderr, "bench: the delaying proxy did not start\n");
            return 1;
        }
    }
    struct StopProxy {
        QProcess& p;
        ~StopProxy() {
            if (p.state() == QProcess::NotRunning) return;
            p.terminate();
            if (!p.waitForFinished(3000)) p.kill();
            p.waitForFinished(-1);
        }
    } stopProxy{proxy};

    const auto listed = listed_files(www + "/patchlist");
    qint64 listedBytes = 0;
    for (const auto& entry : listed) listedBytes += QFileInfo(source + "/" + entry.first).size();
    qint64 packedBytes = 0;
    QDirIterator packed(www, QDir::Files, QDirIterator::Subdirectories);
    while (packed.hasNext()) packedBytes += QFileInfo(packed.next()).size();
    std::printf(
        "release: %d files, %.1f MiB (%.1f MiB on the server), nginx on 127.0.0.1:%d, added round trip %d "
        "ms; "
        "%d runs of each\n",
        static_cast<int>(listed.size()), listedBytes / 1048576.0, packedBytes / 1048576.0, port, rtt, repeat);
    std::fflush(stdout);

    const QString client = scratch.file("client");
    enum Side { Launcher, Pipeline, Before };
    const char* const sideNames[] = {"launcher", "pipeline", "before"};
    std::vector<Side> sides{Launcher, Pipeline};
    if (!before.isEmpty()) sides.push_back(Before);
    Run best[3];
    for (int i = 0; i < repeat; ++i) {
        // In turn, so that no side always runs on a warmer machine.
        for (std::size_t k = 0; k < sides.size(); ++k) {
            const Side side = sides[(k + static_cast<std::size_t>(i)) % sides.size()];
            if (!fresh_client(client)) return 1;
            const Run r =
                side == Pipeline
                    ? time_pipeline(client, port, decoder)
                    : time_launcher(side == Before ? before : QStringLiteral(LAUNCHER_PATH), client, port);
            QString why;
            if (r.seconds < 0 || !verify(client, source, listed, &why)) {
                std::fprintf(stderr, "bench: the %s run failed: %s\n", sideNames[side],
                             qPrintable(why.isEmpty() ? QStringLiteral("did not finish") : why));
                return 1;
            }
            std::printf("  run %d %-8s %7.2f s (cpu %.2f s), result verified\n", i + 1, sideNames[side],
                        r.seconds, r.cpu);
            std::fflush(stdout);
            if (best[side].seconds < 0 || r.seconds < best[side].seconds) best[side] = r;
        }
    }
    const Run& bestLauncher = best[Launcher];
    const Run& bestPipeline = best[Pipeline];

    if (!fresh_client(client)) return 1;
    const QueueRun q = run_in_process(app, client, port);
    QString why;
    if (q.seconds < 0 || !verify(client, source, listed, &why)) {
        std::fprintf(stderr, "bench: the in-process run failed: %s\n",
                     qPrintable(why.isEmpty() ? "did not finish" : why));
        return 1;
    }
    QDir(client).removeRecursively();

    if (repeat > 0) {
        std::printf(
            "launcher: %.2f s (best of %d; %.0f MiB/s of client data), from start to \"Patch terminata!\"\n",
            bestLauncher.seconds, repeat, listedBytes / 1048576.0 / bestLauncher.seconds);
        std::printf(
            "pipeline: %.2f s (best of %d; curl --parallel --parallel-max 6, then %s: "
            "bench/parallel_pipeline.sh)\n",
            bestPipeline.seconds, repeat, qPrintable(decoder));
        std::printf("ratio launcher/pipeline: %.2f (target <= %s)\n",
                    bestLauncher.seconds / bestPipeline.seconds, rtt > 0 ? "1.3" : "1.0");
        if (!before.isEmpty())
            std::printf("before (%s): %.2f s (best of %d); ratio launcher/before: %.2f (target <= 1.0)\n",
                        qPrintable(before), best[Before].seconds, repeat,
                        bestLauncher.seconds / best[Before].seconds);
    }
    std::printf(
        "window event queue (in-process run, %.2f s): %ld signals emitted, %ld delivered, "
        "at most %ld pending (target: a few hundred at most), reached %.2f s into the run; "
        "longest wait of one in the queue %.3f s\n",
        q.seconds, q.emitted, q.delivered, q.maxPending, q.maxPendingAt, q.maxWait);
    std::printf("  delivered to the window, with the time it spent on each: %s\n", qPrintable(q.perSignal));
    std::printf("command: BUILD_DIR=%s BENCH=bench_launcher scripts/bench %s\n",
                qPrintable(QFileInfo(QStringLiteral(BENCH_TMP)).path()), qPrintable(args.mid(1).join(' ')));
    return 0;
}
