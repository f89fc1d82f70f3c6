#pragma once
#include <QByteArray>
#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>
#include <optional>

// Insertion-ordered name -> value map: the order of first appearance is the order in which
// client files are examined and downloaded.
class PatchList {
public:
    // A name seen again takes the later value at its first position.
    void insert(const QString& name, const QString& value);
    std::optional<QString> value(const QString& name) const;
    bool remove(const QString& name);
    int size() const { return items.size(); }
    bool isEmpty() const { return items.isEmpty(); }
    const QVector<QPair<QString, QString>>& entries() const { return items; }

private:
    QVector<QPair<QString, QString>> items;
    QHash<QString, int> positions;
};

// Parses the patch list text: LF-separated lines, name TAB value, names untrimmed.
PatchList parse_patch_list(const QString& text);

// Takes a reserved entry out and returns its value without CR/LF; nothing (and the entry
// stays) when the stored value is empty, nothing when absent.
std::optional<QString> take_reserved(PatchList& list, const QString& name);

// The list and the index of deltas are UTF-8 text.
// Whether a body is valid UTF-8; `text` gets it decoded, a leading byte-order mark kept.
bool decode_utf8(const QByteArray& body, QString* text);
