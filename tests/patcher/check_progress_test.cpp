#include <gtest/gtest.h>

#include "patcher/run/run_report.h"
#include "worker_harness.h"

// The file check reports how far it is on the window's current bar, by bytes read: rising,
// ending at 100, at most one signal per new percent however long the list.
TEST(CheckProgress, RisesToOneHundredOncePerPercent) {
    struct Case {
        int files;
        int maxSignals;
    };
    for (const Case& c : {Case{3, 4}, Case{250, 101}}) {
        WorkerHarness h;
        QVector<int> shown;
        QObject::connect(&h.comm, &PatcherCommunication::checkProgress, [&](int v) { shown << v; });
        PatchList list;
        for (int i = 0; i < c.files; ++i) {
            const QString name = QStringLiteral("file%1.txt").arg(i);
            write_file(name, name.toUtf8());
            list.insert(name, *h.patcher->getCRC32(name));
        }
        h.patcher->patchFile = list;
        // Every file is up to date, so nothing is fetched from the closed port.
        EXPECT_TRUE(h.patcher->updateFiles(QStringLiteral("http://127.0.0.1:9/")));
        ASSERT_LE(shown.size(), c.maxSignals) << c.files;
        ASSERT_GE(shown.size(), 2) << c.files;
        EXPECT_EQ(shown.first(), 0);
        EXPECT_EQ(shown.last(), 100);
        for (int i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << c.files;
    }
}

// The check counts bytes: the line tells how much of the files' size is read, the bar follows it.
TEST(CheckProgress, CountsBytes) {
    WorkerHarness h;
    QStringList lines;
    QObject::connect(&h.comm, &PatcherCommunication::statusCurrent, [&](const QString& s) { lines << s; });
    PatchList list;
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("big%1.bin").arg(i);
        write_file(name, QByteArray(1024 * 1024, static_cast<char>('a' + i)));
        list.insert(name, *h.patcher->getCRC32(name));
    }
    h.patcher->patchFile = list;
    EXPECT_TRUE(h.patcher->updateFiles(QStringLiteral("http://127.0.0.1:9/")));
    const auto line = [](qint64 done) {
        return render_text({QStringLiteral("status_checking_bytes"),
                            {QVariant::fromValue(bytes_of_total(done, 4 * 1024 * 1024))}});
    };
    ASSERT_FALSE(lines.isEmpty());
    EXPECT_EQ(lines.first(), line(0));
    EXPECT_EQ(lines.last(), line(4 * 1024 * 1024));
}
