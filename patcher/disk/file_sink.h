#pragma once
#include <QString>
#include <QtGlobal>
#include <array>
#include <cstdint>
#include <memory>
#include <optional>

#include "patcher/net/failure.h"
#include "patcher/release/file_expectations.h"

// Writes a file beside its target, fingerprinting the bytes as they are written (no second
// pass), and puts it in the target's place only once it is complete and checked. A sink that is
// not committed leaves the target as it was and removes its temporary file.
class VolumeFlushes;

class FileSink {
public:
    // Writing stops with a failure before the target's volume has less than this free.
    static constexpr qint64 FREE_SPACE_RESERVE = 64LL * 1024 * 1024;
    // The most a file without a signed size may hold, and the most any body without one may
    // bring: far above any client file, and a bound for a body that never ends.
    static constexpr qint64 UNSIGNED_SIZE_LIMIT = 16LL * 1024 * 1024 * 1024;

    FileSink();
    ~FileSink();
    FileSink(const FileSink&) = delete;
    FileSink& operator=(const FileSink&) = delete;

    bool open(const QString& target);
    // Writes beyond `bytes` in total fail. open() sets UNSIGNED_SIZE_LIMIT.
    void setMaxSize(qint64 bytes);
    // SHA-256 costs more than the download on a fast link, so a file with no signed hash to meet
    // can go without it. On by default; set before the first write; kept by restart().
    void setSha256(bool on);
    bool write(const char* data, qint64 size);
    // Starts the same target over from its first byte, with the same size limit.
    bool restart();
    // Open, and no write has failed: more bytes may follow, from a later try too.
    bool writable() const;
    // Writes what is buffered and compares the file with `expected`. On a difference the
    // temporary file is removed and mismatched() tells it from a failed write.
    bool finish(const FileExpectations& expected = {});
    // Makes what was written so far durable (once finished, the whole file: commit() then need
    // not flush it again). Safe on another thread (the flusher's) while this one goes on; a
    // failing write closes the file only once such a flush is done with its descriptor.
    // `batch`: through the flushes of whole volumes of the flusher's batch.
    bool sync(VolumeFlushes* batch = nullptr) const;
    // Moves the finished file into place, flushed to the disk first.
    bool commit();
    void discard();
    // Leaves what was written on the disk, in the temporary file (fileName()), for a later run
    // to continue: the file is closed and no longer removed. False when it could not be written.
    bool keep();
    QString fileName() const;

    Failure failure() const;
    QString error() const;  // the failure's detail
    bool mismatched() const;
    // The last failure was for lack of room on the volume: another try would meet the same.
    bool outOfRoom() const;
    std::uint32_t crc() const;
    Sha256 sha256() const;
    qint64 size() const;
    // Of size(), what was handed to the file system (the rest is gathered for a larger write).
    qint64 stored() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};
