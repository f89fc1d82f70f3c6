// The player's limit changed mid-run through the window's own control: the window (offscreen)
// and the worker in this process patch the current folder from the server the environment names
// (PATCHER_PATCH_BASE_URL), starting at the stored limit; after --before seconds the speed picker
// is set to --to, as a click on it does. The bytes written are sampled every 50 ms. Prints the
// rate over the 4 s before the change, each second's rate after it, and how long after it the
// rate from then to the end first came within 5 % of the new limit (target: within 2 s).
//   bench_speed_change [--to 5120] [--before 8] [--after 8]     (KB/s, seconds)
// bench/speed_limit.sh runs it on a shaped line, with the stored limit in the settings file.
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <memory>
#include <utility>
#include <vector>

#include "bench_util.h"
#include "config/config.h"
#include "config/logger.h"
#include "window/mainWindow.h"

namespace {

// What the process has written so far (/proc/self/io's wchar): the bodies as the sinks write
// them, past the sockets' buffers (which take in whole files at once on loopback) and before
// the files' preallocated sizes; the log's lines add little.
qint64 bytes_written() {
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly)) return 0;
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:")) return line.mid(6).trimmed().toLongLong();
    return 0;
}

}  // namespace

int main(int argc, char** argv) {
    // It patches the folder it runs in: only a client folder, from a server on loopback.
    if (!qgetenv("PATCHER_PATCH_BASE_URL").startsWith("http://127.0.0.1:")) {
        std::printf("bench_speed_change: skipped; bench/speed_limit.sh runs it in a client folder\n");
        return 0;
    }
    qputenv("QT_QPA_PLATFORM", "offscreen");
    qputenv("PATCHER_DNS_SERVERS", "127.0.0.1:9");
    QApplication app(argc, argv);
    load_config_for_process(QCoreApplication::applicationFilePath(), true);
    const QStringList args = app.arguments();
    const qint64 to = bench::arg_value(args, "--to", 5120);
    const qint64 beforeMs = bench::arg_value(args, "--before", 8) * 1000;
    const qint64 afterMs = bench::arg_value(args, "--after", 8) * 1000;
    std::unique_ptr<Logger> logger = Logger::open(Config::logFile, Config::projectName);
    if (!logger) return 1;

    std::vector<std::pair<qint64, qint64>> samples;  // ms since start, bytes written
    qint64 changedAt = -1;
    QElapsedTimer t;
    {
        MainWindow window;
        window.setLogger(logger.get());
        window.initialize();
        window.show();
        auto* picker = window.findChild<QComboBox*>(QStringLiteral("SpeedLimitPicker"));
        if (!picker || picker->findData(to) < 0) {
            std::fprintf(stderr, "bench: no speed picker with %lld KB/s\n", static_cast<long long>(to));
            return 1;
        }
        t.start();
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [&] {
            samples.emplace_back(t.elapsed(), bytes_written());
            if (changedAt < 0 && t.elapsed() >= beforeMs) {
                changedAt = t.elapsed();
                picker->setCurrentIndex(picker->findData(to));
            }
            if (!window.patchRunning || (changedAt >= 0 && t.elapsed() >= changedAt + afterMs)) app.quit();
        });
        poll.start(50);
        app.exec();
    }
    if (changedAt < 0) {
        std::fprintf(stderr, "bench: the run ended before the change\n");
        return 1;
    }
    // Bytes written by `ms` after the start, between samples by a straight line.
    auto at = [&](qint64 ms) -> double {
        for (std::size_t i = 1; i < samples.size(); ++i) {
            if (samples[i].first < ms) continue;
            const auto& [t0, b0] = samples[i - 1];
            const auto& [t1, b1] = samples[i];
            return b0 + (b1 - b0) * double(ms - t0) / double(std::max<qint64>(1, t1 - t0));
        }
        return double(samples.back().second);
    };
    auto rate = [&](qint64 from, qint64 to) { return (at(to) - at(from)) * 1000.0 / double(to - from); };
    if (qEnvironmentVariableIsSet("BENCH_SAMPLES"))
        for (const auto& sample : samples)
            std::fprintf(stderr, "%lld %lld\n", static_cast<long long>(sample.first),
                         static_cast<long long>(sample.second));
    const qint64 end = samples.back().first;
    const double target = to * 1024.0;
    std::printf("before the change: %.0f B/s over its last 4 s\n", rate(changedAt - 4000, changedAt));
    QStringList seconds;
    for (qint64 ms = changedAt; ms + 1000 <= end; ms += 1000)
        seconds << QString::number(rate(ms, ms + 1000) / target, 'f', 2);
    std::printf("after, second by second, of the new limit (%.0f B/s): %s\n", target,
                qPrintable(seconds.join(QStringLiteral(" "))));
    // The rate has followed from the first moment whose rate to the end is within 5 % of the new
    // limit: one second's bytes come in a few writes of a megabyte, so a longer span tells it.
    qint64 followed = -1;
    for (qint64 ms = changedAt; ms + 2000 <= end && followed < 0; ms += 100) {
        const double r = rate(ms, end);
        if (r >= 0.95 * target && r <= 1.05 * target) followed = ms - changedAt;
    }
    if (followed < 0)
        std::printf("followed the new limit: not within the %lld ms measured\n",
                    static_cast<long long>(end - changedAt));
    else
        std::printf(
            "followed the new limit after %lld ms (rate from then on %.0f B/s, %.3f of it; target at "
            "most 2000 ms)\n",
            static_cast<long long>(followed), rate(changedAt + followed, end),
            rate(changedAt + followed, end) / target);
    return 0;
}
