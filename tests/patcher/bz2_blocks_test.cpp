/*
 * Exercises the helpers that treat a bzip2 stream as separate blocks, with libbz2 as the judge.
 * Blocks start at arbitrary bits, so positions here are bit offsets counted from the top bit of
 * each byte. One test plants known markers and checks what the scan finds. The other scans a real
 * stream, restarts libbz2 at each block, and decodes each block alone to carry the running CRC and
 * output offset into the next step.
 */
#include "patcher/codec/bz2_blocks.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::string;

const unsigned char* u(const Bytes& b) {
    return reinterpret_cast<const unsigned char*>(b.data());
}

Bytes bzip(const Bytes& data, int level) {
    Bytes out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(&out[0], &len, const_cast<char*>(data.data()),
                                       static_cast<unsigned>(data.size()), level, 0, 0),
              BZ_OK);
    out.resize(len);
    return out;
}

Bytes sample(std::size_t size, unsigned seed) {
    std::mt19937 rng(seed);
    Bytes out(size, '\0');
    // Both remainders are taken before the AND, so the index stays within 0 to 11 and leans
    // towards small values: 5 & 6 gives 4, the letter i. The skew makes the text compressible.
    for (char& c : out) c = "etaoinshrdlu"[rng() % 12 & rng() % 12];
    return out;
}

// `bytes` with the 48 bits of `magic` written over bit `bit` on.
void put_magic(Bytes& bytes, std::uint64_t bit, std::uint64_t magic) {
    // The magic's top bit goes first. Starting at bit 100 means byte 12 with mask 0x08. Clear bits
    // are written too, so what lay there before does not matter.
    for (int i = 0; i < 48; ++i, ++bit) {
        const unsigned char mask = static_cast<unsigned char>(0x80u >> (bit % 8));
        if ((magic >> (47 - i)) & 1)
            bytes[bit / 8] = static_cast<char>(bytes[bit / 8] | mask);
        else
            bytes[bit / 8] = static_cast<char>(bytes[bit / 8] & ~mask);
    }
}

struct Decoded {
    int rc;
    Bytes out;
    std::size_t consumed;
};

Decoded libbz2(const Bytes& input) {
    Decoded d{};
    bz_stream s{};
    EXPECT_EQ(BZ2_bzDecompressInit(&s, 0, 0), BZ_OK);
    s.next_in = const_cast<char*>(input.data());
    s.avail_in = static_cast<unsigned>(input.size());
    std::vector<char> buf(1 << 16);
    do {
        s.next_out = buf.data();
        s.avail_out = static_cast<unsigned>(buf.size());
        d.rc = BZ2_bzDecompress(&s);
        d.out.append(buf.data(), buf.size() - s.avail_out);
    } while (d.rc == BZ_OK && (s.avail_in > 0 || s.avail_out == 0));
    // Bytes left unread after the end marker are not counted, so this is where the stream itself
    // ended.
    d.consumed = input.size() - s.avail_in;
    BZ2_bzDecompressEnd(&s);
    return d;
}

}  // namespace

TEST(Bz2Blocks, FindsMagicsAtEveryBitOffset) {
    std::mt19937 rng(5);
    Bytes bytes(4000, '\0');
    for (char& c : bytes) c = static_cast<char>(rng() & 0x0f);  // no magic by chance
    std::vector<bz2::Magic> planted;
    // Steps of 97 to 156 bits keep the 48-bit magics from overlapping while varying their offset
    // within a byte.
    for (std::uint64_t bit = 100; bit + 48 < 8 * bytes.size(); bit += 97 + rng() % 60) {
        const bool end = rng() % 2;
        put_magic(bytes, bit, end ? bz2::END_MAGIC : bz2::BLOCK_MAGIC);
        planted.push_back({bit, end});
    }
    // The first magic sits at bit 100, so starting at 101 must skip it although most of its bits
    // are still ahead.
    for (std::uint64_t from : {0ull, 101ull, 1000ull}) {
        std::vector<bz2::Magic> found;
        std::uint64_t scanned = 0;
        bz2::find_magics(u(bytes), bytes.size(), from, found, scanned);
        std::vector<bz2::Magic> want;
        for (const auto& m : planted)
            if (m.bit >= from && m.bit < scanned) want.push_back(m);
        ASSERT_EQ(found.size(), want.size()) << "from " << from;
        for (std::size_t i = 0; i < found.size(); ++i) {
            EXPECT_EQ(found[i].bit, want[i].bit);
            EXPECT_EQ(found[i].end, want[i].end);
        }
        // The scan may leave up to 64 bits at the tail unexamined, which is why the expected list
        // stops at scanned.
        EXPECT_GE(scanned + 64, 8 * bytes.size()) << "the scan stops short of the end";
    }
}

