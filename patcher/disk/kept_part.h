#pragma once
#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QtGlobal>
#include <optional>

// A body cut short that a later run may continue: the bytes received (the body's prefix, in a
// temporary file beside the target) and, in a small file beside it, what a range request for the
// rest needs and what the file was meant to be. A run writes the record once a response with a
// validator began, so a kill leaves it too; the next start keeps the pair (sweep_temporaries'
// `keep`) and hands it to this run; the queue continues the file from it when the list still asks
// for the same file. The record is untrusted (anything may write the folder): bounded and parsed
// strictly. A ".bz" body is kept as its compressed prefix (the decoder's state is not on the
// disk): the next run feeds it through a new decoder and goes on.
struct KeptPart {
    QString name;                // the queue's name: the list's, ".bz" included
    QString url;                 // where it came from (the primary's URL)
    QByteArray validator;        // the response's strong ETag or Last-Modified
    std::optional<QString> crc;  // the list's CRC-32, as eight hexadecimal digits
    qint64 size = -1;            // the signed size; -1 without one
    QString tag;                 // the prefix's temporary file: TARGET.RUNID.TAG.patching
};

// The most a record may hold.
constexpr int KEPT_PART_MAX_BYTES = 4096;
// The tag of a compressed prefix kept beside a ".bz" body, and of a prefix handed to this run.
extern const char* const PACKED_TAG;
extern const char* const PREFIX_TAG;

QByteArray format_kept_part(const KeptPart& part);
// Nothing unless `bytes` is exactly what format_kept_part writes, within the bounds.
std::optional<KeptPart> parse_kept_part(const QByteArray& bytes);

// TARGET.RUNID.resume.patching, and the prefix's TARGET.RUNID.TAG.patching.
QString kept_part_record(const QString& target, const QString& runId);
QString kept_part_prefix(const QString& target, const QString& runId, const QString& tag);
// True for the name (one component) of a record, with a run id.
bool is_kept_part_record(const QString& fileName);

// The record at `path` (a dead run's), read and checked with its prefix; the pair is renamed to
// this run's names (its prefix tagged PREFIX_TAG) and the paths it had are returned. Empty when
// the pair cannot be continued (the caller removes both).
QStringList adopt_kept_part(const QString& path);

// The record this run holds for `target`, read and parsed; nothing when none or unreadable.
std::optional<KeptPart> read_kept_part(const QString& target);
// Removes this run's record for `target` and the prefix it names.
void remove_kept_part(const QString& target, const std::optional<KeptPart>& part);
// The prefix handed over for `target` was taken (a chain holds its bytes now): it goes.
void release_kept_prefix(const QString& target);
// Parts handed to this run at its start that no file took: removed once the client is complete.
void remove_unused_kept_parts();
