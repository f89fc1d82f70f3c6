// The real launcher binary against a release published by patchtool and served on loopback.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRandomGenerator>
#include <QSet>
#include <QThread>
#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "forged_crc.h"
#include "launcher_env.h"
#include "loopback_port.h"
#include "test_support.h"

namespace {

// The servers of these tests take turns on one port. A connection one of them closed first waits
// out TIME_WAIT there; with SO_REUSEADDR on both sides (httplib sets only SO_REUSEPORT, nginx only
// SO_REUSEADDR) it does not keep the next server from the port, which would wait forever.
void share_port(httplib::Server& server) {
    server.set_socket_options([](socket_t sock) {
        int yes = 1;
        setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof(yes));
        setsockopt(sock, SOL_SOCKET, SO_REUSEPORT, &yes, sizeof(yes));
    });
}

// The body of a published file for the fault-injecting servers; nothing for a path outside the
// release or a file that is not there.
std::shared_ptr<std::string> release_file(const std::string& root, const std::string& path) {
    QFile file(QString::fromStdString(root + path));
    if (path.find("..") != std::string::npos || !file.open(QIODevice::ReadOnly)) return nullptr;
    return std::make_shared<std::string>(file.readAll().toStdString());
}

bool run_tool(const QString& program, const QStringList& args, QString* output = nullptr) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    const bool ok = p.waitForFinished(300000) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    if (output) *output = QString::fromLocal8Bit(p.readAll());
    return ok;
}

// A self-signed certificate for 127.0.0.1 in `dir` (cert.pem, key.pem): the server's and, given
// to the launcher as its extra trust anchor, the authority that vouches for it.
bool make_loopback_certificate(const QString& dir) {
    QDir().mkpath(dir);
    return run_tool("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                                "-nodes", "-keyout", dir + "/key.pem", "-out", dir + "/cert.pem", "-days",
                                "1", "-subj", "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
}

// The most requests nginx had under way at once, from its log, whose lines end with the time a
// request ended, how long it took, then its connection.
int most_at_once(const QStringList& requests) {
    // In whole milliseconds, as nginx logs them. A start is an end less a duration, each rounded
    // on its own, so a request may seem to begin a millisecond before the one before it on its
    // connection ended: 2 ms of slack keep those apart (the overlaps counted here last a second).
    std::vector<std::pair<long long, int>> edges;
    for (const QString& line : requests) {
        const long long end = std::llround(line.section(' ', -3, -3).toDouble() * 1000);
        const long long took = std::llround(line.section(' ', -2, -2).toDouble() * 1000);
        edges.push_back({end - took + 2, +1});
        edges.push_back({end, -1});
    }
    std::sort(edges.begin(), edges.end());  // at one instant, what ended before what began
    int now = 0, most = 0;
    for (const auto& edge : edges) most = std::max(most, now += edge.second);
    return most;
}

QStringList client_files(const QString& root) {
    QStringList files;
    QDirIterator it(root, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << QDir(root).relativeFilePath(it.next());
    files.sort();
    return files;
}

// A sample client, its published release and an empty client folder, shared by the cases.
class EndToEnd : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        base = new QTemporaryDir();
        // nginx's workers may run as another user: they must be able to reach the release.
        QFile::setPermissions(base->path(), QFile::permissions(base->path()) | QFileDevice::ReadOther |
                                                QFileDevice::ExeOther | QFileDevice::ReadGroup |
                                                QFileDevice::ExeGroup);
        ASSERT_TRUE(
            run_tool("bash", {SOURCE_DIR "/scripts/lib/make-sample-client", source(), ".rpk", ".rix", "1"}));
        port = free_loopback_port();
        QString out;
        ASSERT_TRUE(run_tool(PATCHTOOL_PATH,
                             {"publish", source(), www(), "--project", "pirune", "--patch-url",
                              QString("http://127.0.0.1:%1/").arg(port), "--version", "30"},
                             &out))
            << out.toStdString();
    }
    static void TearDownTestSuite() { delete base; }

    static QString source() { return base->filePath("source"); }
    static QString www() { return base->filePath("www"); }

    void SetUp() override {
        client = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(run_tool("cp", {"-r", SOURCE_DIR "/resources", client->path()}));
    }

    void startNginx(const QString& root = www()) {
        state = base->filePath("nginx");
        ASSERT_TRUE(run_tool(
            "bash", {SOURCE_DIR "/scripts/lib/nginx-serve", "start", root, QString::number(port), state}));
    }
    void stopNginx() {
        if (!state.isEmpty()) run_tool("bash", {SOURCE_DIR "/scripts/lib/nginx-serve", "stop", state});
        state.clear();
    }
    void TearDown() override { stopNginx(); }

    // Runs the launcher in the client folder until the run ends; returns the log.
    // `updateKey`: the key a keyed edition is built with, as 64 hex digits.
    QString runLauncher(const QString& updateKey = {}) {
        // The previous run's log ends with the very lines waited for below. It is replaced by a
        // mark the new launcher's emptied log cannot hold, so only this run's log can end the wait.
        const QString logPath = client->filePath("patch.log");
        const QByteArray previousRun = "not this run's log\r\n";
        if (QFile::exists(logPath)) write_file(logPath, previousRun);
        QProcess p;
        QProcessEnvironment env = launcher_environment(QString("http://127.0.0.1:%1/").arg(port), "pirune");
        if (!updateKey.isEmpty()) env.insert("PATCHER_UPDATE_KEY", updateKey);
        if (!baseUrl.isEmpty()) env.insert("PATCHER_PATCH_BASE_URL", baseUrl);
        if (!caFile.isEmpty()) env.insert("PATCHER_CA_FILE", caFile);
        p.setProcessEnvironment(env);
        p.setWorkingDirectory(client->path());
        p.start(LAUNCHER_PATH, QStringList());
        p.waitForStarted();
        QElapsedTimer timer;
        timer.start();
        QString log;
        while (timer.elapsed() < 240000) {
            const QByteArray bytes = read_file(logPath);
            log = QString::fromUtf8(bytes);
            if (!bytes.contains(previousRun) &&
                (log.contains("Patch terminata!") || log.contains("\tCRITICAL\t")))
                break;
            QThread::msleep(100);
        }
        QThread::msleep(300);
        EXPECT_EQ(p.state(), QProcess::Running) << "the window stays open after the run";
        p.kill();
        p.waitForFinished();
        return QString::fromUtf8(read_file(logPath));
    }

    QStringList patchedFiles() const {
        QStringList files = client_files(client->path());
        files.removeAll("patch.log");
        files.removeAll("ClassicDrovan.lock");
        files.removeAll("pirune.release");  // a keyed edition's release state
        // The lock file of a run, held while it lives (the launcher is killed here, so it stays).
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const QString& f) { return f.endsWith(".runlck.patching"); }),
                    files.end());
        files.erase(std::remove_if(files.begin(), files.end(),
                                   [](const QString& f) { return f.startsWith("resources/"); }),
                    files.end());
        return files;
    }

    static inline QTemporaryDir* base = nullptr;
    static inline int port = 0;
    std::unique_ptr<QTemporaryDir> client;
    QString state;
    QString baseUrl;  // instead of nginx's
    QString caFile;   // an extra trust anchor
};

