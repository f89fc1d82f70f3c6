/*
 * Reads the index of deltas into a table by client file and picks the line that fits a given pair
 * of fingerprints. DeltaIndex hands the body to parse_delta_index, which skips malformed lines one
 * by one and keeps the rest, then groups them by name for find(). Nothing is reported about
 * skipped lines, so a damaged index just looks smaller or empty.
 */
#include "patcher/release/delta_index.h"

#include <QRegularExpression>

#include "patcher/release/patchlist.h"

namespace {

constexpr int MAX_NAME = 1024;

bool is_fingerprint(const QString& text) {
    static const QRegularExpression hex(QStringLiteral("^[0-9a-f]{8}$"));
    return hex.match(text).hasMatch();
}

bool has_control(const QString& text) {
    return std::any_of(text.begin(), text.end(),
                       [](QChar c) { return c.unicode() < 0x20 || c.unicode() == 0x7f; });
}

}  // namespace

bool is_safe_delta_path(const QString& name) {
    if (name.isEmpty() || name.size() > MAX_NAME || has_control(name)) return false;
    if (name.contains(QLatin1Char('\\')) || name.contains(QLatin1Char(':'))) return false;
    // A leading, trailing or doubled slash gives an empty component, so "/a", "a/" and "a//b" are
    // refused just as "../a" is.
    for (const QString& component : name.split(QLatin1Char('/'))) {
        if (component.isEmpty() || component == QLatin1String(".") || component == QLatin1String(".."))
            return false;
    }
    return true;
}

QVector<DeltaLine> parse_delta_index(const QByteArray& body, int maxLines) {
    // Eighteen digits at most fit a qint64, so toLongLong cannot overflow.
    static const QRegularExpression decimal(QStringLiteral("^[0-9]{1,18}$"));
    QVector<DeltaLine> lines;
    QByteArray text = body;
    if (text.startsWith("\xEF\xBB\xBF")) text.remove(0, 3);
    for (QByteArray raw : text.split('\n')) {
        // Only lines kept count towards the limit, not those skipped.
        if (lines.size() >= maxLines) break;
        if (raw.endsWith('\r')) raw.chop(1);
        QString line;
        if (raw.isEmpty() || !decode_utf8(raw, &line)) continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() != 4 && fields.size() != 5) continue;
        DeltaLine d{fields[0], fields[1], fields[2], fields[3]};
        if (fields.size() == 5) {
            if (!decimal.match(fields[4]).hasMatch()) continue;
            d.size = fields[4].toLongLong();
        }
        if (d.name.isEmpty() || d.name.size() > MAX_NAME || has_control(d.name)) continue;
        if (!is_fingerprint(d.oldCrc) || !is_fingerprint(d.newCrc) || !is_safe_delta_path(d.file)) continue;
        lines.append(d);
    }
    return lines;
}

DeltaIndex::DeltaIndex(const QByteArray& body) {
    const QVector<DeltaLine> lines = parse_delta_index(body, MAX_LINES);
    count = lines.size();
    for (const DeltaLine& line : lines) byName[line.name].append(line);
}

// localCrc has to come in lower case, since it is compared exactly. The first fitting line in
// index order wins, and the pointer is good only as long as the index.
const DeltaLine* DeltaIndex::find(const QString& name, const QString& localCrc,
                                  const QString& listCrc) const {
    const auto it = byName.constFind(name);
    if (it == byName.constEnd()) return nullptr;
    for (const DeltaLine& d : *it) {
        if (d.oldCrc == localCrc && d.newCrc.compare(listCrc, Qt::CaseInsensitive) == 0) return &d;
    }
    return nullptr;
}
