#include <gtest/gtest.h>

#include <QFile>
#include <limits>

#include "config/configManager.h"
#include "test_support.h"

namespace {
QByteArray config_file() {
    return read_file(CONFIG_PATH);
}
}  // namespace

TEST(SettingsFile, KeepsKindsAndOrderThroughARewrite) {
    ScratchDir dir;
    write_file(CONFIG_PATH, "WIDTH 1024\nGAMMA\t \t1.000\n");
    ReadConfig();
    EXPECT_TRUE(Get("WIDTH", 0).isInteger());
    EXPECT_EQ(Get("WIDTH", 0).toInt(), 1024);
    EXPECT_FALSE(Get("GAMMA", 0).isInteger());
    EXPECT_EQ(Get("GAMMA", 0).toDouble(), 1.0);
    ASSERT_TRUE(Set("LOCALE", 2));
    EXPECT_EQ(config_file(), "WIDTH\t1024\r\nGAMMA\t1.0\r\nLOCALE\t2\r\n");
    ASSERT_TRUE(Set("LOCALE", 4));  // a second change rewrites the file whole, in place
    EXPECT_EQ(config_file(), "WIDTH\t1024\r\nGAMMA\t1.0\r\nLOCALE\t4\r\n");
}

TEST(SettingsFile, LinesItDoesNotParseAreKeptInPlace) {
    ScratchDir dir;
    write_file(CONFIG_PATH,
               "#comment\r\nSOLO\r\nA 1 extra field\r\nA 5\r\nB 2\r\nNAME player one\r\nC 3\r\n");
    ReadConfig();
    EXPECT_EQ(Get("A", 0).toInt(), 5);  // later value, first position
    EXPECT_EQ(Get("B", 0).toInt(), 2);
    EXPECT_EQ(Get("C", -1).toInt(), -1);  // reading stopped at the value that is not a number
    ASSERT_TRUE(Set("LOCALE", 1));
    // The new key goes before the line the reader stops at, so it is read back next time.
    EXPECT_EQ(config_file(),
              "#comment\r\nSOLO\r\nA\t5 extra field\r\nA\t5\r\nB\t2\r\nLOCALE\t1\r\nNAME player "
              "one\r\nC 3\r\n");
    ReadConfig();
    EXPECT_EQ(Get("LOCALE", 0).toInt(), 1);
}

// Found by the fuzzer: the line Set() removes (the new key, further down) stood between a line
// that ends in a lone CR and an empty line; written side by side they read back as one line end.
TEST(SettingsFile, AnEmptyLineAfterALoneCarriageReturnStays) {
    ScratchDir dir;
    write_file(CONFIG_PATH, "NAME player\rLOCALE 3\n\nC 3\n");
    ReadConfig();
    ASSERT_TRUE(Set("LOCALE", 1));
    EXPECT_EQ(config_file(), "LOCALE\t1\r\nNAME player\r\n\nC 3\n");
}

TEST(SettingsFile, MissingFileAndFailedSave) {
    ScratchDir dir;
    ReadConfig();
    EXPECT_EQ(Get("LOCALE", 3).toInt(), 3);
    ASSERT_TRUE(Set("LOCALE", 1));
    EXPECT_EQ(config_file(), "LOCALE\t1\r\n");

    QFile::setPermissions(CONFIG_PATH, QFileDevice::ReadOwner);
    EXPECT_FALSE(Set("LOCALE", 2));
    EXPECT_EQ(Get("LOCALE", 0).toInt(), 2);  // kept in memory all the same
    EXPECT_EQ(config_file(), "LOCALE\t1\r\n");
}

TEST(SettingsFile, NumberParsingAndDecimalText) {
    struct Case {
        const char* text;
        bool integer;
        const char* written;
    };
    const Case cases[] = {
        {"1024", true, "1024"},
        {"-7", true, "-7"},
        {"+3", true, "3"},
        {"1.000", false, "1.0"},
        {"0.25", false, "0.25"},
        {"1e-05", false, "1e-05"},
        {"0.0001", false, "0.0001"},
        {"1e16", false, "1e+16"},
        {"9999999999999998.0", false, "9999999999999998.0"},
        {"0.1", false, "0.1"},
        {"2.5E3", false, "2500.0"},
        {"-0.5", false, "-0.5"},
        {"123456789.125", false, "123456789.125"},
        {"1.5e-07", false, "1.5e-07"},
    };
    for (const Case& c : cases) {
        const auto n = num(QString::fromLatin1(c.text));
        ASSERT_TRUE(n.has_value()) << c.text;
        EXPECT_EQ(n->isInteger(), c.integer) << c.text;
        EXPECT_EQ(n->toText(), QLatin1String(c.written)) << c.text;
    }
    for (const char* bad : {"abc", "1,5", "", "0x10", "1,000", "1e", "--1"})
        EXPECT_FALSE(num(QString::fromLatin1(bad))) << bad;
    // Any run of digits is a number; one too large to hold saturates.
    EXPECT_EQ(num("12345678901234567890")->toInt(), std::numeric_limits<qint64>::max());
    EXPECT_EQ(num("-99999999999999999999999")->toInt(), std::numeric_limits<qint64>::min());
    EXPECT_TRUE(num("12345678901234567890")->isInteger());
}

