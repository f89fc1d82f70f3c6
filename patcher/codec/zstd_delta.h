#pragma once
#include <QByteArray>
#include <QString>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Applies one zstd frame against a reference (the old file, mapped by the caller and left
// untouched) as the delta's bytes arrive. The frame must declare its result's size: the decoder
// asks `open` for a buffer of exactly that size (normally the mapped temporary file) and writes
// into it directly, so no window-sized buffer is allocated however large the file; each stretch
// it finishes goes to `produced`, in order, before more is decoded. Either may refuse (false,
// with a reason), which stops the decoding for good.
class DeltaDecoder {
public:
    using Open = std::function<char*(std::uint64_t size, QString* why)>;
    using Produced = std::function<bool(const char* data, std::size_t size, QString* why)>;

    // Frames that need a window above 2^31 bytes are refused.
    static constexpr int maxWindowLog = 31;

    DeltaDecoder(const char* reference, std::size_t referenceSize, Open open, Produced produced);
    ~DeltaDecoder();
    DeltaDecoder(const DeltaDecoder&) = delete;
    DeltaDecoder& operator=(const DeltaDecoder&) = delete;

    bool write(const char* data, std::size_t size);
    // True when exactly one whole frame arrived and all of its output was accepted.
    bool finish();
    QString error() const;
    std::uint64_t outputSize() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
