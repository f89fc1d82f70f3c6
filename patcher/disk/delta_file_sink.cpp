/*
 * Turns a delta's bytes into the new file while they arrive. write() feeds the decoder, which
 * calls back into openOutput() once, when the frame's header is known, and then decodes straight
 * into the mapped temporary file; the second callback only fingerprints what is already in place.
 * finish() compares the fingerprints and releases both maps, sync() flushes, and commit() moves
 * the result over the target. The calls must come in that order: the later two refuse to act until
 * finish() has succeeded.
 */
#include "patcher/disk/delta_file_sink.h"

#include <libdeflate.h>
#include <sodium.h>

#include <QFileInfo>
#include <cerrno>

#ifndef _WIN32
#include <fcntl.h>  // posix_fallocate
#endif

#include "config/temporaries.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/flusher.h"
#include "platform/platform.h"

// Defined here so that the header needs no libsodium type.
struct DeltaFileSink::Hash {
    crypto_hash_sha256_state state;
};

// A failure here is only recorded: `decoder` stays null, and begin(), write() and finish() return
// false because of `failed`.
DeltaFileSink::DeltaFileSink(Options opts)
    : options(std::move(opts)),
      reference(options.target),
      output(std::make_unique<QTemporaryFile>(
          temporary_template(QFileInfo(options.target).absoluteFilePath()))) {
    if (!reference.open(QIODevice::ReadOnly)) {
        fail(QStringLiteral("cannot open %1: %2").arg(options.target, reference.errorString()));
        return;
    }
    const qint64 size = reference.size();
    // An empty file is not mapped; the decoder then gets a null reference of length 0.
    if (size > 0) {
        referenceMap = reference.map(0, size);
        if (!referenceMap) {
            fail(QStringLiteral("cannot map %1: %2").arg(options.target, reference.errorString()));
            return;
        }
    }
    decoder = std::make_unique<DeltaDecoder>(
        reinterpret_cast<const char*>(referenceMap), static_cast<std::size_t>(size),
        [this](std::uint64_t n, QString* reason) { return openOutput(n, reason); },
        [this](const char* data, std::size_t n, QString*) {
            // Both fingerprints run over the same stretches in output order, so they cover the
            // whole result without a second pass over the file.
            crc = libdeflate_crc32(crc, data, n);
            if (sha) crypto_hash_sha256_update(&sha->state, reinterpret_cast<const unsigned char*>(data), n);
            return true;
        });
    // Created after the callback that uses it, which is soon enough: the decoder calls back only
    // from write() and finish().
    if (options.expected.sha256) {
        sha = std::make_unique<Hash>();
        crypto_hash_sha256_init(&sha->state);
    }
}

DeltaFileSink::~DeltaFileSink() {
    // The decoder holds pointers into both maps, so it goes before they do.
    decoder.reset();
    if (outputMap) output->unmap(outputMap);
    if (referenceMap) reference.unmap(referenceMap);
}

bool DeltaFileSink::fail(const QString& reason, FailureKind kind) {
    // The first failure is the one reported; later ones follow from it.
    if (!failed) why = {kind, reason};
    failed = true;
    return false;
}

// A decoder failure does not set `failed`; its text is read from the decoder, including the
// reasons openOutput() gave it.
Failure DeltaFileSink::failure() const {
    if (failed) return why;
    return {FailureKind::CannotUnpack, decoder ? decoder->error() : QString()};
}

qint64 DeltaFileSink::finalSize() const {
    if (declared >= 0) return declared;
    if (options.expected.size) return *options.expected.size;
    return options.declaredSize;
}

