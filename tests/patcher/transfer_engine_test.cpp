// The concurrent transfer engine alone, against the in-process loopback server.
#include "patcher/net/transfer_engine.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QStringList>
#include <atomic>
#include <map>
#include <thread>

#include "http_fixture.h"
#include "patcher/net/dns.h"

using Mode = HttpFixture::Mode;

namespace {

// Fills a body by formula, so a test can rebuild the expected bytes instead of keeping them. At
// one position, seeds 0 to 5 give different bytes, so a body delivered to the wrong sink cannot
// compare equal. The i / 7 term stretches the repeat from 256 to 1792 bytes, which makes a lost or
// doubled chunk easier to see. For example, i = 7 with seed 1 gives 217 + 1 + 1 = 219.
QByteArray sample(int size, int seed = 0) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + i / 7 + seed);
    return out;
}

struct Collect : TransferTypes::Sink {
    // No length is -2, so this value surviving a run proves that begin() was never called;
    // PerRequestRules relies on it for the 404.
    qint64 announced = -2;
    QByteArray body;
    bool refuseAfter = false;
    bool begin(qint64 contentLength) override {
        announced = contentLength;
        return true;
    }
    bool write(const char* data, qint64 size) override {
        body.append(data, static_cast<int>(size));
        // The bytes are kept even when the write is refused. Returning false is what ends the
        // transfer, and failure() then supplies the kind and text for its result.
        return !refuseAfter;
    }
    // NoRoom differs from the Other expected of most failures, so a test can tell that the sink's
    // kind was passed on and not replaced.
    Failure failure() const override { return {FailureKind::NoRoom, QStringLiteral("sink refused")}; }
};

// Runs the engine until every request ended, recording the order of their ends.
struct EngineRun {
    TransferEngine engine;
    std::map<QString, std::unique_ptr<Collect>> sinks;
    std::map<QString, TransferTypes::Result> results;
    QStringList ended;

    explicit EngineRun(std::function<bool()> interrupted = {}) : engine(std::move(interrupted)) {
        // The second number is the stall limit in milliseconds. One second keeps the silent case
        // short; tests that need another limit call setLimits() again before adding requests.
        engine.setLimits({2000, 1000});
    }
    // Names must be unique within a run: adding one again would destroy the earlier Collect while
    // the engine may still hold a reference to it. The returned id is what cancel() takes.
    int add(const QString& name, const QString& url) {
        sinks[name] = std::make_unique<Collect>();
        // The callback keeps a pointer to this EngineRun, so the object must stay where it is
        // while requests are pending.
        return engine.add(url, *sinks[name], [this, name](const TransferTypes::Result& r) {
            results[name] = r;
            ended << name;
        });
    }
    void finish() {
        // step() returns false once nothing is pending, so this loop ends only if every request
        // ends, by success, failure or interruption.
        while (engine.step(50)) {
        }
    }
};

}  // namespace

TEST(TransferEngine, ConcurrentTransfersEndOutOfOrder) {
    // Declared before the run, so it is destroyed after it and the engine never outlives its
    // server.
    HttpFixture server;
    // The first file answers last; the others at once.
    server.serve("first.bin", {sample(100 * 1024, 1), Mode::Delayed, {}, 0, 600});
    // Length and seed both vary with i, so swapped bodies would differ in size as well as content.
    for (int i = 0; i < 5; ++i) server.serve(QStringLiteral("f%1.bin").arg(i), sample(20 * 1024 + i, i));
    EngineRun run;
    run.add("first", server.url("first.bin"));
    for (int i = 0; i < 5; ++i)
        run.add(QStringLiteral("f%1").arg(i), server.url(QStringLiteral("f%1.bin").arg(i)));
    run.finish();

    // Fatal on a mismatch, because last() below must not be called on an empty list.
    ASSERT_EQ(run.ended.size(), 6);
    EXPECT_EQ(run.ended.last(), "first") << "the slow first file held the others back";
    EXPECT_EQ(run.sinks["first"]->body, sample(100 * 1024, 1));
    EXPECT_EQ(run.sinks["first"]->announced, 100 * 1024);
    for (int i = 0; i < 5; ++i) {
        const QString name = QStringLiteral("f%1").arg(i);
        EXPECT_TRUE(run.results[name].ok) << run.results[name].error.toStdString();
        EXPECT_EQ(run.results[name].status, 200);
        EXPECT_EQ(run.sinks[name]->body, sample(20 * 1024 + i, i)) << name.toStdString();
    }
}