TEST_F(EndToEnd, EmptyFolderIsPatchedThenNothingIsLeftToDo) {
    startNginx();
    const QString first = runLauncher();
    ASSERT_TRUE(first.contains("Patch terminata!")) << first.toStdString();
    EXPECT_FALSE(first.contains("\tCRITICAL\t"));

    // Every file of the client arrived byte for byte, and nothing else is left behind.
    EXPECT_EQ(patchedFiles(), client_files(source()));
    for (const QString& f : client_files(source()))
        EXPECT_EQ(read_file(client->filePath(f)), read_file(source() + "/" + f)) << f.toStdString();

    const QString second = runLauncher();
    ASSERT_TRUE(second.contains("Patch terminata!")) << second.toStdString();
    EXPECT_FALSE(second.contains("needs an update")) << second.toStdString();
    EXPECT_FALSE(second.contains("Scarico ")) << second.toStdString();
}

// A keyed edition patches from a release its key signed, and writes nothing from one it did not.
TEST_F(EndToEnd, KeyedLauncherUsesOnlyWhatItsKeySigned) {
    const QString keys = base->filePath("keys");
    QDir().mkpath(keys);
    ASSERT_TRUE(run_tool(PATCHTOOL_PATH, {"keygen", keys + "/ops"}));
    ASSERT_TRUE(run_tool(PATCHTOOL_PATH, {"keygen", keys + "/other"}));
    const QString key = QString::fromLatin1(read_file(keys + "/ops.pub").trimmed().split('\n').last());
    struct Case {
        const char* label;
        const char* signedWith;  // nullptr: the unsigned release
        bool patches;
    };
    for (const Case& c :
         {Case{"unsigned release", nullptr, false}, Case{"signed by another key", "other", false},
          Case{"signed by its key", "ops", true}}) {
        QString root = www();
        if (c.signedWith) {
            root = base->filePath(QString("signed-") + c.signedWith);
            QString out;
            ASSERT_TRUE(run_tool(PATCHTOOL_PATH,
                                 {"publish", source(), root, "--project", "pirune", "--patch-url",
                                  QString("http://127.0.0.1:%1/").arg(port), "--version", "30", "--key",
                                  keys + "/" + c.signedWith + ".key"},
                                 &out))
                << out.toStdString();
        }
        client = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(run_tool("cp", {"-r", SOURCE_DIR "/resources", client->path()}));
        startNginx(root);
        const QString log = runLauncher(key);
        stopNginx();
        if (c.patches) {
            EXPECT_TRUE(log.contains("Patch terminata!")) << c.label << "\n" << log.toStdString();
            EXPECT_EQ(patchedFiles(), client_files(source())) << c.label;
            EXPECT_TRUE(read_file(client->filePath("pirune.release")).startsWith("release\t1\t")) << c.label;
        } else {
            EXPECT_TRUE(log.contains("\tCRITICAL\t")) << c.label << "\n" << log.toStdString();
            EXPECT_TRUE(log.contains("Patchlist non firmato dalla chiave di aggiornamento")) << c.label;
            EXPECT_FALSE(log.contains("Patch terminata!")) << c.label;
            EXPECT_TRUE(patchedFiles().isEmpty())
                << c.label << ": " << patchedFiles().join(' ').toStdString();
        }
    }
}

