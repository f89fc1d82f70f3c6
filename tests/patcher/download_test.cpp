#include <bzlib.h>
#include <gtest/gtest.h>
#include <libdeflate.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>
#include <atomic>
#include <functional>
#include <thread>

#include "config/translations.h"
#include "http_fixture.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/file_sink.h"
#include "patcher/net/transfer_types.h"
#include "patcher/release/manifest.h"
#include "patcher/release/patchlist.h"
#include "patcher/run/report_arithmetic.h"
#include "patcher/run/run_report.h"
#include "worker_harness.h"

using Mode = HttpFixture::Mode;

namespace {

QByteArray sample(int size) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + i / 7);
    return out;
}

// Files in the working folder other than the log: what a download left behind.
QStringList files_here() {
    QStringList out = QDir().entryList(QDir::Files | QDir::Hidden);
    out.removeAll("patch.log");
    return out;
}

QStringList percents(const WorkerHarness& h) {
    return h.signalsLike("progressCurrent");
}

}  // namespace

TEST(Reports, SpeedAndUnit) {
    // As shown: whole numbers up to KB/s, one decimal at most above.
    const SpeedText fast = speed_text(2.5 * 1024 * 1024);
    EXPECT_EQ(format_text(fixed_text("status_downloading"), {"f.bin", fast.value, fast.unit}),
              "Download di f.bin. Velocita' 2.5 MB/s");
    const SpeedText slow = speed_text(933);
    EXPECT_EQ(format_text(fixed_text("status_downloading"), {"f.bin", slow.value, slow.unit}),
              "Download di f.bin. Velocita' 933 B/s");
}

TEST(Reports, Percent) {
    struct Case {
        qint64 bytes, total;
        int expected;
    };
    const std::vector<Case> cases = {
        {0, 50, 0}, {29, 50, 57}, {1, 3, 33}, {50, 50, 100}, {80, 50, 100}, {1023, 1024, 99},
    };
    for (const Case& c : cases)
        EXPECT_EQ(percent_of(c.bytes, c.total), c.expected) << c.bytes << "/" << c.total;
    EXPECT_FALSE(percent_of(0, 0));
}

TEST(Reports, Utf8Check) {
    QString text;
    EXPECT_TRUE(decode_utf8("Version\t30\n", &text));
    EXPECT_EQ(text, "Version\t30\n");
    EXPECT_TRUE(decode_utf8("\xEF\xBB\xBFname\tv", &text));
    EXPECT_EQ(text, QString(QChar(0xFEFF)) + "name\tv");
    EXPECT_TRUE(decode_utf8("Velocit\xC3\xA0", &text));
    EXPECT_EQ(text, QString::fromUtf8("Velocità"));
    EXPECT_FALSE(decode_utf8("caf\xE9", &text));    // Latin-1
    EXPECT_FALSE(decode_utf8("trunc\xC3", &text));  // cut inside a character
}

TEST(DownloadFile, StoresTheBodyWithReports) {
    HttpFixture server;  // outlives the worker, whose connection it would wait for
    WorkerHarness h;
    const QByteArray body = sample(300 * 1024 + 17);
    server.serve("dir/f.bin", body);
    write_file("sub/f.bin", "previous");
    ASSERT_TRUE(h.patcher->downloadFile(server.url("dir/f.bin"), "sub/f.bin"));
    EXPECT_EQ(read_file("sub/f.bin"), body);
    EXPECT_EQ(QDir("sub").entryList(QDir::Files | QDir::Hidden), QStringList{"f.bin"});
    EXPECT_EQ(h.patcher->lastFinalUrl, server.url("dir/f.bin"));
    EXPECT_TRUE(h.logText().isEmpty()) << h.logText().join('\n').toStdString();

    // Percents: from 0, each shown once, rising, ending at 100.
    const QStringList p = percents(h);
    ASSERT_GE(p.size(), 2);
    EXPECT_EQ(p.first(), "progressCurrent(0)");
    EXPECT_EQ(p.last(), "progressCurrent(100)");
    int previous = -1;
    for (const QString& s : p) {
        const int v = s.mid(16, s.size() - 17).toInt();
        EXPECT_GT(v, previous) << s.toStdString();
        previous = v;
    }
    const QStringList status = h.signalsLike("statusCurrent");
    ASSERT_FALSE(status.isEmpty());
    static const QRegularExpression shape(QStringLiteral(
        "^statusCurrent\\(Download di sub/f\\.bin\\. Velocita' (\\d+ (B|KB)|\\d+(\\.\\d)? MB)/s\\)$"));
    for (const QString& s : status) EXPECT_TRUE(shape.match(s).hasMatch()) << s.toStdString();
    EXPECT_EQ(h.emitted.first(), "progressCurrent(0)");
}

