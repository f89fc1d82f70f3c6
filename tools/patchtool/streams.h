#pragma once
#include <sodium.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>

// Byte pipelines of the publishing tool. Each reads its input once and computes the CRC-32
// (zlib's) and the SHA-256 of the raw bytes on the way.

// Called with each piece of input as it is consumed, for progress reports.
using ProgressFn = std::function<void(std::uint64_t bytes)>;

struct StreamResult {
    bool ok = false;
    std::string error;
    std::uint32_t crc = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // Of the content a launcher installs: the input's raw bytes, or the unpacked ones.
    std::array<unsigned char, 32> sha256{};
    std::uint64_t size = 0;
};

// `in` -> one bzip2 stream (level 9) in `out`.
StreamResult compress_file(const std::string& in, const std::string& out, const ProgressFn& progress = {});
// `in` -> `out` unchanged.
StreamResult copy_file(const std::string& in, const std::string& out, const ProgressFn& progress = {});

// Takes bytes as they arrive and computes the CRC-32 and SHA-256 of the bytes themselves (raw) or of the
// unpacked bytes of exactly one bzip2 stream; those bytes are also appended to `keep` if given.
class CrcSink {
public:
    CrcSink(bool bzip2, std::string* keep = nullptr);
    ~CrcSink();
    CrcSink(const CrcSink&) = delete;
    CrcSink& operator=(const CrcSink&) = delete;

    // False once the data is found invalid; result().error says why.
    bool feed(const char* data, std::size_t size);
    // Call at the end of the input; checks that a bzip2 stream was complete.
    StreamResult finish();

private:
    bool bzip2;
    std::string* keep;
    bool ended = false;
    bool initialised = false;
    void* stream;
    crypto_hash_sha256_state sha;
    StreamResult r;
};

StreamResult crc_of_file(const std::string& path, bool bzip2, std::string* keep = nullptr);

std::string fingerprint_hex(std::uint32_t crc);
