#pragma once
#include <QtGlobal>
#include <optional>
#include <vector>

// The arithmetic of the download reports, kept apart so it can be checked on its own.

// Integer part of bytes / total * 100 in double precision, capped at 100; nothing for total 0.
std::optional<int> percent_of(qint64 bytes, qint64 total);

// A file of a run as the room check sees it: what it holds on the volume now (0 when absent) and
// what it will hold once installed (-1 when not known before its body).
struct RoomNeed {
    qint64 oldSize = 0;
    qint64 newSize = -1;
};

// The free space a run needs before its first byte, when every file's final size is known:
// files take room one at a time, so the need peaks at the file whose whole temporary comes on
// top of what the files before it grew (or shrank); `reserve` is added. Nothing when a size is
// unknown.
std::optional<qint64> room_needed(const std::vector<RoomNeed>& files, qint64 reserve);
