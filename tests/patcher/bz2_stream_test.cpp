/*
 * Checks the streaming bzip2 decoder against a model built on plain libbz2. Inputs are compressed
 * here, sometimes damaged, then fed in pieces of varying size with one to four threads requested,
 * and the verdict, error text and successful output must agree with the model. Further tests check
 * that long streams avoid the sequential pass, that concurrent decoders add no more threads than
 * there are cores, and that a refused output ends the decoding. Most checks go through
 * expect_same, which runs the model and the decoder on the same bytes.
 */
#include "patcher/codec/bz2_stream.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using Bytes = std::string;

Bytes bzip(const Bytes& data, int level = 9) {
    // Leaves room for incompressible input, which grows slightly when compressed. The buffer is
    // cut to the real length afterwards.
    Bytes out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(&out[0], &len, const_cast<char*>(data.data()),
                                            static_cast<unsigned>(data.size()), level, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(len);
    return out;
}

// Text, noise and long runs mixed, so blocks end at every bit offset and decode differently.
Bytes mixed(std::size_t size, unsigned seed) {
    // The generator depends only on the seed, so a shorter result with the same seed is a prefix
    // of a longer one.
    std::mt19937 rng(seed);
    Bytes out;
    out.reserve(size);
    while (out.size() < size) {
        switch (rng() % 3) {
            case 0:
                for (int i = 0; i < 2000; ++i) out += static_cast<char>(rng());
                break;
            case 1:
                out.append(rng() % 3000, static_cast<char>(rng()));
                break;
            default:
                for (int i = 0; i < 200; ++i) out += "client pack entry ";
        }
    }
    // The last chunk usually overshoots, so the tail is cut to the exact size asked for.
    out.resize(size);
    return out;
}

// On failure, output may still hold what was delivered before the error. Callers must look at ok
// first.
struct Result {
    bool ok = false;
    Bytes output;
    std::string error;
};

// What the launcher has always done: libbz2 over the whole input, then the rule of the
// 1024-byte pieces on where the stream ended.
Result reference(const Bytes& input) {
    Result r;
    // Empty input counts as success here. Without this return, libbz2 would report BZ_OK with no
    // end marker and the input would be classed as truncated.
    if (input.empty()) {
        r.ok = true;
        return r;
    }
    bz_stream s{};
    EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
    s.next_in = const_cast<char*>(input.data());
    s.avail_in = static_cast<unsigned>(input.size());
    std::vector<char> buf(1 << 16);
    int rc;
    // A full output buffer may hide more pending output, so the loop goes on even with no input
    // left. With input gone and room to spare, nothing more can come and a truncated stream ends
    // the loop with BZ_OK.
    do {
        s.next_out = buf.data();
        s.avail_out = static_cast<unsigned>(buf.size());
        rc = BZ2_bzDecompress(&s);
        r.output.append(buf.data(), buf.size() - s.avail_out);
    } while (rc == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
    const std::size_t consumed = input.size() - s.avail_in;
    BZ2_bzDecompressEnd(&s);
    if (rc == BZ_STREAM_END) {
        // Rounds the stream's end up to a whole 1024-byte piece and allows extra bytes only up to
        // there. A stream of 1500 bytes may sit in an input of 2048, but 2049 fails; one of
        // exactly 1024 allows nothing after it.
        r.ok = input.size() <= (consumed + 1023) / 1024 * 1024;
        if (!r.ok) r.error = "data after the end of the bzip2 stream";
    } else if (rc == BZ_OK) {
        r.error = "bzip2 stream ends before its end marker";
    } else {
        // The magic error covers a bad header, including the block size digit. Other failures
        // share one message, so the decoder need not tell them apart.
        r.error = rc == BZ_DATA_ERROR_MAGIC ? "not bzip2 data" : "corrupt bzip2 data";
    }
    return r;
}

// Feeds `input` in pieces whose sizes cycle through `steps`.
Result decode(const Bytes& input, unsigned threads, const std::vector<std::size_t>& steps,
              bool* sequentialPass) {
    Result r;
    Bz2StreamDecoder d(
        [&](const char* data, std::size_t size) {
            r.output.append(data, size);
            return true;
        },
        threads);
    bool fed = true;
    std::size_t at = 0;
    for (std::size_t i = 0; fed && at < input.size(); ++i) {
        // The last piece is whatever remains. With steps 7, 1000, 3, an input of 1012 bytes is fed
        // as 7, 1000, 3 and 2.
        const std::size_t n = std::min(steps[i % steps.size()], input.size() - at);
        fed = d.feed(input.data() + at, n);
        at += n;
    }
    // Called even after a refused feed, because finish must go on reporting the failure and
    // error() must still explain it.
    r.ok = d.finish();
    EXPECT_TRUE(fed || !r.ok) << "a refused feed cannot finish well";
    EXPECT_FALSE(d.outputRefused());
    r.error = d.error();
    *sequentialPass = d.sequentialPass();
    // An error text is present exactly when decoding failed.
    EXPECT_EQ(r.ok, r.error.empty()) << r.error;
    return r;
}

// Decodes one input both ways and compares. Set blockwise only when the stream should decode
// without the sequential pass; it is ignored for a single thread.
void expect_same(const Bytes& input, const char* what, unsigned threads, std::vector<std::size_t> steps,
                 bool blockwise = false) {
    const Result want = reference(input);
    bool sequentialPass = false;
    const Result got = decode(input, threads, steps, &sequentialPass);
    if (blockwise && threads > 1) {
        EXPECT_FALSE(sequentialPass) << what << ": a clean stream went sequential";
    }
    // A fatal assertion returns from this helper only, not from the test. Callers that loop must
    // check for failure themselves if they want to stop.
    ASSERT_EQ(got.ok, want.ok) << what << " (threads " << threads << ", first step " << steps[0]
                               << "): " << got.error;
    EXPECT_EQ(got.error, want.error) << what;
    // A failure's partial output is never installed, so only a success's bytes matter.
    if (want.ok) {
        EXPECT_TRUE(got.output == want.output) << what << ": different bytes";
    }
}

// From the whole input of a table case in one call, through single bytes that split every marker
// and header, to exact 1024-byte pieces and uneven sizes that drift across piece borders.
const std::vector<std::vector<std::size_t>> SPLITS = {{1 << 20}, {1}, {1024}, {7, 1000, 3}, {65536}};

}  // namespace

TEST(Bz2Stream, SameAsLibbz2WithTheRuleOfPieces) {
    const Bytes payload = mixed(350000, 1);
    const Bytes one = bzip(payload, 1);  // several 100k blocks
    const Bytes small = bzip("tail");
    Bytes aligned;  // ends exactly at a piece's end
    // Compressed sizes cannot be chosen directly, so payload lengths are tried until one
    // compresses to a multiple of 1024. The assertion below catches a search that finds none.
    for (int n = 900; aligned.empty() && n < 4000; ++n) {
        Bytes z = bzip(mixed(n, 7));
        if (z.size() % 1024 == 0) aligned = z;
    }
    ASSERT_FALSE(aligned.empty());
    // Bytes needed to fill the stream's last piece. A stream of 5000 bytes ends 904 bytes into its
    // piece, so pad is 120: that much garbage is dropped, and one byte more spills into the next
    // piece and fails.
    const std::size_t pad = 1024 - one.size() % 1024;

    struct Case {
        const char* what;
        Bytes input;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"several blocks", one, true},
        {"long runs: blocks too large to hold whole",
         bzip(Bytes(6 << 20, '\0') + payload + Bytes(3 << 20, 'z'), 2), true},
        {"one block at level 9", bzip(payload.substr(0, 5000)), true},
        {"empty input", "", true},
        {"empty stream", bzip(""), true},
        {"garbage in the same piece is dropped", one + Bytes(pad, 'x'), true},
        {"a second stream inside the same piece is dropped", small + small, true},
        {"garbage in the next piece", one + Bytes(pad + 1, 'x'), false},
        {"a second stream past the piece", one + one, false},
        {"ends at a piece's end", aligned, true},
        {"one byte after a piece-aligned end", aligned + "x", false},
        {"not bzip2", Bytes(4000, 'n'), false},
        {"bad block size digit", "BZh0" + one.substr(4), false},
        {"truncated in a block", one.substr(0, one.size() / 2), false},
        {"truncated in the end marker", one.substr(0, one.size() - 3), false},
        {"header only", one.substr(0, 4), false},
        {"flipped bit in the second block",
         [&] {
             Bytes b = one;
             b[one.size() / 3] ^= 0x10;
             return b;
         }(),
         false},
        {"flipped bit in the stream's CRC",
         [&] {
             Bytes b = one;
             // At most seven padding bits follow the 32-bit CRC, so the next-to-last byte holds
             // nothing but CRC bits at any alignment. The blocks stay intact and only the final
             // check can fail.
             b[one.size() - 2] ^= 0x01;
             return b;
         }(),
         false},
    };
    for (const Case& c : cases) {
        // The hand-written verdict tests the model as well; otherwise a mistake in the model could
        // be matched by the same mistake in the decoder.
        EXPECT_EQ(reference(c.input).ok, c.ok) << c.what << ": the fixture is wrong";
        for (unsigned threads : {1u, 2u, 4u})
            for (const auto& steps : SPLITS) expect_same(c.input, c.what, threads, steps, c.ok);
    }
}

