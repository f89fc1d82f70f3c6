/*
 * Computes CRC-32 fingerprints of files and unpacks bzip2 files to disk. The fingerprint side
 * reads a file in blocks and folds each into a running CRC, which can then be turned into
 * fixed-width hex. The unpacking side pulls input blocks through one libbz2 stream into a
 * QSaveFile, so the target path changes only if the final commit is reached. Failures come back as
 * a message in the result, and leaving early also releases the decompressor.
 */
#include "patcher/codec.h"

#include <bzlib.h>
#include <libdeflate.h>

#include <QFile>
#include <QSaveFile>
#include <vector>

namespace {

// Large reads keep the fingerprint close to the cost of reading; small enough to stay in cache.
constexpr qint64 CRC_BLOCK = 256 * 1024;
constexpr qint64 PIECE = 1024;
constexpr qint64 UNPACK_IN_BLOCK = 64 * 1024;
constexpr unsigned UNPACK_OUT_BLOCK = 64 * 1024;

QString bz_error_text(int code) {
    switch (code) {
        case BZ_DATA_ERROR_MAGIC:
            return QStringLiteral("not bzip2 data");
        case BZ_DATA_ERROR:
            return QStringLiteral("corrupt bzip2 data");
        case BZ_MEM_ERROR:
            return QStringLiteral("out of memory");
        case BZ_PARAM_ERROR:
            return QStringLiteral("bad decompressor parameters");
        case BZ_CONFIG_ERROR:
            return QStringLiteral("libbz2 misconfigured");
        default:
            return QStringLiteral("bzip2 error %1").arg(code);
    }
}

struct BzStream {
    bz_stream s{};
    bool live = false;
    int init() {
        int rc = BZ2_bzDecompressInit(&s, 0, 0);
        // Set only after a successful init, so the destructor never ends a stream libbz2 did not
        // set up.
        live = rc == BZ_OK;
        return rc;
    }
    ~BzStream() {
        if (live) BZ2_bzDecompressEnd(&s);
    }
};

}  // namespace

std::optional<std::uint32_t> crc32_of_file(const QString& fileName) {
    QFile f(fileName);
    if (!f.open(QIODevice::ReadOnly | QIODevice::Unbuffered)) return std::nullopt;
    std::vector<char> buf(CRC_BLOCK);
    std::uint32_t crc = 0;
    for (;;) {
        qint64 n = f.read(buf.data(), CRC_BLOCK);
        // A read error gives no value at all, so a CRC of half a file is never returned.
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        crc = libdeflate_crc32(crc, buf.data(), static_cast<size_t>(n));
    }
    return crc;
}

QString fingerprint_text(std::uint32_t crc) {
    // Pads to eight lowercase hex digits: 0x1a2b becomes "00001a2b".
    return QStringLiteral("%1").arg(crc, 8, 16, QLatin1Char('0'));
}

QString unpacked_name(const QString& path) {
    // The match is case-sensitive, and an empty result means the name lacks the suffix.
    if (!path.endsWith(QLatin1String(".bz"))) return {};
    return path.left(path.size() - 3);
}

UnpackResult bz2_unpack_file(const QString& path, const QString& output,
                             const std::function<void()>& opened) {
    auto fail = [](const QString& why) { return UnpackResult{false, why}; };

    QFile in(path);
    if (!in.open(QIODevice::ReadOnly | QIODevice::Unbuffered))
        return fail(QStringLiteral("cannot open %1: %2").arg(path, in.errorString()));
    QSaveFile out(output);
    if (!out.open(QIODevice::WriteOnly))
        return fail(QStringLiteral("cannot create %1: %2").arg(output, out.errorString()));

    if (opened) opened();

    BzStream bz;
    if (int rc = bz.init(); rc != BZ_OK) return fail(bz_error_text(rc));

    std::vector<char> inBuf(UNPACK_IN_BLOCK);
    std::vector<char> outBuf(UNPACK_OUT_BLOCK);
    qint64 readTotal = 0;  // bytes read from `path`
    qint64 fedTotal = 0;   // bytes handed to the decompressor
    bool ended = false;
    qint64 allowedEnd = 0;  // after the stream's end: where its 1024-byte piece ends

    for (;;) {
        qint64 n = in.read(inBuf.data(), UNPACK_IN_BLOCK);
        if (n < 0) return fail(QStringLiteral("cannot read %1: %2").arg(path, in.errorString()));
        if (n == 0) break;
        readTotal += n;
        if (ended) {
            if (readTotal > allowedEnd) return fail(QStringLiteral("data after the end of the bzip2 stream"));
            // Bytes after the end marker but within its piece are read and skipped, whatever they
            // hold.
            continue;
        }
        bz.s.next_in = inBuf.data();
        bz.s.avail_in = static_cast<unsigned>(n);
        for (;;) {
            bz.s.next_out = outBuf.data();
            bz.s.avail_out = UNPACK_OUT_BLOCK;
            int rc = BZ2_bzDecompress(&bz.s);
            if (rc != BZ_OK && rc != BZ_STREAM_END) return fail(bz_error_text(rc));
            qint64 produced = UNPACK_OUT_BLOCK - bz.s.avail_out;
            if (produced > 0 && out.write(outBuf.data(), produced) != produced)
                return fail(QStringLiteral("cannot write %1: %2").arg(output, out.errorString()));
            if (rc == BZ_STREAM_END) {
                ended = true;
                qint64 consumed = fedTotal + (n - bz.s.avail_in);
                // Rounds the stream's length up to a whole piece: 1500 bytes consumed allow 2048,
                // while exactly 1024 allow 1024 and no more.
                allowedEnd = ((consumed - 1) / PIECE + 1) * PIECE;
                if (readTotal > allowedEnd)
                    return fail(QStringLiteral("data after the end of the bzip2 stream"));
                break;
            }
            // A full output buffer may mean libbz2 still holds decoded bytes, so it is called
            // again even with no input left.
            if (bz.s.avail_in == 0 && bz.s.avail_out != 0) break;
        }
        fedTotal += n;
    }
    // An empty input passes this check and yields an empty output file.
    if (readTotal > 0 && !ended) return fail(QStringLiteral("bzip2 stream ends before its end marker"));
    if (!out.commit()) return fail(QStringLiteral("cannot write %1: %2").arg(output, out.errorString()));
    return {true, {}};
}
