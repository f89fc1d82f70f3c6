/*
 * Drives a patcher through WorkerHarness and checks what comes back: return values, the names of
 * emitted signals and the log lines. Each test builds its own harness, but Config::multiLanguage
 * is shared by them all.
 */
#include <gtest/gtest.h>

#include "config/translations.h"
#include "worker_harness.h"

TEST(Frame, TextLookup) {
    WorkerHarness h;
    struct Case {
        bool multi;
        const char* key;
        const char* fallback;
        QString expected;
    };
    // With multi off the fallback wins, and an empty fallback yields the key itself; with multi on
    // the translation replaces the fallback.
    const std::vector<Case> cases = {
        {false, "msg_error", "Errore", "Errore"},
        {false, "msg_error", "", "msg_error"},
        {false, "no_such_key", "Testo", "Testo"},
        {true, "msg_error", "Errore", t("msg_error")},
    };
    for (const Case& c : cases) {
        Config::multiLanguage = c.multi;
        EXPECT_EQ(h.patcher->tr(c.key, c.fallback), c.expected) << c.key << " multi=" << c.multi;
    }
    // The last case leaves the flag true, which would carry over into later tests in the same
    // process.
    Config::multiLanguage = false;
}

TEST(Frame, SetLoggerLogsItsArrival) {
    WorkerHarness h;
    h.patcher->setLogger(h.logger.get());
    EXPECT_EQ(h.logText(), QStringList{"INFO setLogger: Logger -> Patcher"});
}

TEST(Frame, AbortEndsTheRunOnce) {
    WorkerHarness h;
    QStringList reasons;
    QObject::connect(&h.comm, &PatcherCommunication::aborted, [&](const QString& r) { reasons << r; });
    // Gives bz2Decompress a real file to find, so its refusal after the abort isn't just a missing
    // input.
    write_file("data.bin.bz", "x");
    EXPECT_FALSE(h.patcher->abort("Motivo"));
    EXPECT_TRUE(h.patcher->aborted());
    EXPECT_EQ(h.emitted, (QStringList{"enableButtons", "finished"}));
    EXPECT_EQ(h.logText(), QStringList{"CRITICAL abort: Motivo"});

    // Nothing runs afterwards: no second pair of signals, no work, no log line.
    EXPECT_FALSE(h.patcher->abort("Ancora"));
    EXPECT_FALSE(h.patcher->bz2Decompress("data.bin.bz"));
    EXPECT_FALSE(h.patcher->downloadFile("http://127.0.0.1:9/x", "x"));
    EXPECT_EQ(h.patcher->downloadString("http://127.0.0.1:9/x"), QString());
    EXPECT_EQ(h.emitted, (QStringList{"enableButtons", "finished"}));
    EXPECT_EQ(h.logText(), QStringList{"CRITICAL abort: Motivo"});
    // The second call's "Ancora" must not reach listeners.
    EXPECT_EQ(reasons, QStringList{"Motivo"});
    EXPECT_TRUE(QFile::exists("data.bin.bz"));
}
