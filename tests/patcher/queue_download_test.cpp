// The download queue as a pipeline: fetched several at once, installed, logged and reported in
// queue order, with the per-file retry rules, the one DNS switch and the abort.
#include "patcher/run/queue_download.h"

#include <bzlib.h>
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QThread>
#include <algorithm>
#include <functional>

#include "config/projects.h"
#include "config/translations.h"
#include "delta_frames.h"
#include "dns_fixture.h"
#include "http_fixture.h"
#include "patcher/disk/file_codec.h"
#include "patcher/net/transfer_engine.h"
#include "patcher/release/size_hints.h"
#include "patcher/run/run_report.h"
#include "worker_harness.h"

using Mode = HttpFixture::Mode;

namespace {

QByteArray sample(int size, int seed) {
    QByteArray out(size, '\0');
    for (int i = 0; i < size; ++i) out[i] = static_cast<char>(i * 31 + i / 7 + seed);
    return out;
}

QByteArray bzip(const QByteArray& data) {
    QByteArray packed(data.size() + data.size() / 50 + 1024, '\0');
    unsigned len = packed.size();
    BZ2_bzBuffToBuffCompress(packed.data(), &len, const_cast<char*>(data.constData()), data.size(), 9, 0, 0);
    packed.resize(len);
    return packed;
}

QString crc_of(const QByteArray& data) {
    QTemporaryDir dir;
    write_file(dir.filePath("f"), data);
    return fingerprint_text(*crc32_of_file(dir.filePath("f")));
}

// Every file under the working folder but the log, sorted: what the run left on disk.
QStringList files_here() {
    QStringList out;
    QDirIterator it(".", QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) out << QDir(".").relativeFilePath(it.next());
    out.removeAll("patch.log");
    out.sort();
    return out;
}

QString T(const char* key, const QVariantList& args = {}) {
    return format_text(fixed_text(QLatin1String(key)), args);
}

// A velk client with an empty folder: each file of `files` is listed with its CRC-32 and served
// (".exe" and packs as ".bz"), by `route` when given.
struct QueueRun {
    HttpFixture server;
    WorkerHarness h;
    PatchList list;

    QueueRun() {
        Config::load(*find_project("velk"));
        Config::multiLanguage = false;
        Config::clientRepair = false;
        Config::fallbackDnsServers = QStringList{QStringLiteral("127.0.0.1:9")};
        h.patcher->setTransferTimeouts(2000, 1000);
    }
    // Serves `content` for the listed `name` under the route's mode; returns the queue name.
    QString add(const QString& name, const QByteArray& content, HttpFixture::Route route = {}) {
        const bool packed = name.endsWith(".exe") || name.endsWith(".dll") || name.endsWith(".kpk");
        const QString served = packed ? name + ".bz" : name;
        route.body = packed ? bzip(content) : content;
        server.serve(served, route);
        list.insert(name, crc_of(content));
        return served;
    }
    // `name` is on disk as `old` and listed as `next`; with `delta`, the index names a frame
    // that turns one into the other. Plain names only (a ".bz" delta is of the unpacked file).
    // `frameRoute` serves the frame (its body is set here unless given).
    void addChanged(const QString& name, const QByteArray& old, const QByteArray& next, bool delta,
                    HttpFixture::Route frameRoute = {}) {
        write_file(name, old);
        add(name, next);
        if (!delta) return;
        const QString frame = name + ".zst";
        if (frameRoute.body.isEmpty()) frameRoute.body = make_delta(old, next);
        server.serve("deltas/" + frame, frameRoute);
        deltaIndex += (name + "\t" + crc_of(old) + "\t" + crc_of(next) + "\t" + frame + "\n").toUtf8();
    }
    bool run() {
        if (!deltaIndex.isEmpty()) server.serve("deltas/index", deltaIndex);
        h.patcher->patchFile = list;
        return h.patcher->updateFiles(server.url(""));
    }
    QByteArray deltaIndex;
    // The lines of the queue's files (the check's own and the index of deltas' left out).
    QStringList downloadLines() const {
        QStringList out;
        for (const QString& l : h.logText())
            if (!l.contains("updateFiles: ") && !l.contains("fetchDeltaIndex: ")) out << l;
        return out;
    }
};

// The total bar by bytes: never backwards, and 100 only once the last file is installed, that
// is after the last file's statusTotal.
void expect_total_follows_bytes(const QStringList& emitted) {
    int previous = -1;
    int lastStatusTotal = -1;
    int firstHundred = -1;
    for (int i = 0; i < emitted.size(); ++i) {
        const QString& s = emitted[i];
        if (s.startsWith("statusTotal(")) lastStatusTotal = i;
        if (!s.startsWith("progressTotal(")) continue;
        const int value = s.mid(14, s.size() - 15).toInt();
        EXPECT_GE(value, previous) << s.toStdString();
        previous = value;
        if (value == 100 && firstHundred < 0) firstHundred = i;
    }
    EXPECT_EQ(previous, 100);
    EXPECT_GT(firstHundred, lastStatusTotal);
}

// Checks that every statusCurrent naming a file comes while that file is the head of the queue,
// i.e. after its statusTotal and before the next file's.
void expect_current_follows_head(const QStringList& emitted, const QStringList& queue) {
    const QString checking = "statusCurrent(" + fixed_text("status_checking_count").section('%', 0, 0);
    int head = -1;
    for (const QString& s : emitted) {
        if (head < 0 && s.startsWith(checking)) continue;  // the check's, before the queue
        if (s.startsWith("statusTotal(")) {
            ++head;
            EXPECT_EQ(s, "statusTotal(" + T("status_updating", {head + 1, queue.size()}) + ")");
        } else if (s.startsWith("statusCurrent(")) {
            ASSERT_GE(head, 0) << s.toStdString();
            EXPECT_TRUE(s.contains(queue[head] + ".") || s.contains(queue[head] + "..."))
                << s.toStdString() << " while the head is " << queue[head].toStdString();
        }
    }
}

}  // namespace

