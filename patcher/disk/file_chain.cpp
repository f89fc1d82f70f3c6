#include "patcher/disk/file_chain.h"

#include <QFileInfo>
#include <QRegularExpression>

#include "config/temporaries.h"
#include "patcher/codec/bz2_stream.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/kept_part.h"

FileChain::FileChain(Plan plan) : what(std::move(plan)) {}

FileChain::~FileChain() {
    decoder.reset();  // its threads may still hold output for the file
    file.discard();
    if (!kept) dropRecord();
}

// The record of the part, rewritten whenever the body (re)starts: what a later run needs.
void FileChain::writeRecord() {
    if (!what.keepsPart || validator.isEmpty() || (what.unpack && !packed)) return;
    KeptPart part;
    part.name = what.name;
    part.url = what.url;
    part.validator = validator;
    part.crc = what.expected.crc;
    if (part.crc) part.crc = part.crc->toLower();
    part.size = what.expected.size.value_or(-1);
    if (packed) {
        part.tag = QLatin1String(PACKED_TAG);
    } else {
        static const QRegularExpression tag(QStringLiteral("\\.([A-Za-z0-9]{6})\\.patching$"));
        part.tag = tag.match(file.fileName()).captured(1);
    }
    if (part.tag.isEmpty() || (part.crc && part.crc->size() != 8)) return;
    QFile record(kept_part_record(what.target, own_run_id()));
    const QByteArray bytes = format_kept_part(part);
    recorded = record.open(QIODevice::WriteOnly | QIODevice::Truncate) && record.write(bytes) == bytes.size();
}

void FileChain::dropRecord() {
    if (packed) {
        packed.reset();
        packedPending.clear();
        QFile::remove(kept_part_prefix(what.target, own_run_id(), QLatin1String(PACKED_TAG)));
    }
    if (recorded) QFile::remove(kept_part_record(what.target, own_run_id()));
    recorded = false;
}

TransferTypes::Resume FileChain::adopt(const QString& prefix, const QByteArray& kept) {
    QFile in(prefix);
    if (!in.open(QIODevice::ReadOnly)) {
        fail({FailureKind::Other, QStringLiteral("cannot read %1").arg(prefix)});
        return {};
    }
    startPacked();
    QByteArray block;
    while (!failed && !(block = in.read(1024 * 1024)).isEmpty())
        if (!write(block.constData(), block.size())) break;
    if (failed || in.error() != QFileDevice::NoError || bodyBytes == 0) {
        fail({FailureKind::Other, QStringLiteral("the part kept in %1 cannot be continued").arg(prefix)});
        return {};
    }
    accepted = true;
    validator = kept;
    writeRecord();
    return {bodyBytes, validator};
}

bool FileChain::keepForLater() {
    if (!what.keepsPart || !recorded || failed || !accepted || validator.isEmpty() || bodyBytes == 0)
        return false;
    if (packed) {
        if (!writePacked() || !packed->flush()) return false;
        packed.reset();
    } else if (!file.keep()) {
        return false;
    }
    kept = true;
    return true;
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

// Gathered into writes of 256 KiB: a kill loses at most the block gathered, and what is on the
// disk stays a prefix of the body.
void FileChain::keepPacked(const char* data, qint64 size) {
    packedPending.append(data, static_cast<int>(size));
    if (packedPending.size() >= 256 * 1024 && !writePacked()) dropRecord();  // kept for no later run
}

bool FileChain::writePacked() {
    if (packedPending.isEmpty()) return true;
    const bool written = packed->write(packedPending) == packedPending.size();
    packedPending.resize(0);
    return written;
}

void FileChain::startPacked() {
    if (!what.keepsPart || !decoder || packed || bodyBytes > 0) return;
    packed = std::make_unique<QFile>(kept_part_prefix(what.target, own_run_id(), QLatin1String(PACKED_TAG)));
    // Without it the body still comes; only a later run could not continue it.
    if (!packed->open(QIODevice::WriteOnly | QIODevice::Truncate)) packed.reset();
}

// The body starts over from its first byte: a new decoder, an empty file.
bool FileChain::restart() {
    decoder.reset();
    dropRecord();
    bodyBytes = 0;
    oversized = false;
    if (!file.restart()) return fail(file.failure());
    makeDecoder();
    return true;
}

TransferTypes::Resume FileChain::continuation(const TransferTypes::Result& result) const {
    if (failed || !file.writable() || bodyBytes == 0 ||
        !TransferTypes::keepsPart(result, accepted, validator))
        return {};
    return {bodyBytes, validator};
}

void FileChain::continueWith(const TransferTypes::Resume& resume) {
    asked = resume;
}

bool FileChain::beginResponse(const TransferTypes::Response& response) {
    if (failed) return false;
    const TransferTypes::ResumeAnswer answer = TransferTypes::answer(asked, response);
    if (answer.kind == TransferTypes::ResumeAnswer::Refuse) return fail({FailureKind::Other, answer.refusal});
    if (answer.kind == TransferTypes::ResumeAnswer::Restart && !restart()) return false;
    const bool continues = asked.requested() && answer.kind == TransferTypes::ResumeAnswer::Append;
    validator = response.validator;
    accepted = true;
    // The length reported is the whole body's, the part received before included.
    if (!begin(continues && response.contentLength >= 0 ? asked.from + response.contentLength
                                                        : response.contentLength))
        return false;
    // A small body is not worth a record: fetched again, it costs less than keeping it.
    if (length < 0 || length >= KEPT_FROM) {
        startPacked();
        writeRecord();
    }
    return true;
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
    if (packed) keepPacked(data, size);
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
    if (!file.commit()) return fail(file.failure());
    dropRecord();
    return true;
}
