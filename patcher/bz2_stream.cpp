/*
 * Decodes one bzip2 stream that arrives in chunks of any size and passes the output to a callback
 * in blocks. The caller feeds the chunks in order and then calls finish(), which is what detects a
 * stream cut short. The first failure is final: later calls to feed and finish return false and
 * the error text stays. Bytes after the stream's end are accepted only up to the next 1024-byte
 * boundary.
 */
#include "patcher/bz2_stream.h"

#include <bzlib.h>

#include <vector>

namespace {

constexpr std::uint64_t PIECE = 1024;
constexpr unsigned OUT_BLOCK = 128 * 1024;

std::string bz_error_text(int code) {
    switch (code) {
        case BZ_DATA_ERROR_MAGIC:
            return "not bzip2 data";
        case BZ_DATA_ERROR:
            return "corrupt bzip2 data";
        case BZ_MEM_ERROR:
            return "out of memory";
        case BZ_PARAM_ERROR:
            return "bad decompressor parameters";
        case BZ_CONFIG_ERROR:
            return "libbz2 misconfigured";
        default:
            return "bzip2 error " + std::to_string(code);
    }
}

const char* const TRAILING_DATA = "data after the end of the bzip2 stream";
const char* const NO_END_MARKER = "bzip2 stream ends before its end marker";
const char* const OUTPUT_REFUSED = "the output was refused";

}  // namespace

// libbz2's own streaming decoder, with the rule of the 1024-byte pieces.
struct Bz2StreamDecoder::Impl {
    Output output;
    // Zeroed, so the allocator pointers are null and libbz2 uses malloc and free.
    bz_stream bz{};
    // True only between a successful init and its matching end call, so the decoder is released
    // exactly once, here or in the destructor.
    bool live = false;
    bool failed = false;
    bool refused = false;
    bool ended = false;
    std::string error;
    std::uint64_t fed = 0;         // input bytes seen
    std::uint64_t delivered = 0;   // output bytes handed on
    std::uint64_t allowedEnd = 0;  // once ended: where the stream's last piece ends
    std::vector<char> buffer = std::vector<char>(OUT_BLOCK);

    explicit Impl(Output out) : output(std::move(out)) {}
    ~Impl() {
        if (live) BZ2_bzDecompressEnd(&bz);
    }

    // Returns false so that callers can record the error and leave in one statement. byOutput
    // tells a refusing callback from bad input.
    bool fail(std::string why, bool byOutput = false) {
        failed = true;
        refused = byOutput;
        error = std::move(why);
        return false;
    }

    bool feed(const char* data, std::size_t size) {
        if (failed) return false;
        if (size == 0) return true;
        // Later bytes are counted but neither decoded nor inspected.
        if (ended) {
            fed += size;
            return fed > allowedEnd ? fail(TRAILING_DATA) : true;
        }
        // Set up at the first non-empty chunk, so empty input never allocates a decoder.
        if (!live) {
            if (int rc = BZ2_bzDecompressInit(&bz, 0, 0); rc != BZ_OK) return fail(bz_error_text(rc));
            live = true;
        }
        bz.next_in = const_cast<char*>(data);
        bz.avail_in = static_cast<unsigned>(size);
        for (;;) {
            bz.next_out = buffer.data();
            bz.avail_out = OUT_BLOCK;
            const int rc = BZ2_bzDecompress(&bz);
            if (rc != BZ_OK && rc != BZ_STREAM_END) return fail(bz_error_text(rc));
            const std::size_t produced = OUT_BLOCK - bz.avail_out;
            if (produced > 0) {
                // The refused block is not added to delivered.
                if (!output(buffer.data(), produced)) return fail(OUTPUT_REFUSED, true);
                delivered += produced;
            }
            if (rc == BZ_STREAM_END) {
                ended = true;
                // fed still excludes the current chunk here; avail_in is the part of it the
                // decoder left unread.
                const std::uint64_t consumed = fed + (size - bz.avail_in);
                // Rounds up to a whole piece: a stream ending at byte 1500 may be followed by data
                // up to 2048, while one ending at exactly 2048 may have nothing after it.
                allowedEnd = (consumed + PIECE - 1) / PIECE * PIECE;
                fed += size;
                BZ2_bzDecompressEnd(&bz);
                live = false;
                return fed > allowedEnd ? fail(TRAILING_DATA) : true;
            }
            // A full output buffer can mean that more decoded data is waiting inside libbz2, so
            // the loop goes round again even when the input is used up.
            if (bz.avail_in == 0 && bz.avail_out != 0) break;
        }
        fed += size;
        return true;
    }

    bool finish() {
        if (failed) return false;
        // Input of zero bytes passes as a valid empty result.
        if (fed > 0 && !ended) return fail(NO_END_MARKER);
        return true;
    }
};

Bz2StreamDecoder::Bz2StreamDecoder(Output output, unsigned /*threads*/)
    : impl(std::make_unique<Impl>(std::move(output))) {}

// Defined here because unique_ptr needs the complete Impl to destroy it.
Bz2StreamDecoder::~Bz2StreamDecoder() = default;

// A chunk of 3 GiB goes in as three steps of 1 GiB, the last through the final call. Impl carries
// its counters across steps, so the split does not affect the piece rule.
bool Bz2StreamDecoder::feed(const char* data, std::size_t size) {
    // libbz2 counts its input in unsigned int.
    constexpr std::size_t MAX_STEP = 1u << 30;
    while (size > MAX_STEP) {
        if (!impl->feed(data, MAX_STEP)) return false;
        data += MAX_STEP;
        size -= MAX_STEP;
    }
    return impl->feed(data, size);
}

bool Bz2StreamDecoder::finish() {
    return impl->finish();
}

const std::string& Bz2StreamDecoder::error() const {
    return impl->error;
}

bool Bz2StreamDecoder::outputRefused() const {
    return impl->refused;
}

// A chunk in which decoding fails or the output is refused is not counted, whereas one rejected as
// trailing data is.
std::uint64_t Bz2StreamDecoder::bytesIn() const {
    return impl->fed;
}

std::uint64_t Bz2StreamDecoder::bytesOut() const {
    return impl->delivered;
}
