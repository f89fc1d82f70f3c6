#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

// Decodes one bzip2 stream fed in pieces of any size, with the launcher's rule for what may
// follow it: input is taken in 1024-byte pieces counted from its start; bytes after the
// stream's end inside the same piece are dropped, any later byte is an error, and so is a
// stream without its end marker. An empty input is an empty output.
class Bz2StreamDecoder {
public:
    // Decoded bytes in stream order, delivered on the thread that calls feed()/finish().
    // Returning false stops decoding (a write failed, a size limit was hit): feed()/finish()
    // then return false and error() says the output was refused.
    using Output = std::function<bool(const char* data, std::size_t size)>;
    // `threads`: how many of its blocks may be decoded at once on the process's one pool (one
    // thread per core, shared by every decoder); 0: one per core, 1: one sequential pass.
    explicit Bz2StreamDecoder(Output output, unsigned threads = 0);
    ~Bz2StreamDecoder();
    Bz2StreamDecoder(const Bz2StreamDecoder&) = delete;
    Bz2StreamDecoder& operator=(const Bz2StreamDecoder&) = delete;

    bool feed(const char* data, std::size_t size);  // false once the input is known bad or output refused
    bool finish();  // true only when one whole stream was decoded (trailing-data rule applied) and delivered
    const std::string& error() const;
    bool outputRefused() const;  // distinguishes a refused output (write failure) from bad input

    // Bytes of input fed so far and bytes of output delivered so far.
    std::uint64_t bytesIn() const;
    std::uint64_t bytesOut() const;
    // Whether any of the input went through libbz2's sequential pass rather than block by block.
    bool sequentialPass() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl;
};
