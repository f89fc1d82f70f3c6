/*
 * Reads the stored download limit as a bounded KB/s figure, builds the list of rates to offer and
 * words a rate for display. Zero means no limit in all of these steps.
 */
#include "config/speed_limit.h"

#include <algorithm>
#include <cmath>

#include "config/configManager.h"
#include "config/translations.h"

const char* const SPEED_LIMIT_KEY = "SPEED_LIMIT";

namespace {
// Beyond any line a player has (about 1 TB/s): the value times 1024 stays far inside 64 bits.
constexpr qint64 MAX_KB_PER_SECOND = qint64(1) << 30;
}  // namespace

const std::vector<qint64>& speed_limit_choices() {
    static const std::vector<qint64> choices = {0, 256, 512, 1024, 2048, 5120, 10240, 20480};
    return choices;
}

std::vector<qint64> speed_limit_entries(qint64 current) {
    std::vector<qint64> entries = speed_limit_choices();
    // upper_bound relies on the choices being in ascending order. A current rate of 3000 goes
    // between 2048 and 5120; 0, a negative rate or one already listed adds nothing.
    if (current > 0 && std::find(entries.begin(), entries.end(), current) == entries.end())
        entries.insert(std::upper_bound(entries.begin() + 1, entries.end(), current), current);
    return entries;
}

QString speed_limit_text(qint64 kbPerSecond) {
    if (kbPerSecond <= 0) return text_of(QStringLiteral("speed_unlimited"));
    // Whole multiples of 1024 are shown in MB/s: 2048 gives "2 MB/s", while 1500 stays "1500
    // KB/s".
    const QString rate = kbPerSecond % 1024 == 0 ? QStringLiteral("%1 MB/s").arg(kbPerSecond / 1024)
                                                 : QStringLiteral("%1 KB/s").arg(kbPerSecond);
    return format_text(text_of(QStringLiteral("speed_limit_value")), {rate});
}

qint64 stored_speed_limit() {
    const Number value = Get(QString::fromLatin1(SPEED_LIMIT_KEY), Number(0));
    // Range-checked as a double first, so a huge or NaN value cannot overflow.
    const double whole = value.isInteger() ? double(value.toInt()) : std::trunc(value.toDouble());
    // A stored 0.5 has already been cut to 0 here, so it means no limit.
    if (std::isnan(whole) || whole <= 0) return 0;
    return whole >= double(MAX_KB_PER_SECOND) ? MAX_KB_PER_SECOND : qint64(whole);
}
