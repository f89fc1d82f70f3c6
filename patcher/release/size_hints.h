#pragma once
#include <QByteArray>
#include <QHash>
#include <QString>
#include <QtGlobal>

// The sizes a release's `release.json` gives for its files (patchtool writes it beside every
// release): "sizes", an object from each listed name to its size once unpacked. Nothing signs
// them, so they are hints for the total bar and for planning room, never a check: a file that
// differs from its hint installs all the same. Anything malformed gives no hint for that entry
// (or none at all); a size must be a whole number of bytes, at most MAX_SIZE_HINT.
constexpr qint64 MAX_SIZE_HINT = 1LL << 50;

QHash<QString, qint64> parse_size_hints(const QByteArray& json);