TEST(DownloadFile, CreatesFoldersAndUnpacks) {
    HttpFixture server;
    WorkerHarness h;
    const QByteArray payload = QByteArray("MZ launcher ").repeated(1000);
    QByteArray packed(payload.size() + 1024, '\0');
    unsigned len = packed.size();
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(packed.data(), &len, const_cast<char*>(payload.constData()),
                                       payload.size(), 9, 0, 0),
              BZ_OK);
    packed.resize(len);
    server.serve("bin/game.exe.bz", packed);
    server.serve("newpatch.exe.bz", packed);

    ASSERT_TRUE(h.patcher->downloadFile(server.url("bin/game.exe.bz"), "a/b/game.exe.bz"));
    EXPECT_EQ(read_file("a/b/game.exe"), payload);
    EXPECT_FALSE(QFile::exists("a/b/game.exe.bz"));
    EXPECT_EQ(h.emitted.last(), "statusCurrent(Estrazione a/b/game.exe.bz...)");

    h.emitted.clear();
    ASSERT_TRUE(h.patcher->downloadFile(server.url("newpatch.exe.bz"), "newpatch.exe.bz", true));
    EXPECT_EQ(read_file("newpatch.exe"), payload);
    EXPECT_EQ(h.emitted.last(), "statusCurrent(Estrazione newpatch.exe.bz...)");
}

// A self-update's packed file has no signed size of its own, but its unpacked size is signed:
// no bzip2 stream of that size is larger than bzip2's bound, so none larger is stored.
TEST(DownloadFile, APackedDownloadIsCappedByItsSignedSize) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("newpatch.exe.bz", sample(64 * 1024));
    FileExpectations expected;
    expected.size = 1000;
    EXPECT_FALSE(h.patcher->downloadFile(server.url("newpatch.exe.bz"), "newpatch.exe.bz", true, expected));
    const QVector<LogLine> log = h.log();
    ASSERT_GE(log.size(), 2);
    EXPECT_TRUE(log[log.size() - 2].details.contains("beyond the expected 1610 bytes"))
        << log[log.size() - 2].details.toStdString();
    EXPECT_FALSE(QFile::exists("newpatch.exe.bz"));
    EXPECT_FALSE(QFile::exists("newpatch.exe"));
}

TEST(DownloadFile, NoContentLengthStoresWithoutReports) {
    HttpFixture server;
    WorkerHarness h;
    const QByteArray body = sample(200 * 1024);
    server.serve("f.bin", body, Mode::NoLength);
    ASSERT_TRUE(h.patcher->downloadFile(server.url("f.bin"), "f.bin"));
    EXPECT_EQ(read_file("f.bin"), body);
    EXPECT_EQ(h.emitted, QStringList{"progressCurrent(0)"});
}

TEST(DownloadFile, BodyLongerThanItsLengthNeverShowsMoreThan100) {
    HttpFixture server;
    WorkerHarness h;
    const QByteArray body = sample(50 * 1024);
    server.serve("f.bin", body, Mode::LongBody);
    h.patcher->downloadFile(server.url("f.bin"), "f.bin");
    // libcurl stops at the announced length; the excess never reaches the file.
    EXPECT_EQ(read_file("f.bin"), body);
    EXPECT_EQ(percents(h).last(), "progressCurrent(100)");
    EXPECT_EQ(percents(h).count("progressCurrent(100)"), 1);
}

TEST(DownloadFile, ReportsAreCoalesced) {
    HttpFixture server;
    WorkerHarness h;
    // About 60 pieces of 1024 bytes, delivered over roughly 0.8 s.
    server.serve("slow.bin", {sample(60 * 1024), Mode::Slow, {}, 2048, 25});
    QElapsedTimer timer;
    timer.start();
    ASSERT_TRUE(h.patcher->downloadFile(server.url("slow.bin"), "slow.bin"));
    const qint64 ms = timer.elapsed();
    const int statuses = h.signalsLike("statusCurrent").size();
    EXPECT_GE(statuses, 2);
    EXPECT_LE(statuses, ms / 100 + 2) << "status texts are at most every 100 ms, plus the last";
    // Every distinct percent is shown once: 60 pieces give 60 values above 0.
    EXPECT_EQ(percents(h).size(), 61);
    // The file's last report: its final status text, then 100.
    EXPECT_TRUE(h.emitted.at(h.emitted.size() - 2).startsWith("statusCurrent"));
    EXPECT_EQ(h.emitted.last(), "progressCurrent(100)");
}

