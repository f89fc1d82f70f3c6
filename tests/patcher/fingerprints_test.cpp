#include "patcher/disk/fingerprints.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QSet>
#include <algorithm>
#include <atomic>

#include "config/translations.h"
#include "patcher/disk/file_codec.h"
#include "worker_harness.h"

namespace {

// A name that exists as a regular file but fails on the first read.
void make_unreadable(const QString& name) {
    ASSERT_EQ(symlink("/proc/self/mem", QFile::encodeName(name).constData()), 0);
}

}  // namespace

TEST(Fingerprints, EveryFileInListOrderOnAnyNumberOfThreads) {
    WorkerHarness h;  // a scratch folder as the current one
    QStringList names;
    for (int i = 0; i < 40; ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        write_file(name, QByteArray(i * 9973, static_cast<char>('a' + i % 26)));
        names << name;
    }
    names.insert(5, "missing.bin");
    QDir().mkdir("folder");
    names.insert(17, "folder");
    make_unreadable("locked.bin");
    names.insert(30, "locked.bin");
    for (unsigned threads : {1u, 2u, 3u, 8u}) {
        QVector<int> progress;
        const auto crcs = crc32_of_files(names, threads, [&](int done) { progress << done; });
        ASSERT_EQ(crcs.size(), static_cast<std::size_t>(names.size()));
        for (int i = 0; i < names.size(); ++i)
            EXPECT_EQ(crcs[static_cast<std::size_t>(i)], crc32_of_file(names[i])) << names[i].toStdString();
        EXPECT_EQ(crcs[30], std::nullopt);
        QVector<int> once;
        for (int i = 1; i <= names.size(); ++i) once << i;
        EXPECT_EQ(progress, once) << threads;
    }
    EXPECT_TRUE(crc32_of_files({}, 4, [](int) { ADD_FAILURE(); }).empty());
}

// Leaving the window during a repair's check: the files not yet read are passed over.
TEST(Fingerprints, AStoppedPassReadsNoFurther) {
    WorkerHarness h;
    QStringList names;
    for (int i = 0; i < 20; ++i) {
        names << QStringLiteral("f%1.bin").arg(i);
        write_file(names.back(), QByteArray(1000 + i, 'x'));
    }
    std::atomic<int> asked{0};
    int reported = 0;
    // One thread, so the order of the questions is the files' order.
    const auto crcs = crc32_of_files(
        names, 1, [&](int done) { reported = done; }, [&] { return ++asked > 6; });
    ASSERT_EQ(crcs.size(), 20u);
    EXPECT_EQ(reported, 20) << "every file is accounted for, read or not";
    // The files read before the stop have their values; none after it is read.
    const auto read = std::count_if(crcs.begin(), crcs.end(), [](const auto& c) { return c.has_value(); });
    EXPECT_GE(read, 1);
    EXPECT_LT(read, 5);
    for (std::size_t i = 0; i < crcs.size(); ++i)
        EXPECT_EQ(crcs[i].has_value(), static_cast<long>(i) < read) << i;
    // A large file stops between its blocks.
    write_file("big.bin", QByteArray(8 * 1024 * 1024, 'b'));
    int blocks = 0;
    EXPECT_FALSE(crc32_of_file("big.bin", [&] { return ++blocks > 1; }).has_value());
}

TEST(Fingerprints, NamesAreThoseTheCheckReads) {
    const QVector<QPair<QString, QString>> entries = {
        {"a.txt", "1"}, {"data/p0.kpk", "2"}, {"data/p0.kix", "3"}, {"missing.txt", "4"},
        {"a.txt", "5"}, {"patch.log", "6"},   {"b.exe", "7"},
    };
    const QSet<QString> present = {"a.txt", "data/p0.kpk", "data/p0.kix", "patch.log", "b.exe"};
    auto exists = [&](const QString& n) { return present.contains(n); };
    QueueRules rules{".kpk", ".kix", false, "not found", {"patch.log"}, "unreadable"};
    EXPECT_EQ(names_to_fingerprint(entries, rules, exists), (QStringList{"a.txt", "data/p0.kix", "b.exe"}));
    rules.repair = true;
    EXPECT_EQ(names_to_fingerprint(entries, rules, exists),
              (QStringList{"a.txt", "data/p0.kpk", "data/p0.kix", "b.exe"}));
}

// Read on every core, logged in list order: each changed file's line and each unreadable file's
// ERROR line where its entry stands.
TEST(Fingerprints, CheckLogsInListOrder) {
    WorkerHarness h;
    PatchList list;
    QStringList expected;
    const QString notFound = fixed_text("log_not_found");
    for (int i = 0; i < 60; ++i) {
        const QString name = QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0'));
        if (i == 7 || i == 41) {
            make_unreadable(name);
            list.insert(name, "00000000");
            // What the line shows as the local value is not this test's business.
            const QString line = format_text(fixed_text("log_needs_update"), {name, "00000000", "\x01"});
            expected << "ERROR updateFiles: Impossibile leggere " + name
                     << "INFO updateFiles: " + line.left(line.indexOf("\x01"));
            continue;
        }
        if (i % 11 == 3) {
            list.insert(name, "12345678");
            expected << "INFO updateFiles: " +
                            format_text(fixed_text("log_needs_update"), {name, "12345678", notFound});
            continue;
        }
        write_file(name, QByteArray(1000 + i * 5000, static_cast<char>(i)));
        const QString crc = *h.patcher->getCRC32(name);
        const bool changed = i % 4 == 1;
        list.insert(name, changed ? "ffffffff" : crc);
        if (changed)
            expected << "INFO updateFiles: " +
                            format_text(fixed_text("log_needs_update"), {name, "ffffffff", crc});
    }
    h.patcher->patchFile = list;
    // The first download fails against the closed port and ends the run; the check came first.
    EXPECT_FALSE(h.patcher->updateFiles(QStringLiteral("http://127.0.0.1:9/")));
    QStringList check;
    for (const QString& line : h.logText())
        if (line.startsWith("INFO updateFiles: ") || line.startsWith("ERROR updateFiles: ")) check << line;
    check.removeAll("INFO updateFiles: Controllo le versioni dei file");
    ASSERT_EQ(check.size(), expected.size()) << check.join('\n').toStdString();
    for (int i = 0; i < check.size(); ++i)
        EXPECT_TRUE(check[i].startsWith(expected[i])) << check[i].toStdString();
}
