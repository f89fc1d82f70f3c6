#pragma once
#include "loopback_port.h"
// Small helpers shared by the timing programs: a scratch folder under the build tree, a
// timed child process, best-of-N timing, and fast filler data.
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace bench {

// BENCH_TMP/<name>, emptied now and removed by the destructor.
class Scratch {
public:
    explicit Scratch(const QString& name) : dir(QStringLiteral(BENCH_TMP) + QLatin1Char('/') + name) {
        QDir(dir).removeRecursively();
        QDir().mkpath(dir);
    }
    ~Scratch() { QDir(dir).removeRecursively(); }
    QString file(const QString& name) const { return dir + QLatin1Char('/') + name; }
    const QString dir;
};

// Seconds taken by a program; stdout goes to `out` (the null device when empty). -1 on failure.
inline double timed_run(const QString& program, const QStringList& args, const QString& out = {}) {
    QProcess p;
    p.setStandardOutputFile(out.isEmpty() ? QProcess::nullDevice() : out);
    QElapsedTimer t;
    t.start();
    p.start(program, args);
    if (!p.waitForStarted(-1) || !p.waitForFinished(-1) || p.exitStatus() != QProcess::NormalExit ||
        p.exitCode() != 0) {
        std::fprintf(stderr, "bench: %s failed\n", qPrintable(program));
        return -1;
    }
    return t.nsecsElapsed() / 1e9;
}

template <class F>
double best_of(int repeat, F f) {
    double best = -1;
    for (int i = 0; i < repeat; ++i) {
        const double s = f();
        if (s < 0) return -1;
        best = best < 0 ? s : std::min(best, s);
    }
    return best;
}

template <class F>
double timed(F f) {
    QElapsedTimer t;
    t.start();
    if (!f()) return -1;
    return t.nsecsElapsed() / 1e9;
}

// Incompressible bytes, fast to make.
inline bool write_noise(const QString& path, qint64 bytes, std::uint64_t seed = 88172645463325252ull) {
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    std::vector<std::uint64_t> block(1 << 17);  // 1 MiB
    while (bytes > 0) {
        for (auto& w : block) {
            seed ^= seed << 13;
            seed ^= seed >> 7;
            seed ^= seed << 17;
            w = seed;
        }
        const qint64 n = std::min<qint64>(bytes, block.size() * sizeof(std::uint64_t));
        if (f.write(reinterpret_cast<const char*>(block.data()), n) != n) return false;
        bytes -= n;
    }
    return true;
}

inline qint64 arg_value(const QStringList& args, const QString& name, qint64 fallback) {
    const int i = args.indexOf(name);
    return i >= 0 && i + 1 < args.size() ? args[i + 1].toLongLong() : fallback;
}

// Base64 lines of pseudo-random bytes: bzip2 gets them to about three quarters, with real work.
inline bool write_text(const QString& path, qint64 bytes, std::uint64_t seed) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    seed = seed * 0x9E3779B97F4A7C15ull | 1;
    std::vector<char> block(77 * 13618);  // about 1 MiB of whole lines
    while (bytes > 0) {
        for (std::size_t line = 0; line < block.size(); line += 77) {
            for (int i = 0; i < 76; i += 8) {
                seed ^= seed << 13;
                seed ^= seed >> 7;
                seed ^= seed << 17;
                for (int k = 0; k < 8 && i + k < 76; ++k)
                    block[line + i + k] = alphabet[(seed >> (6 * k)) & 63];
            }
            block[line + 76] = '\n';
        }
        const qint64 n = std::min<qint64>(bytes, static_cast<qint64>(block.size()));
        if (f.write(block.data(), n) != n) return false;
        bytes -= n;
    }
    return true;
}

}  // namespace bench
