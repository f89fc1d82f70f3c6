#include <gtest/gtest.h>

#include "worker_harness.h"

// The file check reports how far it is on the window's current bar: rising, ending at 100,
// one signal per new percent however long the list.
TEST(CheckProgress, RisesToOneHundredOncePerPercent) {
    struct Case {
        int files;
        int expectedSignals;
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
        ASSERT_EQ(shown.size(), c.expectedSignals) << c.files;
        EXPECT_EQ(shown.first(), 0);
        EXPECT_EQ(shown.last(), 100);
        for (int i = 1; i < shown.size(); ++i) EXPECT_GT(shown[i], shown[i - 1]) << c.files;
    }
}