// Someone who can write the folder the server serves, but holds no key, replaces what is there;
// the operator's routine resign and patch-day publish must not sign it for the keyed launchers.
TEST_F(EndToEnd, TheOperatorsKeySignsNothingTheServerFolderWasGiven) {
    const QString keys = base->filePath("trust-keys");
    QDir().mkpath(keys);
    ASSERT_TRUE(run_tool(PATCHTOOL_PATH, {"keygen", keys + "/ops"}));
    const QString key = QString::fromLatin1(read_file(keys + "/ops.pub").trimmed().split('\n').last());
    const QString url = QString("http://127.0.0.1:%1/").arg(port);
    auto publish = [&](const QString& client, const QString& out, const QStringList& extra) {
        QString output;
        EXPECT_TRUE(run_tool(PATCHTOOL_PATH,
                             QStringList{"publish", client, out, "--project", "pirune", "--patch-url", url,
                                         "--version", "30"} +
                                 extra,
                             &output))
            << output.toStdString();
        return output;
    };
    const QStringList signing{"--key", keys + "/ops.key"};

    // resign over a release copied in by someone else: refused, and the keyed launcher takes
    // nothing from the folder.
    const QString replaced = base->filePath("replaced");
    const QString theirs = base->filePath("their-client");
    ASSERT_TRUE(run_tool("cp", {"-r", source(), theirs}));
    write_file(theirs + "/config.exe", "their own program");
    publish(source(), replaced, signing);
    QDir(replaced).removeRecursively();
    publish(theirs, replaced, {});
    QString output;
    EXPECT_FALSE(run_tool(PATCHTOOL_PATH, QStringList{"resign", replaced} + signing, &output));
    EXPECT_TRUE(output.contains("does not verify under the keys given")) << output.toStdString();
    startNginx(replaced);
    QString log = runLauncher(key);
    stopNginx();
    EXPECT_TRUE(log.contains("Patchlist non firmato dalla chiave di aggiornamento")) << log.toStdString();
    EXPECT_TRUE(patchedFiles().isEmpty()) << patchedFiles().join(' ').toStdString();

    // A kept file swapped for one of the same size and CRC-32, its SHA-256 written into the
    // manifest; the operator's next publish changes another file.
    const QString swapped = base->filePath("swapped");
    const QString patchDay = base->filePath("patch-day");
    ASSERT_TRUE(run_tool("cp", {"-r", source(), patchDay}));
    publish(patchDay, swapped, signing);
    const QByteArray original = read_file(patchDay + "/config.exe");
    const QByteArray evil =
        with_crc(QByteArray(original).replace(0, 16, "their own code!!"), crc32_of(original));
    ASSERT_EQ(evil.size(), original.size());
    const QString evilPath = base->filePath("evil-config.exe");
    write_file(evilPath, evil);
    QProcess bzip2;
    bzip2.start("bzip2", {"-c", evilPath});
    ASSERT_TRUE(bzip2.waitForFinished(60000));
    ASSERT_TRUE(QFile::remove(swapped + "/config.exe.bz"));
    write_file(swapped + "/config.exe.bz", bzip2.readAllStandardOutput());
    QByteArray manifest = read_file(swapped + "/patchlist.manifest");
    const int end = manifest.indexOf("\tconfig.exe\n");
    const int start = manifest.lastIndexOf("file\t", end) + 5;
    QProcess sha;
    sha.start("sha256sum", {evilPath});
    sha.waitForFinished();
    manifest.replace(start, 64, sha.readAllStandardOutput().left(64));
    write_file(swapped + "/patchlist.manifest", manifest);
    write_file(patchDay + "/locale/it/l\xC3\xA9ggimi.txt", "patch day\n");
    output = publish(patchDay, swapped, signing);
    EXPECT_TRUE(output.contains("does not verify under the keys given")) << output.toStdString();
    client = std::make_unique<QTemporaryDir>();
    ASSERT_TRUE(run_tool("cp", {"-r", SOURCE_DIR "/resources", client->path()}));
    startNginx(swapped);
    log = runLauncher(key);
    stopNginx();
    EXPECT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    EXPECT_EQ(read_file(client->filePath("config.exe")), original);
    EXPECT_EQ(patchedFiles(), client_files(patchDay));
}

