/*
 * Stores, checks and hands over the prefix of an interrupted download as two temporary files
 * beside the target: the bytes, and a seven-line text record describing them. At start
 * adopt_kept_part renames a dead run's pair to this run's id and notes the target in `handed`;
 * read_kept_part then finds the record by that id, and release_kept_prefix or remove_kept_part
 * takes the target off the list. What is still listed when remove_unused_kept_parts runs is
 * deleted. `handed` is shared and accessed only under `handedLock`.
 */
#include "patcher/disk/kept_part.h"

#include <QFile>
#include <QFileInfo>
#include <QMutex>
#include <QRegularExpression>
#include <algorithm>

#include "config/temporaries.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/file_sink.h"

const char* const PACKED_TAG = "packed";
const char* const PREFIX_TAG = "prefix";

namespace {
const char* const RECORD_TAG = "resume";
const char* const MAGIC = "launcher-part 1";
// Each field's most, once decoded.
constexpr int MAX_NAME = 1024, MAX_URL = 2048, MAX_VALIDATOR = 256;

// Records handed to this run at its start and not yet taken, by target (absolute).
QMutex handedLock;
QStringList handed;

QByteArray hex(const QByteArray& bytes) {
    return bytes.toHex();
}

// Lower-case hexadecimal of an even length, decoded; nothing for anything else.
std::optional<QByteArray> unhex(const QByteArray& text, int maxBytes) {
    if (text.size() % 2 != 0 || text.size() / 2 > maxBytes) return std::nullopt;
    // QByteArray::fromHex skips characters that are not hexadecimal, so they have to be refused
    // before it; upper case is refused because hex() never writes it.
    for (char c : text)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return std::nullopt;
    return QByteArray::fromHex(text);
}

bool is_tag(const QString& tag) {
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9]{6}$"));
    return pattern.match(tag).hasMatch();
}

// The target and run id of a record's path; false when the name is not one.
bool split_record(const QString& path, QString* target, QString* runId) {
    // Splits `data/a.txt.0123abcd.resume.patching` into target `data/a.txt` and run id `0123abcd`.
    // The first group is greedy, so a target that itself contains such a pattern keeps it and the
    // last run id counts.
    static const QRegularExpression pattern(QStringLiteral("^(.+)\\.([0-9a-f]{8})\\.resume\\.patching$"));
    const QRegularExpressionMatch m = pattern.match(path);
    if (!m.hasMatch()) return false;
    *target = m.captured(1);
    *runId = m.captured(2);
    return true;
}

std::optional<QByteArray> read_bounded(const QString& path) {
    const QFileInfo info(path);
    if (info.isSymLink() || !info.isFile() || info.size() > KEPT_PART_MAX_BYTES) return std::nullopt;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly)) return std::nullopt;
    // One byte more than the bound is asked for, so a file that grew after the size check shows up
    // as too long instead of being cut to fit.
    const QByteArray bytes = file.read(KEPT_PART_MAX_BYTES + 1);
    if (bytes.size() > KEPT_PART_MAX_BYTES) return std::nullopt;
    return bytes;
}

bool write_record(const QString& path, const KeptPart& part) {
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return false;
    const QByteArray bytes = format_kept_part(part);
    return file.write(bytes) == bytes.size() && file.flush();
}

// The most a prefix of this body may hold: what its checks would refuse is not continued.
qint64 prefix_bound(const KeptPart& part) {
    const bool packed = part.name.endsWith(QLatin1String(".bz"));
    if (part.size < 0) return FileSink::UNSIGNED_SIZE_LIMIT;
    return packed ? bzip2_bound(part.size) : part.size;
}
}  // namespace

QByteArray format_kept_part(const KeptPart& part) {
    QByteArray out = MAGIC;
    // Names, URLs and validators are written in hexadecimal so that a line break or space in them
    // cannot disturb the line structure parse_kept_part relies on.
    out += "\nname " + hex(part.name.toUtf8());
    out += "\nurl " + hex(part.url.toUtf8());
    out += "\nvalidator " + hex(part.validator);
    out += "\ncrc " + (part.crc ? part.crc->toLower().toLatin1() : QByteArray("-"));
    out += "\nsize " + (part.size >= 0 ? QByteArray::number(part.size) : QByteArray("-"));
    out += "\ntag " + part.tag.toLatin1() + "\n";
    return out;
}