// The server answers later files first: the first two files come last, yet everything is
// installed, logged and reported in queue order.
TEST(QueueDownload, LaterFilesAnsweredFirstAreStillInstalledInQueueOrder) {
    QueueRun q;
    QStringList queue;
    QMap<QString, QByteArray> contents;
    for (int i = 0; i < 8; ++i) {
        const QString name =
            i % 3 == 0 ? QStringLiteral("bin/p%1.exe").arg(i) : QStringLiteral("data/f%1.txt").arg(i);
        contents[name] = sample(30000 + 1000 * i, i);
        HttpFixture::Route route;
        if (i < 2) route = {{}, Mode::Delayed, {}, 0, 400 - 100 * i};
        queue << q.add(name, contents[name], route);
    }
    ASSERT_TRUE(q.run());

    QStringList expectedFiles = contents.keys();
    expectedFiles.sort();
    EXPECT_EQ(files_here(), expectedFiles) << "no .bz and no temporary file is left";
    for (auto it = contents.begin(); it != contents.end(); ++it)
        EXPECT_EQ(read_file(it.key()), it.value()) << it.key().toStdString();

    QStringList totals, statuses;
    for (const QString& s : q.h.emitted) {
        if (s.startsWith("progressTotal")) totals << s;
        if (s.startsWith("statusTotal")) statuses << s;
    }
    QStringList expectedStatuses;
    for (int i = 1; i <= 8; ++i) expectedStatuses << "statusTotal(" + T("status_updating", {i, 8}) + ")";
    expect_total_follows_bytes(q.h.emitted);
    EXPECT_EQ(statuses.mid(1), expectedStatuses);  // after the check's own
    QStringList emitted = q.h.emitted;
    emitted.removeFirst();  // status_checking_files
    expect_current_follows_head(emitted, queue);

    QStringList unpacked;
    for (const QString& l : q.downloadLines()) unpacked << l;
    EXPECT_EQ(unpacked, (QStringList{"DEBUG bz2Decompress: Decompressione bin/p0.exe.bz",
                                     "DEBUG bz2Decompress: Decompressione bin/p3.exe.bz",
                                     "DEBUG bz2Decompress: Decompressione bin/p6.exe.bz"}));
}

// A file that fails for good in the middle of the queue, with transfers of later files in
// flight: the files before it are installed, nothing after it, no temporary file stays, and
// the window hears of the end once.
TEST(QueueDownload, AbortMidQueueWithTransfersInFlight) {
    QueueRun q;
    QStringList queue;
    queue << q.add("a.txt", sample(5000, 1), {{}, Mode::Delayed, {}, 0, 300});  // still running when c fails
    queue << q.add("b.exe", sample(5000, 2));
    queue << q.add("c.txt", sample(5000, 3), {{}, Mode::NotFound});
    for (int i = 0; i < 4; ++i)  // slow bodies, in flight when the run ends
        queue << q.add(QStringLiteral("later%1.dll").arg(i), sample(200000, i),
                       {{}, Mode::Slow, {}, 256, 100});
    write_file("later0.dll", "previous");

    QElapsedTimer timer;
    timer.start();
    EXPECT_FALSE(q.run());
    EXPECT_LT(timer.elapsed(), 4000) << "later transfers were waited for instead of cancelled";
    EXPECT_EQ(files_here(), (QStringList{"a.txt", "b.exe", "later0.dll"}));
    EXPECT_EQ(read_file("later0.dll"), "previous");
    EXPECT_EQ(q.server.hits("c.txt"), 5);
    EXPECT_GE(q.server.hits("later0.dll.bz"), 1) << "later files were in flight";

    EXPECT_EQ(q.h.emitted.count("finished"), 1);
    EXPECT_EQ(q.h.emitted.mid(q.h.emitted.size() - 2), (QStringList{"enableButtons", "finished"}));
    EXPECT_EQ(q.h.signalsLike("statusTotal").last(), "statusTotal(" + T("status_updating", {3, 7}) + ")");
    const QString url = q.server.url("c.txt");
    const QStringList lines = q.downloadLines();
    ASSERT_GE(lines.size(), 6);
    // The switch line comes when c's first try failed, while a still ran: before b's lines.
    EXPECT_TRUE(lines[0].startsWith("INFO downloadFile: downloadFile(" + url + ") failed: "))
        << lines[0].toStdString();
    EXPECT_EQ(lines[1], "DEBUG bz2Decompress: Decompressione b.exe.bz");
    EXPECT_EQ(lines.mid(2), (QStringList{"INFO downloadFile: Scarico c.txt da " + url + ", tentativo 1",
                                         "INFO downloadFile: Scarico c.txt da " + url + ", tentativo 2",
                                         "INFO downloadFile: Scarico c.txt da " + url + ", tentativo 3",
                                         "ERROR downloadFile: Impossibile scaricare: " + url,
                                         "CRITICAL abort: " + T("msg_error_download", {url})}));
}

// A changed index pulls its pack, which comes first, and the two go in together or not at all:
// an index answered at once waits for its pack, a pack that cannot be had keeps the old pair,
// a fetched pack waits for its index and stays out when the index fails for good, and a pair
// whose files each fail a try is still installed (the index's retry is not held back by the
// pack's).
TEST(QueueDownload, PackAndItsIndexGoInTogether) {
    const struct {
        const char* what;
        HttpFixture::Route pack, index;
        bool installed;
        int indexHits;
    } cases[] = {
        {"index answered first", {{}, Mode::Delayed, {}, 0, 300}, {}, true, 1},
        {"pack missing", {{}, Mode::NotFound}, {}, false, 1},
        {"index missing", {}, {{}, Mode::NotFound}, false, 5},
        {"each fails a try", {}, {}, true, 2},
    };
    for (const auto& c : cases) {
        QueueRun q;
        const QByteArray pack = sample(300000, 7), index = sample(3000, 8);
        write_file("x.kpk", "old pack");
        write_file("x.kix", "old index");
        HttpFixture::Route packRoute = c.pack, indexRoute = c.index;
        if (c.indexHits == 2) packRoute.failures = indexRoute.failures = 1;
        q.add("x.kpk", pack, packRoute);
        q.add("x.kix", index, indexRoute);
        EXPECT_EQ(q.run(), c.installed) << c.what << "\n" << q.h.logText().join('\n').toStdString();
        EXPECT_EQ(q.server.hits("x.kix"), c.indexHits) << c.what;
        EXPECT_EQ(files_here(), (QStringList{"x.kix", "x.kpk"})) << c.what;
        EXPECT_TRUE(read_file("x.kpk") == (c.installed ? pack : QByteArray("old pack"))) << c.what;
        EXPECT_TRUE(read_file("x.kix") == (c.installed ? index : QByteArray("old index"))) << c.what;
        const bool packFailed = c.pack.mode == Mode::NotFound;
        EXPECT_EQ(q.h.signalsLike("statusTotal").last(),
                  "statusTotal(" + T("status_updating", {packFailed ? 1 : 2, 2}) + ")")
            << c.what;
    }
}

