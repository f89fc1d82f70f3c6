// Invariant: the streaming delta decoder, fed in pieces, gives exactly what one-shot decoding of
// the same frame against the same reference gives, and refuses only what that refuses (or what
// the launcher refuses on purpose: no declared size, a skippable or legacy frame, data after the
// frame, a window over 2^31).
#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_getFrameHeader
#include <zstd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "patcher/codec/zstd_delta.h"

namespace {
// Larger results are refused by the caller, as a full volume would.
constexpr std::uint64_t MAX_RESULT = 4u << 20;
}  // namespace

// Input: the piece size (1 + first byte), the reference's length (two bytes, little-endian), the
// reference, then the frame.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 3) return 0;
    const std::size_t piece = 1 + data[0];
    std::size_t refSize = data[1] | (static_cast<std::size_t>(data[2]) << 8);
    data += 3;
    size -= 3;
    if (refSize > size) refSize = size;
    const char* reference = reinterpret_cast<const char*>(data);
    const char* frame = reference + refSize;
    const std::size_t frameSize = size - refSize;

    std::vector<char> result;
    std::size_t delivered = 0;
    bool ordered = true;
    DeltaDecoder decoder(
        reference, refSize,
        [&](std::uint64_t wanted, QString* why) -> char* {
            if (wanted > MAX_RESULT) {
                *why = QStringLiteral("too large for the fuzzer");
                return nullptr;
            }
            result.assign(static_cast<std::size_t>(wanted) + 1, '\0');  // never a null pointer
            return result.data();
        },
        [&](const char* out, std::size_t n, QString*) {
            ordered = ordered && out == result.data() + delivered;
            delivered += n;
            return true;
        });
    bool fed = true;
    for (std::size_t at = 0; fed && at < frameSize; at += piece)
        fed = decoder.write(frame + at, std::min(piece, frameSize - at));
    const bool streamed = fed && decoder.finish();
    if (!ordered) std::abort();

    const unsigned long long declared = ZSTD_getFrameContentSize(frame, frameSize);
    if (declared == ZSTD_CONTENTSIZE_ERROR || declared == ZSTD_CONTENTSIZE_UNKNOWN || declared > MAX_RESULT) {
        if (streamed) std::abort();
        return 0;
    }
    ZSTD_DCtx* dctx = ZSTD_createDCtx();
    std::vector<char> once(static_cast<std::size_t>(declared) + 1);
    ZSTD_DCtx_refPrefix(dctx, reference, refSize);
    const std::size_t got =
        ZSTD_decompressDCtx(dctx, once.data(), static_cast<std::size_t>(declared), frame, frameSize);
    ZSTD_freeDCtx(dctx);
    const bool oneShot = !ZSTD_isError(got) && got == declared;

    if (streamed) {
        if (!oneShot || decoder.outputSize() != declared || delivered != declared ||
            std::memcmp(once.data(), result.data(), static_cast<std::size_t>(declared)) != 0)
            std::abort();
        return 0;
    }
    // What the launcher refuses on purpose.
    ZSTD_frameHeader header{};
    if (ZSTD_getFrameHeader(&header, frame, frameSize) != 0 || header.frameType != ZSTD_frame ||
        header.windowSize > (1ull << DeltaDecoder::maxWindowLog) ||
        ZSTD_findFrameCompressedSize(frame, frameSize) != frameSize)
        return 0;
    if (oneShot) std::abort();
    return 0;
}
