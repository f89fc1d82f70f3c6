// The room the download queue may take for files fetched ahead, as bookkeeping alone.
#include "patcher/disk/room_budget.h"

#include <gtest/gtest.h>

#include <vector>

namespace {
constexpr qint64 MiB = 1024 * 1024;
}

// With files held, a new one may start if what they still have to write, its own size plus one
// SLACK, and the 64 MiB reserve fit in the free space. For "exactly the reserve left" that is 8
// MiB + 2 S, 4 MiB + S and 64 MiB, together 76 MiB + 3 S; one byte more is turned down.
TEST(RoomBudget, StartsOnlyWhileTheReserveStaysFree) {
    struct Held {
        // A finalSize of -1 means not known yet; the estimate then takes its place, and once
        // onDisk has passed it the file counts as 0, slack included.
        qint64 finalSize, onDisk, estimate;
    };
    struct Case {
        const char* what;
        std::vector<Held> held;
        qint64 size, freeBytes;
        bool allowed;
        qint64 outstanding;
    };
    // A file not yet whole counts a block of slack beyond what it will write.
    constexpr qint64 S = RoomBudget::SLACK;
    // With nothing held the answer is yes even at 10 MiB free, far below the reserve, and a free
    // space of -1 also allows the start.
    const std::vector<Case> cases = {
        {"nothing held: a one-at-a-time run would try it too", {}, 4 * MiB, 10 * MiB, true, 0},
        {"free space unknown", {{4 * MiB, 0, 0}}, 4 * MiB, -1, true, 4 * MiB + S},
        {"room for a second", {{4 * MiB, 1 * MiB, 0}}, 4 * MiB, 76 * MiB, true, 3 * MiB + S},
        {"exactly the reserve left",
         {{4 * MiB, 0, 0}, {4 * MiB, 0, 0}},
         4 * MiB,
         76 * MiB + 3 * S,
         true,
         8 * MiB + 2 * S},
        {"one byte short",
         {{4 * MiB, 0, 0}, {4 * MiB, 0, 0}},
         4 * MiB + 1,
         76 * MiB + 3 * S,
         false,
         8 * MiB + 2 * S},
        {"finished files hold no more than they took",
         {{4 * MiB, 4 * MiB, 0}, {4 * MiB, 4 * MiB, 0}},
         4 * MiB,
         68 * MiB + S,
         true,
         0},
        {"unknown final size: the estimate stands for it",
         {{-1, 0, 6 * MiB}},
         4 * MiB,
         74 * MiB + 2 * S,
         true,
         6 * MiB + S},
        {"unknown final size, past its estimate", {{-1, 9 * MiB, 6 * MiB}}, 4 * MiB, 68 * MiB + S, true, 0},
        {"unknown size of the file to start counts nothing",
         {{4 * MiB, 0, 0}},
         -1,
         68 * MiB + 2 * S,
         true,
         4 * MiB + S},
        {"the held file's room is not there", {{4 * MiB, 0, 0}}, 1, 68 * MiB + 2 * S, false, 4 * MiB + S},
    };
    for (const Case& c : cases) {
        RoomBudget budget(64 * MiB);
        for (int i = 0; i < static_cast<int>(c.held.size()); ++i)
            budget.hold(i, c.held[i].finalSize, c.held[i].onDisk, c.held[i].estimate);
        EXPECT_EQ(budget.outstanding(), c.outstanding) << c.what;
        EXPECT_EQ(budget.allows(c.size, c.freeBytes), c.allowed) << c.what;
    }
}
