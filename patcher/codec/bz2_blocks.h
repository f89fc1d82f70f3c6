#pragma once
// The pieces of a block-parallel bzip2 decoder that need no threads: finding blocks by their
// magic at any bit offset, decoding one block as a stream of its own, and the bytes that let
// libbz2 carry on sequentially from a block boundary as if it had decoded everything before.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bz2 {

constexpr std::uint64_t BLOCK_MAGIC = 0x314159265359ull;
constexpr std::uint64_t END_MAGIC = 0x177245385090ull;

// Up to 32 bits of `data` from bit `bit` on, most significant first, as bzip2 writes them.
std::uint32_t bits_at(const unsigned char* data, std::uint64_t bit, unsigned count);

// bzip2's running stream CRC after one more block.
inline std::uint32_t combine_crc(std::uint32_t combined, std::uint32_t blockCrc) {
    return ((combined << 1) | (combined >> 31)) ^ blockCrc;
}

struct Magic {
    std::uint64_t bit;  // offset of its first bit in the scanned bytes
    bool end;           // the end-of-stream magic rather than a block's
};

// Finds block and end magics in `data[0, size)` whose first bit is at or after `fromBit`, in
// order. Only magics that lie wholly inside the bytes are found; `scannedUpTo` is set to the
// first bit at which a magic could still start once more bytes follow.
void find_magics(const unsigned char* data, std::size_t size, std::uint64_t fromBit,
                 std::vector<Magic>& found, std::uint64_t& scannedUpTo);

// Keeps libbz2's few large allocations for the next block on the same thread.
class BlockAllocator {
public:
    BlockAllocator() = default;
    BlockAllocator(const BlockAllocator&) = delete;
    BlockAllocator& operator=(const BlockAllocator&) = delete;
    ~BlockAllocator();
    void* take(std::size_t size);
    void give(void* p);

private:
    struct Chunk {
        void* p;
        std::size_t size;
        bool used;
    };
    std::vector<Chunk> chunks;
};

// Decodes the block in bits [firstBit, firstBit + bits) of `data` (the block's magic first, up
// to the next magic) as a one-block stream with the block-size digit `level`. The output goes
// to `sink` in pieces; a false return from it stops. True only when libbz2 accepted the whole
// stream, the block's CRC and its end included, having read exactly these bits.
bool decode_block(const unsigned char* data, std::uint64_t firstBit, std::uint64_t bits, char level,
                  const std::function<bool(const char*, std::size_t)>& sink,
                  BlockAllocator* allocator = nullptr);

// What makes libbz2 resume at a block boundary: the stream header, then a block of a few bytes
// whose CRC equals the stream CRC of the blocks before (so the stream CRC at the end comes out
// as it would have), then the first bits of the block up to the next whole byte, from where the
// original bytes follow unchanged. Its first `discard` output bytes are the small block's.
struct Restart {
    std::string prefix;
    std::size_t discard = 0;
};
// `boundaryBit`: where the block starts; `boundaryByte`: the byte holding that bit.
bool make_restart(char level, std::uint32_t combinedBefore, std::uint64_t boundaryBit,
                  unsigned char boundaryByte, Restart& restart);

}  // namespace bz2