TEST(TransferEngine, AtMostSixAtOnce) {
    HttpFixture server;
    EngineRun run;
    for (int i = 0; i < 7; ++i) {
        // Every answer is delayed so that the first six overlap. The peak must then be exactly
        // six: fewer would mean unused slots, seven a broken limit.
        server.serve(QStringLiteral("d%1").arg(i), {sample(1000, i), Mode::Delayed, {}, 0, 300});
        run.add(QStringLiteral("d%1").arg(i), server.url(QStringLiteral("d%1").arg(i)));
    }
    QElapsedTimer timer;
    timer.start();
    run.finish();
    EXPECT_EQ(run.ended.size(), 7);
    EXPECT_EQ(server.peakConcurrent(), 6);
    EXPECT_EQ(run.ended.last(), "d6") << "the seventh waits for a free slot";
}

// The rules of a single request hold for each of many: statuses, redirects, schemes, silence,
// bodies cut short, a sink that refuses, a host that cannot be resolved.
TEST(TransferEngine, PerRequestRules) {
    HttpFixture server;
    const QByteArray body = sample(64 * 1024);
    server.serve("ok", body);
    server.serve("missing", {"no", Mode::NotFound});
    server.serve("hop", {{}, Mode::Redirect, "/ok"});
    server.serve("to-file", {{}, Mode::Redirect, "file:///etc/hostname"});
    server.serve("silent", {body, Mode::Silent});
    server.serve("short", {body, Mode::ShortBody});
    server.serve("refused", body);

    dns::reset_for_tests();
    dns::set_system_resolver([](const QString& host, int) {
        dns::Lookup failed;
        failed.error = QStringLiteral("no such host ") + host;
        return failed;
    });
    struct Case {
        const char* name;
        QString url;
        bool ok;
        // The last status received, or 0 if no response came: a refused redirect keeps its 302,
        // and a body that fails after its headers keeps 200.
        long status;
        const char* error;  // part of the description
        // Compared only when the request fails; the successful rows carry Other as a filler.
        FailureKind kind;   // decided here, never read from the description
    };
    // Status 200 alone does not mean success: the silent, short and refused rows all have it and
    // still fail. The closed port row needs nothing to be listening on port 9 of this machine.
    const std::vector<Case> cases = {
        {"ok", server.url("ok"), true, 200, "", FailureKind::Other},
        {"missing", server.url("missing"), false, 404, "HTTP status 404", FailureKind::NotFound},
        {"hop", server.url("hop"), true, 200, "", FailureKind::Other},
        {"to-file", server.url("to-file"), false, 302, "unsupported scheme", FailureKind::Other},
        {"silent", server.url("silent"), false, 200, "no data received", FailureKind::TooSlow},
        {"short", server.url("short"), false, 200, "", FailureKind::Other},
        // The sink's own kind comes through.
        {"refused", server.url("refused"), false, 200, "sink refused", FailureKind::NoRoom},
        {"unresolvable", QStringLiteral("http://patch.invalid:%1/ok").arg(server.port()), false, 0,
         "cannot resolve patch.invalid", FailureKind::Unreachable},
        {"closed port", QStringLiteral("http://127.0.0.1:9/ok"), false, 0, "", FailureKind::Unreachable},
        {"ftp", QStringLiteral("ftp://127.0.0.1/ok"), false, 0, "unsupported scheme", FailureKind::Other},
    };
    // All ten requests share one engine, so a failure that disturbed its neighbours would show up
    // in their rows.
    EngineRun run;
    for (const Case& c : cases) run.add(c.name, c.url);
    // Set after add(), which creates the sink, and before finish() drives the transfers.
    run.sinks["refused"]->refuseAfter = true;
    run.finish();
    // Only after the run, since lookups happen during it; later tests then do not inherit the
    // failing resolver.
    dns::reset_for_tests();

    for (const Case& c : cases) {
        const TransferTypes::Result& r = run.results[c.name];
        EXPECT_EQ(r.ok, c.ok) << c.name << ": " << r.error.toStdString();
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_TRUE(r.error.contains(QLatin1String(c.error))) << c.name << ": " << r.error.toStdString();
        if (!c.ok) {
            EXPECT_EQ(r.kind, c.kind) << c.name << ": " << r.error.toStdString();
        }
        EXPECT_FALSE(r.interrupted) << c.name;
    }
    EXPECT_EQ(run.sinks["ok"]->body, body);
    EXPECT_EQ(run.sinks["hop"]->body, body);
    EXPECT_EQ(run.results["hop"].finalUrl, server.url("ok"));
    EXPECT_TRUE(run.sinks["missing"]->body.isEmpty()) << "an error status never reaches the sink";
    EXPECT_EQ(run.sinks["missing"]->announced, -2);
}