TEST(DownloadFile, FollowsRedirects) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("real.bin", "content");
    server.serve("hop2", {{}, Mode::Redirect, "/real.bin"});
    server.serve("hop1", {{}, Mode::Redirect, server.url("hop2")});
    ASSERT_TRUE(h.patcher->downloadFile(server.url("hop1"), "f.bin"));
    EXPECT_EQ(read_file("f.bin"), "content");
    EXPECT_EQ(h.patcher->lastFinalUrl, server.url("real.bin"));
    EXPECT_EQ(server.hits("hop1") + server.hits("hop2") + server.hits("real.bin"), 3);
}

// A try cut halfway is continued by the next with a range request bound to the first answer's
// ETag; a server whose file changed meanwhile sends it whole, and a server without a
// validator is never asked for a range. Every byte, resumed or not, goes through the checks.
TEST(DownloadFile, RetriesContinueWhereTheCutTryStopped) {
    const QByteArray first = sample(600 * 1024);
    QByteArray replaced = first;
    std::reverse(replaced.begin(), replaced.end());
    struct Case {
        const char* what;
        QByteArray etag, laterEtag;
        QByteArray installed;
        bool ranged;  // the second request asks for the rest
        int secondStatus;
    };
    const std::vector<Case> cases = {
        {"same file", "\"v1\"", {}, first, true, 206},
        {"file replaced on the server", "\"v1\"", "\"v2\"", replaced, true, 200},
        {"no validator", {}, {}, first, false, 200},
        {"weak validator", "W/\"v1\"", {}, first, false, 200},
    };
    for (const Case& c : cases) {
        HttpFixture server;
        WorkerHarness h;
        HttpFixture::Route route{first, Mode::Resumable};
        route.etag = c.etag;
        route.cuts = 1;
        route.laterEtag = c.laterEtag;
        route.laterBody = replaced;
        server.serve("f.bin", route);
        FileExpectations expected;
        expected.crc = fingerprint_text(libdeflate_crc32(0, c.installed.constData(), c.installed.size()));

        EXPECT_TRUE(h.patcher->downloadFile(server.url("f.bin"), "f.bin", false, expected)) << c.what;
        EXPECT_EQ(read_file("f.bin"), c.installed) << c.what;
        EXPECT_EQ(files_here(), QStringList{"f.bin"}) << c.what;
        const QVector<HttpFixture::RangeRequest> requests = server.rangeRequests("f.bin");
        ASSERT_EQ(requests.size(), 2) << c.what;
        EXPECT_EQ(requests[0].range, "") << c.what;
        EXPECT_GT(requests[0].bodyBytes, 0) << c.what;
        EXPECT_LT(requests[0].bodyBytes, first.size()) << c.what;
        if (c.ranged) {
            EXPECT_EQ(requests[1].range, QString("bytes=%1-").arg(requests[0].bodyBytes)) << c.what;
            EXPECT_EQ(requests[1].ifRange, QString::fromLatin1(c.etag)) << c.what;
        } else {
            EXPECT_EQ(requests[1].range, "") << c.what;
            EXPECT_EQ(requests[1].ifRange, "") << c.what;
        }
        EXPECT_EQ(requests[1].status, c.secondStatus) << c.what;
        const qint64 rest = c.secondStatus == 206 ? first.size() - requests[0].bodyBytes : first.size();
        EXPECT_EQ(requests[1].bodyBytes, rest) << c.what;
    }
}

// The one rule for an answer to a try, shared by the one-at-a-time download and the queue: a
// 206 must continue the part exactly, a whole body replaces a part, a fresh try takes a 200.
TEST(DownloadFile, AnswerToARangeRequest) {
    using Answer = TransferTypes::ResumeAnswer;
    const TransferTypes::Resume none, part{1000, "\"v1\""};
    struct Case {
        const char* what;
        TransferTypes::Resume resume;
        long status;
        qint64 rangeStart;
        Answer::Kind kind;
    };
    const std::vector<Case> cases = {
        {"fresh, whole body", none, 200, -1, Answer::Append},
        {"fresh, range from 0", none, 206, 0, Answer::Append},
        {"fresh, range from elsewhere", none, 206, 10, Answer::Refuse},
        {"continued", part, 206, 1000, Answer::Append},
        {"range before the part's end", part, 206, 0, Answer::Refuse},
        {"range past the part's end", part, 206, 2000, Answer::Refuse},
        {"unreadable Content-Range", part, 206, -1, Answer::Refuse},
        {"range ignored or file changed", part, 200, -1, Answer::Restart},
    };
    for (const Case& c : cases) {
        TransferTypes::Response response;
        response.status = c.status;
        response.rangeStart = c.rangeStart;
        const Answer answer = TransferTypes::answer(c.resume, response);
        EXPECT_EQ(answer.kind, c.kind) << c.what;
        EXPECT_EQ(answer.refusal.isEmpty(), c.kind != Answer::Refuse) << c.what;
    }
}

