#include "patcher/codec/bz2_stream.h"

#include <bzlib.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

#include "patcher/codec/bz2_blocks.h"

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
const char* const CORRUPT = "corrupt bzip2 data";

constexpr std::size_t SLICE = 1 << 20;  // input taken at once in block mode
// A block's output kept whole for its turn; a larger one is decoded again when its turn comes.
constexpr std::size_t BIG_BLOCK = 4 << 20;
// No real block comes near this many compressed bits (about 2.3 MB at worst).
constexpr std::uint64_t MAX_BLOCK_BITS = std::uint64_t(4) << 23;

struct Job {
    char level = 0;                    // the stream's block-size digit
    std::uint64_t firstBit = 0;        // where the block's magic starts in the input
    std::uint64_t bits = 0;            // up to the next magic
    std::uint32_t crc = 0;             // the block's own CRC, from its header
    std::vector<unsigned char> bytes;  // the input bytes holding those bits
    bool done = false;
    bool ok = false;
    bool big = false;
    bool cancelled = false;  // its decoder no longer wants it
    std::string out;
};

// The process's threads that decode blocks, one per core, shared by every stream being decoded
// (six transfers unpacking at once take no more threads than one): blocks are decoded in the
// order they were given; results are picked up by their decoder.
class BlockPool {
public:
    // Made once and never destroyed: its threads wait for work until the process ends.
    static BlockPool& shared() {
        static BlockPool* pool = new BlockPool(std::max(1u, std::thread::hardware_concurrency()));
        return *pool;
    }

    void submit(std::shared_ptr<Job> job) {
        {
            std::lock_guard<std::mutex> lock(m);
            queue.push_back(std::move(job));
        }
        wake.notify_one();
    }
    bool isDone(const Job& job) {
        std::lock_guard<std::mutex> lock(m);
        return job.done;
    }
    void wait(const Job& job) {
        std::unique_lock<std::mutex> lock(m);
        finished.wait(lock, [&] { return job.done; });
    }
    // The decoder wants none of these any more: those not begun are dropped, the others end
    // into their own Job, which the thread holds.
    void cancel(const std::deque<std::shared_ptr<Job>>& jobs) {
        std::lock_guard<std::mutex> lock(m);
        for (const std::shared_ptr<Job>& job : jobs) job->cancelled = true;
        queue.erase(
            std::remove_if(queue.begin(), queue.end(), [](const auto& job) { return job->cancelled; }),
            queue.end());
    }

private:
    explicit BlockPool(unsigned threads) {
        for (unsigned i = 0; i < threads; ++i) std::thread([this] { run(); }).detach();
    }

    void run() {
        bz2::BlockAllocator allocator;
        for (;;) {
            std::shared_ptr<Job> job;
            {
                std::unique_lock<std::mutex> lock(m);
                wake.wait(lock, [&] { return !queue.empty(); });
                job = std::move(queue.front());
                queue.pop_front();
            }
            std::string out;
            out.reserve(std::size_t(job->level - '0') * 100000 + 65536);
            bool big = false;
            const bool ok = bz2::decode_block(
                job->bytes.data(), job->firstBit % 8, job->bits, job->level,
                [&](const char* data, std::size_t size) {
                    if (!big && out.size() + size <= BIG_BLOCK) {
                        out.append(data, size);
                    } else if (!big) {
                        big = true;
                        std::string().swap(out);
                    }
                    return true;
                },
                &allocator);
            {
                std::lock_guard<std::mutex> lock(m);
                job->ok = ok;
                job->big = big;
                job->out = std::move(out);
                job->done = true;
            }
            finished.notify_all();
        }
    }

    std::mutex m;
    std::condition_variable wake, finished;
    std::deque<std::shared_ptr<Job>> queue;
};

}  // namespace

// Blocks are found by their magic and decoded on a pool, their output handed on in order.
// Whatever does not fit that picture (a false magic, a bad block, a missing end) hands the
// input from the first block not yet handed on to libbz2's sequential decoder, set up so that
// it behaves exactly as if it had decoded the whole stream itself.
struct Bz2StreamDecoder::Impl {
    enum class Mode { Blocks, Sequential, Ended };

    Output output;
    unsigned threads;
    Mode mode;
    bool failed = false;
    bool refused = false;
    std::string error;
    std::uint64_t fed = 0;         // input bytes seen
    std::uint64_t delivered = 0;   // output bytes handed on
    std::uint64_t allowedEnd = 0;  // once ended: where the stream's last piece ends

    // Sequential decoding.
    bz_stream bz{};
    bool live = false;
    bool wentSequential = false;
    std::uint64_t seqPos = 0;  // input position of the next byte libbz2 gets
    std::size_t discard = 0;   // output of the resumption's small block, not handed on
    std::vector<char> buffer;

