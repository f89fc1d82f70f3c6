#include "patcher/codec/zstd_delta.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_d_stableOutBuffer: decode straight into the caller's buffer
#include <zstd.h>

#include <algorithm>
#include <cstdint>
#include <limits>

struct DeltaDecoder::Impl {
    ZSTD_DCtx* dctx = nullptr;
    const char* reference;
    std::size_t referenceSize;
    Open open;
    Produced produced;

    QByteArray head;  // the first bytes, until the frame header can be read
    bool started = false;
    bool done = false;
    bool failed = false;
    QString why;
    char empty = 0;
    char* out = nullptr;
    std::size_t outSize = 0;
    std::size_t outPos = 0;

    // The frame's layout, followed beside libzstd: its streaming decoder, given a compressed
    // block of no length in a piece of its own, takes it as an empty block, where given the whole
    // frame at once it (like its one-shot decoder, and the format) calls the frame corrupt. Such
    // a frame is refused, so the answer does not hang on how the bytes arrived.
    std::uint64_t skip = 0;  // bytes of the header, a block's content or the checksum still to pass
    unsigned char blockHeader[3] = {};
    int blockHeaderFill = 0;
    bool checksummed = false;
    bool lastBlock = false;

    ~Impl() { ZSTD_freeDCtx(dctx); }

    bool fail(const QString& reason) {
        failed = true;
        why = reason;
        return false;
    }

    bool zstdFailed(std::size_t code, const char* step) {
        if (!ZSTD_isError(code)) return false;
        fail(QStringLiteral("%1: %2").arg(QLatin1String(step), QLatin1String(ZSTD_getErrorName(code))));
        return true;
    }

    bool start() {
        started = true;
        // zstd's own frame format only: libzstd may also read its legacy formats, whose decoder
        // leaves the caller's output buffer alone (one declared 3626 bytes and wrote none).
        ZSTD_frameHeader header{};
        if (ZSTD_getFrameHeader(&header, head.constData(), head.size()) != 0 ||
            header.frameType != ZSTD_frame)
            return fail(QStringLiteral("not a zstd frame"));
        const unsigned long long size = ZSTD_getFrameContentSize(head.constData(), head.size());
        if (size == ZSTD_CONTENTSIZE_ERROR) return fail(QStringLiteral("not a zstd frame"));
        if (size == ZSTD_CONTENTSIZE_UNKNOWN)
            return fail(QStringLiteral("the frame does not declare its size"));
        if (size > std::numeric_limits<std::size_t>::max())
            return fail(QStringLiteral("the frame is too large"));
        outSize = static_cast<std::size_t>(size);
        skip = ZSTD_frameHeaderSize(head.constData(), head.size());
        checksummed = header.checksumFlag != 0;
        QString refusal;
        out = open(size, &refusal);
        if (!out && outSize > 0)
            return fail(refusal.isEmpty() ? QStringLiteral("no room for the result") : refusal);
        if (!out) out = &empty;

        dctx = ZSTD_createDCtx();
        if (!dctx) return fail(QStringLiteral("out of memory"));
        const int windowLog = std::min(maxWindowLog, ZSTD_dParam_getBounds(ZSTD_d_windowLogMax).upperBound);
        if (zstdFailed(ZSTD_DCtx_setParameter(dctx, ZSTD_d_windowLogMax, windowLog), "window") ||
            zstdFailed(ZSTD_DCtx_setParameter(dctx, ZSTD_d_stableOutBuffer, 1), "output") ||
            zstdFailed(ZSTD_DCtx_refPrefix(dctx, reference, referenceSize), "reference"))
            return false;
        const QByteArray first = head;
        head.clear();
        return feed(first.constData(), first.size());
    }

    // False when the bytes hold a block zstd's two decoders disagree on; anything else wrong is
    // left to libzstd.
    bool followBlocks(const char* data, std::size_t size) {
        for (std::size_t at = 0; at < size;) {
            if (skip > 0) {
                const std::uint64_t n = std::min<std::uint64_t>(skip, size - at);
                skip -= n;
                at += static_cast<std::size_t>(n);
                continue;
            }
            if (lastBlock) return true;  // past the frame: libzstd refuses what follows
            blockHeader[blockHeaderFill++] = static_cast<unsigned char>(data[at++]);
            if (blockHeaderFill < 3) continue;
            blockHeaderFill = 0;
            const std::uint32_t bits = blockHeader[0] | (blockHeader[1] << 8) | (blockHeader[2] << 16);
            const unsigned type = (bits >> 1) & 3;  // 0 raw, 1 RLE, 2 compressed, 3 reserved
            const std::uint32_t blockSize = bits >> 3;
            if (type == 2 && blockSize == 0) return fail(QStringLiteral("a compressed block of no length"));
            skip = type == 1 ? 1 : blockSize;
            if (bits & 1) {
                lastBlock = true;
                if (checksummed) skip += 4;
            }
        }
        return true;
    }

    bool feed(const char* data, std::size_t size) {
        if (!followBlocks(data, size)) return false;
        ZSTD_inBuffer in{data, size, 0};
        while (in.pos < in.size) {
            if (done) return fail(QStringLiteral("data after the frame"));
            ZSTD_outBuffer o{out, outSize, outPos};
            const std::size_t before = in.pos;
            const std::size_t ret = ZSTD_decompressStream(dctx, &o, &in);
            if (zstdFailed(ret, "delta")) return false;
            const std::size_t from = outPos;
            outPos = o.pos;
            QString refusal;
            if (outPos > from && !produced(out + from, outPos - from, &refusal)) return fail(refusal);
            if (ret == 0) done = true;
            if (!done && in.pos == before && outPos == from)
                return fail(QStringLiteral("the frame produces more than it declares"));
        }
        return true;
    }
};

DeltaDecoder::DeltaDecoder(const char* reference, std::size_t referenceSize, Open open, Produced produced)
    : d(std::make_unique<Impl>()) {
    d->reference = reference;
    d->referenceSize = referenceSize;
    d->open = std::move(open);
    d->produced = std::move(produced);
}

DeltaDecoder::~DeltaDecoder() = default;

bool DeltaDecoder::write(const char* data, std::size_t size) {
    if (d->failed) return false;
    if (d->started) return d->feed(data, size);
    d->head.append(data, static_cast<int>(size));
    if (d->head.size() < ZSTD_FRAMEHEADERSIZE_MAX) return true;
    return d->start();
}

bool DeltaDecoder::finish() {
    if (d->failed) return false;
    if (!d->started && !d->start()) return false;
    if (!d->done) return d->fail(QStringLiteral("the frame ends early"));
    if (d->outPos != d->outSize) return d->fail(QStringLiteral("the frame produces less than it declares"));
    return true;
}

QString DeltaDecoder::error() const {
    return d->why;
}

std::uint64_t DeltaDecoder::outputSize() const {
    return d->outSize;
}
