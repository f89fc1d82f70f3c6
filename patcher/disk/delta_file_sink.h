#pragma once
#include <QFile>
#include <QString>
#include <QTemporaryFile>
#include <cstdint>
#include <functional>
#include <memory>

#include "patcher/codec/zstd_delta.h"
#include "patcher/disk/file_sink.h"
#include "patcher/disk/staged_file.h"
#include "patcher/net/transfer_types.h"

// A delta's body applied as it arrives: the client file `target` (mapped, read-only) is the
// reference, the result is written into a mapped temporary file beside it, fingerprinted on
// the way, and takes the target's place only when it is whole and matches what is expected of it.
// Nothing of the target changes on any failure.
class DeltaFileSink : public StagedFile {
public:
    struct Options {
        QString target;
        FileExpectations expected;  // as for a full download; the size is known before decoding
        qint64 declaredSize = -1;   // the result's size as the index gives it; -1 when it does not
        qint64 reserve = FileSink::FREE_SPACE_RESERVE;  // free space the result must leave
        // Delta bytes received so far and the body's length (-1 when unknown).
        std::function<void(qint64 received, qint64 total)> progress;
    };

    // Without a signed size, a result larger than this many times the old file plus the slack
    // is refused on the frame's header: an index line and a frame that agree on any size would
    // otherwise have it reserved and mapped before the CRC-32 could fail. Such a file comes
    // whole instead.
    static constexpr qint64 UNSIGNED_GROWTH_FACTOR = 4;
    static constexpr qint64 UNSIGNED_GROWTH_SLACK = 1024 * 1024;

    explicit DeltaFileSink(Options options);
    ~DeltaFileSink() override;

    bool begin(qint64 contentLength) override;
    bool write(const char* data, qint64 size) override;
    Failure failure() const override;
    QString error() const { return failure().detail; }

    // Completes the frame and checks the result. False with error() on any failure.
    bool finish() override;
    bool sync(VolumeFlushes& batch) override;
    bool commit() override;
    // finish(), sync() and commit() in one: the one-at-a-time use.
    bool install();

    qint64 received() const override { return receivedBytes; }
    qint64 contentLength() const override { return total; }
    // Once the frame's header is read, its declared size; before, what the index or the signed
    // size says.
    qint64 finalSize() const override;
    qint64 onDisk() const override { return allocated; }

private:
    char* openOutput(std::uint64_t size, QString* why);
    bool fail(const QString& why, FailureKind kind = FailureKind::Other);

    Options options;
    QFile reference;
    uchar* referenceMap = nullptr;
    std::unique_ptr<QTemporaryFile> output;  // null once committed
    uchar* outputMap = nullptr;
    std::unique_ptr<DeltaDecoder> decoder;
    std::uint32_t crc = 0;
    struct Hash;
    std::unique_ptr<Hash> sha;
    qint64 receivedBytes = 0;
    qint64 total = -1;
    qint64 declared = -1;  // by the frame's header
    qint64 allocated = 0;  // blocks taken for the result
    bool finished = false;
    bool failed = false;
    Failure why;
};