// Null with a reason refuses the frame. Null for a size of 0 is accepted by the decoder, which has
// nothing to write.
char* DeltaFileSink::openOutput(std::uint64_t size, QString* reason) {
    const qint64 n = static_cast<qint64>(size);
    // Checked before anything is reserved: a few bytes of frame cannot claim the volume.
    if (n < 0 || (options.expected.size && n != *options.expected.size)) {
        *reason = QStringLiteral("the result would be %1 bytes, not the expected %2")
                      .arg(size)
                      .arg(options.expected.size.value_or(-1));
        return nullptr;
    }
    if (options.declaredSize >= 0 && n != options.declaredSize) {
        *reason = QStringLiteral("the result would be %1 bytes, not the %2 the index gives")
                      .arg(size)
                      .arg(options.declaredSize);
        return nullptr;
    }
    // An old file of 10 MiB allows a result of up to 41 MiB, an empty one up to 1 MiB.
    const qint64 growthBound = UNSIGNED_GROWTH_FACTOR * reference.size() + UNSIGNED_GROWTH_SLACK;
    if (!options.expected.size && n > growthBound) {
        *reason = QStringLiteral(
                      "the result would be %1 bytes, more than %2 times the old file's %3 bytes and %4 MiB; "
                      "nothing signed says so")
                      .arg(size)
                      .arg(UNSIGNED_GROWTH_FACTOR)
                      .arg(reference.size())
                      .arg(UNSIGNED_GROWTH_SLACK / (1024 * 1024));
        return nullptr;
    }
    declared = n;
    // Opened before the space check because a QTemporaryFile has no name until then, and the name
    // gives the directory to measure.
    if (!output->open()) {
        *reason = QStringLiteral("cannot create %1: %2").arg(output->fileTemplate(), output->errorString());
        return nullptr;
    }
    // A mapped page that cannot be written to disk would kill the process, so the room is
    // checked before the file grows, with the volume's reserve kept.
    const long long available =
        platform::free_space(QFileInfo(output->fileName()).absolutePath().toStdString());
    // A negative figure means the free space is unknown, and the check is passed over. With 700
    // MiB free and a reserve of 500 MiB, a result of 300 MiB is refused, as only 400 MiB would
    // remain.
    if (available >= 0 && available - n < options.reserve) {
        *reason =
            QStringLiteral("no space left on the device for %1 bytes (%2 MiB free, %3 MiB are kept free)")
                .arg(size)
                .arg(available / (1024 * 1024))
                .arg(options.reserve / (1024 * 1024));
        return nullptr;
    }
    if (n == 0) return nullptr;
    if (!output->resize(n)) {
        *reason = QStringLiteral("cannot extend %1: %2").arg(output->fileName(), output->errorString());
        return nullptr;
    }
#ifndef _WIN32
    // A resized file is sparse here: without its blocks taken now, the other files written at the
    // same time could use up the room and a write through the map would end the process.
    if (const int error = posix_fallocate(output->handle(), 0, n)) {
        // posix_fallocate returns its error instead of setting errno, so it is copied there for
        // the message.
        errno = error;
        *reason = QStringLiteral("cannot extend %1: %2")
                      .arg(output->fileName(), QString::fromStdString(platform::last_error_text()));
        return nullptr;
    }
#endif
    allocated = n;
    outputMap = output->map(0, n);
    if (!outputMap)
        *reason = QStringLiteral("cannot map %1: %2").arg(output->fileName(), output->errorString());
    return reinterpret_cast<char*>(outputMap);
}

bool DeltaFileSink::begin(qint64 contentLength) {
    total = contentLength;
    return !failed;
}

bool DeltaFileSink::write(const char* data, qint64 size) {
    // `failed` is tested first because the decoder may be null. No write() may follow finish(),
    // which releases the decoder.
    if (failed || !decoder->write(data, static_cast<std::size_t>(size))) return false;
    receivedBytes += size;
    if (options.progress) options.progress(receivedBytes, total);
    return true;
}

bool DeltaFileSink::finish() {
    if (failed) return false;
    if (!decoder->finish()) return false;
    const QString result = fingerprint_text(crc);
    const FileExpectations& expected = options.expected;
    if (expected.crc && result.compare(*expected.crc, Qt::CaseInsensitive) != 0)
        return fail(QStringLiteral("the result's CRC-32 is %1, the list says %2").arg(result, *expected.crc),
                    FailureKind::Mismatch);
    // `sha` exists only when a SHA-256 is expected, so the dereference below has a value.
    if (sha) {
        Sha256 digest;
        crypto_hash_sha256_final(&sha->state, digest.data());
        if (digest != *expected.sha256)
            return fail(QStringLiteral("the result's SHA-256 is %1, the signed one %2")
                            .arg(sha256_hex(digest), sha256_hex(*expected.sha256)),
                        FailureKind::Mismatch);
    }
    decoder.reset();
    if (outputMap && !output->unmap(outputMap))
        return fail(QStringLiteral("cannot unmap %1").arg(output->fileName()));
    // Cleared so that the destructor does not unmap again through `output`, which is null after
    // commit().
    outputMap = nullptr;
    // Windows replaces no file that is still mapped.
    if (referenceMap) reference.unmap(referenceMap);
    referenceMap = nullptr;
    reference.close();
    if (!output->isOpen() && !output->open()) return fail(QStringLiteral("cannot create the result's file"));
    platform::start_writeback(output->handle(), 0, 0);
    finished = true;
    return true;
}

// Qt's own buffer is emptied first, then the batch flushes the handle. A failure sets `failed`,
// which keeps commit() from replacing the target.
bool DeltaFileSink::sync(VolumeFlushes& batch) {
    if (!finished || !output) return false;
    return (output->flush() && batch.flush(output->handle())) ||
           fail(QStringLiteral("cannot write %1: %2").arg(output->fileName(), output->errorString()));
}

bool DeltaFileSink::commit() {
    if (!finished || failed || !output) return false;
    // A temporary file is made private (0600); the result takes the mode of the file it
    // replaces, as a full download's does, so a delta never changes who may read a file.
    if (QFileInfo::exists(options.target)) output->setPermissions(QFile::permissions(options.target));
    QString reason;
    // Ownership of the temporary file passes on here, so the failure message names only the target
    // and a second commit() returns false.
    if (!install_temporary(std::move(output), options.target, &reason))
        return fail(QStringLiteral("cannot replace %1: %2").arg(options.target, reason));
    return true;
}

bool DeltaFileSink::install() {
    VolumeFlushes alone(true);
    return finish() && sync(alone) && commit();
}