// A keyed launcher killed during release 2, after it accepted it and installed part of it, is
// served release 1 again (the copy the operator kept): it takes exactly that release, the last
// one it installed completely, and repairs the client; then release 2 again.
TEST_F(EndToEnd, KilledDuringANewReleaseTheLastCompleteOneIsAcceptedAgain) {
    const QString keys = base->filePath("state-keys");
    QDir().mkpath(keys);
    ASSERT_TRUE(run_tool(PATCHTOOL_PATH, {"keygen", keys + "/ops"}));
    const QString key = QString::fromLatin1(read_file(keys + "/ops.pub").trimmed().split('\n').last());
    const QString url = QString("http://127.0.0.1:%1/").arg(port);
    const QString one = base->filePath("release-1"), two = base->filePath("release-2");
    const QString source2 = base->filePath("source-2");
    auto publish = [&](const QString& client, const QString& out) {
        QString output;
        ASSERT_TRUE(run_tool(PATCHTOOL_PATH,
                             {"publish", client, out, "--project", "pirune", "--patch-url", url, "--version",
                              "30", "--key", keys + "/ops.key"},
                             &output))
            << output.toStdString();
    };
    publish(source(), one);
    ASSERT_TRUE(run_tool("cp", {"-al", one, two}));
    ASSERT_TRUE(run_tool("cp", {"-r", source(), source2}));
    const QString readme = "locale/it/l\xC3\xA9ggimi.txt";
    write_file(source2 + "/" + readme, "release two\n");
    write_file(source2 + "/pack/root.rpk", read_file(source2 + "/pack/root.rpk") + "release two");
    write_file(source2 + "/pack/root.rix", read_file(source2 + "/pack/root.rix") + "release two");
    publish(source2, two);

    // Release 1, installed completely.
    startNginx(one);
    QString log = runLauncher(key);
    stopNginx();
    ASSERT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    const QByteArray stateOne = read_file(client->filePath("pirune.release"));
    ASSERT_TRUE(stateOne.startsWith("release\t1\t")) << stateOne.toStdString();
    ASSERT_TRUE(stateOne.contains("\ncomplete\t")) << stateOne.toStdString();

    // Release 2 from a server that holds the pack's body: the list's earlier changed file is
    // installed, then the launcher is killed.
    httplib::Server server;
    share_port(server);
    const std::string root = two.toStdString();
    std::atomic<bool> hold{true};
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        const auto body = release_file(root, req.path);
        if (!body) {
            res.status = 404;
            return;
        }
        if (req.path.find("root.rpk") == std::string::npos) {
            res.set_content(*body, "application/octet-stream");
            return;
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [&hold](size_t, size_t, httplib::DataSink&) {
                                     while (hold) QThread::msleep(20);
                                     return false;
                                 });
    });
    std::thread serving([&] { server.listen("127.0.0.1", port); });
    while (!server.is_running()) QThread::msleep(10);
    QProcess p;
    QProcessEnvironment env = launcher_environment(url, "pirune");
    env.insert("PATCHER_UPDATE_KEY", key);
    p.setProcessEnvironment(env);
    p.setWorkingDirectory(client->path());
    p.start(LAUNCHER_PATH, QStringList());
    p.waitForStarted();
    QElapsedTimer timer;
    timer.start();
    while (read_file(client->filePath(readme)) != "release two\n" && timer.elapsed() < 120000)
        QThread::msleep(20);
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    p.waitForFinished();
    hold = false;
    server.stop();
    serving.join();
    ASSERT_EQ(read_file(client->filePath(readme)), "release two\n")
        << read_file(client->filePath("patch.log")).toStdString();
    EXPECT_TRUE(read_file(client->filePath("pirune.release")).startsWith("release\t2\t"));
    EXPECT_NE(read_file(client->filePath("pack/root.rpk")), read_file(source2 + "/pack/root.rpk"));

    // The operator serves release 1 again: accepted, and the client is release 1 whole.
    startNginx(one);
    log = runLauncher(key);
    stopNginx();
    EXPECT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    EXPECT_TRUE(log.contains(", release 1, scade il ")) << log.toStdString();
    for (const QString& f : client_files(source()))
        EXPECT_EQ(read_file(client->filePath(f)), read_file(source() + "/" + f)) << f.toStdString();
    EXPECT_TRUE(read_file(client->filePath("pirune.release")).startsWith("release\t2\t"));

    // And release 2 once it is served again.
    startNginx(two);
    log = runLauncher(key);
    stopNginx();
    EXPECT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    for (const QString& f : client_files(source2))
        EXPECT_EQ(read_file(client->filePath(f)), read_file(source2 + "/" + f)) << f.toStdString();
}