// A busy server's Retry-After in both of its forms; what cannot be read asks for nothing.
TEST(DownloadFile, RetryAfterInSecondsOrAsADate) {
    const long long now = 1445412480;  // Wed, 21 Oct 2015 07:28:00 GMT
    const struct {
        const char* value;
        long long ms;
    } cases[] = {
        {"2", 2000},
        {" 120 ", 120000},
        {"0", 0},
        {"99999999999", 24 * 3600 * 1000LL},  // a day at most; the scheduler's cap is lower
        {"Wed, 21 Oct 2015 07:28:05 GMT", 5000},
        {"Wednesday, 21-Oct-15 07:28:30 GMT", 30000},
        {"Wed Oct 21 07:29:00 2015", 60000},
        {"Wed, 21 Oct 2015 07:27:00 GMT", 0},  // already past: no longer than the back-off
        {"-5", -1},
        {"1.5", -1},
        {"soon", -1},
        {"", -1},
    };
    for (const auto& c : cases) EXPECT_EQ(TransferTypes::retryAfterMs(c.value, now), c.ms) << c.value;
}

// The self-update's one-at-a-time download waits for a busy server as the queue does, and says so.
TEST(DownloadFile, ABusyServerIsWaitedFor) {
    HttpFixture server;
    WorkerHarness h;
    HttpFixture::Route route{"at last"};
    route.busy = 1;
    route.retryAfter = "1";
    server.serve("f.bin", route);
    h.patcher->_dns_overridden = true;
    Config::retryWaitMs = 100;
    ASSERT_TRUE(h.patcher->downloadFile(server.url("f.bin"), "f.bin"));
    const QVector<qint64> at = server.arrivals("f.bin");
    ASSERT_EQ(at.size(), 2);
    EXPECT_GE(at[1] - at[0], 990);
    EXPECT_EQ(read_file("f.bin"), "at last");
    EXPECT_EQ(h.signalsLike("statusCurrent(" + render_text(busy_line(1))).size(), 1);
}

// A resumed body still meets the list's value: a part from a file unlike it is not installed.
TEST(DownloadFile, ResumedBytesAreCheckedLikeTheFirst) {
    HttpFixture server;
    WorkerHarness h;
    HttpFixture::Route route{sample(300 * 1024), Mode::Resumable};
    route.etag = "\"v1\"";
    route.cuts = 1;
    server.serve("f.bin", route);
    write_file("f.bin", "previous");
    FileExpectations expected;
    expected.crc = QStringLiteral("00000000");
    EXPECT_FALSE(h.patcher->downloadFile(server.url("f.bin"), "f.bin", false, expected));
    EXPECT_EQ(read_file("f.bin"), "previous");
    EXPECT_EQ(files_here(), QStringList{"f.bin"});
    const QVector<HttpFixture::RangeRequest> requests = server.rangeRequests("f.bin");
    ASSERT_EQ(requests.size(), 5);
    EXPECT_EQ(requests[1].status, 206);  // continued, then found unlike the list
    for (int i = 2; i < requests.size(); ++i) EXPECT_EQ(requests[i].range, "") << i;  // over from the start
}

