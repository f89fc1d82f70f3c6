#include "patcher/codec/bz2_blocks.h"

#include <bzlib.h>

#include <array>
#include <cstdlib>
#include <cstring>

namespace bz2 {

namespace {

// A magic found through the 32 bits at an even byte `j`: its first bit lies `skip` bits before
// that byte (between 1 and 16), and those 32 bits are `word`.
struct Pattern {
    std::uint32_t word;
    unsigned skip;
    bool end;
};

struct PatternTable {
    std::array<Pattern, 32> patterns{};
    std::array<std::uint64_t, 1024> high{};  // which top 16 bits occur among the words
    PatternTable() {
        std::size_t n = 0;
        for (bool end : {false, true}) {
            const std::uint64_t magic = end ? END_MAGIC : BLOCK_MAGIC;
            // Any magic holds five whole bytes; of the two 32-bit words inside them one starts at an
            // even byte.
            for (unsigned skip = 1; skip <= 16; ++skip) {
                const std::uint32_t word = static_cast<std::uint32_t>(magic >> (16 - skip));
                patterns[n++] = {word, skip, end};
                high[word >> 22] |= 1ull << ((word >> 16) & 63);
            }
        }
    }
};

const PatternTable& pattern_table() {
    static const PatternTable table;
    return table;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}

std::uint64_t bits48_at(const unsigned char* data, std::uint64_t bit) {
    return (std::uint64_t(bits_at(data, bit, 24)) << 24) | bits_at(data, bit + 24, 24);
}

// Writes `count` (at most 32) bits of `value` at bit `bit` of a zeroed buffer.
void put_bits(unsigned char* out, std::uint64_t bit, std::uint32_t value, unsigned count) {
    for (unsigned i = 0; i < count; ++i, ++bit) {
        if ((value >> (count - 1 - i)) & 1) out[bit / 8] |= static_cast<unsigned char>(0x80u >> (bit % 8));
    }
}

// Copies `count` bits from bit `inBit` of `in` to the byte-aligned start of a zeroed `out`.
void copy_bits(unsigned char* out, const unsigned char* in, std::uint64_t inBit, std::uint64_t count) {
    in += inBit / 8;
    const unsigned shift = inBit % 8;
    const std::uint64_t whole = count / 8;
    if (shift == 0) {
        std::memcpy(out, in, whole);
    } else {
        for (std::uint64_t i = 0; i < whole; ++i)
            out[i] = static_cast<unsigned char>((in[i] << shift) | (in[i + 1] >> (8 - shift)));
    }
    const unsigned rest = count % 8;
    if (rest > 0) put_bits(out + whole, 0, bits_at(in, 8 * whole + shift, rest), rest);
}

void* bz_take(void* opaque, int n, int m) {
    return static_cast<BlockAllocator*>(opaque)->take(static_cast<std::size_t>(n) *
                                                      static_cast<std::size_t>(m));
}
void bz_give(void* opaque, void* p) {
    static_cast<BlockAllocator*>(opaque)->give(p);
}

// bzip2's CRC-32: polynomial 0x04c11db7, most significant bit first.
constexpr std::uint32_t POLY = 0x04c11db7u;

std::uint32_t crc_update(std::uint32_t crc, const std::string& bytes) {
    for (unsigned char c : bytes) {
        crc ^= std::uint32_t(c) << 24;
        for (int i = 0; i < 8; ++i) crc = (crc & 0x80000000u) ? (crc << 1) ^ POLY : crc << 1;
    }
    return crc;
}

// Four bytes that bring a CRC register from `from` to `to`.
std::string crc_forcing_bytes(std::uint32_t from, std::uint32_t to) {
    // Feeding 32 bits is a linear step on (register ^ bits); undo 32 zero-bit steps from `to`.
    std::uint32_t v = to;
    for (int i = 0; i < 32; ++i) v = (v & 1) ? ((v ^ POLY) >> 1) | 0x80000000u : v >> 1;
    const std::uint32_t x = v ^ from;
    return {static_cast<char>(x >> 24), static_cast<char>(x >> 16), static_cast<char>(x >> 8),
            static_cast<char>(x)};
}

}  // namespace

std::uint32_t bits_at(const unsigned char* data, std::uint64_t bit, unsigned count) {
    if (count == 0) return 0;
    const unsigned char* p = data + bit / 8;
    const unsigned shift = bit % 8;
    const unsigned bytes = (shift + count + 7) / 8;
    std::uint64_t acc = 0;
    for (unsigned i = 0; i < bytes; ++i) acc = (acc << 8) | p[i];
    acc >>= 8 * bytes - shift - count;
    return static_cast<std::uint32_t>(acc & ((count == 32) ? 0xffffffffull : ((1ull << count) - 1)));
}

void find_magics(const unsigned char* data, std::size_t size, std::uint64_t fromBit,
                 std::vector<Magic>& found, std::uint64_t& scannedUpTo) {
    const PatternTable& table = pattern_table();
    std::uint64_t j = (fromBit + 1 + 7) / 8;
    if (j < 2) j = 2;
    j += j & 1;
    // The word at j finds magics starting in [8j - 16, 8j - 1]; checking one needs 7 more bytes.
    for (; j + 7 <= size; j += 2) {
        const std::uint32_t word = be32(data + j);
        if (!((table.high[word >> 22] >> ((word >> 16) & 63)) & 1)) continue;
        for (unsigned skipFirst = 16; skipFirst >= 1; --skipFirst) {  // earliest start first
            for (const Pattern& p : table.patterns) {
                if (p.skip != skipFirst || p.word != word) continue;
                const std::uint64_t bit = 8 * j - p.skip;
                if (bit < fromBit) continue;
                if (bits48_at(data, bit) == (p.end ? END_MAGIC : BLOCK_MAGIC)) found.push_back({bit, p.end});
            }
        }
    }
    scannedUpTo = std::max<std::uint64_t>(fromBit, 8 * j - 16);
}

BlockAllocator::~BlockAllocator() {
    for (const Chunk& c : chunks) std::free(c.p);
}

void* BlockAllocator::take(std::size_t size) {
    for (Chunk& c : chunks) {
        if (!c.used && c.size == size) {
            c.used = true;
            return c.p;
        }
    }
    void* p = std::malloc(size);
    if (p) chunks.push_back({p, size, true});
    return p;
}

void BlockAllocator::give(void* p) {
    for (Chunk& c : chunks) {
        if (c.p == p) c.used = false;
    }
}

bool decode_block(const unsigned char* data, std::uint64_t firstBit, std::uint64_t bits, char level,
                  const std::function<bool(const char*, std::size_t)>& sink, BlockAllocator* allocator) {
    if (bits < 80) return false;
    std::vector<unsigned char> stream(4 + (bits + 80 + 7) / 8, 0);
    stream[0] = 'B';
    stream[1] = 'Z';
    stream[2] = 'h';
    stream[3] = static_cast<unsigned char>(level);
    copy_bits(stream.data() + 4, data, firstBit, bits);
    const std::uint32_t crc = bits_at(data, firstBit + 48, 32);
    std::uint64_t at = 32 + bits;
    put_bits(stream.data(), at, static_cast<std::uint32_t>(END_MAGIC >> 24), 24);
    put_bits(stream.data(), at + 24, static_cast<std::uint32_t>(END_MAGIC & 0xffffff), 24);
    put_bits(stream.data(), at + 48, crc, 32);

    bz_stream s{};
    if (allocator) {
        s.bzalloc = bz_take;
        s.bzfree = bz_give;
        s.opaque = allocator;
    }
    if (BZ2_bzDecompressInit(&s, 0, 0) != BZ_OK) return false;
    s.next_in = reinterpret_cast<char*>(stream.data());
    s.avail_in = static_cast<unsigned>(stream.size());
    std::vector<char> out(256 * 1024);
    bool ok = false;
    for (;;) {
        s.next_out = out.data();
        s.avail_out = static_cast<unsigned>(out.size());
        const int rc = BZ2_bzDecompress(&s);
        const std::size_t produced = out.size() - s.avail_out;
        if (rc != BZ_OK && rc != BZ_STREAM_END) break;
        if (produced > 0 && !sink(out.data(), produced)) break;
        if (rc == BZ_STREAM_END) {
            ok = s.avail_in == 0;
            break;
        }
        if (s.avail_in == 0 && s.avail_out != 0) break;  // wants bits past the end marker
    }
    BZ2_bzDecompressEnd(&s);
    return ok;
}

bool make_restart(char level, std::uint32_t combinedBefore, std::uint64_t boundaryBit,
                  unsigned char boundaryByte, Restart& restart) {
    const unsigned lead = boundaryBit % 8;  // bits of the boundary's byte before the block
    const unsigned tail = (8 - lead) % 8;   // bits of the block in that byte
    // The small block must end where the block's first bit sits in its byte; its length in bits
    // depends on its bytes, so try a few until one fits.
    for (unsigned attempt = 0; attempt < 512; ++attempt) {
        std::string data(attempt % 64, static_cast<char>('a' + attempt / 64));
        data += crc_forcing_bytes(crc_update(0xffffffffu, data), ~combinedBefore);
        std::string packed(1024, '\0');
        unsigned len = static_cast<unsigned>(packed.size());
        if (BZ2_bzBuffToBuffCompress(&packed[0], &len, &data[0], static_cast<unsigned>(data.size()), 1, 0,
                                     0) != BZ_OK)
            continue;
        const auto* p = reinterpret_cast<const unsigned char*>(packed.data());
        std::uint64_t endBit = 0;
        for (unsigned pad = 0; pad < 8 && endBit == 0; ++pad) {
            const std::uint64_t at = 8ull * len - pad - 80;
            if (bits48_at(p, at) == END_MAGIC) endBit = at;
        }
        if (endBit == 0 || endBit % 8 != lead) continue;
        const std::uint64_t blockBits = endBit - 32;
        const std::uint64_t total = 32 + blockBits + tail;
        std::string prefix(total / 8, '\0');
        auto* out = reinterpret_cast<unsigned char*>(&prefix[0]);
        out[0] = 'B';
        out[1] = 'Z';
        out[2] = 'h';
        out[3] = static_cast<unsigned char>(level);
        for (std::uint64_t i = 0; i < blockBits; ++i) put_bits(out, 32 + i, bits_at(p, 32 + i, 1), 1);
        put_bits(out, 32 + blockBits, boundaryByte & ((1u << tail) - 1), tail);
        restart.prefix = std::move(prefix);
        restart.discard = data.size();
        return true;
    }
    return false;
}

}  // namespace bz2
