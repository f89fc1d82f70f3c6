// Downloads and unpacking on a small volume: a tmpfs in a private mount namespace, so the test
// fills no real disk. Needs the right to make one (root, or unprivileged user namespaces).
#include <bzlib.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <cstring>
#include <fstream>

#include "http_fixture.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/file_sink.h"
#include "patcher/net/transfer_engine.h"
#include "patcher/run/communication.h"
#include "patcher/run/queue_download.h"
#include "patcher/run/run_report.h"
#include "patcher/run/scheduler.h"
#include "worker_harness.h"

namespace {

using Mode = HttpFixture::Mode;

bool write_proc(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

// This process's own mount namespace, made once; false with the reason where the machine forbids it.
bool private_mounts(std::string* why) {
    static std::string failure = [] {
        if (unshare(CLONE_NEWNS) != 0) {
            const uid_t uid = getuid();
            const gid_t gid = getgid();
            if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
                return std::string("cannot make a private mount namespace: ") + std::strerror(errno);
            write_proc("/proc/self/setgroups", "deny");
            if (!write_proc("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
                !write_proc("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1"))
                return std::string("cannot map this user into a user namespace");
        }
        if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
            return std::string("cannot make the mounts private: ") + std::strerror(errno);
        return std::string();
    }();
    *why = failure;
    return failure.empty();
}

// A tmpfs of `mib` MiB on the folder `dir` (made here) for the life of the object.
class SmallVolume {
public:
    SmallVolume(const QString& dir, int mib) : path(QDir().absoluteFilePath(dir).toStdString()) {
        QDir().mkpath(dir);
        if (!private_mounts(&why)) return;
        const std::string options = "size=" + std::to_string(mib) + "m";
        if (mount("tmpfs", path.c_str(), "tmpfs", 0, options.c_str()) != 0)
            why = std::string("cannot mount a tmpfs: ") + std::strerror(errno);
    }
    ~SmallVolume() {
        if (why.empty()) umount2(path.c_str(), MNT_DETACH);
    }
    std::string why;  // empty when mounted

private:
    std::string path;
};

QStringList files_in(const QString& dir) {
    return QDir(dir).entryList(QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot);
}

// One bzip2 stream of `mib` MiB of zeros: a few kilobytes.
QByteArray bzip2_of_zeros(int mib) {
    bz_stream s{};
    BZ2_bzCompressInit(&s, 9, 0, 0);
    const std::vector<char> zeros(1 << 20, '\0');
    QByteArray out;
    std::vector<char> buffer(1 << 16);
    auto drain = [&](int action) {
        int rc;
        do {
            s.next_out = buffer.data();
            s.avail_out = static_cast<unsigned>(buffer.size());
            rc = BZ2_bzCompress(&s, action);
            out.append(buffer.data(), static_cast<int>(buffer.size() - s.avail_out));
        } while ((action == BZ_RUN && s.avail_in > 0) || (action == BZ_FINISH && rc != BZ_STREAM_END));
    };
    for (int i = 0; i < mib; ++i) {
        s.next_in = const_cast<char*>(zeros.data());
        s.avail_in = static_cast<unsigned>(zeros.size());
        drain(BZ_RUN);
    }
    drain(BZ_FINISH);
    BZ2_bzCompressEnd(&s);
    return out;
}

QByteArray bzip2_of(const QByteArray& data) {
    QByteArray packed(data.size() + data.size() / 50 + 1024, '\0');
    unsigned len = packed.size();
    BZ2_bzBuffToBuffCompress(packed.data(), &len, const_cast<char*>(data.constData()), data.size(), 1, 0, 0);
    packed.resize(len);
    return packed;
}

}  // namespace

// The volume has 80 MiB; 64 MiB are kept free, so the 16th MiB written is the last. Another try
// would find the disk as full: the first failure ends the run.
TEST(SmallVolume, DiskFullEndsTheRunAtOnceWithAClearLineAndKeepsThePreviousFile) {
    WorkerHarness h;
    SmallVolume volume("vol", 80);
    if (!volume.why.empty()) GTEST_SKIP() << volume.why;
    QByteArray body(40 << 20, '\0');
    for (int i = 0; i < body.size(); i += 4096) body[i] = static_cast<char>(i >> 12);
    HttpFixture server;
    server.serve("f.bin", body);
    write_file("vol/f.bin", "previous");

    EXPECT_FALSE(h.patcher->downloadFile(server.url("f.bin"), "vol/f.bin"));
    const QVector<LogLine> log = h.log();
    ASSERT_EQ(log.size(), 2) << h.logText().join('\n').toStdString();
    EXPECT_EQ(log[0].message, "Impossibile scaricare: " + server.url("f.bin"));
    EXPECT_TRUE(log[0].details.contains("no space left on the device")) << log[0].details.toStdString();
    EXPECT_EQ(log[1].level, "CRITICAL");
    EXPECT_EQ(server.hits("f.bin"), 1);
    EXPECT_EQ(read_file("vol/f.bin"), "previous");
    EXPECT_EQ(files_in("vol"), QStringList{"f.bin"});
}

TEST(SmallVolume, Bzip2BombStopsBeforeTheVolumeIsFull) {
    WorkerHarness h;
    SmallVolume volume("vol", 80);
    if (!volume.why.empty()) GTEST_SKIP() << volume.why;
    const QByteArray bomb = bzip2_of_zeros(128);
    ASSERT_LT(bomb.size(), 64 * 1024);
    HttpFixture server;
    server.serve("x.exe.bz", bomb);
    write_file("vol/x.exe", "previous");

    EXPECT_FALSE(h.patcher->downloadFile(server.url("x.exe.bz"), "vol/x.exe.bz"));
    const QVector<LogLine> log = h.log();
    ASSERT_GE(log.size(), 2) << h.logText().join('\n').toStdString();
    // Unpacked as it arrives, as in the queue: the room runs out while the file is written.
    EXPECT_EQ(log[log.size() - 2].message, "Impossibile scaricare: " + server.url("x.exe.bz"));
    EXPECT_TRUE(log[log.size() - 2].details.contains("no space left on the device"))
        << log[log.size() - 2].details.toStdString();
    EXPECT_EQ(log.last().level, "CRITICAL");
    EXPECT_EQ(server.hits("x.exe.bz"), 1);
    EXPECT_EQ(read_file("vol/x.exe"), "previous");
    // No packed body is stored, and no unpacked part stays.
    EXPECT_EQ(files_in("vol"), QStringList{"x.exe"});
}

// The queue gives up at once as well: a plain body that fills the volume, and a packed one
// whose unpacked bytes would. One request each, no retry, no switch of resolvers.
TEST(SmallVolume, TheQueueDoesNotRetryAFileForLackOfRoom) {
    QByteArray plain(40 << 20, '\0');
    for (int i = 0; i < plain.size(); i += 4096) plain[i] = static_cast<char>(i >> 12);
    const struct {
        QString name, served;
        QByteArray body;
    } cases[] = {
        {"f.bin", "f.bin", plain},
        {"x.exe", "x.exe.bz", bzip2_of_zeros(128)},
    };
    for (const auto& c : cases) {
        WorkerHarness h;
        h.patcher->setTransferTimeouts(2000, 2000);
        SmallVolume volume("vol", 80);
        if (!volume.why.empty()) GTEST_SKIP() << volume.why;
        HttpFixture server;
        server.serve(c.served, c.body);
        write_file("vol/" + c.name, "previous");
        PatchList list;
        list.insert(c.name, QStringLiteral("0badc0de"));
        const QString home = QDir::currentPath();
        QDir::setCurrent("vol");
        h.patcher->patchFile = list;
        const bool ok = h.patcher->updateFiles(server.url(""));
        QDir::setCurrent(home);

        const std::string shown = c.name.toStdString() + "\n" + h.logText().join('\n').toStdString();
        EXPECT_FALSE(ok) << shown;
        EXPECT_EQ(server.hits(c.served), 1) << shown;
        const QVector<LogLine> log = h.log();
        ASSERT_GE(log.size(), 2) << shown;
        const LogLine& error = log[log.size() - 2];
        EXPECT_EQ(error.level, "ERROR") << shown;
        EXPECT_EQ(error.message, "Impossibile scaricare: " + server.url(c.served)) << shown;
        EXPECT_TRUE(error.details.contains("no space left on the device")) << error.details.toStdString();
        EXPECT_EQ(log.last().level, "CRITICAL") << shown;
        EXPECT_TRUE(log.last().message.contains(server.url(c.served))) << shown;
        EXPECT_TRUE(h.logText().filter("tentativo").isEmpty()) << shown;
        EXPECT_TRUE(h.logText().filter("overriding DNS").isEmpty()) << shown;
        EXPECT_EQ(read_file("vol/" + c.name), "previous") << shown;
        EXPECT_EQ(files_in("vol"), QStringList{c.name}) << shown;
    }
}

// Eight changed 4 MiB files on a volume with 76 MiB free: each fits alone beside the 64 MiB
// reserve, and so the queue, which fetches ahead only while the reserve stays free after what
// its temporary files hold and will hold, installs them all. Plain bodies announce their size;
// a packed one's unpacked size is taken from the old file.
TEST(SmallVolume, QueueFetchesAheadOnlyWithinTheRoomOfAOneAtATimeRun) {
    for (const bool packed : {false, true}) {
        WorkerHarness h;
        h.patcher->setTransferTimeouts(2000, 2000);
        SmallVolume volume("vol", 8 * 4 + 76);
        if (!volume.why.empty()) GTEST_SKIP() << volume.why;
        HttpFixture server;
        PatchList list;
        QMap<QString, QByteArray> installed;
        for (int i = 0; i < 8; ++i) {
            const QString name = QStringLiteral("p%1.%2").arg(i).arg(packed ? "dll" : "bin");
            QByteArray next(4 << 20, '\0');
            for (int at = 0; at < next.size(); at += 512) next[at] = static_cast<char>(at / 512 + i);
            write_file("vol/" + name, QByteArray(next.size(), 'o'));
            write_file("probe", next);
            list.insert(name, fingerprint_text(*crc32_of_file("probe")));
            server.serve(packed ? name + ".bz" : name, packed ? bzip2_of(next) : next);
            installed[name] = next;
        }
        QFile::remove("probe");
        const QString home = QDir::currentPath();
        QDir::setCurrent("vol");
        h.patcher->patchFile = list;
        const bool ok = h.patcher->updateFiles(server.url(""));
        QDir::setCurrent(home);
        EXPECT_TRUE(ok) << packed << "\n" << h.logText().join('\n').toStdString();
        for (auto it = installed.begin(); it != installed.end(); ++it)
            EXPECT_TRUE(read_file("vol/" + it.key()) == it.value())
                << packed << " " << it.key().toStdString();
        EXPECT_EQ(files_in("vol").size(), 8) << packed;
        EXPECT_TRUE(h.logText().filter("tentativo").isEmpty())
            << packed << "\n"
            << h.logText().join(QLatin1Char(10)).toStdString();
    }
}

// Two files of an unkeyed release that grow when unpacked: b.dll from 1 MiB to 40 MiB beside
// a.dll's 40 MiB, on a volume where one at a time fits and two at once do not. Their final sizes
// are unknown until their ends (no signed size, a packed body): the queue may start both, and
// when one meets the reserve the later one is cancelled and fetched again after the head,
// costing no try. The old size used to stand for the unknown one, and the run ended with
// "no space left".
TEST(SmallVolume, GrowingUnkeyedFilesFitWhenOneAtATimeFits) {
    WorkerHarness h;
    h.patcher->setTransferTimeouts(2000, 2000);
    SmallVolume volume("vol", 155);
    if (!volume.why.empty()) GTEST_SKIP() << volume.why;
    HttpFixture server;
    PatchList list;
    QMap<QString, QByteArray> installed;
    const struct {
        const char* name;
        int oldMiB;
    } files[] = {{"a.dll", 40}, {"b.dll", 1}};
    for (const auto& f : files) {
        const QString name = QLatin1String(f.name);
        QByteArray next(40 << 20, '\0');
        for (int at = 0; at < next.size(); at += 512) next[at] = static_cast<char>(at / 512 + f.oldMiB);
        write_file("vol/" + name, QByteArray(f.oldMiB << 20, 'o'));
        write_file("probe", next);
        list.insert(name, fingerprint_text(*crc32_of_file("probe")));
        QFile::remove("probe");
        server.serve(name + ".bz", bzip2_of(next));
        installed[name] = next;
    }
    const QString home = QDir::currentPath();
    QDir::setCurrent("vol");
    h.patcher->patchFile = list;
    const bool ok = h.patcher->updateFiles(server.url(""));
    QDir::setCurrent(home);
    const std::string log = h.logText().join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(ok) << log;
    for (auto it = installed.begin(); it != installed.end(); ++it)
        EXPECT_TRUE(read_file("vol/" + it.key()) == it.value()) << it.key().toStdString();
    EXPECT_EQ(files_in("vol"), (QStringList{"a.dll", "b.dll"})) << "no temporary file is left";
    EXPECT_TRUE(h.logText().filter("tentativo").isEmpty()) << log;
    EXPECT_TRUE(h.logText().filter("no space left").isEmpty()) << log;
}

// With every final size signed, a run that cannot fit says so before its first request, naming
// what it needs and what is free; a run that fits one file at a time is not refused for the sum
// of its files. The volume has 120 MiB; the run keeps 65 MiB free.
TEST(SmallVolume, ARunThatCannotFitSaysSoBeforeItsFirstByte) {
    constexpr qint64 MiB = 1024 * 1024;
    const struct {
        const char* what;
        QVector<int> oldMiB, newMiB;
        bool fits;
    } cases[] = {
        {"a new file past the room", {0}, {60}, false},
        {"growth before the last file", {10, 10}, {30, 30}, false},
        {"one at a time fits, all at once would not", {10, 10, 10}, {10, 10, 10}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        WorkerHarness h;
        SmallVolume volume("vol", 120);
        if (!volume.why.empty()) GTEST_SKIP() << volume.why;
        HttpFixture server;
        std::vector<QueueDownload::Item> items;
        qint64 grown = 0, peak = 0, held = 0;
        for (int i = 0; i < c.newMiB.size(); ++i) {
            const QString name = QStringLiteral("f%1.bin").arg(i);
            if (c.oldMiB[i] > 0) write_file("vol/" + name, QByteArray(c.oldMiB[i] * MiB, 'o'));
            server.serve(name, QByteArray(c.newMiB[i] * MiB, static_cast<char>('a' + i)));
            items.push_back(plan_queue_item(name, server.url(name)));
            items.back().plan.expected.size = c.newMiB[i] * MiB;
            peak = std::max(peak, grown + c.newMiB[i] * MiB);
            grown += (c.newMiB[i] - c.oldMiB[i]) * MiB;
            held += c.oldMiB[i] * MiB;
        }
        QList<KeyedText> sentences;
        QObject::connect(&h.comm, &PatcherCommunication::abortExplained,
                         [&](const KeyedText& sentence, const QString&) { sentences << sentence; });
        const QString home = QDir::currentPath();
        QDir::setCurrent("vol");
        TransferEngine engine;
        const bool ok = QueueDownload(*h.patcher, engine, std::move(items)).run();
        QDir::setCurrent(home);

        const std::string log = h.logText().join('\n').toStdString();
        EXPECT_EQ(ok, c.fits) << log;
        if (c.fits) continue;
        int requests = 0;
        for (int i = 0; i < c.newMiB.size(); ++i) requests += server.hits(QStringLiteral("f%1.bin").arg(i));
        EXPECT_EQ(requests, 0) << log;
        ASSERT_EQ(sentences.size(), 1) << log;
        EXPECT_EQ(sentences[0].key, QStringLiteral("msg_error_room"));
        const qint64 needed = peak + Scheduler::RESERVE + Scheduler::SLACK;
        EXPECT_EQ(render_text(sentences[0]), render_text(room_sentence(needed, 120 * MiB - held)));
        EXPECT_EQ(h.log().last().level, "CRITICAL") << log;
    }
}