// Each failing server, in a process that has not switched resolvers yet: the first failure
// switches and retries the same attempt, then attempts 1 to 3; five tries, then the abort.
TEST(DownloadFile, FailuresAreRetriedThenAbort) {
    struct Case {
        const char* what;
        HttpFixture::Route route;
        int hits;
        std::function<void()> prepare;
        bool listed = false;  // the list names the body's CRC-32: what arrives must match it
    };
    const QByteArray body = sample(64 * 1024);
    FileExpectations expected;
    expected.crc = fingerprint_text(libdeflate_crc32(0, body.constData(), static_cast<size_t>(body.size())));
    const std::vector<Case> cases = {
        {"404", {"not here", Mode::NotFound}, 5, {}},
        {"body shorter than its length", {body, Mode::ShortBody}, 5, {}},
        {"server goes silent", {body, Mode::Silent}, 5, {}},
        {"body drips at 10 bytes a second", {body, Mode::Slow, {}, 1, 100}, 5, {}},
        // Above the low-speed rule, so only the floor on a body of unknown length ends each try.
        {"endless body without a length at 40 KiB/s", {body, Mode::Endless, {}, 4096, 100}, 5, {}},
        {"redirect to another scheme", {{}, Mode::Redirect, "file:///etc/hostname"}, 5, {}},
        // As when the running game holds the file: it fails before anything is asked.
        {"target cannot be written",
         {body, Mode::Normal},
         0,
         [] {
             QFile::remove("f.bin");
             QDir().mkpath("f.bin/held");
         }},
        // Complete as far as the transfer can tell, but not the listed file.
        {"body cut short without a length", {body, Mode::CutNoLength}, 5, {}, true},
        {"a length that cuts the file short", {body.left(1000), Mode::Normal}, 5, {}, true},
        {"204 without a body", {body, Mode::NoContent}, 5, {}, true},
        {"stale file on the server", {sample(64 * 1024 + 1), Mode::Normal}, 5, {}, true},
    };
    for (const Case& c : cases) {
        HttpFixture server;
        WorkerHarness h;
        h.patcher->setTransferTimeouts(2000, 1000, 1);
        server.serve("f.bin", c.route);
        write_file("f.bin", "previous");
        if (c.prepare) c.prepare();
        const QString url = server.url("f.bin");
        EXPECT_FALSE(h.patcher->downloadFile(url, "f.bin", false, c.listed ? expected : FileExpectations{}))
            << c.what;
        EXPECT_EQ(server.hits("f.bin"), c.hits) << c.what;
        if (!c.prepare) {
            EXPECT_EQ(read_file("f.bin"), "previous") << c.what;
            EXPECT_EQ(files_here(), QStringList{"f.bin"}) << c.what;
        }

        const QVector<LogLine> log = h.log();
        QStringList lines = h.logText();
        ASSERT_EQ(lines.size(), 6) << c.what << "\n" << lines.join('\n').toStdString();
        EXPECT_TRUE(lines[0].startsWith("INFO downloadFile: downloadFile(" + url + ") failed: ")) << c.what;
        EXPECT_TRUE(lines[0].endsWith("; overriding DNS and retrying")) << c.what;
        EXPECT_EQ(lines.mid(1, 3),
                  (QStringList{"INFO downloadFile: Scarico f.bin da " + url + ", tentativo 1",
                               "INFO downloadFile: Scarico f.bin da " + url + ", tentativo 2",
                               "INFO downloadFile: Scarico f.bin da " + url + ", tentativo 3"}))
            << c.what;
        EXPECT_EQ(lines[4], "ERROR downloadFile: Impossibile scaricare: " + url) << c.what;
        EXPECT_FALSE(log[4].details.isEmpty()) << c.what;
        if (c.prepare) {
            EXPECT_TRUE(
                log[4].details.startsWith("cannot replace f.bin: a folder stands where the file goes"))
                << log[4].details.toStdString();
        }
        if (c.route.mode == Mode::Slow) {
            EXPECT_TRUE(log[4].details.contains("too slow")) << log[4].details.toStdString();
        }
        if (c.route.mode == Mode::Endless) {
            EXPECT_TRUE(log[4].details.contains("without Content-Length averaged under 256 KiB/s"))
                << log[4].details.toStdString();
        }
        EXPECT_EQ(lines[5], "CRITICAL abort: Impossibile scaricare: " + url) << c.what;

        EXPECT_EQ(h.emitted.count("progressCurrent(0)"), 5) << c.what;
        EXPECT_EQ(h.emitted.mid(h.emitted.size() - 2), (QStringList{"enableButtons", "finished"})) << c.what;
    }
}

// What the window is told while a file fails: each retry with its reason in short, then why
// the run stops, in a sentence, with the address for the curious.
TEST(DownloadFile, RetriesAndTheAbortAreToldInWords) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("pack/a.vpk.bz", {"gone", Mode::NotFound});
    QStringList explained;
    QObject::connect(&h.comm, &PatcherCommunication::abortExplained,
                     [&](const KeyedText& sentence, const QString& detail) {
                         explained << render_text(sentence) << detail;
                     });
    const QString url = server.url("pack/a.vpk.bz");
    EXPECT_FALSE(h.patcher->downloadFile(url, "pack/a.vpk.bz"));
    EXPECT_EQ(
        h.signalsLike("statusCurrent(Nuovo"),
        (QStringList{"statusCurrent(Nuovo tentativo (2 di 5)... pack/a.vpk.bz: non trovato sul server)",
                     "statusCurrent(Nuovo tentativo (3 di 5)... pack/a.vpk.bz: non trovato sul server)",
                     "statusCurrent(Nuovo tentativo (4 di 5)... pack/a.vpk.bz: non trovato sul server)",
                     "statusCurrent(Nuovo tentativo (5 di 5)... pack/a.vpk.bz: non trovato sul server)"}));
    EXPECT_EQ(explained, (QStringList{"Impossibile installare pack/a.vpk.bz: non trovato sul server.", url}));
    // The log keeps its reason as it was.
    EXPECT_EQ(h.logText().last(), "CRITICAL abort: Impossibile scaricare: " + url);
}