// Several transfers failing together before any switch: the first to fail switches resolvers
// once, and its line is written then. Every try that was under way at the switch is tried again
// on the new resolvers without counting, as the first failure of a one-at-a-time run is: no
// file loses a try to another's switch. Every other line follows its file, in queue order.
TEST(QueueDownload, OneSwitchAndRetryLinesPerFile) {
    QueueRun q;
    QStringList queue;
    for (int i = 0; i < 6; ++i) {
        HttpFixture::Route route;
        route.failures = i == 0 ? 3 : 1;  // the first file fails three times
        queue << q.add(QStringLiteral("f%1.txt").arg(i), sample(2000, i), route);
    }
    ASSERT_TRUE(q.run());
    EXPECT_EQ(files_here(), queue);

    QStringList lines = q.downloadLines();
    const QStringList switches = lines.filter("overriding DNS and retrying");
    ASSERT_EQ(switches.size(), 1) << lines.join('\n').toStdString();
    lines.removeAll(switches[0]);
    int file = 0;
    for (const QString& l : lines) {
        while (file < queue.size() && !l.contains(q.server.url(queue[file]))) ++file;
        ASSERT_LT(file, queue.size()) << "out of queue order: " << l.toStdString();
    }
    for (int i = 1; i < 6; ++i) {
        EXPECT_EQ(lines.filter("Scarico " + queue[i] + " ").size(), 0) << i;
        EXPECT_EQ(q.server.hits(queue[i]), 2) << i;
    }
    // The first file's try under way at the switch is not counted: its second and third
    // failures are attempts 1 and 2.
    EXPECT_EQ(lines.filter("Scarico f0.txt ").size(), 2) << lines.join('\n').toStdString();
    EXPECT_EQ(q.server.hits("f0.txt"), 4);
}

// The head file fails a try: no new transfer starts until it succeeds, the ones in flight
// finish. A head that fails for good has fetched nothing but what was in flight.
TEST(QueueDownload, NothingNewStartsWhileTheHeadIsRetried) {
    for (const bool headRecovers : {true, false}) {
        QueueRun q;
        QStringList queue;
        HttpFixture::Route head;
        if (headRecovers)
            head.failures = 2;
        else
            head.mode = Mode::NotFound;
        queue << q.add("head.txt", sample(2000, 0), head);
        for (int i = 1; i < 16; ++i)  // the first ones still in flight when the head fails
            queue << q.add(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')), sample(2000, i),
                           i < QueueDownload::PARALLEL ? HttpFixture::Route{{}, Mode::Delayed, {}, 0, 300}
                                                       : HttpFixture::Route{});
        EXPECT_EQ(q.run(), headRecovers);
        EXPECT_EQ(q.server.hits("head.txt"), headRecovers ? 3 : 5);
        for (int i = 1; i < 16; ++i) {
            const int hits = q.server.hits(queue[i]);
            // A request started before the head's failure may still be on its way to the server
            // when a head that never recovers ends the run, so it may arrive or not.
            if (i < QueueDownload::PARALLEL && !headRecovers)
                EXPECT_LE(hits, 1) << queue[i].toStdString() << ": in flight before the failure";
            else if (i < QueueDownload::PARALLEL)
                EXPECT_EQ(hits, 1) << queue[i].toStdString() << ": in flight before the failure";
            else
                EXPECT_EQ(hits, headRecovers ? 1 : 0) << queue[i].toStdString();
        }
        EXPECT_EQ(files_here().size(), headRecovers ? 16 : 0);
    }
}

// The head is a pack still on its way when its index fails a try: no later file is asked for
// until the index is fetched, and an index that never comes ends the run having fetched nothing
// later but what was in flight. (Only the head's own failures used to hold the queue back: the
// index's 404s let ten to forty later files be fetched and thrown away.)
TEST(QueueDownload, NothingNewStartsWhileTheHeadsIndexIsRetried) {
    for (const bool indexRecovers : {true, false}) {
        QueueRun q;
        write_file("x.kpk", "old pack");
        write_file("x.kix", "old index");
        // Each of the index's failures takes a while, so later files finish meanwhile.
        HttpFixture::Route index{{}, indexRecovers ? Mode::Normal : Mode::NotFound, {}, 0, 300};
        if (indexRecovers) index.failures = 2;
        q.add("x.kpk", sample(300000, 7), HttpFixture::Route{{}, Mode::Delayed, {}, 0, 800});
        q.add("x.kix", sample(3000, 8), index);
        QStringList later;
        for (int i = 1; i < 40; ++i)
            later << q.add(QStringLiteral("f%1.txt").arg(i, 2, 10, QLatin1Char('0')), sample(2000, i),
                           HttpFixture::Route{{}, Mode::Delayed, {}, 0, 100});
        EXPECT_EQ(q.run(), indexRecovers) << q.h.logText().join('\n').toStdString();
        const QStringList requests = q.server.requests();
        ASSERT_EQ(requests.count("x.kix"), indexRecovers ? 3 : 5) << requests.join(' ').toStdString();
        // From the index's second request (its first failure just answered) on, until it is
        // fetched, only the pair is asked for; after the index's last failure nothing more is.
        const int firstRetry = requests.indexOf("x.kix", requests.indexOf("x.kix") + 1);
        const int end = indexRecovers ? requests.lastIndexOf("x.kix") : requests.size();
        for (int i = firstRetry; i < end; ++i)
            EXPECT_TRUE(requests[i] == "x.kix" || requests[i] == "x.kpk.bz")
                << "asked for while the index was retried: " << requests.join(' ').toStdString();
        EXPECT_EQ(files_here().size(), indexRecovers ? 41 : 2);
    }
}

// The DNS switch line is written when the switch happens, even when the file that caused it
// never reaches the head because an earlier file ends the run; the earlier file, whose try was
// under way at the switch, still gets all its tries.
TEST(QueueDownload, SwitchLineIsWrittenWhenItHappens) {
    QueueRun q;
    q.h.patcher->setTransferTimeouts(2000, 300);
    q.add("first.txt", sample(50000, 1), {{}, Mode::Silent});
    HttpFixture::Route second;
    second.failures = 1;
    q.add("second.txt", sample(2000, 2), second);
    EXPECT_FALSE(q.run());
    const QString firstUrl = q.server.url("first.txt"), secondUrl = q.server.url("second.txt");
    EXPECT_EQ(q.server.hits("first.txt"), 5);
    const QStringList lines = q.downloadLines();
    ASSERT_EQ(lines.size(), 6) << lines.join('\n').toStdString();
    EXPECT_EQ(lines[0], "INFO downloadFile: downloadFile(" + secondUrl +
                            ") failed: HTTP status 404; overriding DNS and retrying");
    EXPECT_EQ(lines.mid(1, 3),
              (QStringList{"INFO downloadFile: Scarico first.txt da " + firstUrl + ", tentativo 1",
                           "INFO downloadFile: Scarico first.txt da " + firstUrl + ", tentativo 2",
                           "INFO downloadFile: Scarico first.txt da " + firstUrl + ", tentativo 3"}));
    EXPECT_EQ(lines[4], "ERROR downloadFile: Impossibile scaricare: " + firstUrl);
}

