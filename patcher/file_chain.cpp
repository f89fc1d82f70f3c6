/*
 * Takes body bytes as they arrive, unpacks them when the plan asks for it, and writes the result
 * through store into a FileSink. Calls go open, begin, write repeatedly, finish, sync, commit; the
 * first failure is latched and makes further writes and finish return false. While a large file
 * grows, a background task syncs it, and that task must have ended before the file is finished or
 * discarded.
 */
#include "patcher/file_chain.h"

#include "patcher/bz2_stream.h"

FileChain::FileChain(Plan plan) : what(std::move(plan)) {}

FileChain::~FileChain() {
    decoder.reset();  // its threads may still hold output for the file
    waitWriteback();
    file.discard();
}

void FileChain::waitWriteback() {
    if (writeback.valid()) writeback.wait();
    writeback = {};
}

bool FileChain::store(const char* data, qint64 size) {
    // Noted before the write, which may refuse those bytes: write and finish use the flag to tell
    // output past the signed size from another refused write.
    if (what.expected.size && file.size() + size > *what.expected.size) oversized = true;
    if (!file.write(data, size)) return false;
    // A step that falls due while the previous flush still runs is not lost: `writebackAt` stays
    // put, so a later store starts it.
    if (file.size() - writebackAt >= WRITEBACK_STEP &&
        (!writeback.valid() || writeback.wait_for(std::chrono::seconds(0)) == std::future_status::ready)) {
        writebackAt = file.size();
        writeback = std::async(std::launch::async, [this] { return file.sync(); });
    }
    return true;
}

bool FileChain::fail(Failure kind, const QString& text) {
    if (failed == Failure::None) {
        failed = kind;
        failureText = text;
    }
    return false;
}

bool FileChain::open() {
    if (!file.open(what.target)) return fail(Failure::Download, file.error());
    if (what.expected.size) file.setMaxSize(*what.expected.size);
    file.setSha256(what.expected.sha256.has_value());
    if (what.unpack)
        decoder = std::make_unique<Bz2StreamDecoder>(
            [this](const char* data, std::size_t size) { return store(data, static_cast<qint64>(size)); });
    return true;
}

bool FileChain::begin(qint64 contentLength) {
    length = contentLength;
    return failed == Failure::None;
}

bool FileChain::write(const char* data, qint64 size) {
    if (failed != Failure::None) return false;
    // Counts bytes as received, still packed for a `.bz` body, so it compares with the announced
    // length and not with the signed size.
    bodyBytes += size;
    if (!decoder) return store(data, size) || fail(Failure::Download, file.error());
    if (decoder->feed(data, static_cast<std::size_t>(size))) return true;
    // Unpacking past the signed size is an unpacking failure, as a bomb is.
    if (decoder->outputRefused()) return fail(oversized ? Failure::Extract : Failure::Download, file.error());
    // The part already received does not unpack: the rest cannot mend it.
    return fail(Failure::Extract, QString::fromStdString(decoder->error()));
}

bool FileChain::finish() {
    if (failed != Failure::None) return false;
    if (decoder && !decoder->finish()) {
        if (decoder->outputRefused())
            return fail(oversized ? Failure::Extract : Failure::Download, file.error());
        return fail(Failure::Extract, QString::fromStdString(decoder->error()));
    }
    decoder.reset();
    waitWriteback();
    if (!file.finish(what.expected)) return fail(Failure::Download, file.error());
    return true;
}

bool FileChain::sync() {
    return file.sync() ||
           fail(Failure::Download, QStringLiteral("cannot flush %1 to the disk").arg(what.target));
}

bool FileChain::commit() {
    return file.commit() || fail(Failure::Download, file.error());
}
