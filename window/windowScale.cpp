/*
 * Works out a shrink factor for a window larger than the screen area and rewrites style sheet
 * lengths by such a factor; exactly 1.0 means no change in both.
 */
#include "window/windowScale.h"

#include <QRegularExpression>
#include <algorithm>
#include <cmath>

namespace {
// Room left for the system's frame and title bar, which are not known before the window shows.
constexpr int FRAME_WIDTH = 16;
constexpr int FRAME_HEIGHT = 40;
}  // namespace

double window_scale(QSize design, QSize available, double devicePixelRatio) {
    if (design.isEmpty() || available.isEmpty()) return 1.0;
    if (design.width() <= available.width() && design.height() <= available.height()) return 1.0;
    const double fit = std::min(double(available.width() - FRAME_WIDTH) / design.width(),
                                double(available.height() - FRAME_HEIGHT) / design.height());
    // At a ratio of 1.5 the floor is 0.667, so a fit of 0.764 stands and 0.5 is raised. A ratio of
    // 1 or less gives 1.0, which rules out shrinking and keeps the clamp bounds in order.
    const double floor = devicePixelRatio > 1 ? 1.0 / devicePixelRatio : 1.0;
    return std::clamp(fit, floor, 1.0);
}

QString scaled_style_sheet(const QString& styleSheet, double scale) {
    if (scale == 1.0) return styleSheet;
    static const QRegularExpression length(QStringLiteral("(\\d+(?:\\.\\d+)?)(px|pt)\\b"));
    QString out;
    int last = 0;
    for (auto it = length.globalMatch(styleSheet); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        out += styleSheet.midRef(last, m.capturedStart() - last);
        const double value = m.captured(1).toDouble();
        if (m.captured(2) == QLatin1String("pt")) {
            out += QString::number(std::round(value * scale * 10) / 10) + QLatin1String("pt");
        } else {
            // At 0.4, 1px rounds to 0 and is raised to 1, so thin borders survive; 0px stays 0.
            const long scaled = value > 0 ? std::max(1L, std::lround(value * scale)) : 0L;
            out += QString::number(scaled) + QLatin1String("px");
        }
        last = m.capturedEnd();
    }
    // Copies the tail after the last match, or the whole sheet if nothing matched.
    out += styleSheet.midRef(last);
    return out;
}
