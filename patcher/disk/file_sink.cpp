#include "patcher/disk/file_sink.h"

#include <libdeflate.h>
#include <sodium.h>

#include <QByteArray>
#include <QFileInfo>
#include <QTemporaryFile>
#include <atomic>
#include <mutex>
#include <string>

#include "config/temporaries.h"
#include "patcher/disk/flusher.h"
#include "platform/platform.h"

namespace {
// Sources hand over small pieces (libcurl at most 16 KiB); gathering them saves most write calls.
constexpr int WRITE_BLOCK = 1024 * 1024;
// A large file's bytes start for the disk every so often as it is written, so its flush at the
// end has little left to do and the system holds fewer dirty pages.
constexpr qint64 WRITEBACK_STEP = 8 * 1024 * 1024;

// Why a write or a commit failed, in words: Qt reports some failures without a text.
QString failure_text(const QFileDevice& file) {
    if (file.error() == QFileDevice::ResourceError) return QStringLiteral("no space left on the device");
    const QString system = QString::fromStdString(platform::last_error_text());
    const QString qt = file.errorString();
    return qt.isEmpty() || qt == QLatin1String("Unknown error") ? system : qt;
}
}  // namespace

struct FileSink::Impl {
    std::unique_ptr<QTemporaryFile> file;
    QByteArray pending;
    std::uint32_t crc = 0;
    crypto_hash_sha256_state sha{};
    Sha256 digest{};
    bool hashSha256 = true;
    qint64 written = 0;
    qint64 maxSize = -1;
    QString target;
    std::string folder;  // of the target, for its volume's free space
    Failure failure;
    bool differs = false;  // finish() found the file other than expected
    int fd = -1;           // kept for sync(), which runs on the flusher's thread
    // Held by sync() while it uses fd and by whatever closes the file: a write that fails while a
    // flush runs elsewhere closes the file only once that flush is done with its descriptor.
    std::mutex descriptor;
    // Every byte is in the file (finish() passed): a flush from then on makes it durable, and
    // commit() need not flush it to the disk a second time.
    bool complete = false;
    std::atomic<bool> durable{false};
    qint64 writebackFrom = 0;  // where the write-back not yet started begins

    bool flush() {
        if (pending.isEmpty()) return true;
        if (!keepsReserve()) return false;
        if (file->write(pending) != pending.size()) {
            failure = {file->error() == QFileDevice::ResourceError ? FailureKind::NoRoom : FailureKind::Other,
                       QStringLiteral("cannot write %1: %2").arg(file->fileName(), failure_text(*file))};
            return false;
        }
        pending.resize(0);
        const qint64 stored = written;
        if (stored - writebackFrom >= WRITEBACK_STEP) {
            platform::start_writeback(fd, writebackFrom, stored - writebackFrom);
            writebackFrom = stored;
        }
        return true;
    }
    // A bzip2 bomb or an endless body stops before it fills the volume: the player's system
    // and the game need room too.
    bool keepsReserve() {
        const long long free = platform::free_space(folder);
        if (free < 0 || free - pending.size() >= FileSink::FREE_SPACE_RESERVE) return true;
        failure.kind = FailureKind::NoRoom;
        failure.detail =
            QStringLiteral("cannot write %1: no space left on the device (%2 MiB free, %3 MiB are kept free)")
                .arg(file->fileName())
                .arg(free / (1024 * 1024))
                .arg(FileSink::FREE_SPACE_RESERVE / (1024 * 1024));
        return false;
    }
    bool differ(const Failure& why) {
        differs = true;
        return fail(why);
    }
    bool fail(const Failure& why) {
        failure = why;
        close();  // removes the temporary file
        return false;
    }
    void close() {
        const std::lock_guard<std::mutex> hold(descriptor);
        fd = -1;
        file.reset();
    }
};

FileSink::FileSink() : d(std::make_unique<Impl>()) {}
FileSink::~FileSink() = default;

bool FileSink::open(const QString& target) {
    d->close();
    d->target = target;
    // Named by the launcher's pattern, so a start after a killed run finds and removes it.
    d->file = std::make_unique<QTemporaryFile>(temporary_template(target));
    d->folder = QFileInfo(target).absolutePath().toStdString();
    d->pending.clear();
    d->pending.reserve(WRITE_BLOCK + 64 * 1024);  // reserved capacity survives resize(0)
    d->crc = 0;
    d->written = 0;
    d->maxSize = UNSIGNED_SIZE_LIMIT;
    d->failure = {};
    d->differs = false;
    d->complete = false;
    d->durable = false;
    d->writebackFrom = 0;
    if (sodium_init() < 0)
        return d->fail({FailureKind::Other, QStringLiteral("libsodium cannot be initialised")});
    crypto_hash_sha256_init(&d->sha);
    if (!d->file->open())
        return d->fail(
            {FailureKind::Other, QStringLiteral("cannot create %1: %2").arg(target, d->file->errorString())});
    // A temporary file is private to its owner; the installed file is not.
    const QFileInfo existing(target);
    d->file->setPermissions(existing.exists() ? existing.permissions()
                                              : QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ReadUser | QFileDevice::WriteUser |
                                                    QFileDevice::ReadGroup | QFileDevice::ReadOther);
    const std::lock_guard<std::mutex> hold(d->descriptor);
    d->fd = d->file->handle();
    return true;
}