// A patch server that speaks HTTP/2 over https (nginx's http2, negotiated by ALPN): the whole run
// goes over it, its files as streams of shared connections rather than one connection each.
TEST_F(EndToEnd, HttpsServerSpeakingHttp2CarriesTheRunOnSharedConnections) {
    const QString tls = base->filePath("tls-h2");
    ASSERT_TRUE(make_loopback_certificate(tls));
    const QString url = QString("https://127.0.0.1:%1/").arg(port);
    const QString h2 = base->filePath("www-h2");
    QString out;
    ASSERT_TRUE(run_tool(
        PATCHTOOL_PATH,
        {"publish", source(), h2, "--project", "pirune", "--patch-url", url, "--version", "30"}, &out))
        << out.toStdString();
    state = base->filePath("nginx-h2");
    QProcess nginx;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("NGINX_HTTP2", "1");
    nginx.setProcessEnvironment(env);
    nginx.start("bash", {SOURCE_DIR "/scripts/lib/nginx-serve", "start", h2, QString::number(port), state,
                         tls + "/cert.pem", tls + "/key.pem"});
    ASSERT_TRUE(nginx.waitForFinished(30000) && nginx.exitCode() == 0)
        << nginx.readAllStandardError().toStdString();
    baseUrl = url;
    caFile = tls + "/cert.pem";

    const QString log = runLauncher();
    ASSERT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    EXPECT_EQ(patchedFiles(), client_files(source()));

    // nginx's log: the request line, then the connection's serial number last.
    const QStringList requests =
        QString::fromUtf8(read_file(state + "/logs/access.log")).split('\n', Qt::SkipEmptyParts);
    QSet<QString> connections;
    for (const QString& line : requests) {
        EXPECT_TRUE(line.contains(" HTTP/2.0\" ")) << line.toStdString();
        connections.insert(line.section(' ', -1));
    }
    EXPECT_GT(requests.size(), 10);
    // The list, the files: a handful of connections at most, never one per file.
    EXPECT_LE(connections.size(), 3) << requests.join('\n').toStdString();
}