    // Block decoding.
    BlockPool* pool = nullptr;          // once the stream's header is read
    std::vector<unsigned char> window;  // input from `windowStart` on
    std::uint64_t windowStart = 0;
    char level = 0;
    std::uint64_t scanFrom = 32;  // bits before this were searched for magics
    bool open = false;            // a block started at `openBit` whose end is not seen yet
    std::uint64_t openBit = 0;
    bool endSeen = false;
    std::uint64_t endBit = 0;
    std::deque<std::shared_ptr<Job>> jobs;
    std::uint64_t nextBoundary = 32;  // the first block not handed on
    bool anyDelivered = false;
    std::uint32_t combined = 0;
    std::vector<bz2::Magic> magics;

    Impl(Output out, unsigned n) : output(std::move(out)), threads(n) {
        if (threads == 0) threads = std::max(1u, std::thread::hardware_concurrency());
        mode = threads > 1 ? Mode::Blocks : Mode::Sequential;
    }
    ~Impl() {
        if (pool) pool->cancel(jobs);
        if (live) BZ2_bzDecompressEnd(&bz);
    }

    bool fail(std::string why, bool byOutput = false) {
        if (pool) pool->cancel(jobs);
        failed = true;
        refused = byOutput;
        error = std::move(why);
        return false;
    }

    bool deliver(const char* data, std::size_t size) {
        const std::size_t skip = std::min(discard, size);
        discard -= skip;
        data += skip;
        size -= skip;
        if (size == 0) return true;
        if (!output(data, size)) return fail(OUTPUT_REFUSED, true);
        delivered += size;
        return true;
    }

    bool ended(std::uint64_t consumed) {
        mode = Mode::Ended;
        allowedEnd = (consumed + PIECE - 1) / PIECE * PIECE;
        if (pool) pool->cancel(jobs);
        std::vector<unsigned char>().swap(window);
        return fed > allowedEnd ? fail(TRAILING_DATA) : true;
    }

    // ---- sequential

    bool startSequential(const std::string& prefix, std::size_t skip, std::uint64_t origin) {
        mode = Mode::Sequential;
        wentSequential = true;
        if (int rc = BZ2_bzDecompressInit(&bz, 0, 0); rc != BZ_OK) return fail(bz_error_text(rc));
        live = true;
        buffer.resize(OUT_BLOCK);
        discard = skip;
        seqPos = origin;
        return prefix.empty() || sequential(prefix.data(), prefix.size(), false);
    }

    // `counted`: the bytes are input at `seqPos` (the resumption's prefix is not).
    bool sequential(const char* data, std::size_t size, bool counted = true) {
        bz.next_in = const_cast<char*>(data);
        bz.avail_in = static_cast<unsigned>(size);
        for (;;) {
            bz.next_out = buffer.data();
            bz.avail_out = OUT_BLOCK;
            const int rc = BZ2_bzDecompress(&bz);
            if (rc != BZ_OK && rc != BZ_STREAM_END) return fail(bz_error_text(rc));
            const std::size_t produced = OUT_BLOCK - bz.avail_out;
            if (produced > 0 && !deliver(buffer.data(), produced)) return false;
            if (rc == BZ_STREAM_END) {
                if (!counted) return fail(CORRUPT);  // cannot happen: the prefix holds no end
                BZ2_bzDecompressEnd(&bz);
                live = false;
                return ended(seqPos + (size - bz.avail_in));
            }
            if (bz.avail_in == 0 && bz.avail_out != 0) break;
        }
        if (counted) seqPos += size;
        return true;
    }

    // Hands everything from the first block not yet handed on to the sequential decoder.
    bool fallBack() {
        if (pool) pool->cancel(jobs);
        jobs.clear();
        bz2::Restart restart;
        std::uint64_t origin = 0;
        if (anyDelivered) {
            origin = (nextBoundary + 7) / 8;
            const unsigned char boundaryByte = window[nextBoundary / 8 - windowStart];
            if (!bz2::make_restart(level, combined, nextBoundary, boundaryByte, restart))
                return fail("cannot resume the bzip2 stream");
        }
        std::vector<unsigned char> rest;
        rest.swap(window);
        if (!startSequential(restart.prefix, restart.discard, origin)) return false;
        const std::size_t from = origin - windowStart;
        for (std::size_t at = from; at < rest.size() && mode == Mode::Sequential; at += SLICE) {
            const std::size_t n = std::min(SLICE, rest.size() - at);
            if (!sequential(reinterpret_cast<const char*>(rest.data()) + at, n)) return false;
        }
        return !failed;
    }

    // ---- blocks

    std::uint64_t windowEndBit() const { return 8 * (windowStart + window.size()); }

    bool dispatch(std::uint64_t firstBit, std::uint64_t bits) {
        while (jobs.size() >= 2 * threads + 2) {
            pool->wait(*jobs.front());
            if (!deliverHead()) return false;
            if (mode != Mode::Blocks) return true;
        }
        auto job = std::make_shared<Job>();
        job->level = level;
        job->firstBit = firstBit;
        job->bits = bits;
        const std::uint64_t from = firstBit / 8 - windowStart;
        const std::uint64_t to = (firstBit + bits + 7) / 8 - windowStart;
        job->bytes.assign(window.begin() + from, window.begin() + to);
        if (bits >= 80) job->crc = bz2::bits_at(job->bytes.data(), firstBit % 8 + 48, 32);
        jobs.push_back(job);
        pool->submit(std::move(job));
        return true;
    }

