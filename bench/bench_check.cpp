// The client file check of an up-to-date client against reading the same files with cat, in
// normal and repair mode; and patchtool publish of the same client against bzip2 -9 of its
// compressed files one after another. Prints the times and the ratios.
//
//   bench_check [--dir DIR] [--mib 2048] [--files 2000] [--packs 4] [--repeat 3] [--no-publish]
//               [--check-only]   (the check alone: its list written directly, nothing compressed)
#include <httplib.h>
#include <sys/resource.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <random>
#include <thread>

#include "bench_util.h"
#include "config/config.h"
#include "config/logger.h"
#include "config/projects.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/fingerprints.h"
#include "patcher/release/queue.h"
#include "patcher/run/worker.h"

namespace {

using bench::best_of;

struct Options {
    QString dir = QDir::temp().filePath("drovan-bench");
    qint64 mib = 2048;
    int files = 2000;
    int packs = 4;
    int repeat = 3;
    bool publish = true;
    bool checkOnly = false;
};

// Text-like bytes: words from a small vocabulary and numbers, so bzip2 has real work to do.
class Filler {
public:
    explicit Filler(std::uint64_t seed) : rng(seed) {
        static const char* const words[] = {"drovan",  "client", "pack",    "index",   "mesh",
                                            "texture", "sound",  "terrain", "monster", "npc",
                                            "item",    "effect", "locale",  "bgm",     "shader",
                                            "map",     "quest",  "skill",   "guild",   "party"};
        for (const char* w : words) vocabulary.emplace_back(w);
    }
    void fill(char* out, std::size_t size) {
        std::size_t at = 0;
        while (at < size) {
            const std::uint64_t r = rng();
            std::string token =
                (r & 3) ? vocabulary[(r >> 8) % vocabulary.size()] : std::to_string((r >> 16) % 100000);
            token += (r >> 40) % 11 == 0 ? '\n' : ' ';
            const std::size_t n = std::min(token.size(), size - at);
            std::memcpy(out + at, token.data(), n);
            at += n;
        }
    }

private:
    std::mt19937_64 rng;
    std::vector<std::string> vocabulary;
};

bool write_filled(const QString& path, qint64 size, Filler& filler) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    std::vector<char> buffer(4 << 20);
    for (qint64 left = size; left > 0;) {
        const qint64 n = std::min<qint64>(left, static_cast<qint64>(buffer.size()));
        filler.fill(buffer.data(), static_cast<std::size_t>(n));
        if (f.write(buffer.data(), n) != n) return false;
        left -= n;
    }
    return true;
}

// A velk client: `packs` large pack files (80% of the bytes) with their index files, a few
// executables and libraries, and many small data files.
bool make_client(const QString& root, const Options& o) {
    // Beside the client, not in it: it must not be published as a client file.
    const QString marker = root + ".params";
    const QByteArray params = QString("%1 %2 %3").arg(o.mib).arg(o.files).arg(o.packs).toUtf8();
    QFile m(marker);
    if (m.open(QIODevice::ReadOnly) && m.readAll() == params) return true;
    QDir(root).removeRecursively();
    std::fprintf(stderr, "bench: writing a client of %d files, %lld MiB, into %s\n", o.files, o.mib,
                 root.toLocal8Bit().constData());
    Filler filler(42);
    const qint64 total = o.mib << 20;
    const qint64 packBytes = total * 8 / 10 / o.packs;
    qint64 written = 0;
    for (int i = 0; i < o.packs; ++i) {
        if (!write_filled(QString("%1/pack/p%2.kpk").arg(root).arg(i), packBytes, filler)) return false;
        if (!write_filled(QString("%1/pack/p%2.kix").arg(root).arg(i), 64 << 10, filler)) return false;
        written += packBytes + (64 << 10);
    }
    const int small = o.files - 2 * o.packs;
    const qint64 smallBytes = std::max<qint64>(small, (total - written) / std::max(1, small));
    for (int i = 0; i < small; ++i) {
        const char* ext = i < 4 ? ".exe" : i < 20 ? ".dll" : i < 24 ? ".bat" : ".dat";
        // Sizes spread around the mean so both tiny and larger files occur.
        const qint64 size = smallBytes / 2 + (smallBytes * (i % 7)) / 6;
        if (!write_filled(QString("%1/data/d%2/f%3%4").arg(root).arg(i % 40).arg(i).arg(ext), size, filler))
            return false;
    }
    QFile out(marker);
    return out.open(QIODevice::WriteOnly) && out.write(params) == params.size();
}