// A complete body that does not unpack ends the run at once, without retries, as before.
TEST(QueueDownload, BodyThatDoesNotUnpackAborts) {
    QueueRun q;
    q.add("a.txt", sample(1000, 1));
    q.list.insert("broken.exe", "00000000");
    q.server.serve("broken.exe.bz", QByteArray("this is not bzip2 data at all"));
    q.add("c.txt", sample(1000, 3), {{}, Mode::Delayed, {}, 0, 200});
    write_file("broken.exe", "previous");
    EXPECT_FALSE(q.run());
    EXPECT_EQ(q.server.hits("broken.exe.bz"), 1);
    EXPECT_EQ(files_here(), (QStringList{"a.txt", "broken.exe"}));
    EXPECT_EQ(read_file("broken.exe"), "previous");
    const QStringList lines = q.downloadLines();
    ASSERT_GE(lines.size(), 2);
    EXPECT_EQ(lines[lines.size() - 2], "ERROR bz2Decompress: Impossibile estrarre broken.exe.bz");
    EXPECT_EQ(lines.last(), "CRITICAL abort: " + T("msg_error_extract", {"broken.exe.bz"}));
    EXPECT_TRUE(q.h.emitted.contains("statusCurrent(" + T("status_extracting", {"broken.exe.bz"}) + ")"));
    EXPECT_EQ(q.h.emitted.count("finished"), 1);
}

// Leaving mid-queue: transfers stop, temporary files go, the window is told nothing more.
TEST(QueueDownload, InterruptionMidQueue) {
    QueueRun q;
    QByteArray listText =
        "Version\t0\nNewPatchUrl\thttp://127.0.0.1:9/n.exe\n"
        "NewScriptUrl\thttp://127.0.0.1:9/n.bat\nPatchUrl\t" +
        q.server.url("").toUtf8() + "\n";
    for (int i = 0; i < 4; ++i) {
        const QString name = QStringLiteral("big%1.dll").arg(i);
        q.add(name, sample(400000, i), {{}, Mode::Slow, {}, 256, 50});
        listText += name.toUtf8() + "\t" + q.list.value(name)->toUtf8() + "\n";
    }
    q.server.serve("patchlist", listText);
    Config::patchBaseUrl = q.server.url("");
    Config::patchListFile = "patchlist";
    q.h.patcher->start();
    for (int i = 0; i < 500 && q.server.hits("big3.dll.bz") == 0; ++i) QThread::msleep(10);
    ASSERT_EQ(q.server.hits("big3.dll.bz"), 1);
    QThread::msleep(200);  // well inside the transfers
    QElapsedTimer timer;
    timer.start();
    q.h.patcher->requestInterruption();
    const bool stopped = q.h.patcher->waitForEnd(5000);
    if (!stopped) q.h.patcher->waitForEnd();
    EXPECT_LT(timer.elapsed(), 1500);
    QCoreApplication::processEvents();
    EXPECT_TRUE(files_here().isEmpty()) << files_here().join(' ').toStdString();
    EXPECT_TRUE(q.h.signalsLike("finished").isEmpty());
    EXPECT_EQ(q.h.logText().filter("Download interrotto").size(), 1);
    Config::patchBaseUrl.clear();
}

// A file cut short in the queue is continued by its next try with a range request bound to the
// first answer's ETag, the rest only sent; a ".bz" body goes on through the same decoder. A file
// replaced on the server meanwhile comes whole and is installed from its first byte. A continued
// part cut again is continued again. The retry lines are those of any failure, and what is
// installed meets the list's value.
TEST(QueueDownload, CutFilesAreContinuedByARangeRequest) {
    // Bytes bzip2 cannot shrink, so the packed body spans blocks and the cut falls inside one.
    auto noise = [](int size, quint32 seed) {
        QByteArray out(size, '\0');
        for (int i = 0; i < size; ++i) {
            seed = seed * 1664525u + 1013904223u;
            out[i] = static_cast<char>(seed >> 24);
        }
        return out;
    };
    struct Case {
        const char* name;
        bool replaced;  // the server's file changes after the first cut
        int cuts;
    };
    const std::vector<Case> cases = {{"plain.txt", false, 1}, {"pack.dll", false, 1},
                                     {"plain.txt", true, 1},  {"pack.dll", true, 1},
                                     {"plain.txt", false, 2}, {"pack.dll", false, 2}};
    for (const Case& c : cases) {
        const std::string what = std::string(c.name) + (c.replaced ? ", replaced" : ", same file") + ", " +
                                 std::to_string(c.cuts) + " cuts";
        QueueRun q;
        const QByteArray first = noise(1200 * 1024, 1), later = noise(1200 * 1024, 2);
        const bool packed = QString(c.name).endsWith(".dll");
        HttpFixture::Route route{{}, Mode::Resumable};
        route.etag = "\"v1\"";
        route.cuts = c.cuts;
        if (c.replaced) {
            route.laterEtag = "\"v2\"";
            route.laterBody = packed ? bzip(later) : later;
        }
        const QString served = q.add(c.name, first, route);
        const QByteArray installed = c.replaced ? later : first;
        q.list.insert(c.name, crc_of(installed));
        write_file(c.name, "previous");

        ASSERT_TRUE(q.run()) << what;
        EXPECT_EQ(read_file(c.name), installed) << what;
        EXPECT_EQ(files_here(), QStringList{c.name}) << what;
        const QByteArray body = packed ? bzip(first) : first;
        const QVector<HttpFixture::RangeRequest> requests = q.server.rangeRequests(served);
        ASSERT_EQ(requests.size(), c.cuts + 1) << what;
        EXPECT_EQ(requests[0].range, "") << what;
        qint64 had = 0;  // what the tries before received
        for (int i = 0; i < c.cuts; ++i) {
            EXPECT_GT(requests[i].bodyBytes, 0) << what << " try " << i;
            had += requests[i].bodyBytes;
            EXPECT_LT(had, body.size()) << what << " try " << i;
            EXPECT_EQ(requests[i + 1].range, QString("bytes=%1-").arg(had)) << what << " try " << i + 1;
            EXPECT_EQ(requests[i + 1].ifRange, "\"v1\"") << what << " try " << i + 1;
        }
        EXPECT_EQ(requests.last().status, c.replaced ? 200 : 206) << what;
        const qint64 sent = c.replaced ? route.laterBody.size() : body.size() - had;
        EXPECT_EQ(requests.last().bodyBytes, sent) << what;

        const QStringList lines = q.downloadLines();
        EXPECT_EQ(lines.filter("overriding DNS and retrying").size(), 1) << what;
        EXPECT_EQ(lines.filter("tentativo").size(), c.cuts - 1) << what;
    }
}