// How many files run at once: over HTTP/2 more than six, as streams of one connection; over
// HTTP/1.1 six, one per connection. nginx sends each body slowly (limit_rate), so files overlap as
// far as the launcher lets them.
TEST_F(EndToEnd, Http2ServerGetsMoreThanSixFilesAtOnceHttp11Six) {
    const QString many = base->filePath("many");
    for (int i = 0; i < 48; ++i) {
        QByteArray body(12 * 1024, Qt::Uninitialized);  // incompressible: sent as it is
        QRandomGenerator::global()->fillRange(reinterpret_cast<quint32*>(body.data()), body.size() / 4);
        write_file(many + QString("/data%1.dat").arg(i), body);
    }
    const QString tls = base->filePath("tls-many");
    ASSERT_TRUE(make_loopback_certificate(tls));
    const QString url = QString("https://127.0.0.1:%1/").arg(port);
    const QString www = base->filePath("www-many");
    ASSERT_TRUE(run_tool(PATCHTOOL_PATH, {"publish", many, www, "--project", "pirune", "--patch-url", url,
                                          "--version", "30"}));
    baseUrl = url;
    caFile = tls + "/cert.pem";
    struct Case {
        const char* label;
        bool http2;
        int fewest;
        int most;
    };
    for (const Case& c : {Case{"HTTP/2", true, 7, 32}, Case{"HTTP/1.1", false, 5, 6}}) {
        SCOPED_TRACE(c.label);
        client = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(run_tool("cp", {"-r", SOURCE_DIR "/resources", client->path()}));
        state = base->filePath(QString("nginx-many-%1").arg(c.http2));
        QProcess nginx;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        if (c.http2) env.insert("NGINX_HTTP2", "1");
        env.insert("NGINX_LIMIT_RATE", "8k");  // a 12 KiB body takes about a second
        nginx.setProcessEnvironment(env);
        nginx.start("bash", {SOURCE_DIR "/scripts/lib/nginx-serve", "start", www, QString::number(port),
                             state, tls + "/cert.pem", tls + "/key.pem"});
        ASSERT_TRUE(nginx.waitForFinished(30000) && nginx.exitCode() == 0)
            << nginx.readAllStandardError().toStdString();

        const QString log = runLauncher();
        stopNginx();
        ASSERT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
        EXPECT_EQ(patchedFiles(), client_files(many));
        const QStringList requests =
            QString::fromUtf8(
                read_file(base->filePath(QString("nginx-many-%1").arg(c.http2)) + "/logs/access.log"))
                .split('\n', Qt::SkipEmptyParts);
        for (const QString& line : requests)
            EXPECT_EQ(line.contains(" HTTP/2.0\" "), c.http2) << line.toStdString();
        const int most = most_at_once(requests);
        EXPECT_GE(most, c.fewest) << requests.join('\n').toStdString();
        EXPECT_LE(most, c.most) << requests.join('\n').toStdString();
    }
}

// The attack of a man in the middle on a plain-http edition without a key: its patch list request
// answered with a redirect to an https host of the attacker's, with a certificate the launcher
// trusts. Ending at https is not enough: nothing runs. Asked for over https, the same release runs.
TEST_F(EndToEnd, PlainHttpListRedirectedToHttpsRunsNoSelfUpdate) {
    const QString tls = base->filePath("tls");
    ASSERT_TRUE(make_loopback_certificate(tls));
    httplib::SSLServer https((tls + "/cert.pem").toLocal8Bit().constData(),
                             (tls + "/key.pem").toLocal8Bit().constData());
    const int httpsPort = https.bind_to_any_port("127.0.0.1");
    const QString httpsUrl = QString("https://127.0.0.1:%1/").arg(httpsPort);
    const QString attack = base->filePath("attack");
    write_file(base->filePath("evil.exe"), "launcher of the attacker");
    write_file(base->filePath("evil.bat"), "echo ran > script_ran.txt\n");
    QString out;
    ASSERT_TRUE(
        run_tool(PATCHTOOL_PATH,
                 {"publish", source(), attack, "--project", "pirune", "--patch-url", httpsUrl, "--version",
                  "31", "--launcher", base->filePath("evil.exe"), "--script", base->filePath("evil.bat")},
                 &out))
        << out.toStdString();
    ASSERT_TRUE(https.set_mount_point("/", attack.toStdString()));
    std::thread servingHttps([&] { https.listen_after_bind(); });
    httplib::Server plain;
    share_port(plain);
    plain.Get("/patchlist", [&](const httplib::Request&, httplib::Response& res) {
        res.set_redirect((httpsUrl + "patchlist").toStdString(), 302);
    });
    std::thread servingPlain([&] { plain.listen("127.0.0.1", port); });
    while (!https.is_running() || !plain.is_running()) QThread::msleep(10);
    caFile = tls + "/cert.pem";

    for (const bool redirected : {true, false}) {
        client = std::make_unique<QTemporaryDir>();
        ASSERT_TRUE(run_tool("cp", {"-r", SOURCE_DIR "/resources", client->path()}));
        baseUrl = redirected ? QString("http://127.0.0.1:%1/").arg(port) : httpsUrl;
        const QString log = runLauncher();
        if (redirected) {
            EXPECT_FALSE(QFileInfo::exists(client->filePath("script_ran.txt")))
                << "the attacker's script ran";
            EXPECT_TRUE(log.contains("Aggiornamento del patcher rifiutato")) << log.toStdString();
            EXPECT_TRUE(log.contains("\tCRITICAL\t"));
            EXPECT_TRUE(patchedFiles().isEmpty()) << patchedFiles().join(' ').toStdString();
        } else {
            EXPECT_TRUE(QFileInfo::exists(client->filePath("script_ran.txt"))) << log.toStdString();
        }
    }
    https.stop();
    plain.stop();
    servingHttps.join();
    servingPlain.join();
}

