/*
 * Pure calculations behind the percentage shown and the room check before a download.
 */
#include "patcher/run/report_arithmetic.h"

#include <algorithm>

std::optional<int> percent_of(qint64 bytes, qint64 total) {
    if (total <= 0) return std::nullopt;
    const double percent = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
    return percent >= 100.0 ? 100 : static_cast<int>(percent);
}

std::optional<qint64> room_needed(const std::vector<RoomNeed>& files, qint64 reserve) {
    qint64 grown = 0, peak = 0;
    for (const RoomNeed& f : files) {
        if (f.newSize < 0) return std::nullopt;
        // Growing 10 to 30, then shrinking 50 to 20: the peak is max(30, 20 + 20) = 40, despite
        // ending smaller.
        peak = std::max(peak, grown + f.newSize);
        grown += f.newSize - f.oldSize;
    }
    return peak + reserve;
}