// Megabytes of input, so the decoder drops what it has handed on while blocks are in flight.
TEST(Bz2Stream, LongStreamIsDecodedBlockByBlock) {
    const Bytes data = mixed(12 << 20, 9);
    const Bytes input = bzip(data, 1);
    // Guards the fixture: if the data compressed too well, the stream would be too short to make
    // the decoder discard input midway.
    ASSERT_GT(input.size(), 3u << 20) << "too short to show it";
    for (unsigned threads : {2u, 3u}) {
        for (const std::vector<std::size_t>& steps :
             {std::vector<std::size_t>{1 << 20}, {4096}, {7, 1000, 3}}) {
            // Starts as true so that the check below passes only if decode really stored a false.
            bool sequentialPass = true;
            const Result got = decode(input, threads, steps, &sequentialPass);
            EXPECT_TRUE(got.ok) << got.error;
            EXPECT_TRUE(got.output == data) << "threads " << threads << ", first step " << steps[0];
            EXPECT_FALSE(sequentialPass) << "threads " << threads << ", first step " << steps[0];
        }
    }
}

// The threads of this process, as the kernel counts them.
int threads_now() {
    // Linux only. The count follows the eight characters of the label, and atoi skips the blank
    // between them. Where the file is missing the result is -1, which the caller's assertion
    // rejects.
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
    return -1;
}