TEST_F(EndToEnd, ConnectionDroppedMidFileEndsInTheAbortPath) {
    // A server that cuts every transfer of one pack file halfway through its body.
    httplib::Server server;
    share_port(server);
    const std::string root = www().toStdString();
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        const auto body = release_file(root, req.path);
        if (!body) {
            res.status = 404;
            return;
        }
        if (req.path.find(".rpk.bz") == std::string::npos) {
            res.set_content(*body, "application/octet-stream");
            return;
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) return false;  // drop the connection
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
    });
    std::thread serving([&] { server.listen("127.0.0.1", port); });
    while (!server.is_running()) QThread::msleep(10);

    const QString log = runLauncher();
    server.stop();
    serving.join();
    EXPECT_TRUE(log.contains("\tCRITICAL\t")) << log.toStdString();
    EXPECT_TRUE(log.contains("Unable to download: http://127.0.0.1:")) << log.toStdString();
    EXPECT_FALSE(log.contains("Patch terminata!"));
    for (const QString& f : patchedFiles()) EXPECT_FALSE(f.endsWith(".rpk")) << f.toStdString();
}

// kill -9 in the middle of a body leaves its temporary file beside the target; the next start
// removes it, says so, and the run completes.
TEST_F(EndToEnd, TemporariesOfAKilledRunGoAtTheNextStart) {
    // A server that sends half of every pack file and then holds the connection, until it is
    // released: from then on it serves the release whole.
    httplib::Server server;
    share_port(server);
    std::atomic<bool> release{false};
    const std::string root = www().toStdString();
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        const auto body = release_file(root, req.path);
        if (!body) {
            res.status = 404;
            return;
        }
        if (release || req.path.find(".rpk.bz") == std::string::npos) {
            res.set_content(*body, "application/octet-stream");
            return;
        }
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, &release](size_t offset, size_t, httplib::DataSink& sink) {
                                     if (offset > 0) {
                                         while (!release) QThread::msleep(20);
                                         return false;
                                     }
                                     sink.write(body->data(), body->size() / 2);
                                     return true;
                                 });
    });
    std::thread serving([&] { server.listen("127.0.0.1", port); });
    while (!server.is_running()) QThread::msleep(10);

    QProcess p;
    p.setProcessEnvironment(launcher_environment(QString("http://127.0.0.1:%1/").arg(port), "pirune"));
    p.setWorkingDirectory(client->path());
    p.start(LAUNCHER_PATH, QStringList());
    p.waitForStarted();
    auto temporaries = [this] {
        QStringList found;
        for (const QString& f : client_files(client->path()))
            if (f.endsWith(".patching") && !f.endsWith(".runlck.patching")) found << f;
        return found;
    };
    QElapsedTimer timer;
    timer.start();
    // A pack's temporary stays while its body is held.
    while (temporaries().filter(".rpk.").isEmpty() && timer.elapsed() < 60000) QThread::msleep(20);
    QThread::msleep(300);  // the half bodies reach their files
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    p.waitForFinished();
    release = true;
    const QStringList left = temporaries();
    EXPECT_FALSE(left.isEmpty()) << "the killed run left nothing to sweep\n"
                                 << read_file(client->filePath("patch.log")).toStdString();

    const QString log = runLauncher();
    server.stop();
    serving.join();
    EXPECT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    EXPECT_EQ(temporaries(), QStringList());
    for (const QString& f : left)
        EXPECT_TRUE(log.contains("\tINFO\tmain\tRimosso il file temporaneo di una sessione interrotta: " + f))
            << f.toStdString();
}

