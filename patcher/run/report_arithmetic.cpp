#include "patcher/run/report_arithmetic.h"

std::optional<int> percent_of(qint64 bytes, qint64 total) {
    if (total <= 0) return std::nullopt;
    const double percent = static_cast<double>(bytes) / static_cast<double>(total) * 100.0;
    return percent >= 100.0 ? 100 : static_cast<int>(percent);
}