// Six transfers unpacking at once share the one pool: no more threads than cores, however many
// streams and whatever each asks for, and each stream still comes out whole.
TEST(Bz2Stream, StreamsDecodedAtOnceShareOnePool) {
    const Bytes data = mixed(3 << 20, 4);
    const Bytes input = bzip(data, 1);
    // Taken before any decoder exists, so the later difference covers what all six add together.
    const int before = threads_now();
    ASSERT_GT(before, 0);
    // Sized once and not resized afterwards: each callback keeps a reference to its element, which
    // a reallocation would leave dangling.
    std::vector<Bytes> outputs(6);
    std::vector<std::unique_ptr<Bz2StreamDecoder>> decoders;
    for (Bytes& out : outputs)
        decoders.push_back(std::make_unique<Bz2StreamDecoder>(
            [&out](const char* d, std::size_t n) {
                out.append(d, n);
                return true;
            },
            4));
    // Every stream under way at once, its blocks given out.
    const std::size_t half = input.size() / 2;
    // All decoders get their first half before one is finished, so six streams with four threads
    // requested each are open when the threads are counted. Separate pools could add 24.
    for (auto& d : decoders) ASSERT_TRUE(d->feed(input.data(), half));
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of one.
    EXPECT_LE(threads_now() - before, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
    for (auto& d : decoders) {
        ASSERT_TRUE(d->feed(input.data() + half, input.size() - half));
        ASSERT_TRUE(d->finish()) << d->error();
    }
    for (const Bytes& out : outputs) EXPECT_TRUE(out == data);
}

TEST(Bz2Stream, RefusedOutputStopsTheDecoding) {
    const Bytes input = bzip(mixed(350000, 2), 1);
    for (unsigned threads : {1u, 2u}) {
        std::size_t seen = 0;
        int calls = 0;
        Bz2StreamDecoder d(
            [&](const char*, std::size_t size) {
                ++calls;
                seen += size;
                // Refuses once 150000 of the 350000 bytes have arrived, so the refusal falls in
                // the middle of the stream. The refused piece is included in both counters.
                return seen < 150000;
            },
            threads);
        bool ok = true;
        for (std::size_t at = 0; ok && at < input.size(); at += 4096)
            ok = d.feed(input.data() + at, std::min<std::size_t>(4096, input.size() - at));
        const int callsAtRefusal = calls;
        // A refusal is final: neither another feed nor finish may succeed or call the sink again,
        // even with blocks already decoded.
        EXPECT_FALSE(d.feed(input.data(), 1));
        EXPECT_FALSE(d.finish());
        EXPECT_TRUE(d.outputRefused());
        EXPECT_EQ(d.error(), "the output was refused");
        EXPECT_EQ(calls, callsAtRefusal) << "no output after a refusal";
    }
}

// Random damage to real streams: wherever libbz2 takes the input we must give the same bytes,
// wherever it refuses it so must we, with the same reason.
TEST(Bz2Stream, DifferentialFuzzAgainstLibbz2) {
    // BZ2_FUZZ_SECONDS and BZ2_FUZZ_SEED run it longer or elsewhere by hand.
    const char* seconds = std::getenv("BZ2_FUZZ_SECONDS");
    const char* seed = std::getenv("BZ2_FUZZ_SEED");
    // The fixed default seed gives the same sequence of cases on each run with the same build.
    // Only how far it gets depends on the machine's speed.
    std::mt19937 rng(seed ? static_cast<unsigned>(std::strtoul(seed, nullptr, 10)) : 12345u);
    std::vector<Bytes> seeds;
    // Payloads of 20000, 110000, 200000 and 290000 bytes at levels 1 and 2, so the seeds range
    // from a short stream to ones with several blocks.
    for (unsigned i = 0; i < 4; ++i) seeds.push_back(bzip(mixed(20000 + 90000 * i, i + 10), 1 + i % 2));
    const auto until =
        std::chrono::steady_clock::now() + std::chrono::seconds(seconds ? std::atoi(seconds) : 4);
    int runs = 0;
    // The floor of 20 runs holds even on a slow machine or with a time limit of zero.
    while (std::chrono::steady_clock::now() < until || runs < 20) {
        Bytes input = seeds[rng() % seeds.size()];
        const int edits = 1 + rng() % 3;
        for (int e = 0; e < edits; ++e) {
            // An earlier edit may have emptied the input, and a remainder by zero is undefined.
            const std::size_t at = input.empty() ? 0 : rng() % input.size();
            switch (rng() % 6) {
                case 0:
                    if (!input.empty()) input[at] ^= static_cast<char>(1u << (rng() % 8));
                    break;
                case 1:
                    input.resize(at);
                    break;
                case 2:
                    // Up to 2047 bytes, so the garbage may end inside the stream's last 1024-byte
                    // piece or pass it, reaching both sides of the rule.
                    input += Bytes(rng() % 2048, static_cast<char>(rng()));
                    break;
                case 3:
                    input += seeds[rng() % seeds.size()];
                    break;
                case 4: {  // a block or end magic where none belongs, at any bit offset
                    const std::uint64_t magic = rng() % 2 ? 0x314159265359ull : 0x177245385090ull;
                    const std::size_t bit = 8 * at + rng() % 8;
                    // Stops at the end of the input, so a magic near the tail is written only in
                    // part.
                    for (int i = 0; i < 48 && (bit + i) / 8 < input.size(); ++i) {
                        const auto mask = static_cast<char>(0x80u >> ((bit + i) % 8));
                        char& c = input[(bit + i) / 8];
                        c = static_cast<char>((magic >> (47 - i)) & 1 ? c | mask : c & ~mask);
                    }
                    break;
                }
                default:
                    if (!input.empty()) input.erase(at, 1 + rng() % 64);
            }
        }
        const std::vector<std::size_t> steps = {1 + rng() % 70000, 1 + rng() % 3000};
        // blockwise stays false, since a damaged stream may rightly need the sequential pass.
        expect_same(input, "fuzz case", 1 + rng() % 4, steps);
        // Stops at the first failing case, which expect_same cannot do from inside.
        if (::testing::Test::HasFailure()) break;
        ++runs;
    }
}
