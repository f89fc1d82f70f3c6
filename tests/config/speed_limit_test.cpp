// The download limit as the settings file holds it and as the window names it.
#include "config/speed_limit.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/configManager.h"
#include "config/projects.h"
#include "config/translations.h"
#include "test_support.h"

TEST(SpeedLimit, StoredValuesAsTheLauncherTakesThem) {
    struct Case {
        const char* file;
        qint64 kbPerSecond;
    };
    // A missing entry, a negative number and nan all read as 0, a fraction is cut off rather than
    // rounded (512.9 gives 512, 0.5 gives 0), and 1e300 is held at 2^30 = 1073741824.
    const std::vector<Case> cases = {
        {"", 0},
        {"SPEED_LIMIT\t2048\r\n", 2048},
        {"SPEED_LIMIT\t512.9\r\n", 512},
        {"SPEED_LIMIT\t-5\r\n", 0},
        {"SPEED_LIMIT\t0.5\r\n", 0},
        {"SPEED_LIMIT\t1e300\r\n", qint64(1) << 30},
        {"SPEED_LIMIT\tnan\r\n", 0},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        // Written before ReadConfig, so that each case reads its own text; the first case is an
        // empty file.
        write_file("drovan.cfg", c.file);
        ReadConfig();
        EXPECT_EQ(stored_speed_limit(), c.kbPerSecond) << c.file;
    }
}

TEST(SpeedLimit, EntriesAndTheirNames) {
    EXPECT_EQ(speed_limit_entries(0), speed_limit_choices());
    EXPECT_EQ(speed_limit_entries(2048), speed_limit_choices());
    // 300 is not among the stock choices, so it comes as one extra entry, while 0 and 2048 above
    // leave the list as it is.
    const std::vector<qint64> withHandWritten = speed_limit_entries(300);
    EXPECT_EQ(withHandWritten.size(), speed_limit_choices().size() + 1);
    EXPECT_TRUE(std::is_sorted(withHandWritten.begin() + 1, withHandWritten.end()));
    EXPECT_EQ(withHandWritten.front(), 0);
    // 1 << 25 = 33554432 lies above each stock choice, so it comes last.
    EXPECT_EQ(speed_limit_entries(1 << 25).back(), 1 << 25);

    Config::load(*find_project("pirune"));
    set_language_by_index(0);
    EXPECT_EQ(speed_limit_text(0), "No speed limit");
    // Shown in megabytes of 1024 KB: 2048 / 1024 = 2, while 300 stays in KB/s.
    EXPECT_EQ(speed_limit_text(2048), "Max 2 MB/s");
    EXPECT_EQ(speed_limit_text(300), "Max 300 KB/s");
    set_language_by_index(3);
    EXPECT_EQ(speed_limit_text(512), QString("Maks. 512 KB/s"));
    set_language_by_index(0);
    // A single-language edition speaks Italian.
    Config::load(*find_project("velk"));
    EXPECT_EQ(speed_limit_text(5120), "Max 5 MB/s");
}
