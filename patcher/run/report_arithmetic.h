#pragma once
#include <QtGlobal>
#include <optional>

// The arithmetic of the download reports, kept apart so it can be checked on its own.

// Integer part of bytes / total * 100 in double precision, capped at 100; nothing for total 0.
std::optional<int> percent_of(qint64 bytes, qint64 total);
