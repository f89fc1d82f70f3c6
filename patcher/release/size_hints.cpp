/*
 * Builds the table from the "sizes" object; unparsable JSON yields an empty object, so the lookup
 * finds no "sizes" and the table stays empty.
 */
#include "patcher/release/size_hints.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <cmath>

QHash<QString, qint64> parse_size_hints(const QByteArray& json) {
    QHash<QString, qint64> hints;
    const QJsonValue sizes = QJsonDocument::fromJson(json).object().value(QStringLiteral("sizes"));
    if (!sizes.isObject()) return hints;
    const QJsonObject object = sizes.toObject();
    for (auto it = object.constBegin(); it != object.constEnd(); ++it) {
        if (!it.value().isDouble()) continue;
        const double size = it.value().toDouble();
        // The negated comparison also rejects NaN, and the upper bound keeps the cast to qint64 in
        // range.
        if (!(size >= 0) || size > static_cast<double>(MAX_SIZE_HINT) || std::floor(size) != size) continue;
        hints.insert(it.key(), static_cast<qint64>(size));
    }
    return hints;
}
