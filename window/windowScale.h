#pragma once
#include <QRect>
#include <QSize>
#include <QString>

// How much the window is drawn smaller than its design size so that it fits the screen's
// available area, frame included: 1 when it fits. It never shrinks below its design size in
// device pixels: only the enlargement of a high-DPI scale is given back, so a 1024 x 576 window
// stays 1024 pixels wide on a screen at 100 %.
double window_scale(QSize design, QSize available, double devicePixelRatio);

// A style sheet with every length in pixels multiplied by `scale`; a length above zero stays at
// least one pixel. Font sizes in points are multiplied too, to a tenth of a point. Image slice
// counts (plain numbers) are left alone: they are the image's own.
QString scaled_style_sheet(const QString& styleSheet, double scale);
