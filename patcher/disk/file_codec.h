#pragma once
#include <QString>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>

#include "patcher/release/file_expectations.h"

// File codecs of the patch worker, usable without one.

// zlib's CRC-32 of the whole file; nothing when it cannot be opened or read.
// `stop`, asked between blocks, ends the reading early with no value.
// `read`, when given, grows by each block read, for a check's progress by bytes.
std::optional<std::uint32_t> crc32_of_file(const QString& fileName, const std::function<bool()>& stop = {},
                                           std::atomic<qint64>* read = nullptr);

// The most bytes a bzip2 stream of `size` bytes takes: bzip2's own bound (1 % and 600 bytes
// more), so a packed download with a signed size has a size limit too.
qint64 bzip2_bound(qint64 size);

struct UnpackResult {
    bool ok = false;
    QString error;          // what went wrong, for the log's details
    bool mismatch = false;  // the stream was whole but its output is not the expected file
};

// The unpacked name: `path` less its final ".bz"; empty when it has no such suffix.
QString unpacked_name(const QString& path);
// The name a queued file is installed under: without its ".bz" when it travels packed.
QString installed_name(const QString& queued);

// Unpacks the single bzip2 stream in `path` into `output`. The output is written beside its
// target and moved into place only when the whole stream was read, so a failure leaves the
// previous file. Input is consumed in 1024-byte pieces: bytes after the stream's end inside
// the same piece are dropped, any later piece is an error, and so is a stream without its
// end marker. An empty input gives an empty output.
// The output must meet `expected` to take its place; it may not grow beyond an expected size.
// `opened` runs once both files are open, before any data is read.
UnpackResult bz2_unpack_file(const QString& path, const QString& output,
                             const FileExpectations& expected = {}, const std::function<void()>& opened = {});