// A release where every file changed a little and all but one come as deltas: the file without
// one, late in the queue, makes the queue fetch ahead again after the head went far past what
// was fetched ahead. No file installed by its delta is fetched whole too, no delta twice.
TEST(QueueDownload, FilesInstalledByDeltaAreNeverFetchedWhole) {
    QueueRun q;
    const int count = 300, whole = 250;
    QMap<QString, QByteArray> installed;
    for (int i = 0; i < count; ++i) {
        const QString name = QStringLiteral("data/f%1.bin").arg(i, 3, 10, QLatin1Char('0'));
        const QByteArray old = noise(4096 + 37 * i, static_cast<unsigned>(i));
        QByteArray next = old;
        next.replace(100, 8, "release2");
        q.addChanged(name, old, next, i != whole);
        installed[name] = next;
    }
    ASSERT_TRUE(q.run()) << q.h.logText().join('\n').toStdString();
    for (auto it = installed.begin(); it != installed.end(); ++it) {
        const int i = it.key().mid(6, 3).toInt();
        EXPECT_EQ(read_file(it.key()), it.value()) << i;
        EXPECT_EQ(q.server.hits(it.key()), i == whole ? 1 : 0) << i << ": fetched whole";
        if (i != whole) {
            EXPECT_EQ(q.server.hits("deltas/" + it.key() + ".zst"), 1) << i;
        }
    }
    EXPECT_EQ(q.h.logText().filter(" aggiornato con il delta ").size(), count - 1);
    EXPECT_EQ(q.h.signalsLike("statusTotal").last(),
              "statusTotal(" + T("status_updating", {count, count}) + ")");
}

// Deltas are transfers like any other: fetched ahead, several at once, while the head's own is
// still on its way. One that fails (missing, corrupt, a result that is not the listed file) is
// followed by the whole file through the same engine, with one INFO line and no retry counted.
TEST(QueueDownload, DeltasTravelTogetherAndFallBackToTheWholeFile) {
    QueueRun q;
    enum Fault { None, Missing, Corrupt, OtherResult };
    const std::vector<Fault> faults = {None, None, Missing,     None, Corrupt,
                                       None, None, OtherResult, None, None};
    for (int i = 0; i < static_cast<int>(faults.size()); ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        const QByteArray old = noise(20000, static_cast<unsigned>(i));
        QByteArray next = old;
        next.replace(5000, 7, "changed");
        HttpFixture::Route frame{{}, Mode::Delayed, {}, 0, 200};
        if (faults[i] == Missing) frame.mode = Mode::NotFound;
        if (faults[i] == Corrupt) frame.body = make_delta(old, next).left(30) + noise(200, 9);
        if (faults[i] == OtherResult) frame.body = make_delta(old, QByteArray(next).replace(0, 5, "other"));
        q.addChanged(name, old, next, true, frame);
        EXPECT_EQ(q.server.hits(name), 0);
    }
    ASSERT_TRUE(q.run()) << q.h.logText().join('\n').toStdString();
    EXPECT_GE(q.server.peakConcurrent(), 2) << "deltas were fetched one at a time";
    const QStringList lines = q.downloadLines();
    for (int i = 0; i < static_cast<int>(faults.size()); ++i) {
        const QString name = QStringLiteral("f%1.bin").arg(i);
        EXPECT_EQ(q.server.hits("deltas/" + name + ".zst"), 1) << i;
        EXPECT_EQ(q.server.hits(name), faults[i] == None ? 0 : 1) << i;
        EXPECT_EQ(lines.filter("INFO installByDelta: Delta per " + name + " non applicato").size(),
                  faults[i] == None ? 0 : 1)
            << i;
        EXPECT_EQ(lines.filter("INFO installByDelta: " + name + " aggiornato con il delta ").size(),
                  faults[i] == None ? 1 : 0)
            << i;
    }
    EXPECT_TRUE(lines.filter("tentativo").isEmpty()) << "a failed delta costs no retry";
    EXPECT_TRUE(lines.filter("overriding DNS").isEmpty()) << "nor a switch of resolvers";
    EXPECT_EQ(files_here().size(), static_cast<int>(faults.size())) << files_here().join(' ').toStdString();
}

// A file the game holds open (here a running program) fails its tries before its delta is
// fetched, as its download does; nothing is fetched for it.
TEST(QueueDownload, DeltaOfAFileInUseIsNotFetched) {
    QueueRun q;
    const QByteArray old = read_file("/bin/sleep");
    ASSERT_FALSE(old.isEmpty());
    QByteArray next = old;
    next.replace(old.size() / 2, 7, "changed");
    q.addChanged("game.bin", old, next, true);
    QFile("game.bin").setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    QProcess game;
    game.start("./game.bin", {"30"});
    ASSERT_TRUE(game.waitForStarted());
    EXPECT_FALSE(q.run());
    game.kill();
    game.waitForFinished();
    EXPECT_EQ(q.server.hits("deltas/game.bin.zst"), 0);
    EXPECT_EQ(q.server.hits("game.bin"), 0);
    const QVector<LogLine> log = q.h.log();
    ASSERT_GE(log.size(), 2);
    EXPECT_EQ(log[log.size() - 2].message, "Impossibile scaricare: " + q.server.url("game.bin"));
    EXPECT_TRUE(log[log.size() - 2].details.contains("text file busy"))
        << log[log.size() - 2].details.toStdString();
    EXPECT_TRUE(read_file("game.bin") == old);
}

// A later file that fails for good (here one the signed manifest does not name) stops what comes
// after it, never the files before it: the head still gets its next tries and is installed, and
// the run ends at the refused file.
TEST(QueueDownload, ALaterFailureKeepsNoEarlierFileFromItsTries) {
    QueueRun q;
    HttpFixture::Route head;
    head.failures = 2;
    const QByteArray content = sample(3000, 1);
    q.add("head.txt", content, head);
    std::vector<QueueDownload::Item> items;
    items.push_back(plan_queue_item("head.txt", q.server.url("head.txt")));
    items.back().plan.expected.crc = *q.list.value("head.txt");
    items.push_back(plan_queue_item("refused.txt", q.server.url("refused.txt")));
    items.back().refusal = "the signed manifest names no such file";
    TransferEngine engine;
    EXPECT_FALSE(QueueDownload(*q.h.patcher, engine, std::move(items)).run());
    EXPECT_EQ(q.server.hits("head.txt"), 3);
    EXPECT_EQ(read_file("head.txt"), content);
    EXPECT_EQ(q.server.hits("refused.txt"), 0);
    EXPECT_EQ(q.h.logText().last(),
              "CRITICAL abort: " + T("msg_error_download", {q.server.url("refused.txt")}));
}

namespace {

// The queue's files as given to the queue itself, each with the list's CRC-32 and, when `sizes`
// says so, its signed size.
std::vector<QueueDownload::Item> items_of(const QueueRun& q, const QStringList& served,
                                          const QVector<qint64>& sizes = {}) {
    std::vector<QueueDownload::Item> items;
    for (int i = 0; i < served.size(); ++i) {
        items.push_back(plan_queue_item(served[i], q.server.url(served[i])));
        items.back().plan.expected.crc = q.list.value(items.back().plan.target);
        if (i < sizes.size()) items.back().plan.expected.size = sizes[i];
    }
    return items;
}

int total_value(const QString& signal) {
    return signal.mid(14, signal.size() - 15).toInt();
}

}  // namespace

