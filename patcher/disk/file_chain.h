#pragma once
#include <QFile>
#include <QString>
#include <QtGlobal>
#include <memory>

#include "patcher/disk/file_sink.h"
#include "patcher/disk/staged_file.h"
#include "patcher/net/transfer_types.h"

class Bz2StreamDecoder;

// What one queued file's body flows through on its way to the disk: the bzip2 decoder for a
// ".bz" body, then the file written beside its target and fingerprinted as it is written.
// A try cut short leaves its chain to the next try, which asks only for the rest of the body:
// the bytes already fed are a prefix of the same body, so the decoder and the fingerprints go
// on where they stopped. A chain that is not committed leaves the target as it was.
class FileChain : public StagedFile {
public:
    struct Plan {
        QString target;  // where the file goes, relative to the client folder
        bool unpack = false;
        FileExpectations expected;
        // Without a signed size, the most the body may bring and the file may hold.
        qint64 unsignedLimit = FileSink::UNSIGNED_SIZE_LIMIT;
        // A body cut short may be kept for a later run (kept_part.h): the queue's name for it and
        // the URL it comes from, for its record.
        bool keepsPart = false;
        QString name{};
        QString url{};
    };

    // Bodies from this length on keep a record for a later run; unknown lengths too.
    static constexpr qint64 KEPT_FROM = 256 * 1024;

    explicit FileChain(Plan plan);
    ~FileChain() override;
    FileChain(const FileChain&) = delete;
    FileChain& operator=(const FileChain&) = delete;

    // Creates the temporary file beside the target.
    bool open();

    // The rest of the body a failed try received in part, for the next try to ask for; not
    // requested when that try left nothing to continue (then a new chain starts over).
    TransferTypes::Resume continuation(const TransferTypes::Result& result) const;
    // The next try asks for `resume` (from continuation()); its answer decides whether the
    // body goes on or starts over.
    void continueWith(const TransferTypes::Resume& resume);
    // Takes the prefix an earlier run kept (kept_part.h) as the body received so far, through
    // the same decoder and checks; the request for the rest, or not requested when the prefix
    // cannot be continued (the chain then has failed).
    TransferTypes::Resume adopt(const QString& prefix, const QByteArray& validator);
    // Leaves the part received on the disk with its record for a later run; false when there is
    // nothing to continue. The chain is done with afterwards.
    bool keepForLater();

    bool beginResponse(const TransferTypes::Response& response) override;
    bool begin(qint64 contentLength) override;
    bool write(const char* data, qint64 size) override;
    // Why the chain failed: CannotUnpack for a body that does not unpack (or unpacks past the
    // signed size), the file sink's failure for the file.
    Failure failure() const override { return reason; }
    QString error() const { return reason.detail; }
    bool hasFailed() const { return failed; }

    // The end of the bzip2 stream and the checks of the written file.
    bool finish() override;
    bool sync(VolumeFlushes& batch) override;
    bool commit() override;

    qint64 received() const override { return bodyBytes; }
    // -1 also before the body began.
    qint64 contentLength() const override { return length; }
    // The signed size, else a plain body's length; an unpacked file's size is known at its end.
    qint64 finalSize() const override;
    qint64 onDisk() const override { return file.stored(); }
    const Plan& plan() const { return what; }

private:
    bool fail(const Failure& why);
    bool failOutput();
    bool store(const char* data, qint64 size);
    void makeDecoder();
    bool restart();
    void startPacked();
    void keepPacked(const char* data, qint64 size);
    bool writePacked();
    void writeRecord();
    void dropRecord();

    Plan what;
    FileSink file;
    std::unique_ptr<Bz2StreamDecoder> decoder;
    qint64 bodyBytes = 0;
    bool oversized = false;  // the output went past the signed size
    qint64 length = -1;
    TransferTypes::Resume asked;  // this try's request for the rest
    bool accepted = false;        // a response was taken as the body (by this try or an earlier one)
    QByteArray validator;         // of the response that brought the body
    bool failed = false;
    Failure reason;
    // With keepsPart, a ".bz" body's compressed bytes as they arrive (kept_part.h): the
    // decoder's state is not on the disk, the prefix it came from is.
    std::unique_ptr<QFile> packed;
    QByteArray packedPending;
    bool recorded = false;  // its record is on the disk
    bool kept = false;
};