// The three ways a network keeps the patch list from a player each say what happened, with the
// reason in the log; anything else is the list's own message.
TEST(PatchList, EachNetworkFailureSaysWhatHappened) {
    struct Case {
        const char* what;
        HttpFixture::Route route;  // served as "patchlist"; no body and Normal: nothing listens
        const char* key;
        const char* logged;  // in an ERROR line's message or details
    };
    const QByteArray loginPage =
        "\xEF\xBB\xBF\n<!DOCTYPE html>\n<html><head><title>Guest Wi-Fi</title></head>\n"
        "<body>Sign in to continue</body></html>\n";
    const Case cases[] = {
        {"nothing listens", {}, "msg_error_unreachable", "Impossibile scaricare"},
        {"the server stays silent",
         {"Version\t30\n", Mode::Silent},
         "msg_error_no_answer",
         "Impossibile scaricare"},
        {"a network's login page", {loginPage}, "msg_error_not_patchlist", "pagina web"},
        {"not found", {"gone", Mode::NotFound}, "msg_error_patchlist", "Impossibile scaricare"},
        {"words that are no list", {"just words\n"}, "msg_error_patchlist", "non contiene voci"},
    };
    const QString savedBase = Config::patchBaseUrl, savedList = Config::patchListFile;
    for (const Case& c : cases) {
        HttpFixture server;
        WorkerHarness h;
        Config::patchListFile = QStringLiteral("patchlist");
        if (c.route.body.isEmpty()) {
            Config::patchBaseUrl = QStringLiteral("http://127.0.0.1:9/");
        } else {
            server.serve("patchlist", c.route);
            Config::patchBaseUrl = server.url("");
        }
        h.patcher->setTransferTimeouts(2000, 1000, 60);
        QString said;
        QObject::connect(&h.comm, &PatcherCommunication::abortExplained,
                         [&said](const KeyedText& sentence, const QString&) { said = sentence.key; });
        h.patcher->start();
        ASSERT_TRUE(h.patcher->wait(60000)) << c.what;
        EXPECT_EQ(said, c.key) << c.what;
        bool reasoned = false;
        for (const LogLine& line : h.log())
            if (line.level == "ERROR" && (line.message + line.details).contains(c.logged)) reasoned = true;
        EXPECT_TRUE(reasoned) << c.what << ": " << h.logText().join('\n').toStdString();
    }
    Config::patchBaseUrl = savedBase;
    Config::patchListFile = savedList;
}

TEST(DownloadString, ASilentServerIsToldAfterFiveSeconds) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("patchlist.txt", {"Version\t30\n", Mode::Delayed, {}, 4096, 6500});
    h.patcher->showCurrent({QStringLiteral("status_getting_version"), {QStringLiteral("Velk")}});
    EXPECT_EQ(h.patcher->downloadString(server.url("patchlist.txt")), "Version\t30\n");
    EXPECT_EQ(h.signalsLike("statusCurrent"),
              (QStringList{"statusCurrent(Ottengo il file di versione da Velk)",
                           "statusCurrent(patchlist.txt: il server non risponde ancora...)",
                           "statusCurrent(Ottengo il file di versione da Velk)"}));
}

