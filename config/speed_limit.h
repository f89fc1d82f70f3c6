#pragma once
#include <QString>
#include <QtGlobal>
#include <vector>

// The player's download limit: kept in the client settings file under SPEED_LIMIT, in KB/s
// (1 KB = 1024 bytes, as the window counts speeds); 0 or absent is no limit.
extern const char* const SPEED_LIMIT_KEY;

// The rates the window offers, in KB/s, no limit first.
const std::vector<qint64>& speed_limit_choices();
// The offered rates with `current` among them: a rate written into the file by hand is kept, in
// its place by size.
std::vector<qint64> speed_limit_entries(qint64 current);
// A rate as the window shows it, in the current language.
QString speed_limit_text(qint64 kbPerSecond);
// The setting as KB/s: a decimal counts by its whole part; negative, zero or absent is no limit.
qint64 stored_speed_limit();
