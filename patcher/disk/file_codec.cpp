/*
 * Computes CRC-32 values of files, maps packed names to installed ones and unpacks bzip2 files,
 * reading in 256 KiB blocks. When unpacking, each block goes to the decoder, whose callback passes
 * the output on to a FileSink. The decoder must finish before the sink checks the file, and only
 * then does commit() replace the target.
 */
#include "patcher/disk/file_codec.h"

#include <libdeflate.h>

#include <QFile>
#include <vector>

#include "patcher/codec/bz2_stream.h"
#include "patcher/disk/file_sink.h"

namespace {

// Large reads keep the fingerprint close to the cost of reading; small enough to stay in cache.
constexpr qint64 CRC_BLOCK = 256 * 1024;
constexpr qint64 UNPACK_IN_BLOCK = 256 * 1024;

}  // namespace

std::optional<std::uint32_t> crc32_of_file(const QString& fileName, const std::function<bool()>& stop,
                                           std::atomic<qint64>* read) {
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return std::nullopt;
    std::vector<char> buf(CRC_BLOCK);
    std::uint32_t crc = 0;
    for (;;) {
        if (stop && stop()) return std::nullopt;
        qint64 n = f.read(buf.data(), CRC_BLOCK);
        // A read error gives no value, since the CRC so far covers only a prefix.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        crc = libdeflate_crc32(crc, buf.data(), static_cast<size_t>(n));
        if (read) *read += n;
    }
    return crc;
}

qint64 bzip2_bound(qint64 size) {
    // The division rounds down: 1050 bytes give 1050 + 10 + 600 = 1660.
    return size + size / 100 + 600;
}

QString unpacked_name(const QString& path) {
    if (!path.endsWith(QLatin1String(".bz"))) return {};
    return path.left(path.size() - 3);
}

QString installed_name(const QString& queued) {
    // Tested here because unpacked_name() returns an empty string for a plain name.
    return queued.endsWith(QLatin1String(".bz")) ? unpacked_name(queued) : queued;
}

UnpackResult bz2_unpack_file(const QString& path, const QString& output, const FileExpectations& expected,
                             const std::function<void()>& opened) {
    auto fail = [](const QString& why) { return UnpackResult{false, why}; };

    QFile in(path);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, in.errorString()));
    FileSink out;
    if (!out.open(output)) return fail(out.error());
    // Must follow open(), which resets the limit to UNSIGNED_SIZE_LIMIT.
    if (expected.size) out.setMaxSize(*expected.size);

    if (opened) opened();

    bool writeFailed = false;
    Bz2StreamDecoder decoder([&](const char* data, std::size_t size) {
        // Returning false stops the decoder; the flag records that the sink caused it, so
        // decodeFailed() reports the sink's error.
        writeFailed = !out.write(data, static_cast<qint64>(size));
        return !writeFailed;
    });
    std::vector<char> inBuf(UNPACK_IN_BLOCK);
    auto decodeFailed = [&] {
        if (decoder.outputRefused() && writeFailed) return fail(out.error());
        return fail(QString::fromStdString(decoder.error()));
    };
    for (;;) {
        qint64 n = in.read(inBuf.data(), UNPACK_IN_BLOCK);
        if (n < 0) return fail(QStringLiteral("cannot read %1: %2").arg(path, in.errorString()));
        if (n == 0) break;
        if (!decoder.feed(inBuf.data(), static_cast<std::size_t>(n))) return decodeFailed();
    }
    if (!decoder.finish()) return decodeFailed();
    // Any return before commit() succeeds leaves the old target, and the sink removes its
    // temporary file.
    if (!out.finish(expected)) return {false, out.error(), out.mismatched()};
    if (!out.commit()) return fail(out.error());
    return {true, {}, false};
}