// A body whose only trouble is that its target became held while it arrived (a game started
// meanwhile) is kept: each later try only tries to install it, and nothing is fetched again.
TEST(DownloadFile, ABodyWhoseInstallIsBlockedIsNotFetchedAgain) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("f.bin", {sample(64 * 1024), Mode::Slow, {}, 4096, 30});
    h.patcher->_dns_overridden = true;
    std::atomic<bool> done{false};
    std::thread holder([&] {
        // Once the body was asked for (it takes half a second to arrive), a folder takes the
        // target's place; earlier, the try would fail before it asks the server at all.
        while (!done && server.hits("f.bin") == 0) QThread::msleep(5);
        QDir().mkpath("f.bin/held");
    });
    const QString url = server.url("f.bin");
    EXPECT_FALSE(h.patcher->downloadFile(url, "f.bin"));
    done = true;
    holder.join();
    EXPECT_EQ(server.hits("f.bin"), 1);
    EXPECT_EQ(h.signalsLike("statusCurrent(Nuovo").size(), 3) << h.emitted.join('\n').toStdString();
    const QVector<LogLine> log = h.log();
    ASSERT_EQ(log.size(), 2) << h.logText().join('\n').toStdString();
    EXPECT_EQ(log[0].message, "Impossibile scaricare: " + url);
    EXPECT_TRUE(log[0].details.startsWith("cannot replace f.bin: a folder stands where the file goes"))
        << log[0].details.toStdString();
    EXPECT_TRUE(files_here().isEmpty()) << files_here().join(' ').toStdString();
}

TEST(DownloadFile, AfterTheSwitchFourTries) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("f.bin", {"gone", Mode::NotFound});
    h.patcher->_dns_overridden = true;
    EXPECT_FALSE(h.patcher->downloadFile(server.url("f.bin"), "f.bin"));
    EXPECT_EQ(server.hits("f.bin"), 4);
    EXPECT_EQ(h.logText().size(), 5);  // tentativo 1 to 3, ERROR, CRITICAL
    EXPECT_TRUE(h.patcher->aborted());
}

TEST(DownloadFile, RecoversOnALaterTry) {
    HttpFixture server;
    WorkerHarness h;
    HttpFixture::Route route{"finally"};
    route.failures = 2;
    server.serve("f.bin", route);
    h.patcher->_dns_overridden = true;
    ASSERT_TRUE(h.patcher->downloadFile(server.url("f.bin"), "f.bin"));
    EXPECT_EQ(server.hits("f.bin"), 3);
    EXPECT_EQ(read_file("f.bin"), "finally");
    EXPECT_FALSE(h.patcher->aborted());
    EXPECT_EQ(h.logText().size(), 2);  // tentativo 1 and 2
    EXPECT_TRUE(h.signalsLike("finished").isEmpty());
}

TEST(DownloadString, ReturnsTheText) {
    HttpFixture server;
    WorkerHarness h;
    server.serve("patchlist", "\xEF\xBB\xBFVersion\t30\r\nPatchUrl\thttp://x/\n");
    server.serve("moved", {{}, Mode::Redirect, "/patchlist"});
    EXPECT_EQ(h.patcher->downloadString(server.url("moved")),
              QString(QChar(0xFEFF)) + "Version\t30\r\nPatchUrl\thttp://x/\n");
    EXPECT_EQ(h.patcher->lastFinalUrl, server.url("patchlist"));
    EXPECT_TRUE(h.emitted.isEmpty());
    EXPECT_TRUE(h.logText().isEmpty());
}

// The first failure of the process buys one more try; after the switch there is only one.
TEST(DownloadString, FailuresTable) {
    struct Case {
        const char* what;
        HttpFixture::Route route;
        bool switched;
        int tries;
    };
    const std::vector<Case> cases = {
        {"404", {"nope", Mode::NotFound}, false, 2},
        {"not UTF-8", {"caf\xE9", Mode::Normal}, false, 2},
        {"cut short", {sample(10000), Mode::ShortBody}, false, 2},
        {"404 after the switch", {"nope", Mode::NotFound}, true, 1},
    };
    for (const Case& c : cases) {
        HttpFixture server;
        WorkerHarness h;
        server.serve("patchlist", c.route);
        h.patcher->_dns_overridden = c.switched;
        const QString url = server.url("patchlist");
        EXPECT_EQ(h.patcher->downloadString(url), QString()) << c.what;
        EXPECT_EQ(server.hits("patchlist"), c.tries) << c.what;
        const QStringList lines = h.logText();
        ASSERT_EQ(lines.size(), c.tries) << c.what;
        if (c.tries == 2) {
            EXPECT_TRUE(lines[0].startsWith("INFO downloadString: downloadString(" + url + ") failed: "))
                << c.what;
            EXPECT_TRUE(lines[0].endsWith("; overriding DNS and retrying")) << c.what;
        }
        EXPECT_EQ(lines.last(), "ERROR downloadString: Impossibile scaricare " + url) << c.what;
        EXPECT_FALSE(h.log().last().details.isEmpty()) << c.what;
        EXPECT_FALSE(h.patcher->aborted()) << c.what;
        EXPECT_TRUE(h.emitted.isEmpty()) << c.what;
    }
}

