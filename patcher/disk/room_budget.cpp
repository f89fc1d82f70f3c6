#include "patcher/disk/room_budget.h"

#include <algorithm>

void RoomBudget::hold(int id, qint64 finalSize, qint64 onDisk, qint64 estimate) {
    // An unpacked file's size is known only at its end: it holds at least what it wrote.
    const qint64 size = std::max({finalSize >= 0 ? finalSize : estimate, onDisk, qint64(0)});
    files[id] = {size, std::max(onDisk, qint64(0))};
}

void RoomBudget::release(int id) {
    files.erase(id);
}

qint64 RoomBudget::outstanding() const {
    qint64 sum = 0;
    for (const auto& entry : files) {
        const qint64 left = entry.second.size - entry.second.onDisk;
        if (left > 0) sum += left + SLACK;
    }
    return sum;
}

bool RoomBudget::allows(qint64 size, qint64 freeBytes) const {
    if (files.empty() || freeBytes < 0) return true;
    return freeBytes - outstanding() - std::max(size, qint64(0)) - SLACK >= reserve;
}
