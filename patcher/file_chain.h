#pragma once
#include <QString>
#include <QtGlobal>
#include <future>
#include <memory>

#include "patcher/sinks.h"
#include "patcher/transfer.h"

class Bz2StreamDecoder;

// What one queued file's body flows through on its way to the disk: the bzip2 decoder for a
// ".bz" body, then the file written beside its target and fingerprinted as it is written.
// One chain per try; a chain that is not committed leaves the target as it was.
class FileChain : public Transfer::Sink {
public:
    // Why a try failed: a download failure is retried, an extract failure ends the run.
    enum class Failure { None, Download, Extract };

    struct Plan {
        QString target;  // where the file goes, relative to the client folder
        bool unpack = false;
        FileExpectations expected;
    };

    explicit FileChain(Plan plan);
    ~FileChain() override;
    FileChain(const FileChain&) = delete;
    FileChain& operator=(const FileChain&) = delete;

    // Creates the temporary file beside the target.
    bool open();

    bool begin(qint64 contentLength) override;
    bool write(const char* data, qint64 size) override;
    QString error() const override { return failureText; }

    // Once the body is complete: the end of the bzip2 stream and the checks of the written file.
    bool finish();
    // The written file to the disk, so the rename after it cannot leave an empty file behind a
    // power cut. Any thread, once finished; the chain is not touched meanwhile.
    bool sync();
    // A large file is flushed to the disk in the background as it is written, so its final
    // flush has little left to do.
    static constexpr qint64 WRITEBACK_STEP = 64 * 1024 * 1024;
    // Into the target's place.
    bool commit();

    Failure failure() const { return failed; }
    qint64 received() const { return bodyBytes; }
    // The announced length of the body; -1 without one or before the body began.
    qint64 contentLength() const { return length; }
    const Plan& plan() const { return what; }

private:
    bool fail(Failure kind, const QString& text);
    bool store(const char* data, qint64 size);
    void waitWriteback();

    Plan what;
    FileSink file;
    std::unique_ptr<Bz2StreamDecoder> decoder;
    std::future<bool> writeback;
    qint64 writebackAt = 0;
    qint64 bodyBytes = 0;
    bool oversized = false;  // the output went past the signed size
    qint64 length = -1;
    Failure failed = Failure::None;
    QString failureText;
};