    bool deliverHead() {
        std::shared_ptr<Job> job = jobs.front();
        if (!job->ok) return fallBack();
        if (job->big) {
            const bool ok = bz2::decode_block(job->bytes.data(), job->firstBit % 8, job->bits, level,
                                              [&](const char* d, std::size_t n) { return deliver(d, n); });
            if (failed) return false;
            if (!ok) return fallBack();
        } else if (!deliver(job->out.data(), job->out.size())) {
            return false;
        }
        combined = bz2::combine_crc(combined, job->crc);
        anyDelivered = true;
        nextBoundary = job->firstBit + job->bits;
        jobs.pop_front();
        const std::uint64_t keep = nextBoundary / 8;
        if (keep - windowStart > (1u << 20) && keep - windowStart > window.size() / 2) {
            window.erase(window.begin(), window.begin() + (keep - windowStart));
            windowStart = keep;
        }
        return true;
    }

    bool deliverReady() {
        while (mode == Mode::Blocks && !jobs.empty() && pool->isDone(*jobs.front())) {
            if (!deliverHead()) return false;
        }
        return !failed;
    }

    bool deliverAll() {
        while (mode == Mode::Blocks && !jobs.empty()) {
            pool->wait(*jobs.front());
            if (!deliverHead()) return false;
        }
        return !failed;
    }

    // Takes what the window holds as far as it goes; `last`: no more input follows.
    bool advance(bool last) {
        if (!pool) {
            if (window.size() < 4) return last ? fallBack() : true;
            const unsigned char* h = window.data();
            if (h[0] != 'B' || h[1] != 'Z' || h[2] != 'h' || h[3] < '1' || h[3] > '9') return fallBack();
            level = static_cast<char>(h[3]);
            pool = &BlockPool::shared();
        }
        if (!deliverReady() || mode != Mode::Blocks) return !failed;

        if (!endSeen) {
            const std::uint64_t realEnd = windowEndBit();
            if (last) window.resize(window.size() + 8, 0);  // lets the scan reach the last byte
            magics.clear();
            std::uint64_t scanned = 0;
            bz2::find_magics(window.data(), window.size(), scanFrom - 8 * windowStart, magics, scanned);
            if (last) window.resize(window.size() - 8);
            // Positions in the input from here: handing blocks on below may drop the window's head.
            const std::uint64_t scannedFrom = 8 * windowStart;
            scanFrom = scannedFrom + scanned;
            for (const bz2::Magic& found : magics) {
                const std::uint64_t bit = found.bit + scannedFrom;
                if (bit + 48 > realEnd) break;
                if (!open) {
                    if (bit != 32) return fallBack();
                } else {
                    if (!dispatch(openBit, bit - openBit)) return false;
                    if (mode != Mode::Blocks) return !failed;
                }
                open = !found.end;
                openBit = bit;
                if (found.end) {
                    endSeen = true;
                    endBit = bit;
                    break;
                }
            }
            if (!endSeen) {
                const bool noFirstBlock = !open && scanFrom > 32;
                const bool overlong = open && realEnd - openBit > MAX_BLOCK_BITS;
                if (noFirstBlock || overlong || last) return fallBack();
            }
        }
        if (endSeen) {
            // The end can be judged only once every block before it is known good.
            if (!deliverAll() || mode != Mode::Blocks) return !failed;
            if (endBit + 80 > windowEndBit()) return last ? fallBack() : true;
            const std::uint32_t stored = bz2::bits_at(window.data(), endBit + 48 - 8 * windowStart, 32);
            if (stored != combined) return fail(CORRUPT);
            return ended((endBit + 80 + 7) / 8);
        }
        return true;
    }

    // ---- entry points

    bool feed(const char* data, std::size_t size) {
        while (!failed && size > 0) {
            switch (mode) {
                case Mode::Ended:
                    fed += size;
                    return fed > allowedEnd ? fail(TRAILING_DATA) : true;
                case Mode::Sequential: {
                    fed += size;
                    if (!live && !startSequential({}, 0, fed - size)) return false;
                    return sequential(data, size);
                }
                case Mode::Blocks: {
                    const std::size_t n = std::min(size, SLICE);
                    window.insert(window.end(), data, data + n);
                    fed += n;
                    data += n;
                    size -= n;
                    if (!advance(false)) return false;
                }
            }
        }
        return !failed;
    }

    bool finish() {
        if (failed) return false;
        if (mode == Mode::Blocks && fed > 0 && !advance(true)) return false;
        if (mode == Mode::Sequential && fed > 0) return fail(NO_END_MARKER);
        return !failed;
    }
};

Bz2StreamDecoder::Bz2StreamDecoder(Output output, unsigned threads)
    : impl(std::make_unique<Impl>(std::move(output), threads)) {}

Bz2StreamDecoder::~Bz2StreamDecoder() = default;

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

std::uint64_t Bz2StreamDecoder::bytesIn() const {
    return impl->fed;
}

std::uint64_t Bz2StreamDecoder::bytesOut() const {
    return impl->delivered;
}

bool Bz2StreamDecoder::sequentialPass() const {
    return impl->wentSequential;
}