// The total bar follows the bytes of files fetched together: never backwards, each file's share
// reached before the next file is named, and 100 only once the last file is installed.
TEST(QueueDownload, TotalBarFollowsBytes) {
    struct Case {
        const char* what;
        QVector<int> sizes;  // plain files with signed sizes
        int slow = -1;       // the file served in small pieces, if any
    };
    const std::vector<Case> cases = {
        {"one file, served slowly", {300000}, 0},
        {"a big file first, small ones after", {600000, 4000, 4000, 4000, 4000, 4000}},
        {"small files first, a big one last", {4000, 4000, 4000, 600000}},
        {"mixed sizes, the big one slow", {3000, 300000, 40000, 500000, 1000, 2}, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRun q;
        QStringList served;
        QVector<qint64> sizes;
        qint64 all = 0;
        for (int i = 0; i < c.sizes.size(); ++i) {
            HttpFixture::Route route;
            if (i == c.slow) route = {{}, Mode::Slow, {}, 8192, 20};
            served << q.add(QStringLiteral("f%1.bin").arg(i), sample(c.sizes[i], i), route);
            sizes << c.sizes[i];
            all += c.sizes[i];
        }
        TransferEngine engine;
        ASSERT_TRUE(QueueDownload(*q.h.patcher, engine, items_of(q, served, sizes)).run());

        int previous = -1, file = 0, between = 0;
        qint64 before = 0;  // the bytes of the files up to the one named now
        for (const QString& s : q.h.emitted) {
            if (s.startsWith("statusTotal(")) {
                // The file before this one is installed: its share is shown.
                EXPECT_GE(previous, static_cast<int>(100 * before / all)) << s.toStdString();
                EXPECT_EQ(s, "statusTotal(" + T("status_updating", {file + 1, served.size()}) + ")");
                before += c.sizes[file++];
            } else if (s.startsWith("progressTotal(")) {
                const int value = total_value(s);
                EXPECT_GE(value, previous) << s.toStdString();
                EXPECT_TRUE(value < 100 || file == served.size()) << "100 before the last file";
                if (value > 0 && value < 99) ++between;
                previous = value;
            }
        }
        EXPECT_EQ(file, served.size());
        EXPECT_EQ(previous, 100);
        if (c.slow >= 0) {
            EXPECT_GE(between, 2) << "the bar moves while a body comes";
        }
    }
}

// The run's speed hears every transfer's own bytes: files fetched together, each only once, and
// a cut file's continued tries only the rest they receive.
TEST(QueueDownload, SpeedCountsWhatEachTransferReceived) {
    struct Case {
        const char* what;
        int files;
        int cuts;  // of the last file, continued each time
    };
    const std::vector<Case> cases = {
        {"six files at once", 6, 0}, {"one file cut once", 1, 1}, {"one file cut twice among others", 4, 2}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRun q;
        QStringList served;
        qint64 sent = 0;
        for (int i = 0; i < c.files; ++i) {
            HttpFixture::Route route;
            QByteArray content = sample(150000 + 1000 * i, i);
            if (i == c.files - 1 && c.cuts > 0) {
                route = {{}, Mode::Resumable};
                route.etag = "\"v1\"";
                route.cuts = c.cuts;
                content = noise(800000, 3);
            } else {
                sent += i % 2 ? bzip(content).size() : content.size();
            }
            served << q.add(i % 2 ? QStringLiteral("f%1.dll").arg(i) : QStringLiteral("f%1.bin").arg(i),
                            content, route);
        }
        TransferEngine engine;
        QueueDownload queue(*q.h.patcher, engine, items_of(q, served));
        ASSERT_TRUE(queue.run());
        if (c.cuts > 0) {
            const auto requests = q.server.rangeRequests(served.last());
            ASSERT_EQ(requests.size(), c.cuts + 1);
            for (const auto& r : requests) sent += r.bodyBytes;
        }
        EXPECT_EQ(queue.bytesHeard(), sent);
    }
}

// A server that answers only after a while: after five seconds without a byte the current line
// says so for the file at the head, and when the bytes come the download's own line follows.
TEST(QueueDownload, ASilentServerIsToldAfterFiveSeconds) {
    QueueRun q;
    const QStringList served = {q.add("held.bin", sample(20000, 1), {{}, Mode::Delayed, {}, 0, 5600})};
    TransferEngine engine;
    ASSERT_TRUE(QueueDownload(*q.h.patcher, engine, items_of(q, served)).run());
    const QStringList current = q.h.signalsLike("statusCurrent(");
    const int waiting = current.indexOf("statusCurrent(" + T("status_waiting", {"held.bin"}) + ")");
    ASSERT_GE(waiting, 0) << current.join('\n').toStdString();
    EXPECT_EQ(current.mid(waiting + 1).filter(T("status_waiting", {"held.bin"})).size(), 0) << "told once";
    ASSERT_GT(current.size(), waiting + 1);
    EXPECT_TRUE(
        current.last().startsWith("statusCurrent(" + fixed_text("status_downloading").section('%', 0, 0)))
        << current.last().toStdString();
}

// Each retry of the file at the head is shown with its number, the file's number of tries and
// the reason in short; a later file's retries are not. A file that fails for good ends the run
// with a sentence naming it and why, the URL beside it. Each names the file as its download line
// does: a packed one as it travels.
TEST(QueueDownload, RetriesAndTheAbortAreToldInWords) {
    using Retry = std::pair<int, int>;  // try k of n
    struct Case {
        const char* what;
        std::function<QStringList(QueueRun&)> serve;  // the queue, served
        QString shown;                                // the file the lines name
        FailureKind kind;
        QVector<Retry> retries;
        bool aborts;
        int stallMs = 1000;
    };
    const std::vector<Case> cases = {
        {"not found twice, then found",
         [](QueueRun& q) {
             HttpFixture::Route route;
             route.failures = 2;
             return QStringList{q.add("head.txt", sample(2000, 1), route), q.add("b.txt", sample(2000, 2))};
         },
         "head.txt",
         FailureKind::NotFound,
         {{2, 5}, {3, 5}},
         false},
        {"not found at all",
         [](QueueRun& q) {
             return QStringList{q.add("head.txt", sample(2000, 1), {{}, Mode::NotFound})};
         },
         "head.txt",
         FailureKind::NotFound,
         {{2, 5}, {3, 5}, {4, 5}, {5, 5}},
         true},
        {"not found, the resolvers switched before: no uncounted try",
         [](QueueRun& q) {
             q.h.patcher->_dns_overridden = true;
             return QStringList{q.add("head.txt", sample(2000, 1), {{}, Mode::NotFound})};
         },
         "head.txt",
         FailureKind::NotFound,
         {{2, 4}, {3, 4}, {4, 4}},
         true},
        {"a server that stops sending",
         [](QueueRun& q) {
             return QStringList{q.add("pack.dll", sample(90000, 1), {{}, Mode::Silent})};
         },
         "pack.dll.bz",  // as its download line names it
         FailureKind::TooSlow,
         {{2, 5}, {3, 5}, {4, 5}, {5, 5}},
         true,
         300},
        {"a later file not found, its retries not shown",
         [](QueueRun& q) {
             return QStringList{q.add("head.txt", sample(2000, 1), {{}, Mode::Delayed, {}, 0, 300}),
                                q.add("later.txt", sample(2000, 2), {{}, Mode::NotFound})};
         },
         "later.txt",
         FailureKind::NotFound,
         {},
         true},
        {"a body that does not unpack",
         [](QueueRun& q) {
             q.list.insert("broken.exe", "00000000");
             q.server.serve("broken.exe.bz", QByteArray("this is not bzip2 data at all"));
             return QStringList{"broken.exe.bz"};
         },
         "broken.exe.bz",
         FailureKind::Mismatch,
         {},
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRun q;
        const QStringList served = c.serve(q);
        QStringList sentences;
        QObject::connect(&q.h.comm, &PatcherCommunication::abortExplained,
                         [&](const KeyedText& sentence, const QString& detail) {
                             sentences << render_text(sentence) + " | " + detail;
                         });
        TransferEngine engine;
        TransferTypes::Limits limits;
        limits.stallMs = c.stallMs;
        engine.setLimits(limits);
        EXPECT_EQ(QueueDownload(*q.h.patcher, engine, items_of(q, served)).run(), !c.aborts);

        QStringList expected;
        for (const Retry& r : c.retries)
            expected << "statusCurrent(" + render_text(retry_line(r.first, r.second, c.shown, c.kind)) + ")";
        const QString retrying = fixed_text("status_retrying").section('(', 0, 0);
        EXPECT_EQ(q.h.signalsLike("statusCurrent(" + retrying), expected);
        const QString url = q.server.url(served.filter(c.shown).value(0));
        EXPECT_EQ(sentences, c.aborts
                                 ? QStringList{render_text(abort_sentence(c.shown, c.kind)) + " | " + url}
                                 : QStringList{});
    }
}

// A busy server answering 503 is given the time it asks for (Retry-After, in seconds or as a
// date) or the back-off, whichever is longer, and the window counts the wait down; the run
// completes. Spacing is checked from the server's side, as lower bounds.
TEST(QueueDownload, ABusyServerIsWaitedFor) {
    QueueRun q;
    Config::retryWaitMs = 1000;
    HttpFixture::Route asks;
    asks.busy = 2;
    asks.retryAfter = "2";
    HttpFixture::Route pastDate;
    pastDate.busy = 1;
    pastDate.retryAfter = "Wed, 21 Oct 2015 07:28:00 GMT";
    const QStringList served{q.add("head.txt", sample(2000, 1), asks),
                             q.add("b.txt", sample(2000, 2), pastDate)};
    TransferEngine engine;
    ASSERT_TRUE(QueueDownload(*q.h.patcher, engine, items_of(q, served)).run());

    const QVector<qint64> head = q.server.arrivals("head.txt"), later = q.server.arrivals("b.txt");
    ASSERT_EQ(head.size(), 3);
    EXPECT_GE(head[1] - head[0], 1990);
    EXPECT_GE(head[2] - head[1], 1990);
    ASSERT_EQ(later.size(), 2);
    EXPECT_GE(later[1] - later[0], 740);  // a quarter under the first back-off at most
    EXPECT_FALSE(q.h.signalsLike("statusCurrent(" + render_text(busy_line(2))).isEmpty());
}

// While every file's size is known the total line adds the bytes done of the total (and, once
// the run has a speed, the time left), and is cleared at the end; without the sizes it adds
// nothing.
TEST(QueueDownload, TheTotalLineAddsTheBytesWhileTheSizeIsKnown) {
    for (const bool signedSizes : {true, false}) {
        SCOPED_TRACE(signedSizes);
        QueueRun q;
        QStringList added;
        QObject::connect(&q.h.comm, &PatcherCommunication::statusLeft,
                         [&](const KeyedText& t) { added << (t.isEmpty() ? QString() : render_text(t)); });
        QStringList served;
        QVector<qint64> sizes;
        for (int i = 0; i < 3; ++i) {
            served << q.add(QStringLiteral("f%1.txt").arg(i), sample(300000, i), {{}, Mode::NoLength});
            sizes << 300000;
        }
        TransferEngine engine;
        ASSERT_TRUE(
            QueueDownload(*q.h.patcher, engine, items_of(q, served, signedSizes ? sizes : QVector<qint64>{}))
                .run());
        if (!signedSizes) {
            EXPECT_TRUE(added.isEmpty()) << added.join('|').toStdString();
            continue;
        }
        ASSERT_GE(added.size(), 2);
        // 900000 bytes: "x di 878.9 KB" in the fixed texts of a single-language edition.
        EXPECT_TRUE(added.first().endsWith(" di 878.9 KB")) << added.first().toStdString();
        for (const QString& a : added.mid(0, added.size() - 1))
            EXPECT_TRUE(a.contains(" di 878.9 KB")) << a.toStdString();
        EXPECT_EQ(added.last(), QString());
    }
}

// release.json's sizes: whole numbers of bytes by name; anything else gives no hint.
TEST(SizeHints, OnlyWholeSizesAreTaken) {
    struct Case {
        const char* what;
        QByteArray json;
        QHash<QString, qint64> hints;
    };
    const std::vector<Case> cases = {
        {"as patchtool writes it",
         R"({"project": "velk", "version": 3, "sizes": {"a.txt": 12, "lib/b.dll": 0, "c d.kpk": 4294967296}})",
         {{"a.txt", 12}, {"lib/b.dll", 0}, {"c d.kpk", 4294967296LL}}},
        {"entries that are no size",
         R"({"sizes": {"neg": -1, "frac": 1.5, "text": "12", "null": null, "huge": 1e300, "ok": 7}})",
         {{"ok", 7}}},
        {"no sizes", R"({"project": "velk"})", {}},
        {"sizes not an object", R"({"sizes": [1, 2]})", {}},
        {"not JSON", "sizes: a.txt 12", {}},
        {"empty", "", {}},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_size_hints(c.json), c.hints) << c.what;
}

// An unkeyed release's sizes weigh the total bar from the start: a big file that has not begun
// counts as what it is, so the small files before it move the bar a little, where without
// hints they took it near the end, where it stood until the big one was in. Hints far off the
// mark change nothing else: every file is checked by the list and installed.
TEST(QueueDownload, AnUnsignedReleasesSizesWeighTheBarAsHints) {
    const int bigSize = 2000000;
    struct Case {
        const char* what;
        std::function<QByteArray(const QStringList& small)> hints;  // empty: none served
        int atMostBefore;  // the bar before the big file's first byte
        int atLeastBefore;
    };
    const std::vector<Case> cases = {
        {"right sizes",
         [&](const QStringList& small) {
             QByteArray json = R"({"sizes": {"big.dll": )" + QByteArray::number(bigSize);
             for (const QString& s : small) json += ", \"" + s.toUtf8() + "\": 1000";
             return json + "}}";
         },
         5, 0},
        {"no release.json", {}, 100, 50},
        {"far off",
         [](const QStringList& small) {
             QByteArray json = R"({"sizes": {"big.dll": 1)";
             for (const QString& s : small) json += ", \"" + s.toUtf8() + "\": 1000000000000";
             return json + "}}";
         },
         100, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRun q;
        QStringList small;
        for (int i = 0; i < 8; ++i) {
            small << QStringLiteral("s%1.txt").arg(i);
            q.add(small.back(), sample(1000, i));
        }
        // Its answer comes once the small files are in, and before the silence counts as a failure.
        q.h.patcher->setTransferTimeouts(2000, 10000);
        q.add("big.dll", sample(bigSize, 99), {{}, Mode::Delayed, {}, 0, 4000});
        if (c.hints) q.server.serve("release.json", c.hints(small));
        ASSERT_TRUE(q.run()) << q.h.logText().join('\n').toStdString();
        EXPECT_EQ(read_file("big.dll"), sample(bigSize, 99));
        for (int i = 0; i < 8; ++i) EXPECT_EQ(read_file(small[i]), sample(1000, i));

        // The bar as the big file reaches the head, long before its answer.
        int before = -1;
        bool bigAtHead = false;
        for (const QString& s : q.h.emitted) {
            bigAtHead = s == "statusTotal(" + T("status_updating", {9, 9}) + ")";
            if (bigAtHead) break;
            if (s.startsWith("progressTotal(")) before = total_value(s);
        }
        EXPECT_TRUE(bigAtHead);
        EXPECT_LE(before, c.atMostBefore);
        EXPECT_GE(before, c.atLeastBefore);
    }
}

namespace {

const QString LOOKED_UP = QStringLiteral("patch.example.test");
const QString SLOW_NAME = QStringLiteral("slow.example.test");

// The fallback servers are `dns` alone; the system's resolver fails every lookup, counted.
std::shared_ptr<int> fail_system_lookups(const ScriptedDns& dns) {
    Config::fallbackDnsServers = QStringList{dns.server()};
    auto calls = std::make_shared<int>(0);
    dns::set_system_resolver([calls](const QString&, int) {
        ++*calls;
        dns::Lookup failed;
        failed.error = QStringLiteral("Temporary failure in name resolution");
        return failed;
    });
    return calls;
}

QueueDownload::Item item_at(const QueueRun& q, const QString& host, const QString& name) {
    QueueDownload::Item item =
        plan_queue_item(name, QStringLiteral("http://%1:%2/%3").arg(host).arg(q.server.port()).arg(name));
    item.plan.expected.crc = q.list.value(name);
    return item;
}

QString switch_line(const QString& host) {
    return "INFO _ensure_resolves: DNS lookup failed for " + host +
           ": Temporary failure in name resolution. Overriding DNS and retrying.";
}

}  // namespace

// After the switch, a host is looked up once for the run however many files come from it, in one
// queue (several at once) or in many queues of one (the list, the manifest, each self-update file).
TEST(QueueDownload, OneLookupPerHostAfterTheSwitch) {
    struct Case {
        const char* what;
        int queues;  // the files split evenly over them
    };
    const std::vector<Case> cases = {{"one queue of 40 files", 1}, {"40 queues of one file", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QueueRun q;
        ScriptedDns dns({LOOKED_UP});
        const std::shared_ptr<int> systemCalls = fail_system_lookups(dns);
        const int files = 40;
        for (int i = 0; i < files; ++i) q.add(QStringLiteral("f%1.txt").arg(i), sample(2000, i));
        TransferEngine engine;
        for (int queue = 0; queue < c.queues; ++queue) {
            std::vector<QueueDownload::Item> items;
            for (int i = queue * files / c.queues; i < (queue + 1) * files / c.queues; ++i)
                items.push_back(item_at(q, LOOKED_UP, QStringLiteral("f%1.txt").arg(i)));
            ASSERT_TRUE(QueueDownload(*q.h.patcher, engine, std::move(items)).run())
                << q.h.logText().join('\n').toStdString();
        }
        for (int i = 0; i < files; ++i) {
            EXPECT_EQ(read_file(QStringLiteral("f%1.txt").arg(i)), sample(2000, i)) << i;
            EXPECT_EQ(q.server.hits(QStringLiteral("f%1.txt").arg(i)), 1) << i;
        }
        EXPECT_EQ(dns.queries(LOOKED_UP), 1);
        EXPECT_EQ(*systemCalls, 1);
        EXPECT_EQ(q.h.logText().filter("DNS lookup failed"), QStringList{switch_line(LOOKED_UP)});
    }
}

// A name slow to answer holds up the files of its host only: the other host's file is fetched
// whole while that lookup waits (its answer is held until then, or until its limit runs out).
TEST(QueueDownload, ASlowLookupHoldsUpOnlyItsHost) {
    QueueRun q;
    ScriptedDns dns({SLOW_NAME, LOOKED_UP});
    fail_system_lookups(dns);
    const QByteArray first = sample(3000, 1);
    const QByteArray other = sample(256 * 1024, 2);
    q.add("first.dat", first);
    q.add("other.dat", other);
    dns.gate(SLOW_NAME, [size = other.size()] {
        const QFileInfoList parts =
            QDir(".").entryInfoList({QStringLiteral("other.dat.*")}, QDir::Files | QDir::Hidden);
        return std::any_of(parts.begin(), parts.end(),
                           [size](const QFileInfo& f) { return f.size() == size; });
    });
    std::vector<QueueDownload::Item> items;
    items.push_back(item_at(q, SLOW_NAME, "first.dat"));
    items.push_back(item_at(q, LOOKED_UP, "other.dat"));
    TransferEngine engine;
    ASSERT_TRUE(QueueDownload(*q.h.patcher, engine, std::move(items)).run())
        << q.h.logText().join('\n').toStdString();
    EXPECT_EQ(dns.gatedAnswers(), std::vector<bool>{true})
        << "the slow name was answered when its limit ran out: the other file waited for its lookup";
    EXPECT_EQ(read_file("first.dat"), first);
    EXPECT_EQ(read_file("other.dat"), other);
    EXPECT_EQ(q.server.hits("first.dat"), 1);
    EXPECT_EQ(q.server.hits("other.dat"), 1);
    EXPECT_EQ(q.h.logText().filter("DNS lookup failed").size(), 1);
}
