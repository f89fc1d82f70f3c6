/*
 * Writes through Logger into a scratch folder and reads patch.log back as bytes, so line ends,
 * encoding and field layout are checked as they stand on disk. The loggers that write live in an
 * inner block and go out of scope before the file is read.
 */
#include "config/logger.h"

#include <gtest/gtest.h>

#include <QRegularExpression>
#include <thread>

#include "test_support.h"

TEST(Log, LineFormatOnRealOutput) {
    ScratchDir dir;
    write_file("patch.log", "old run\r\n");
    {
        auto logger = Logger::open("patch.log", "Velk");
        ASSERT_TRUE(logger);
        LOG_INFO(logger.get(), QString::fromUtf8("İstemci güncelleniyor: dosya 1 / 2"));
        LOG_ERROR(logger.get(), "Impossibile scaricare x", "first detail\nsecond detail");
    }
    const QByteArray content = read_file("patch.log");
    EXPECT_FALSE(content.contains("old run"));
    EXPECT_FALSE(content.startsWith("\xEF\xBB\xBF"));
    const QList<QByteArray> lines = content.split('\n');
    ASSERT_EQ(lines.size(), 5);  // two lines, two detail lines, empty remainder
    for (int i = 0; i < 4; ++i) EXPECT_TRUE(lines[i].endsWith('\r')) << i;
    const QString first = QString::fromUtf8(lines[0].chopped(1));
    const QStringList fields = first.split('\t');
    ASSERT_EQ(fields.size(), 4);
    EXPECT_TRUE(
        QRegularExpression("^\\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2},\\d{3}$").match(fields[0]).hasMatch())
        << fields[0].toStdString();
    EXPECT_EQ(fields[1], "INFO");
    // GoogleTest puts the body of a TEST in a method called TestBody, and the LOG macros record
    // the calling function's name.
    EXPECT_EQ(fields[2], "TestBody");
    EXPECT_EQ(fields[3], QString::fromUtf8("İstemci güncelleniyor: dosya 1 / 2"));
    EXPECT_EQ(QString::fromUtf8(lines[1]).split('\t').value(1), "ERROR");
    // Detail lines follow their entry bare, without time, level or routine.
    EXPECT_EQ(lines[2], "first detail\r");
}

TEST(Log, LinesFromTwoThreadsStayWhole) {
    ScratchDir dir;
    {
        auto logger = Logger::open("patch.log", "Velk");
        auto writer = [&](const char* tag) {
            // The text is repeated to make long lines and holds no tab: a whole line splits into
            // exactly four fields, and mixed lines would upset that count.
            for (int i = 0; i < 500; ++i)
                logger->info("writer", QString("%1 %2").arg(tag).arg(i).repeated(20));
        };
        std::thread a(writer, "a"), b(writer, "b");
        a.join();
        b.join();
    }
    const QList<QByteArray> lines = read_file("patch.log").split('\n');
    // Two threads of 500 lines, plus the empty piece after the last line end.
    EXPECT_EQ(lines.size(), 1001);
    for (int i = 0; i + 1 < lines.size(); ++i) EXPECT_EQ(lines[i].split('\t').size(), 4) << i;
}

TEST(Log, UnwritableLocationGivesNoLogger) {
    ScratchDir dir;
    EXPECT_EQ(Logger::open("missing-folder/patch.log", "Velk"), nullptr);
}