TEST(SettingsFile, LinesTheReaderCannotTakeStayExactlyAsTheyWere) {
    ScratchDir dir;
    // A group separator and a key in a legacy encoding.
    write_file(CONFIG_PATH, "K\xe9Y 7\nGAMMA 1,000\nBIG 12345678901234567890\nLOCALE 3\n");
    ReadConfig();
    EXPECT_EQ(Get("LOCALE", 0).toInt(), 0);  // after the line the reader stopped at
    ASSERT_TRUE(Set("LOCALE", 1));
    // The new value is where it is read back, and the unread LOCALE does not contradict it.
    EXPECT_EQ(config_file(), "K\xe9Y\t7\r\nLOCALE\t1\r\nGAMMA 1,000\nBIG 12345678901234567890\n");
    ReadConfig();
    EXPECT_EQ(Get("LOCALE", 0).toInt(), 1);
}

// An integer beyond 64 bits is read (saturated), so the keys after it are read too, and it is
// written back as the game wrote it until the launcher sets that key itself.
TEST(SettingsFile, AnIntegerTooLargeToHoldDoesNotStopTheReader) {
    ScratchDir dir;
    write_file(CONFIG_PATH, "BIG 12345678901234567890 x\nSMALL -99999999999999999999\nLOCALE 3\n");
    ReadConfig();
    EXPECT_EQ(Get("LOCALE", 0).toInt(), 3);
    EXPECT_EQ(Get("BIG", 0).toInt(), std::numeric_limits<qint64>::max());
    ASSERT_TRUE(Set("LOCALE", 1));
    EXPECT_EQ(config_file(), "BIG\t12345678901234567890 x\r\nSMALL\t-99999999999999999999\r\nLOCALE\t1\r\n");
    ASSERT_TRUE(Set("BIG", 5));
    EXPECT_EQ(config_file(), "BIG\t5 x\r\nSMALL\t-99999999999999999999\r\nLOCALE\t1\r\n");
}

// Every line end a text file can have, and a key on several lines: each line keeps what it had,
// and every line of a key shows the value the launcher reads, whichever line another reader takes.
TEST(SettingsFile, LineEndsAndRepeatedKeysThroughARewrite) {
    struct Case {
        const char* name;
        const char* file;
        int localeRead;
        const char* written;  // after LOCALE is set to 1
    };
    const Case cases[] = {
        {"lone CR", "A 1\rB 2\rLOCALE 3\r", 3, "A\t1\r\nB\t2\r\nLOCALE\t1\r\n"},
        {"lone CR, no end on the last line", "A 1\rLOCALE 3", 3, "A\t1\r\nLOCALE\t1\r\n"},
        {"kept lines keep their own ends", "#c\rA 1\n\r#d\r\nB 2\r", 0,
         "#c\rA\t1\r\n\r#d\r\nB\t2\r\nLOCALE\t1\r\n"},
        {"kept last line without an end", "A 1\n#end", 0, "A\t1\r\n#end\r\nLOCALE\t1\r\n"},
        {"lone CR after the value that stops the reader", "A 1\rB x\rLOCALE 3\r", 0,
         "A\t1\r\nLOCALE\t1\r\nB x\r"},
        {"repeated key keeps each line's fields", "A 1 first\nA 3 second tail\n", 0,
         "A\t3 first\r\nA\t3 second tail\r\nLOCALE\t1\r\n"},
        {"repeated LOCALE", "LOCALE 2 x\r\nB 2\r\nLOCALE 3\r\n", 3, "LOCALE\t1 x\r\nB\t2\r\nLOCALE\t1\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir dir;
        write_file(CONFIG_PATH, c.file);
        ReadConfig();
        EXPECT_EQ(Get("LOCALE", 0).toInt(), c.localeRead);
        ASSERT_TRUE(Set("LOCALE", 1));
        EXPECT_EQ(config_file(), QByteArray(c.written));
        ReadConfig();
        EXPECT_EQ(Get("LOCALE", 0).toInt(), 1);
    }
}
