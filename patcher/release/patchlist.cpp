/*
 * Reads the tab-separated patch list into a vector that keeps the order and a hash from name to
 * vector index; the two must change together. Parsing sends each usable line through insert, so
 * duplicate names merge there. Taking a reserved entry out leaves the remaining entries in their
 * order.
 */
#include "patcher/release/patchlist.h"

#include <QTextCodec>

void PatchList::insert(const QString& name, const QString& value) {
    auto it = positions.constFind(name);
    if (it != positions.constEnd()) {
        items[*it].second = value;
        return;
    }
    positions.insert(name, items.size());
    items.append({name, value});
}

std::optional<QString> PatchList::value(const QString& name) const {
    auto it = positions.constFind(name);
    if (it == positions.constEnd()) return std::nullopt;
    return items[*it].second;
}

bool PatchList::remove(const QString& name) {
    auto it = positions.find(name);
    if (it == positions.end()) return false;
    const int at = *it;
    positions.erase(it);
    items.remove(at);
    // Entries behind the gap moved down by one: removing index 1 of four puts old 2 and 3 at 1 and
    // 2, and a stale index would make lookups hit the wrong entry.
    for (int i = at; i < items.size(); ++i) positions[items[i].first] = i;
    return true;
}

PatchList parse_patch_list(const QString& text) {
    PatchList list;
    const QStringList lines = text.split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.trimmed().isEmpty()) continue;
        const QStringList fields = line.split(QLatin1Char('\t'));
        if (fields.size() < 2) continue;
        // Names stay untrimmed and values keep their CR: both are part of the format.
        list.insert(fields[0], fields[1]);
    }
    return list;
}

std::optional<QString> take_reserved(PatchList& list, const QString& name) {
    const std::optional<QString> stored = list.value(name);
    if (!stored || stored->isEmpty()) return std::nullopt;
    list.remove(name);
    QString cleaned = *stored;
    cleaned.remove(QLatin1Char('\r')).remove(QLatin1Char('\n'));
    return cleaned;
}

bool decode_utf8(const QByteArray& body, QString* text) {
    // IgnoreHeader keeps a leading byte-order mark as a character, as the list's first name.
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    *text = QTextCodec::codecForMib(106)->toUnicode(body.constData(), body.size(), &state);
    // A character cut off at the end of the body counts as remaining, not invalid, so both counts
    // must be zero.
    return state.invalidChars == 0 && state.remainingChars == 0;
}
