#include "patcher/run/report_arithmetic.h"

#include <cmath>

std::optional<Speed> speed_of(qint64 bytes, double seconds) {
    if (!(seconds > 0)) return std::nullopt;
    Speed s{std::floor(static_cast<double>(bytes) / seconds), QStringLiteral("B")};
    if (s.value > 1024) {
        s.value /= 1024;
        s.unit = QStringLiteral("KB");
        if (s.value > 1024) {
            s.value /= 1024;
            s.unit = QStringLiteral("MB");
        }
    }
    return s;
}

std::optional<int> percent_of(qint64 bytes, qint64 total) {
    if (total <= 0) return std::nullopt;
    const double percent = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
    return percent >= 100.0 ? 100 : static_cast<int>(percent);
}
