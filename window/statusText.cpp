#include "window/statusText.h"

#include <QFontMetrics>
#include <QStringList>

namespace {

// Words with a slash, a backslash or an inner dot: file names, paths and addresses.
bool looks_like_path(const QString& word) {
    if (word.contains(QLatin1Char('/')) || word.contains(QLatin1Char('\\'))) return true;
    const int dot = word.indexOf(QLatin1Char('.'));
    return dot > 0 && dot < word.size() - 1;
}

}  // namespace

QString fit_status_text(const QString& text, const QFontMetrics& metrics, int width) {
    if (metrics.horizontalAdvance(text) <= width) return text;

    int start = -1;
    int length = 0;
    for (int i = 0; i < text.size();) {
        if (text[i].isSpace()) {
            ++i;
            continue;
        }
        int end = i;
        while (end < text.size() && !text[end].isSpace()) ++end;
        if (end - i > length && looks_like_path(text.mid(i, end - i))) {
            start = i;
            length = end - i;
        }
        i = end;
    }
    if (start >= 0) {
        const QString word = text.mid(start, length);
        const int rest = metrics.horizontalAdvance(text) - metrics.horizontalAdvance(word);
        const QString shortWord = metrics.elidedText(word, Qt::ElideMiddle, width - rest);
        // A word cut to nothing but the ellipsis says nothing; then the whole line is cut.
        if (shortWord.size() > 1) {
            const QString fitted = text.left(start) + shortWord + text.mid(start + length);
            if (metrics.horizontalAdvance(fitted) <= width) return fitted;
        }
    }
    return metrics.elidedText(text, Qt::ElideMiddle, width);
}
