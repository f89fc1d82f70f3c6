#pragma once
#include <QString>

class QFontMetrics;

// A status text as it fits `width` pixels: unchanged when it fits; otherwise its longest
// path-like word (a file name or an address) loses its middle, so the words around it, such
// as a speed and its unit, stay whole; only when that is not enough the whole text is
// shortened in the middle.
QString fit_status_text(const QString& text, const QFontMetrics& metrics, int width);
