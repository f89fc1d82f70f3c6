// Invariant: the block-parallel decoder, fed in pieces, gives exactly what libbz2 gives for one
// stream, and refuses only what libbz2 refuses or the launcher's rule for trailing bytes forbids.
#include <bzlib.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "patcher/codec/bz2_stream.h"

namespace {
// More output is refused, as a file's size limit would.
constexpr std::size_t MAX_OUTPUT = 8u << 20;

// libbz2 on its own: one stream, the bytes it read and its output; false on an error, a stream
// without its end or more output than the limit.
bool reference_decode(const char* data, std::size_t size, std::string& out, std::size_t& read, bool& capped) {
    bz_stream s{};
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) std::abort();
    s.next_in = const_cast<char*>(data);
    s.avail_in = static_cast<unsigned>(size);
    char buffer[65536];
    int rc = BZ_OK;
    while (rc == BZ_OK) {
        s.next_out = buffer;
        s.avail_out = sizeof buffer;
        rc = BZ2_bzDecompress(&s);
        out.append(buffer, sizeof buffer - s.avail_out);
        if (out.size() > MAX_OUTPUT) {
            capped = true;
            break;
        }
        if (rc == BZ_OK && s.avail_in == 0 && s.avail_out > 0) break;  // the stream's end is missing
    }
    read = size - s.avail_in;
    BZ2_bzDecompressEnd(&s);
    return rc == BZ_STREAM_END && !capped;
}
}  // namespace

// Input: the piece size (1 + first byte times 16), then the bzip2 stream.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::size_t piece = 1 + std::size_t{data[0]} * 16;
    const char* stream = reinterpret_cast<const char*>(data + 1);
    const std::size_t streamSize = size - 1;

    std::string out;
    Bz2StreamDecoder decoder(
        [&](const char* bytes, std::size_t n) {
            if (out.size() + n > MAX_OUTPUT) return false;
            out.append(bytes, n);
            return true;
        },
        2);
    bool fed = true;
    for (std::size_t at = 0; fed && at < streamSize; at += piece)
        fed = decoder.feed(stream + at, std::min(piece, streamSize - at));
    const bool decoded = fed && decoder.finish();
    if (decoded && decoder.bytesOut() != out.size()) std::abort();
    if (streamSize == 0) {
        if (!decoded || !out.empty()) std::abort();
        return 0;
    }

    std::string expected;
    std::size_t read = 0;
    bool capped = false;
    const bool whole = reference_decode(stream, streamSize, expected, read, capped);
    if (capped || decoder.outputRefused()) return 0;
    // Bytes after the stream's end are dropped within the 1024-byte piece of the input that
    // holds its end, and refused in any later piece.
    const bool trailingAllowed =
        whole && (read == streamSize || (read - 1) / 1024 == (streamSize - 1) / 1024);
    if (decoded != trailingAllowed) std::abort();
    if (decoded && out != expected) std::abort();
    return 0;
}