QStringList client_files(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) files << it.next();
    files.sort();
    return files;
}

double seconds_of(const QElapsedTimer& t) {
    return t.nsecsElapsed() / 1e9;
}

// User plus system time of the finished child processes so far.
double children_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_CHILDREN, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

double self_cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_stime.tv_sec + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Runs a program with its output thrown away; seconds, or -1 on failure. Adds its CPU time to `cpu`.
double timed_run(const QString& program, const QStringList& args, double* cpu = nullptr) {
    const double cpuBefore = children_cpu_seconds();
    QProcess p;
    p.setStandardOutputFile(QProcess::nullDevice());
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForFinished(-1) || p.exitCode() != 0) {
        std::fprintf(stderr, "bench: %s failed: %s\n", program.toLocal8Bit().constData(),
                     p.readAllStandardError().constData());
        return -1;
    }
    const double wall = seconds_of(t);
    if (cpu) *cpu += children_cpu_seconds() - cpuBefore;
    return wall;
}

// One up-to-date patch run; seconds, or -1 when it did anything but check.
double timed_check(const QString& logPath) {
    PatcherCommunication comm;
    bool finished = false;
    QObject::connect(&comm, &PatcherCommunication::finished, [&] { finished = true; });
    auto logger = Logger::open(logPath, "Bench");
    Patcher patcher(&comm);
    patcher.setLogger(logger.get());
    QElapsedTimer t;
    t.start();
    patcher.start();
    patcher.wait();
    const double s = seconds_of(t);
    logger.reset();
    QFile log(logPath);
    log.open(QIODevice::ReadOnly);
    const QByteArray text = log.readAll();
    if (!finished || !text.contains("Patch terminata!") || text.contains("bisogno di aggiornamenti")) {
        std::fprintf(stderr, "bench: the check run did not find the client up to date; see %s\n",
                     logPath.toLocal8Bit().constData());
        return -1;
    }
    return s;
}

}  // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    Options o;
    const QStringList args = app.arguments().mid(1);
    for (int i = 0; i < args.size(); ++i) {
        const QString a = args[i];
        const QString v = args.value(i + 1);
        if (a == "--dir")
            o.dir = v, ++i;
        else if (a == "--mib")
            o.mib = v.toLongLong(), ++i;
        else if (a == "--files")
            o.files = v.toInt(), ++i;
        else if (a == "--packs")
            o.packs = v.toInt(), ++i;
        else if (a == "--repeat")
            o.repeat = std::max(1, v.toInt()), ++i;
        else if (a == "--no-publish")
            o.publish = false;
        else if (a == "--check-only")
            o.checkOnly = true, o.publish = false;
        else {
            std::fprintf(stderr,
                         "usage: bench_check [--dir DIR] [--mib N] [--files N] [--packs N] [--repeat N] "
                         "[--no-publish] [--check-only]\n");
            return 2;
        }
    }
    const QString source = QDir(o.dir).absoluteFilePath("client");
    const QString www = QDir(o.dir).absoluteFilePath("www");
    if (!make_client(source, o)) {
        std::fprintf(stderr, "bench: cannot write the client\n");
        return 1;
    }
    Config::load(*find_project("velk"));
    Config::fallbackDnsServers = QStringList{"127.0.0.1:9"};
    const QStringList all = client_files(source);

    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    const QString url = QString("http://127.0.0.1:%1/").arg(port);

    std::printf("client: %d files, %lld MiB, %d pack files; %u cores\n", static_cast<int>(all.size()), o.mib,
                o.packs, std::thread::hardware_concurrency());
    if (o.checkOnly) {
        // An up-to-date check reads nothing but the list: its entries are the client's fingerprints.
        QDir(www).removeRecursively();
        QDir().mkpath(www);
        QFile list(www + "/patchlist");
        if (!list.open(QIODevice::WriteOnly)) return 1;
        QString text = QString(
                           "Version\t%1\nNewPatchUrl\t%2self-update/newpatch.exe\n"
                           "NewScriptUrl\t%2self-update/newpatch.bat\nPatchUrl\t%2\n")
                           .arg(Config::currentVersion)
                           .arg(url);
        const auto crcs = crc32_of_files(all);
        for (int i = 0; i < all.size(); ++i) {
            if (!crcs[static_cast<std::size_t>(i)]) return 1;
            text += QDir(source).relativeFilePath(all[i]) + '\t' +
                    fingerprint_text(*crcs[static_cast<std::size_t>(i)]) + '\n';
        }
        list.write(text.toUtf8());
    } else if (o.publish || !QFile::exists(www + "/patchlist")) {
        QStringList compressed;
        for (const QString& f : all)
            if (travels_compressed(file_extension(f), Config::packExtension)) compressed << f;
        // Warm the page cache so neither side pays for the first read.
        timed_run("cat", all);
        // Best of two: on a shared machine another job may hold a core for a while.
        double publishCpu = 0, bzipCpu = 0, publish = -1;
        for (int i = 0; i < 2; ++i) {
            double cpu = 0;
            const double s = timed_run(
                PATCHTOOL_PATH, {"publish", source, www, "--project", "velk", "--patch-url", url}, &cpu);
            if (s < 0) return 1;
            if (publish < 0 || s < publish) publish = s, publishCpu = cpu;
        }
        double bzip = 0;
        for (const QString& f : compressed) {
            const double s = timed_run("bzip2", {"-9", "-c", f}, &bzipCpu);
            if (s < 0 || bzip < 0)
                bzip = -1;
            else
                bzip += s;
        }
        if (publish < 0 || bzip < 0) return 1;
        // CPU over wall time shows how many cores did the work, whatever else the machine ran.
        std::printf(
            "publish: patchtool %.2f s (cpu %.2f s, %.2f cores), bzip2 -9 one file after another %.2f s "
            "(cpu %.2f s, %d files): ratio %.2f (target < 1)\n",
            publish, publishCpu, publishCpu / publish, bzip, bzipCpu, static_cast<int>(compressed.size()),
            publish / bzip);
    } else {
        // The release exists but names another port: point its PatchUrl at this server.
        QFile list(www + "/patchlist");
        if (!list.open(QIODevice::ReadOnly)) return 1;
        QString text = QString::fromUtf8(list.readAll());
        list.close();
        text.replace(QRegularExpression("^PatchUrl\t[^\n]*", QRegularExpression::MultilineOption),
                     "PatchUrl\t" + url);
        if (!list.open(QIODevice::WriteOnly | QIODevice::Truncate)) return 1;
        list.write(text.toUtf8());
    }

    if (!server.set_mount_point("/", www.toStdString())) return 1;
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    Config::patchBaseUrl = url;

    const QString logPath = QDir(o.dir).absoluteFilePath("bench.log");
    const QString previous = QDir::currentPath();
    QDir::setCurrent(source);
    int status = 0;
    for (bool repair : {false, true}) {
        Config::clientRepair = repair;
        QStringList read;
        for (const QString& f : all)
            if (repair || !f.endsWith(Config::packExtension)) read << f;
        timed_run("cat", read);
        // Processor time of the best run of each, to tell a slow method from a busy machine.
        double catCpu = 0, checkCpu = 0, bestCat = -1, bestCheck = -1;
        const double cat = best_of(o.repeat, [&] {
            double cpu = 0;
            const double s = timed_run("cat", read, &cpu);
            if (s >= 0 && (bestCat < 0 || s < bestCat)) bestCat = s, catCpu = cpu;
            return s;
        });
        const double check = best_of(o.repeat, [&] {
            const double before = self_cpu_seconds();
            const double s = timed_check(logPath);
            if (s >= 0 && (bestCheck < 0 || s < bestCheck))
                bestCheck = s, checkCpu = self_cpu_seconds() - before;
            return s;
        });
        if (cat < 0 || check < 0) {
            status = 1;
            continue;
        }
        std::printf(
            "check (%s): %.3f s (cpu %.3f s), cat of the same %d files %.3f s (cpu %.3f s): ratio %.2f "
            "(target <= %s)\n",
            repair ? "repair" : "normal", check, checkCpu, static_cast<int>(read.size()), cat, catCpu,
            check / cat, repair ? "0.7" : "1.3");
    }
    QDir::setCurrent(previous);
    server.stop();
    serving.join();
    return status;
}