// libbz2 resumed at any block boundary of a stream gives the rest of the output, accepts the
// stream's CRC and ends on the same byte as a decoding from the start.
TEST(Bz2Blocks, ResumingAtABlockBoundary) {
    const Bytes data = sample(700000, 3);
    const Bytes stream = bzip(data, 1);
    std::vector<bz2::Magic> magics;
    std::uint64_t scanned = 0;
    // The end magic has little more than its 32-bit CRC after it. Without the padding it could
    // fall in the tail that the scan may leave out.
    const Bytes padded = stream + Bytes(8, '\0');
    bz2::find_magics(u(padded), padded.size(), 32, magics, scanned);
    ASSERT_GE(magics.size(), 7u);
    ASSERT_TRUE(magics.back().end);
    const Decoded whole = libbz2(stream);
    ASSERT_EQ(whole.rc, BZ_STREAM_END);

    std::uint32_t combined = 0;
    std::size_t outputBefore = 0;
    // The last magic is the end marker, so it only bounds the block before it.
    for (std::size_t k = 0; k + 1 < magics.size(); ++k) {
        const std::uint64_t bit = magics[k].bit;
        bz2::Restart r;
        ASSERT_TRUE(bz2::make_restart('1', combined, bit, u(stream)[bit / 8], r)) << k;
        // Rounds up to the next whole byte: a block at bit 101 resumes from byte 13, and its first
        // three bits come from byte 12, passed to make_restart.
        const std::size_t origin = (bit + 7) / 8;
        const Decoded resumed = libbz2(r.prefix + stream.substr(origin));
        EXPECT_EQ(resumed.rc, BZ_STREAM_END) << "block " << k;
        EXPECT_EQ(resumed.consumed - r.prefix.size() + origin, whole.consumed) << "block " << k;
        EXPECT_TRUE(resumed.out.substr(r.discard) == data.substr(outputBefore)) << "block " << k;

        // This block alone, as its own stream, for the CRC and output length of the next step.
        Bytes out;
        ASSERT_TRUE(bz2::decode_block(u(stream), bit, magics[k + 1].bit - bit, '1',
                                      [&](const char* p, std::size_t n) {
                                          out.append(p, n);
                                          return true;
                                      }))
            << k;
        EXPECT_TRUE(out == data.substr(outputBefore, out.size()));
        // A block's own CRC is the 32 bits after its 48-bit magic. It is folded in only now,
        // because a restart needs the CRC of the blocks before it.
        combined = bz2::combine_crc(combined, bz2::bits_at(u(stream), bit + 48, 32));
        outputBefore += out.size();
    }
    EXPECT_EQ(outputBefore, data.size());

    // A block cut short or run past its end is not a block.
    const std::uint64_t first = magics[0].bit, second = magics[1].bit;
    auto sink = [](const char*, std::size_t) { return true; };
    // One bit short, one byte too long, and two blocks taken as one.
    EXPECT_FALSE(bz2::decode_block(u(stream), first, second - first - 1, '1', sink));
    EXPECT_FALSE(bz2::decode_block(u(stream), first, second - first + 8, '1', sink));
    EXPECT_FALSE(bz2::decode_block(u(stream), first, magics[2].bit - first, '1', sink));
}
