#pragma once
#include <QString>
#include <QtGlobal>
#include <optional>

// The arithmetic of the download reports, kept apart so it can be checked on its own.

struct Speed {
    double value = 0;
    QString unit;  // "B", "KB" or "MB"
};

// floor(bytes / seconds) in bytes per second, scaled by 1024 while strictly above 1024, at most
// to "MB". Nothing when the elapsed time gives no speed (zero or negative).
std::optional<Speed> speed_of(qint64 bytes, double seconds);

// Integer part of bytes / total * 100 in double precision, capped at 100; nothing for total 0.
std::optional<int> percent_of(qint64 bytes, qint64 total);