TEST(TransferEngine, CancelAndInterruption) {
    HttpFixture server;
    server.serve("silent", {sample(4096), Mode::Silent});
    server.serve("ok", sample(4096));
    std::atomic<bool> stop{false};
    EngineRun run([&] { return stop.load(); });
    // A stall limit of ten minutes, so the silent transfers can end only through cancel() or the
    // stop flag.
    run.engine.setLimits({2000, 600000});
    const int cancelled = run.add("cancelled", server.url("silent"));
    run.add("silent", server.url("silent"));
    run.add("ok", server.url("ok"));
    while (run.results.count("ok") == 0) run.engine.step(50);
    run.engine.cancel(cancelled);
    // Of three requests one has ended and one was just cancelled, leaving one. No step() runs in
    // between, so cancel() must take effect at once.
    EXPECT_EQ(run.engine.pending(), 1);

    // Raises the flag while finish() is waiting on the silent transfer; hence the atomic.
    std::thread trigger([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        stop = true;
    });
    QElapsedTimer timer;
    timer.start();
    run.finish();
    trigger.join();
    // The flag rises after about 300 ms. The bound is loose for slow machines, yet far below the
    // stall limit, so only the interruption can explain the end.
    EXPECT_LT(timer.elapsed(), 5000);
    EXPECT_EQ(run.ended, (QStringList{"ok", "silent"})) << "a cancelled request reports nothing";
    EXPECT_TRUE(run.results["silent"].interrupted);
    EXPECT_FALSE(run.results["silent"].ok);
}

// The player's limit holds all transfers back together; bodies arrive whole, a transfer held
// back longer than the stall limit is not taken for a silent server, and a limit lifted mid-run
// lets the rest come at once.
TEST(TransferEngine, TheSpeedLimitHoldsEveryTransferBackWithoutFailingThem) {
    HttpFixture server;
    constexpr int files = 6, size = 96 * 1024;
    for (int i = 0; i < files; ++i) server.serve(QStringLiteral("l%1.bin").arg(i), sample(size, i));
    EngineRun run;
    run.engine.setLimits({2000, 200});  // held back for seconds at a time, far over 200 ms
    // Shared by all six files, 576 KiB take 4.5 s, or 4.25 s after the initial quarter second; the
    // 3.5 s asked below leaves slack. A limit applied to each transfer separately would need only
    // 96 / 128 = 0.75 s and fail the check.
    std::atomic<qint64> limit{128 * 1024};
    run.engine.setRateLimit(&limit);
    for (int i = 0; i < files; ++i)
        run.add(QStringLiteral("l%1").arg(i), server.url(QStringLiteral("l%1.bin").arg(i)));
    QElapsedTimer clock;
    clock.start();
    while (run.engine.step(50)) {
    }
    // 576 KiB at 128 KiB/s, less the quarter second the bucket starts with: it cannot be quicker.
    EXPECT_GE(clock.elapsed(), 3500);
    for (int i = 0; i < files; ++i) {
        const QString name = QStringLiteral("l%1").arg(i);
        EXPECT_TRUE(run.results[name].ok)
            << name.toStdString() << ": " << run.results[name].error.toStdString();
        EXPECT_EQ(run.sinks[name]->body, sample(size, i)) << name.toStdString();
    }

    // Lifted while held back: the transfers go on at once.
    EngineRun lifted;
    std::atomic<qint64> tight{16 * 1024};
    lifted.engine.setRateLimit(&tight);
    for (int i = 0; i < files; ++i)
        lifted.add(QStringLiteral("l%1").arg(i), server.url(QStringLiteral("l%1.bin").arg(i)));
    // Half a second at 16 KiB/s brings 8 KiB, plus 4 KiB from the starting bucket: not even one 96
    // KiB file.
    for (int i = 0; i < 10; ++i) lifted.engine.step(50);
    EXPECT_LT(lifted.ended.size(), files) << "16 KiB/s cannot have brought 576 KiB in half a second";
    // Zero means no limit. The engine was given a pointer, so this store reaches it without
    // another setRateLimit() call.
    tight = 0;
    clock.restart();
    lifted.finish();
    EXPECT_EQ(lifted.ended.size(), files);
    for (const auto& result : lifted.results) EXPECT_TRUE(result.second.ok) << result.first.toStdString();
}
