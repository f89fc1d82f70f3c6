#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QVector>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>

// Deltas beside the client files: "deltas/index" names, per client file, a zstd frame that turns
// one old version into the listed one. The index, as pure functions; the frame decoder is
// codec/zstd_delta.h.

struct DeltaLine {
    QString name;      // the client file, as in the patch list
    QString oldCrc;    // the reference's fingerprint, eight lower-case hexadecimal digits
    QString newCrc;    // the result's fingerprint
    QString file;      // the frame's name relative to PatchUrl + "deltas/"
    qint64 size = -1;  // the result's size, from an optional fifth field; -1 when absent
};

// One line per delta: name TAB old CRC-32 TAB new CRC-32 TAB file [TAB size], LF or CR LF. A line
// that is not valid UTF-8, has another number of fields, a fingerprint that is not eight
// lower-case hexadecimal digits, a size that is not a decimal number, or a file name that could
// leave the deltas folder is ignored; so is every line after the first `maxLines`.
QVector<DeltaLine> parse_delta_index(const QByteArray& body, int maxLines = 1 << 20);

// The index looked up by client file: built once, so a queue of many files costs one hash
// look-up each, not a scan of the index.
class DeltaIndex {
public:
    // A 16 MiB index holds about 400,000 lines; more are not read.
    static constexpr int MAX_LINES = 1 << 20;

    DeltaIndex() = default;
    explicit DeltaIndex(const QByteArray& body);

    int size() const { return count; }
    bool isEmpty() const { return count == 0; }
    bool names(const QString& name) const { return byName.contains(name); }
    // The line that turns `localCrc` into `listCrc` for `name` (the list's value compared
    // ignoring letter case, as the check after a download does); nullptr when there is none.
    const DeltaLine* find(const QString& name, const QString& localCrc, const QString& listCrc) const;

private:
    QHash<QString, QVector<DeltaLine>> byName;
    int count = 0;
};

// A relative path of plain components: no empty, "." or ".." component, no backslash, no drive,
// no control character, at most 1,024 characters.
bool is_safe_delta_path(const QString& name);
