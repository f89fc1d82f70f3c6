#pragma once
// Deltas as patchtool publishes them, for tests that link the patcher (and so libzstd).
#include <zstd.h>

#include <QByteArray>

struct FrameOptions {
    bool checksum = true;
    bool declareSize = true;
};

// One frame against the old file as prefix, long-distance matching.
inline QByteArray make_delta(const QByteArray& old, const QByteArray& next, FrameOptions o = {}) {
    ZSTD_CCtx* c = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(c, ZSTD_c_enableLongDistanceMatching, 1);
    ZSTD_CCtx_setParameter(c, ZSTD_c_windowLog, 24);
    ZSTD_CCtx_setParameter(c, ZSTD_c_checksumFlag, o.checksum ? 1 : 0);
    ZSTD_CCtx_setParameter(c, ZSTD_c_contentSizeFlag, o.declareSize ? 1 : 0);
    ZSTD_CCtx_refPrefix(c, old.constData(), old.size());
    QByteArray out(static_cast<int>(ZSTD_compressBound(next.size())), '\0');
    ZSTD_outBuffer ob{out.data(), static_cast<size_t>(out.size()), 0};
    ZSTD_inBuffer ib{next.constData(), static_cast<size_t>(next.size()), 0};
    // A stream without a pledged size leaves the size out of the header.
    if (o.declareSize) ZSTD_CCtx_setPledgedSrcSize(c, next.size());
    while (ZSTD_compressStream2(c, &ob, &ib, ZSTD_e_end) != 0) {
    }
    ZSTD_freeCCtx(c);
    out.resize(static_cast<int>(ob.pos));
    return out;
}