std::optional<KeptPart> parse_kept_part(const QByteArray& bytes) {
    // No record written holds a NUL, and Qt's Latin-1 conversions below would stop at one.
    if (bytes.size() > KEPT_PART_MAX_BYTES || !bytes.endsWith('\n') || bytes.contains('\0'))
        return std::nullopt;
    // The final line break is cut off first, since split would turn it into an eighth, empty
    // element; the magic line and the six fields make seven.
    const QList<QByteArray> lines = bytes.chopped(1).split('\n');
    static const char* const keys[] = {"name ", "url ", "validator ", "crc ", "size ", "tag "};
    if (lines.size() != 7 || lines[0] != MAGIC) return std::nullopt;
    QByteArray value[6];
    for (int i = 0; i < 6; ++i) {
        if (!lines[i + 1].startsWith(keys[i])) return std::nullopt;
        value[i] = lines[i + 1].mid(static_cast<int>(qstrlen(keys[i])));
    }
    KeptPart part;
    const auto name = unhex(value[0], MAX_NAME), url = unhex(value[1], MAX_URL),
               validator = unhex(value[2], MAX_VALIDATOR);
    if (!name || !url || !validator || name->isEmpty() || validator->isEmpty()) return std::nullopt;
    // The validator goes back to the server as If-Range: a control byte (a CR, a LF) would end
    // that header and begin another.
    if (std::any_of(validator->begin(), validator->end(),
                    [](char c) { return static_cast<unsigned char>(c) < 0x20 || c == 0x7f; }))
        return std::nullopt;
    part.name = QString::fromUtf8(*name);
    part.url = QString::fromUtf8(*url);
    part.validator = *validator;
    // Text that does not survive the round trip (invalid UTF-8, a NUL) is not a name the queue has.
    if (part.name.toUtf8() != *name || part.url.toUtf8() != *url || part.name.contains(QChar(0)))
        return std::nullopt;
    if (value[3] != "-") {
        static const QRegularExpression crc(QStringLiteral("^[0-9a-f]{8}$"));
        if (!crc.match(QString::fromLatin1(value[3])).hasMatch()) return std::nullopt;
        part.crc = QString::fromLatin1(value[3]);
    }
    if (value[4] != "-") {
        // Eighteen digits at most stay below the limit of a 64-bit integer, so toLongLong cannot
        // overflow; `007` is refused, `0` passes.
        static const QRegularExpression digits(QStringLiteral("^(0|[1-9][0-9]{0,17})$"));
        if (!digits.match(QString::fromLatin1(value[4])).hasMatch()) return std::nullopt;
        part.size = value[4].toLongLong();
    }
    part.tag = QString::fromLatin1(value[5]);
    // The record's own tag is six letters and would pass is_tag, but a prefix with it would have
    // the record's path, and removing or renaming one would hit the other.
    if (!is_tag(part.tag) || part.tag == QLatin1String(RECORD_TAG)) return std::nullopt;
    return part;
}

QString kept_part_record(const QString& target, const QString& runId) {
    return kept_part_prefix(target, runId, QLatin1String(RECORD_TAG));
}

QString kept_part_prefix(const QString& target, const QString& runId, const QString& tag) {
    return target + QLatin1Char('.') + runId + QLatin1Char('.') + tag + QLatin1String(TEMPORARY_SUFFIX);
}

bool is_kept_part_record(const QString& fileName) {
    QString target, runId;
    return split_record(fileName, &target, &runId);
}

QStringList adopt_kept_part(const QString& path) {
    QString target, runId;
    if (!split_record(path, &target, &runId) || runId == own_run_id()) return {};
    const auto bytes = read_bounded(path);
    if (!bytes) return {};
    std::optional<KeptPart> part = parse_kept_part(*bytes);
    if (!part) return {};
    const QString prefix = kept_part_prefix(target, runId, part->tag);
    const QFileInfo body(prefix);
    if (body.isSymLink() || !body.isFile() || body.size() == 0 || body.size() > prefix_bound(*part))
        return {};
    const QString record = kept_part_record(target, own_run_id());
    const QString ownPrefix = kept_part_prefix(target, own_run_id(), QLatin1String(PREFIX_TAG));
    // When two dead runs left a pair for the same target, the first one adopted wins and the
    // second is turned down here while the first one's files stand.
    if (QFileInfo::exists(record) || QFileInfo::exists(ownPrefix)) return {};
    QString why;
    // The body moves first and the new record is written next; if that write fails, the body is
    // moved back. The old record is removed only once both stand under this run's names.
    if (!replace_file(prefix, ownPrefix, &why)) return {};
    part->tag = QLatin1String(PREFIX_TAG);
    if (!write_record(record, *part)) {
        QFile::remove(record);
        replace_file(ownPrefix, prefix, &why);  // the sweep removes it where it was
        return {};
    }
    QFile::remove(path);
    {
        QMutexLocker hold(&handedLock);
        handed << QFileInfo(target).absoluteFilePath();
    }
    return {path, prefix};
}

std::optional<KeptPart> read_kept_part(const QString& target) {
    const auto bytes = read_bounded(kept_part_record(target, own_run_id()));
    if (!bytes) return std::nullopt;
    return parse_kept_part(*bytes);
}

void remove_kept_part(const QString& target, const std::optional<KeptPart>& part) {
    if (part) QFile::remove(kept_part_prefix(target, own_run_id(), part->tag));
    // Covers a prefix whose record is gone or does not parse, where `part` is empty and names no
    // tag.
    QFile::remove(kept_part_prefix(target, own_run_id(), QLatin1String(PREFIX_TAG)));
    QFile::remove(kept_part_record(target, own_run_id()));
    QMutexLocker hold(&handedLock);
    handed.removeAll(QFileInfo(target).absoluteFilePath());
}

// Leaves the record in place, unlike remove_kept_part; with the target off the list,
// remove_unused_kept_parts will not delete that record either.
void release_kept_prefix(const QString& target) {
    QFile::remove(kept_part_prefix(target, own_run_id(), QLatin1String(PREFIX_TAG)));
    QMutexLocker hold(&handedLock);
    handed.removeAll(QFileInfo(target).absoluteFilePath());
}

void remove_unused_kept_parts() {
    QStringList targets;
    {
        QMutexLocker hold(&handedLock);
        // Works on a copy because remove_kept_part locks the same mutex, which is not recursive:
        // calling it with the lock held would deadlock.
        targets = handed;
    }
    for (const QString& target : targets) remove_kept_part(target, read_kept_part(target));
}