// kill -9 in the middle of a pack whose server gives an ETag: the part received stays with its
// record; the next start keeps it for itself (its line), asks only for the rest with If-Range,
// the server sends only the rest, and the run completes with nothing left beside the files.
TEST_F(EndToEnd, AKilledRunsPartIsContinuedByTheNextStart) {
    httplib::Server server;
    share_port(server);
    std::atomic<bool> release{false};
    std::mutex mutex;
    QStringList ranges;           // "PATH RANGE IF-RANGE" of each pack's request after the kill
    std::atomic<qint64> rest{0};  // pack bytes sent after the kill
    const std::string root = www().toStdString();
    server.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
        const auto body = release_file(root, req.path);
        if (!body) {
            res.status = 404;
            return;
        }
        const bool pack = req.path.find(".rpk.bz") != std::string::npos;
        if (!pack) {
            res.set_content(*body, "application/octet-stream");
            return;
        }
        res.set_header("ETag", "\"e1\"");
        if (!release) {
            res.set_content_provider(body->size(), "application/octet-stream",
                                     [body, &release](size_t offset, size_t, httplib::DataSink& sink) {
                                         if (offset > 0) {
                                             while (!release) QThread::msleep(20);
                                             return false;
                                         }
                                         sink.write(body->data(), body->size() / 2);
                                         return true;
                                     });
            return;
        }
        {
            std::lock_guard<std::mutex> hold(mutex);
            ranges << QString::fromStdString(req.path + " " + req.get_header_value("Range") + " " +
                                             req.get_header_value("If-Range"));
        }
        // httplib answers a range of a body of known length itself (206 and the rest).
        res.set_content_provider(body->size(), "application/octet-stream",
                                 [body, &rest](size_t offset, size_t length, httplib::DataSink& sink) {
                                     const size_t n = std::min<size_t>(length, 64 * 1024);
                                     sink.write(body->data() + offset, n);
                                     rest += static_cast<qint64>(n);
                                     return true;
                                 });
    });
    std::thread serving([&] { server.listen("127.0.0.1", port); });
    while (!server.is_running()) QThread::msleep(10);

    QProcess p;
    p.setProcessEnvironment(launcher_environment(QString("http://127.0.0.1:%1/").arg(port), "pirune"));
    p.setWorkingDirectory(client->path());
    p.start(LAUNCHER_PATH, QStringList());
    p.waitForStarted();
    auto records = [this] { return client_files(client->path()).filter(".resume.patching"); };
    QElapsedTimer timer;
    timer.start();
    while (records().isEmpty() && timer.elapsed() < 60000) QThread::msleep(20);
    QThread::msleep(500);  // the half bodies reach their files
    ::kill(static_cast<pid_t>(p.processId()), SIGKILL);
    p.waitForFinished();
    release = true;
    const QStringList kept = records();
    ASSERT_FALSE(kept.isEmpty()) << read_file(client->filePath("patch.log")).toStdString();

    const QString log = runLauncher();
    server.stop();
    serving.join();
    ASSERT_TRUE(log.contains("Patch terminata!")) << log.toStdString();
    for (const QString& f : kept)
        EXPECT_TRUE(
            log.contains("\tINFO\tmain\tKept the part a stopped session received, to continue it: " + f))
            << f.toStdString() << "\n"
            << log.toStdString();
    // Each kept pack was asked for from where its part ended, bound to its ETag; a pack the
    // killed run had not begun comes whole.
    qint64 continued = 0, whole = 0;
    for (const QString& request : ranges) {
        const QString path = request.section(' ', 0, 0).mid(1);
        const qint64 size = QFileInfo(www() + "/" + path).size();
        const QString target = path.chopped(3);
        const bool wasKept = kept.filter(target + ".").size() > 0;
        if (wasKept) {
            EXPECT_TRUE(request.contains(" bytes=")) << request.toStdString();
            EXPECT_TRUE(request.endsWith(" \"e1\"")) << request.toStdString();
            const qint64 from = request.section(' ', 1, 1).mid(6).chopped(1).toLongLong();
            EXPECT_GT(from, 0) << request.toStdString();
            continued += size - from;
            EXPECT_TRUE(log.contains(path + ": continuing the " + QString::number(from) +
                                     " bytes an earlier run received"))
                << request.toStdString();
        } else {
            whole += size;
        }
    }
    EXPECT_EQ(rest.load(), continued + whole) << "the server sent more than the rest";
    EXPECT_GT(continued, 0);
    for (const QString& f : client_files(client->path()))
        EXPECT_TRUE(!f.endsWith(".patching") || f.endsWith(".runlck.patching")) << f.toStdString();
    for (const QString& f : patchedFiles())
        if (!f.endsWith(".log")) {
            EXPECT_EQ(read_file(client->filePath(f)), read_file(source() + "/" + f)) << f.toStdString();
        }
}

}  // namespace