// A signature file is a few lines: its transfer stops with a typed failure as soon as its
// announced length or its body goes past the bound, not once a body of any size has arrived.
TEST(DownloadString, ABodyPastItsBoundStopsAsSoonAsItIsOne) {
    struct Case {
        const char* what;
        HttpFixture::Route route;
    };
    const std::vector<Case> cases = {
        {"announced length past the bound", {sample(8 << 20), Mode::Normal}},
        {"no length, a body that goes on", {sample(8 << 20), Mode::NoLength}},
    };
    for (const Case& c : cases) {
        HttpFixture server;
        WorkerHarness h;
        server.serve("release.sig", c.route);
        h.patcher->_dns_overridden = true;
        const QString url = server.url("release.sig");
        EXPECT_EQ(h.patcher->downloadString(url, MAX_SIGNATURE_BYTES), QString()) << c.what;
        EXPECT_EQ(server.hits("release.sig"), 1) << c.what;
        const QVector<LogLine> log = h.log();
        ASSERT_EQ(log.size(), 1) << c.what;
        EXPECT_EQ(log[0].message, "Impossibile scaricare " + url) << c.what;
        EXPECT_EQ(log[0].details, QString("the body is larger than %1 bytes").arg(MAX_SIGNATURE_BYTES))
            << c.what;
    }
}

// https: the server's certificate is checked; a development build can add a trust anchor.
TEST(Https, CertificateIsVerified) {
    QTemporaryDir certs;
    const QString cert = certs.filePath("cert.pem"), key = certs.filePath("key.pem");
    QProcess openssl;
    openssl.start("openssl",
                  {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", cert, "-days",
                   "2", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
    if (!openssl.waitForFinished(60000) || openssl.exitCode() != 0)
        GTEST_SKIP() << "needs the openssl command";

    HttpFixture server(cert, key);
    server.serve("patchlist", "Version\t30\n");
    WorkerHarness h;
    h.patcher->_dns_overridden = true;  // one try each
    const QString url = server.url("patchlist");
    EXPECT_EQ(h.patcher->downloadString(url), QString()) << "a self-signed certificate is refused";
    EXPECT_TRUE(h.log().last().details.contains("SSL")) << h.log().last().details.toStdString();
    Config::caFile = cert;
    EXPECT_EQ(h.patcher->downloadString(url), "Version\t30\n");
    EXPECT_EQ(h.patcher->lastFinalUrl, url);
    EXPECT_TRUE(h.patcher->lastOverHttps);
    // Ending at https is not enough: a plain-http hop before it could have chosen the host.
    HttpFixture plain;
    plain.serve("patchlist", {{}, Mode::Redirect, url});
    EXPECT_EQ(h.patcher->downloadString(plain.url("patchlist")), "Version\t30\n");
    EXPECT_EQ(h.patcher->lastFinalUrl, url);
    EXPECT_FALSE(h.patcher->lastOverHttps);
    // Trusted, but not for this name.
    EXPECT_EQ(h.patcher->downloadString(QStringLiteral("https://localhost:%1/patchlist").arg(server.port())),
              QString());
    EXPECT_TRUE(h.log().last().details.contains("SSL")) << h.log().last().details.toStdString();
    Config::caFile.clear();
}

// Leaving during a run: the worker's transfer notices the interruption and the thread ends
// without trying again and without telling the window anything more.
TEST(Interruption, StopsTheWorkerMidTransfer) {
    HttpFixture server;
    server.serve("patchlist", {sample(4096), Mode::Silent});
    WorkerHarness h;
    Config::patchBaseUrl = server.url("");
    Config::patchListFile = "patchlist";
    h.patcher->start();
    for (int i = 0; i < 500 && server.hits("patchlist") == 0; ++i) QThread::msleep(10);
    ASSERT_EQ(server.hits("patchlist"), 1);
    QThread::msleep(200);  // well inside the transfer
    h.patcher->requestInterruption();
    const bool stopped = h.patcher->waitForEnd(5000);
    if (!stopped) h.patcher->waitForEnd();  // never leave a running thread behind
    EXPECT_TRUE(stopped) << "the worker did not stop within 5 s";
    QCoreApplication::processEvents();
    EXPECT_EQ(server.hits("patchlist"), 1);
    EXPECT_TRUE(h.signalsLike("finished").isEmpty());
    EXPECT_TRUE(h.logText().filter("Download interrotto").size() == 1)
        << h.logText().join('\n').toStdString();
    Config::patchBaseUrl.clear();
}