bool FileSink::sync(VolumeFlushes* batch) const {
    const std::lock_guard<std::mutex> hold(d->descriptor);
    if (d->fd < 0) return true;  // nothing to flush here; commit() flushes
    const bool flushed = batch ? batch->flush(d->fd) : platform::flush_to_disk(d->fd);
    if (flushed && d->complete) d->durable = true;
    return flushed;
}

bool FileSink::restart() {
    const qint64 max = d->maxSize;
    const QString target = d->target;
    d->close();  // its temporary file goes first
    if (!open(target)) return false;
    setMaxSize(max);
    return true;
}

bool FileSink::writable() const {
    return d->file != nullptr;
}

void FileSink::setMaxSize(qint64 bytes) {
    d->maxSize = bytes;
}

void FileSink::setSha256(bool on) {
    d->hashSha256 = on;
}

bool FileSink::write(const char* data, qint64 size) {
    if (!d->file) return false;
    if (d->maxSize >= 0 && d->written + size > d->maxSize)
        return d->fail({FailureKind::Mismatch, QStringLiteral("%1 would grow beyond the expected %2 bytes")
                                                   .arg(d->file->fileName())
                                                   .arg(d->maxSize)});
    d->crc = libdeflate_crc32(d->crc, data, static_cast<size_t>(size));
    if (d->hashSha256)
        crypto_hash_sha256_update(&d->sha, reinterpret_cast<const unsigned char*>(data),
                                  static_cast<unsigned long long>(size));
    d->written += size;
    d->pending.append(data, static_cast<int>(size));
    if (d->pending.size() >= WRITE_BLOCK && !d->flush()) return d->fail(d->failure);
    return true;
}

bool FileSink::finish(const FileExpectations& expected) {
    if (!d->file) return false;
    if (!d->flush()) return d->fail(d->failure);
    if (!d->file->flush())
        return d->fail(
            {d->file->error() == QFileDevice::ResourceError ? FailureKind::NoRoom : FailureKind::Other,
             QStringLiteral("cannot write %1: %2").arg(d->file->fileName(), failure_text(*d->file))});
    if (d->hashSha256) crypto_hash_sha256_final(&d->sha, d->digest.data());
    const QString target = d->file->fileName();
    const QString listed = expected.crc.value_or(QString());
    if (expected.crc && fingerprint_text(d->crc).compare(listed, Qt::CaseInsensitive) != 0)
        return d->differ({FailureKind::Mismatch, QStringLiteral("CRC-32 of %1 is %2, the list says %3")
                                                     .arg(target, fingerprint_text(d->crc), listed)});
    if (expected.size && *expected.size != d->written)
        return d->differ({FailureKind::Mismatch, QStringLiteral("%1 has %2 bytes, the manifest says %3")
                                                     .arg(target)
                                                     .arg(d->written)
                                                     .arg(*expected.size)});
    if (expected.sha256 && !d->hashSha256)
        return d->fail(
            {FailureKind::Other,
             QStringLiteral("%1 was written without its SHA-256, which the manifest gives").arg(target)});
    if (expected.sha256 && *expected.sha256 != d->digest)
        return d->differ(
            {FailureKind::Mismatch, QStringLiteral("SHA-256 of %1 is %2, the manifest says %3")
                                        .arg(target, sha256_hex(d->digest), sha256_hex(*expected.sha256))});
    d->complete = true;
    // Its flush may wait for a batch: the disk can start on it now.
    platform::start_writeback(d->fd, d->writebackFrom, 0);
    return true;
}

bool FileSink::keep() {
    if (!d->file) return false;
    if (!d->flush() || !d->file->flush()) {
        d->close();
        return false;
    }
    d->file->setAutoRemove(false);
    d->close();
    return true;
}

QString FileSink::fileName() const {
    return d->file ? d->file->fileName() : QString();
}

bool FileSink::commit() {
    if (!d->file) return false;
    if (!d->file->flush() || (!d->durable && !sync())) {
        const FailureKind kind =
            d->file->error() == QFileDevice::ResourceError ? FailureKind::NoRoom : FailureKind::Other;
        return d->fail(
            {kind, QStringLiteral("cannot write %1: %2").arg(d->file->fileName(), failure_text(*d->file))});
    }
    std::unique_ptr<QTemporaryFile> done;
    {
        const std::lock_guard<std::mutex> hold(d->descriptor);
        d->fd = -1;
        done = std::move(d->file);
    }
    QString why;
    if (!install_temporary(std::move(done), d->target, &why))
        return d->fail({FailureKind::Other, QStringLiteral("cannot replace %1: %2").arg(d->target, why)});
    return true;
}

void FileSink::discard() {
    d->close();
}

Failure FileSink::failure() const {
    return d->failure;
}
QString FileSink::error() const {
    return d->failure.detail;
}
bool FileSink::mismatched() const {
    return d->differs;
}
bool FileSink::outOfRoom() const {
    return d->failure.kind == FailureKind::NoRoom;
}
std::uint32_t FileSink::crc() const {
    return d->crc;
}
Sha256 FileSink::sha256() const {
    return d->digest;
}
qint64 FileSink::size() const {
    return d->written;
}
qint64 FileSink::stored() const {
    return d->written - d->pending.size();
}
