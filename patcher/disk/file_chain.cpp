#include "patcher/disk/file_chain.h"

#include "patcher/codec/bz2_stream.h"
#include "patcher/disk/file_codec.h"

FileChain::FileChain(Plan plan) : what(std::move(plan)) {}

FileChain::~FileChain() {
    decoder.reset();  // its threads may still hold output for the file
    file.discard();
}

bool FileChain::store(const char* data, qint64 size) {
    if (what.expected.size && file.size() + size > *what.expected.size) oversized = true;
    return file.write(data, size);
}

bool FileChain::fail(const Failure& why) {
    if (!failed) {
        failed = true;
        reason = why;
    }
    return false;
}

// Output refused past the signed size is an unpacking failure, as a bomb is; otherwise the file's.
bool FileChain::failOutput() {
    if (oversized) return fail({FailureKind::CannotUnpack, file.error()});
    return fail(file.failure());
}

bool FileChain::open() {
    if (!file.open(what.target)) return fail(file.failure());
    file.setMaxSize(what.expected.size ? *what.expected.size : what.unsignedLimit);
    file.setSha256(what.expected.sha256.has_value());
    makeDecoder();
    return true;
}

void FileChain::makeDecoder() {
    if (what.unpack)
        decoder = std::make_unique<Bz2StreamDecoder>(
            [this](const char* data, std::size_t size) { return store(data, static_cast<qint64>(size)); });
}

// The body starts over from its first byte: a new decoder, an empty file.
bool FileChain::restart() {
    decoder.reset();
    bodyBytes = 0;
    oversized = false;
    if (!file.restart()) return fail(file.failure());
    makeDecoder();
    return true;
}

Transfer::Resume FileChain::continuation(const Transfer::Result& result) const {
    if (failed || !file.writable() || bodyBytes == 0 || !Transfer::keepsPart(result, accepted, validator))
        return {};
    return {bodyBytes, validator};
}

void FileChain::continueWith(const Transfer::Resume& resume) {
    asked = resume;
}

bool FileChain::beginResponse(const Transfer::Response& response) {
    if (failed) return false;
    const Transfer::ResumeAnswer answer = Transfer::answer(asked, response);
    if (answer.kind == Transfer::ResumeAnswer::Refuse) return fail({FailureKind::Other, answer.refusal});
    if (answer.kind == Transfer::ResumeAnswer::Restart && !restart()) return false;
    const bool continues = asked.requested() && answer.kind == Transfer::ResumeAnswer::Append;
    validator = response.validator;
    accepted = true;
    // The length reported is the whole body's, the part received before included.
    return begin(continues && response.contentLength >= 0 ? asked.from + response.contentLength
                                                          : response.contentLength);
}

bool FileChain::begin(qint64 contentLength) {
    length = contentLength;
    return !failed;
}

bool FileChain::write(const char* data, qint64 size) {
    if (failed) return false;
    bodyBytes += size;
    // Without a signed size nothing else bounds what a server sends: its own length does, and
    // a body without one stops at the fixed bound.
    if (length >= 0 && bodyBytes > length)
        return fail({FailureKind::Other, QStringLiteral("the body of %1 goes on past its announced %2 bytes")
                                             .arg(what.target)
                                             .arg(length)});
    if (!what.expected.size && bodyBytes > what.unsignedLimit)
        return fail({FailureKind::Other, QStringLiteral("the body of %1 goes on past %2 bytes")
                                             .arg(what.target)
                                             .arg(what.unsignedLimit)});
    // A packed body has no signed size of its own, but no bzip2 stream of the signed size is
    // larger than bzip2's bound for it.
    if (decoder && what.expected.size && bodyBytes > bzip2_bound(*what.expected.size))
        return fail({FailureKind::Mismatch,
                     QStringLiteral("the packed body of %1 would grow beyond the expected %2 bytes")
                         .arg(what.target)
                         .arg(bzip2_bound(*what.expected.size))});
    if (!decoder) return store(data, size) || fail(file.failure());
    if (decoder->feed(data, static_cast<std::size_t>(size))) return true;
    // Unpacking past the signed size is an unpacking failure, as a bomb is.
    if (decoder->outputRefused()) return failOutput();
    // The part already received does not unpack: the rest cannot mend it.
    return fail({FailureKind::CannotUnpack, QString::fromStdString(decoder->error())});
}

bool FileChain::finish() {
    if (failed) return false;
    if (decoder && !decoder->finish()) {
        if (decoder->outputRefused()) return failOutput();
        return fail({FailureKind::CannotUnpack, QString::fromStdString(decoder->error())});
    }
    decoder.reset();
    if (!file.finish(what.expected)) return fail(file.failure());
    return true;
}

bool FileChain::sync(VolumeFlushes& batch) {
    return file.sync(&batch) ||
           fail({FailureKind::Other, QStringLiteral("cannot flush %1 to the disk").arg(what.target)});
}

qint64 FileChain::finalSize() const {
    if (what.expected.size) return *what.expected.size;
    return what.unpack ? -1 : length;
}

bool FileChain::commit() {
    return file.commit() || fail(file.failure());
}
