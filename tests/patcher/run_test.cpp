// Whole patch runs: a real Patcher against a release made by patchtool, served on loopback.
#include <bzlib.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QSet>
#include <QTemporaryDir>
#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

#include "config/config.h"
#include "config/logger.h"
#include "config/projects.h"
#include "config/temporaries.h"
#include "config/translations.h"
#include "http_fixture.h"
#include "loopback_port.h"
#include "patcher/disk/kept_part.h"
#include "patcher/release/delta_index.h"
#include "patcher/release/queue.h"
#include "patcher/release/release_state.h"
#include "patcher/run/run_report.h"
#include "patcher/run/worker.h"
#include "signed_manifest.h"
#include "test_support.h"

void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A reused file is the same inode; a file written again is a new one.
ino_t inode_of(const QString& path) {
    struct stat st {};
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

const QString PATCHTOOL = QStringLiteral(BINARY_DIR "/tools/patchtool/patchtool");

QString T(const char* key) {
    return fixed_text(QLatin1String(key));
}
QString T(const char* key, const QVariantList& args) {
    return format_text(T(key), args);
}

QString run_tool(const QStringList& args, int* exitCode) {
    QProcess p;
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(PATCHTOOL, args);
    p.waitForFinished(300000);
    *exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    return QString::fromUtf8(p.readAll());
}

// Relative names of the regular files under `root`, sorted.
QStringList files_under(const QString& root) {
    QStringList files;
    const QDir dir(QDir(root).absolutePath());
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext()) files << dir.relativeFilePath(it.next());
    files.sort();
    return files;
}

// A loopback server for one release folder: http, or https with a certificate made for the test.
// Records every request path; can refuse one path with 404.
class ReleaseServer {
public:
    explicit ReleaseServer(const QString& certDir = {}) {
        if (certDir.isEmpty()) {
            server = std::make_unique<httplib::Server>();
        } else {
            const QString cert = certDir + "/cert.pem", key = certDir + "/key.pem";
            server = std::make_unique<httplib::SSLServer>(cert.toLocal8Bit().constData(),
                                                          key.toLocal8Bit().constData());
        }
        https = !certDir.isEmpty();
        port = server->bind_to_any_port("127.0.0.1");
        // Recorded before the answer goes out, so the order is the client's even across connections.
        server->set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            const QString path = QString::fromStdString(req.path);
            std::function<void()> action;
            {
                std::lock_guard<std::mutex> lock(mutex);
                requestLog << path;
                action = triggers.take(path);
            }
            if (action) action();  // outside the lock: it may set the next one
            std::lock_guard<std::mutex> lock(mutex);
            if (redirects.contains(path)) {
                res.set_redirect(redirects.value(path).toStdString());
                return httplib::Server::HandlerResponse::Handled;
            }
            if (path != refused) return httplib::Server::HandlerResponse::Unhandled;
            res.status = 404;
            res.set_content("gone", "text/plain");
            return httplib::Server::HandlerResponse::Handled;
        });
    }
    ~ReleaseServer() {
        server->stop();
        if (thread.joinable()) thread.join();
    }
    QString url() const { return QString("%1://127.0.0.1:%2/").arg(https ? "https" : "http").arg(port); }
    void start(const QString& folder) {
        ASSERT_TRUE(server->set_mount_point("/", folder.toStdString()));
        thread = std::thread([this] { server->listen_after_bind(); });
        while (!server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // `action` runs once, as the next request for `path` arrives, before it is answered.
    void beforeFirst(const QString& path, std::function<void()> action) {
        std::lock_guard<std::mutex> lock(mutex);
        triggers.insert(path, std::move(action));
    }
    void refuse(const QString& path) {
        std::lock_guard<std::mutex> lock(mutex);
        refused = path;
    }
    void redirect(const QString& path, const QString& target) {
        std::lock_guard<std::mutex> lock(mutex);
        redirects.insert(path, target);
    }
    QStringList requests() {
        std::lock_guard<std::mutex> lock(mutex);
        return requestLog;
    }
    void clearRequests() {
        std::lock_guard<std::mutex> lock(mutex);
        requestLog.clear();
    }

private:
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    bool https = false;
    std::mutex mutex;
    QStringList requestLog;
    QString refused;
    QMap<QString, QString> redirects;
    QMap<QString, std::function<void()>> triggers;
};

struct RunResult {
    QStringList emitted;
    QStringList installed;  // what a completed run said is installed (the version label's tooltip)
    QStringList log;        // "LEVEL routine: message"
};

// Each case: a velk client in `work/source`, its release in `work/www`, and the client folder
// being patched as the working directory (initially empty).
class PatchRun : public ::testing::Test {
protected:
    ScratchDir client;
    QTemporaryDir work;
    std::unique_ptr<ReleaseServer> server;
    int stallMs = -1;  // the run's stall limit when set

    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(PATCHTOOL)) << "build the patchtool target first";
        Config::load(*find_project("velk"));
        Config::fallbackDnsServers = QStringList{"127.0.0.1:9"};
        Config::clientRepair = false;
        Config::updateKey.clear();
        Config::caFile.clear();
        Config::multiLanguage = false;

        const QString s = source();
        write_file(s + "/drovanclient.exe", QByteArray(150000, 'c') + "end");
        write_file(s + "/lib/net.dll", "dll bytes");
        write_file(s + "/repairclient.bat", "@echo off\r\n");
        write_file(s + "/pack/root.kpk", QByteArray(200000, 'r'));
        write_file(s + "/pack/root.kix", "root index");
        write_file(s + "/pack/item.kpk", QByteArray(90000, 'i'));
        write_file(s + "/pack/item.kix", "item index");
        write_file(s + "/readme.txt", "hello\n");
        write_file(s + "/locale/it/l\xC3\xA9ggimi con spazi.txt", "ciao");
        write_file(s + "/empty.cfg", "");
    }
    void TearDown() override {
        server.reset();
        set_language_by_index(0);
        Config::clientRepair = false;
        Config::updateKey.clear();
        Config::caFile.clear();
    }

    QString source() const { return work.filePath("source"); }
    // Release 1 of a client holding a pack: published into work/old (a later release makes its
    // deltas from it with --previous) and copied to work/v1 (what a player holds).
    QString publishFirstPackRelease() {
        write_file(source() + "/pack/root.kpk", noise(300000, 1));
        int code = -1;
        const QString old = work.filePath("old");
        run_tool({"publish", source(), old, "--project", "velk", "--patch-url", "http://127.0.0.1:1/"},
                 &code);
        EXPECT_EQ(code, 0);
        EXPECT_EQ(QProcess::execute("cp", {"-r", source(), work.filePath("v1")}), 0);
        return old;
    }
    QString www() const { return work.filePath("www"); }

    // Publishes the source client and serves it.
    void serve(const QStringList& extra = {}, const QString& certDir = {}) {
        server = std::make_unique<ReleaseServer>(certDir);
        publish(extra);
        server->start(www());
        Config::patchBaseUrl = server->url();
    }
    // Publishes the source client for `fixture` and serves every file of it there, `route` for
    // the file whose travelling name starts with `special` (its body set here).
    void serveBy(HttpFixture& fixture, const QString& special, HttpFixture::Route route) {
        int code = -1;
        const QString out = run_tool(QStringList{"publish", source(), www(), "--project", Config::projectId,
                                                 "--patch-url", fixture.url("")},
                                     &code);
        ASSERT_EQ(code, 0) << out.toStdString();
        for (const QString& f : files_under(www())) {
            HttpFixture::Route r(read_file(www() + "/" + f));
            if (f.startsWith(special)) {
                route.body = r.body;
                r = route;
            }
            fixture.serve(f, r);
        }
        Config::patchBaseUrl = fixture.url("");
    }
    // Publishes the source client again, for the server already serving www.
    void publish(const QStringList& extra = {}) {
        int code = -1;
        const QString out = run_tool(QStringList{"publish", source(), www(), "--project", Config::projectId,
                                                 "--patch-url", server->url()} +
                                         extra,
                                     &code);
        ASSERT_EQ(code, 0) << out.toStdString();
    }

    // `during` runs on the test's thread while the run goes on.
    RunResult runPatcher(const std::function<void(Patcher&)>& during = {}) {
        RunResult r;
        PatcherCommunication comm;
        auto record = [&r](const QString& s) { r.emitted << s; };
        // Direct connections: the worker's thread appends, the test reads after wait().
        QObject::connect(&comm, &PatcherCommunication::progressTotal,
                         [=](int v) { record(QString("progressTotal(%1)").arg(v)); });
        QObject::connect(&comm, &PatcherCommunication::progressCurrent,
                         [=](int v) { record(QString("progressCurrent(%1)").arg(v)); });
        QObject::connect(&comm, &PatcherCommunication::statusTotal,
                         [=](const QString& s) { record("statusTotal(" + s + ")"); });
        QObject::connect(&comm, &PatcherCommunication::statusCurrent,
                         [=](const QString& s) { record("statusCurrent(" + s + ")"); });
        QObject::connect(&comm, &PatcherCommunication::enableButtons, [=] { record("enableButtons"); });
        QObject::connect(&comm, &PatcherCommunication::disableButtons, [=] { record("disableButtons"); });
        QObject::connect(&comm, &PatcherCommunication::finished, [=] { record("finished"); });
        QObject::connect(&comm, &PatcherCommunication::releaseInstalled,
                         [&r](const KeyedText& t) { r.installed << render_text(t); });
        const QString logPath = work.filePath("patch.log");
        {
            auto logger = Logger::open(logPath, "Velk");
            Patcher patcher(&comm);
            patcher.setLogger(logger.get());
            if (stallMs > 0) patcher.setTransferTimeouts(2000, stallMs);
            patcher.start();
            if (during) during(patcher);
            EXPECT_TRUE(patcher.waitForEnd(120000));
        }
        for (const QString& line : QString::fromUtf8(read_file(logPath)).split("\r\n", Qt::SkipEmptyParts)) {
            const QStringList f = line.split('\t');
            if (f.size() >= 4) r.log << f[1] + " " + f[2] + ": " + f.mid(3).join('\t');
        }
        return r;
    }

    // The run's own log lines (the downloads' lines left out).
    static QStringList runLines(const RunResult& r) {
        QStringList out;
        for (const QString& l : r.log)
            if (l.contains(" run: ") || l.contains(" updateMySelf: ") || l.contains(" updateFiles: "))
                out << l;
        return out;
    }

    // Every client file present in the working directory with the source's bytes.
    void expectClientComplete() {
        const QStringList expected = files_under(source());
        QStringList present = files_under(".");
        present.removeAll("script_ran.txt");
        present.removeAll(release_state_file(Config::projectId));
        EXPECT_EQ(present, expected);
        for (const QString& f : expected)
            EXPECT_EQ(read_file(f), read_file(source() + "/" + f)) << f.toStdString();
    }

    void copySourceToClient() {
        for (const QString& f : files_under(source())) write_file(f, read_file(source() + "/" + f));
    }
};

const QStringList CLOSING = {"statusCurrent(Aggiornamento completato.)",
                             "statusTotal(Premi 'Avvia' per giocare!)",
                             "progressTotal(100)",
                             "progressCurrent(100)",
                             "enableButtons",
                             "finished"};

// The check's own line, once per file fingerprinted here (each is a new percent).
// The check's lines, by bytes read: "0 of X" first, "X of X" last; how many come between depends
// on how fast the files are read. Returns the first and the last.
QStringList checking(const QStringList& emitted) {
    const QString prefix = "statusCurrent(" + T("status_checking_bytes", {QString()}).trimmed();
    const QStringList checks = emitted.filter(prefix);
    EXPECT_GE(checks.size(), 2);
    if (checks.size() < 2) return checks;
    const QString total = checks.last().section(' ', -2);  // "146.5 KB)"
    const QString of = " " + T("bytes_of_total", {QString(), QString(), QString()}).trimmed() + " ";
    EXPECT_EQ(checks.first(), prefix + " 0" + of + total);
    EXPECT_EQ(checks.last(), prefix + " " + total.section(' ', 0, 0) + of + total);
    return {checks.first(), checks.last()};
}
QStringList without_checks_between(QStringList emitted) {
    const QStringList ends = checking(emitted);
    for (const QString& s :
         emitted.filter("statusCurrent(" + T("status_checking_bytes", {QString()}).trimmed()))
        if (!ends.contains(s)) emitted.removeOne(s);
    return emitted;
}

TEST_F(PatchRun, UpToDateFolderDownloadsNothing) {
    serve();
    copySourceToClient();
    const RunResult r = runPatcher();

    EXPECT_EQ(server->requests(), QStringList{"/patchlist"});
    EXPECT_EQ(without_checks_between(r.emitted),
              QStringList({"disableButtons", "statusTotal(" + T("status_checking_updates") + ")",
                           "statusCurrent(" + T("status_getting_version", {"Velk"}) + ")",
                           "statusTotal(" + T("status_checking_patcher") + ")",
                           "statusTotal(" + T("status_checking_client") + ")",
                           "statusTotal(" + T("status_checking_files") + ")"}) +
                  checking(r.emitted) + CLOSING);
    EXPECT_EQ(
        runLines(r),
        QStringList({"INFO run: Download del patchlist...",
                     "INFO run: Download della lista patch da " + server->url() + "patchlist",
                     "INFO run: Patchlist scaricata con successo!",
                     "INFO run: Controllo degli aggiornamenti del patcher.",
                     "INFO run: Versione corrente 30, versione del server 30",
                     "INFO updateMySelf: Nessuna nuova versione disponibile",
                     "INFO run: Controllo degli aggiornamenti del client.",
                     "INFO updateFiles: Controllo le versioni dei file", "INFO run: Patch terminata!"}));
    expectClientComplete();
    // Unkeyed, the list's version is what the window can tell of the installed client.
    EXPECT_EQ(r.installed, QStringList{T("version_list", {30})});
}

TEST_F(PatchRun, EmptyFolderGetsEveryFileThenConverges) {
    serve();
    const RunResult r = runPatcher();
    expectClientComplete();
    EXPECT_EQ(r.emitted.count("finished"), 1);
    EXPECT_TRUE(r.emitted.endsWith("finished"));

    // Every travelling file fetched once (several at a time); pack files through their index files;
    // before them the release's sizes. No file has a local copy a delta could apply to, so the
    // index of deltas is not asked for (a repair below, with one, asks for it).
    QStringList expectedRequests = {
        "/patchlist",        "/release.json",   "/drovanclient.exe.bz",
        "/empty.cfg",        "/lib/net.dll.bz", QString::fromUtf8("/locale/it/léggimi con spazi.txt"),
        "/pack/item.kpk.bz", "/pack/item.kix",  "/pack/root.kpk.bz",
        "/pack/root.kix",    "/readme.txt",     "/repairclient.bat.bz"};
    QStringList requests = server->requests();
    ASSERT_FALSE(requests.isEmpty());
    EXPECT_EQ(requests.first(), "/patchlist");
    EXPECT_EQ(requests.value(1), "/release.json");
    requests.sort();
    expectedRequests.sort();
    EXPECT_EQ(requests, expectedRequests);
    // The total bar follows bytes: never backwards, 100 only once the tenth file is installed.
    int previous = -1;
    int firstHundred = -1;
    int lastFile = r.emitted.indexOf("statusTotal(" + T("status_updating", {10, 10}) + ")");
    for (int i = 0; i < r.emitted.size(); ++i) {
        if (!r.emitted[i].startsWith("progressTotal(")) continue;
        const int value = r.emitted[i].mid(14, r.emitted[i].size() - 15).toInt();
        EXPECT_GE(value, previous) << r.emitted[i].toStdString();
        previous = value;
        if (value == 100 && firstHundred < 0) firstHundred = i;
    }
    EXPECT_EQ(previous, 100);
    EXPECT_GT(firstHundred, lastFile);
    EXPECT_TRUE(r.emitted.contains("statusTotal(" + T("status_updating", {10, 10}) + ")"));
    EXPECT_TRUE(r.log.contains("INFO updateFiles: " +
                               T("log_needs_update", {"readme.txt", "363a3020", T("log_not_found")})));

    server->clearRequests();
    runPatcher();
    EXPECT_EQ(server->requests(), QStringList{"/patchlist"});
}

TEST_F(PatchRun, UpdateAndAbortLinesFollowTheInterfaceLanguage) {
    Config::load(*find_project("pirune"));
    Config::fallbackDnsServers = QStringList{"127.0.0.1:9"};
    set_language_by_index(4);  // Czech
    serve();
    const RunResult r = runPatcher();
    EXPECT_TRUE(
        r.log.contains("INFO updateFiles: readme.txt potřebuje aktualizaci! (server: 363a3020 - místní: "
                       "Nenalezeno)"))
        << r.log.join('\n').toStdString();

    QFile::remove(www() + "/patchlist");
    const RunResult failed = runPatcher();
    EXPECT_EQ(failed.log.last(), "CRITICAL abort: Nelze stáhnout seznam patchů");
}

TEST_F(PatchRun, RepairModeFetchesAChangedPackFile) {
    serve();
    copySourceToClient();
    write_file("pack/root.kpk", QByteArray(200000, 'X'));  // same size, other bytes
    runPatcher();
    EXPECT_EQ(server->requests(), QStringList{"/patchlist"}) << "a normal run never fingerprints pack files";

    server->clearRequests();
    Config::clientRepair = true;
    runPatcher();
    EXPECT_EQ(server->requests(),
              QStringList({"/patchlist", "/deltas/index", "/release.json", "/pack/root.kpk.bz"}));
    expectClientComplete();
}

TEST_F(PatchRun, AbortInTheMiddleOfTheQueue) {
    serve();
    server->refuse("/lib/net.dll.bz");  // third of ten
    const RunResult r = runPatcher();

    // Later files may have been fetched alongside; none of them is installed, and no temporary
    // file stays behind.
    EXPECT_EQ(server->requests().count("/lib/net.dll.bz"), 5);
    EXPECT_EQ(files_under("."), QStringList({"drovanclient.exe", "empty.cfg"}));

    EXPECT_EQ(r.emitted.count("finished"), 1);
    EXPECT_EQ(r.emitted.count("enableButtons"), 1);
    ASSERT_GE(r.emitted.size(), 2);
    EXPECT_EQ(r.emitted.mid(r.emitted.size() - 2), QStringList({"enableButtons", "finished"}));
    QString lastTotal;
    for (const QString& s : r.emitted)
        if (s.startsWith("statusTotal")) lastTotal = s;
    EXPECT_EQ(lastTotal, "statusTotal(" + T("status_updating", {3, 10}) + ")");
    EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_download", {server->url() + "lib/net.dll.bz"}));
    EXPECT_FALSE(r.log.join('\n').contains("Patch terminata!"));
}

TEST_F(PatchRun, NamesTheLauncherNeverWritesAreSkippedWithOneEscapedLine) {
    serve();
    copySourceToClient();
    const QByteArray refused[] = {"patch.log",
                                  "VelkDvn.exe",
                                  "nul.txt",
                                  "forged\r2026\x1b[2J.txt",
                                  "txt\xE2\x80\xAE"
                                  "exe.bat",
                                  QByteArray(2000, 'n')};
    QByteArray list = read_file(www() + "/patchlist");
    for (const QByteArray& name : refused) list += name + "\t00000000\n";
    write_file(www() + "/patchlist", list);

    const RunResult r = runPatcher();
    EXPECT_EQ(server->requests(), QStringList{"/patchlist"});
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << "the log kept every line of the run";
    const QStringList errors = r.log.filter("ERROR updateFiles: Nome di file rifiutato: ");
    ASSERT_EQ(errors.size(), 6) << r.log.join('\n').toStdString();
    EXPECT_TRUE(errors[0].endsWith(": patch.log"));
    EXPECT_TRUE(errors[3].endsWith(": forged\\x0d2026\\x1b[2J.txt")) << errors[3].toStdString();
    EXPECT_TRUE(errors[4].endsWith(": txt\\u202eexe.bat")) << errors[4].toStdString();
    EXPECT_LT(errors[5].size(), 400);
}

TEST_F(PatchRun, AThousandNeedsUpdateLinesThenOneCount) {
    serve();
    copySourceToClient();
    QByteArray list = read_file(www() + "/patchlist");
    for (int i = 0; i < 1234; ++i) list += "extra/f" + QByteArray::number(i) + ".txt\t00000000\n";
    write_file(www() + "/patchlist", list);

    const RunResult r = runPatcher();  // the first extra is missing on the server: the run aborts
    const QStringList lines = r.log.filter("INFO updateFiles: ");
    EXPECT_EQ(lines.filter("INFO updateFiles: extra/f").size(), 1000);
    EXPECT_TRUE(lines.contains("INFO updateFiles: " +
                               T("log_needs_update", {"extra/f999.txt", "00000000", T("log_not_found")})));
    EXPECT_EQ(lines.filter("f1000.txt").size(), 0);
    EXPECT_EQ(
        r.log.filter("INFO updateFiles: Altri 234 file da aggiornare, non elencati (1234 in tutto)").size(),
        1)
        << r.log.mid(1000, 10).join('\n').toStdString();
}

QByteArray bzip(const QByteArray& data) {
    QByteArray out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    EXPECT_EQ(BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.constData()),
                                       static_cast<unsigned>(data.size()), 9, 0, 0),
              BZ_OK);
    out.resize(static_cast<int>(len));
    return out;
}

// How many times `path` was asked for before the patch list was asked for the second time: the
// list is asked again at a file's first failed check, before any retry of it.
int asked_before_the_list_again(const QStringList& requests, const QString& path) {
    const int second =
        requests.indexOf("/" + Config::patchListFile, requests.indexOf("/" + Config::patchListFile) + 1);
    EXPECT_GE(second, 0) << requests.join(' ').toStdString();
    return requests.mid(0, second < 0 ? requests.size() : second).count(path);
}

TEST_F(PatchRun, StalePackOnTheServerIsNeverInstalled) {
    serve();
    copySourceToClient();
    write_file("pack/root.kpk", "previous");
    write_file("pack/root.kix", "previous index");  // pulls its pack
    write_file(www() + "/pack/root.kpk.bz", bzip(QByteArray(200000, 's')));
    const RunResult r = runPatcher();

    EXPECT_EQ(read_file("pack/root.kpk"), "previous");
    EXPECT_EQ(read_file("pack/root.kix"), "previous index") << "its index waits for the pack";
    EXPECT_FALSE(r.log.join('\n').contains("Patch terminata!"));
    EXPECT_EQ(r.log.last(),
              "CRITICAL abort: " + T("msg_error_download", {server->url() + "pack/root.kpk.bz"}));
    EXPECT_EQ(server->requests().count("/pack/root.kpk.bz"), 5) << "a failed attempt: retried";
    EXPECT_FALSE(QFileInfo::exists("pack/root.kpk.bz"));
    EXPECT_EQ(server->requests().count("/" + Config::patchListFile), 2) << "asked again once: unchanged";
    EXPECT_EQ(asked_before_the_list_again(server->requests(), "/pack/root.kpk.bz"), 1)
        << "asked at the first failed check; the tries go on after it";
    EXPECT_TRUE(r.log.filter("changed during the run").isEmpty());
}

// A release published while the run fetches its files, in place (the server's files change
// under the list the run holds): the file that fails its check has the list fetched again at
// once, no retry of it made or waited for, and the run goes on with the new one, keeping what
// already matches it.
TEST_F(PatchRun, AReleasePublishedDuringTheRunIsTakenWhenAFileFailsItsCheck) {
    serve();
    copySourceToClient();
    write_file("readme.txt", "an old readme\n");
    write_file("lib/net.dll", "an old dll");
    write_file(source() + "/readme.txt", "hello from release 2\n");
    // The release goes out once the dll is in, so the second check meets a file installed
    // under the first list that still matches.
    server->beforeFirst("/readme.txt", [this] {
        for (int i = 0; i < 2000 && read_file("lib/net.dll") != "dll bytes"; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        publish();
    });
    const RunResult r = runPatcher();

    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << r.log.join('\n').toStdString();
    EXPECT_EQ(r.log.filter("The patch list on the server changed during the run").size(), 1);
    EXPECT_EQ(server->requests().count("/" + Config::patchListFile), 2)
        << server->requests().join(' ').toStdString();
    EXPECT_EQ(asked_before_the_list_again(server->requests(), "/readme.txt"), 1);
    EXPECT_EQ(server->requests().count("/readme.txt"), 2) << "once under each list";
    EXPECT_TRUE(r.log.filter("tentativo").isEmpty()) << "no retry: " << r.log.join('\n').toStdString();
    EXPECT_EQ(server->requests().count("/lib/net.dll.bz"), 1) << "installed once, kept by the second check";
    expectClientComplete();
}

// A pause while the list is fetched again holds every transfer once the list is in: the list's
// own fetch is not held (and asked again after the resume) while the files' transfers go on.
TEST_F(PatchRun, APauseDuringTheListsSecondFetchHoldsTheRunOnceTheListIsIn) {
    serve();
    copySourceToClient();
    write_file("readme.txt", "an old readme\n");
    write_file(source() + "/readme.txt", "hello from release 2\n");
    std::atomic<Patcher*> running{nullptr};
    std::atomic<bool> pausedThere{false};
    server->beforeFirst("/readme.txt", [&] {
        publish();
        server->beforeFirst("/" + Config::patchListFile, [&] {
            for (int i = 0; i < 2000 && !running; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            running.load()->setPaused(true);
            pausedThere = true;
            // The answer comes once the run has seen the pause, so the list is in flight meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        });
    });
    const RunResult r = runPatcher([&](Patcher& patcher) {
        running = &patcher;
        for (int i = 0; i < 2000 && !pausedThere; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        std::this_thread::sleep_for(std::chrono::milliseconds(300));  // paused a while; no timing asserted
        patcher.setPaused(false);
    });

    EXPECT_TRUE(pausedThere);
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << r.log.join('\n').toStdString();
    EXPECT_EQ(server->requests().count("/" + Config::patchListFile), 2)
        << server->requests().join(' ').toStdString();
    expectClientComplete();
}

// A pack and its index go in together. When the index cannot be replaced (a folder stands at its
// place: no permission stops root) the pack is not even fetched; when the index fails for good on
// the server, the pack fetched meanwhile is not installed. Either way both stay as they were, and
// the run ends naming the index.
TEST_F(PatchRun, APackGoesInOnlyWithItsIndex) {
    const struct {
        const char* what;
        bool folderAtIndex;
        QString refused;  // a path the server answers with 404
    } cases[] = {
        {"a folder where the index goes", true, {}},
        {"an index missing on the server", false, "/pack/root.kix"},
    };
    serve();
    for (const auto& c : cases) {
        copySourceToClient();
        write_file("pack/root.kpk", "previous pack");
        QDir("pack/root.kix").removeRecursively();
        QFile::remove("pack/root.kix");
        if (c.folderAtIndex)
            write_file("pack/root.kix/inside", "x");
        else
            write_file("pack/root.kix", "previous index");
        server->refuse(c.refused);
        server->clearRequests();
        const RunResult r = runPatcher();

        const std::string shown = std::string(c.what) + "\n" + r.log.join('\n').toStdString();
        EXPECT_TRUE(read_file("pack/root.kpk") == "previous pack") << shown;
        if (!c.folderAtIndex) {
            EXPECT_EQ(read_file("pack/root.kix"), "previous index") << shown;
        }
        EXPECT_EQ(r.log.last(),
                  "CRITICAL abort: " + T("msg_error_download", {server->url() + "pack/root.kix"}))
            << shown;
        EXPECT_FALSE(r.log.join('\n').contains("Patch terminata!")) << shown;
        EXPECT_TRUE(files_under(".").filter(".patching").isEmpty()) << shown;
        if (c.folderAtIndex) {
            EXPECT_EQ(server->requests().count("/pack/root.kpk.bz"), 0) << shown;
            EXPECT_FALSE(r.log.filter("cannot replace pack/root.kix").isEmpty()) << shown;
        } else {
            EXPECT_EQ(server->requests().count("/pack/root.kix"), 5) << shown;
        }
    }
}

TEST_F(PatchRun, UpperCaseListValueStillInstalls) {
    serve();
    QByteArray list = read_file(www() + "/patchlist");
    const QByteArray line = "drovanclient.exe\t";
    const int at = list.indexOf(line) + line.size();
    list.replace(at, 8, list.mid(at, 8).toUpper());
    ASSERT_NE(list.mid(at, 8), list.mid(at, 8).toLower()) << "the sample's CRC-32 needs a letter";
    write_file(www() + "/patchlist", list);
    const RunResult r = runPatcher();
    EXPECT_TRUE(r.log.contains("INFO run: Patch terminata!")) << r.log.join('\n').toStdString();
    expectClientComplete();
}

// Broken patch lists end the run before any self-update or client file.
struct ListCase {
    const char* label;
    QByteArray list;  // empty: the server answers 404
};

TEST_F(PatchRun, BrokenPatchListsAbortWithThePatchListMessage) {
    serve();
    const QByteArray good = read_file(www() + "/patchlist");
    auto without = [&](const QByteArray& prefix) {
        QList<QByteArray> lines = good.split('\n');
        QByteArray out;
        for (const auto& l : lines)
            if (!l.startsWith(prefix) && !l.isEmpty()) out += l + "\n";
        return out;
    };
    auto replaced = [&](const QByteArray& prefix, const QByteArray& line) {
        return line + "\n" + without(prefix);
    };
    const std::vector<ListCase> cases = {
        {"unavailable", {}},
        {"no usable line", "just words\n\n   \n"},
        {"Version missing", without("Version\t")},
        {"Version not an integer", replaced("Version\t", "Version\t31x")},
        {"Version empty", replaced("Version\t", "Version\t")},
        {"NewPatchUrl not a URL",
         replaced("Version\t", "Version\t31").replace("NewPatchUrl\thttp", "NewPatchUrl\tnot a url")},
        {"NewScriptUrl of another scheme", replaced("NewScriptUrl\t", "NewScriptUrl\tfile:///etc/passwd")},
        {"PatchUrl missing", replaced("Version\t", "Version\t31").replace("PatchUrl\t", "Ignored\t")},
        {"PatchUrl empty", replaced("PatchUrl\t", "PatchUrl\t\r")},
    };
    for (const auto& c : cases) {
        if (c.list.isEmpty()) {
            QFile::remove(www() + "/patchlist");
        } else {
            write_file(www() + "/patchlist", c.list);
        }
        server->clearRequests();
        const RunResult r = runPatcher();
        const QStringList requests = server->requests();
        EXPECT_EQ(QSet<QString>(requests.begin(), requests.end()), QSet<QString>{"/patchlist"}) << c.label;
        EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_patchlist")) << c.label;
        EXPECT_EQ(r.emitted.mid(r.emitted.size() - 2), QStringList({"enableButtons", "finished"})) << c.label;
        EXPECT_FALSE(r.log.join('\n').contains("Nuova versione disponibile")) << c.label;
        EXPECT_TRUE(files_under(".").isEmpty()) << c.label;
    }
}

// Keys and a certificate for the signed and https cases.
class Trust : public PatchRun {
protected:
    QTemporaryDir keys;
    QString keyName() const { return keys.filePath("ops"); }
    QString otherName() const { return keys.filePath("other"); }

    void SetUp() override {
        PatchRun::SetUp();
        int code = -1;
        ASSERT_EQ((run_tool({"keygen", keyName()}, &code), code), 0);
        ASSERT_EQ((run_tool({"keygen", otherName()}, &code), code), 0);
    }
    // The raw key of a .pub file keygen wrote: its last line.
    static QByteArray publicKey(const QString& name) {
        return QByteArray::fromHex(read_file(name + ".pub").trimmed().split('\n').last());
    }
    void configureKey() { Config::updateKey = publicKey(keyName()); }

    // A certificate for 127.0.0.1 that the launcher trusts through its CA file seam.
    QString makeCertificate() {
        const QString certDir = work.filePath("tls");
        QDir().mkpath(certDir);
        QProcess openssl;
        openssl.setProcessChannelMode(QProcess::MergedChannels);
        openssl.setStandardOutputFile(QProcess::nullDevice());
        openssl.start("openssl",
                      {"req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                       "-keyout", certDir + "/key.pem", "-out", certDir + "/cert.pem", "-days", "1", "-subj",
                       "/CN=127.0.0.1", "-addext", "subjectAltName=IP:127.0.0.1"});
        EXPECT_TRUE(openssl.waitForFinished(60000));
        EXPECT_EQ(openssl.exitCode(), 0);
        Config::caFile = certDir + "/cert.pem";
        return certDir;
    }
};

// A keyed launcher uses nothing of a release its key did not sign: it stops before writing anything.
struct ReleaseCase {
    const char* label;
    const char* signedWith;  // "ops", "other" or nullptr
    std::function<void(const QString& www)> tamper;
    bool patches;
};

TEST_F(Trust, KeyedLauncherRefusesWhatItsKeyDidNotSign) {
    const std::vector<ReleaseCase> cases = {
        {"signed by its key", "ops", {}, true},
        {"no manifest", nullptr, {}, false},
        {"manifest signed by another key", "other", {}, false},
        {"list edited after signing", "ops",
         [](const QString& www) {
             QByteArray list = read_file(www + "/patchlist");
             write_file(www + "/patchlist", list.replace("readme.txt\t363a3020", "readme.txt\t00000000"));
         },
         false},
        {"signature removed", "ops",
         [](const QString& www) { QFile::remove(www + "/patchlist.manifest.sig"); }, false},
        {"file swapped after signing", "ops",
         [](const QString& www) { write_file(www + "/drovanclient.exe.bz", bzip(QByteArray(150000, 'x'))); },
         false},
    };
    configureKey();
    for (const ReleaseCase& c : cases) {
        QDir(www()).removeRecursively();
        for (const QString& f : files_under(".")) QFile::remove(f);
        serve(c.signedWith ? QStringList{"--key", keys.filePath(c.signedWith) + ".key"} : QStringList{});
        if (c.tamper) c.tamper(www());
        const RunResult r = runPatcher();
        if (c.patches) {
            EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << c.label;
            expectClientComplete();
            continue;
        }
        EXPECT_FALSE(r.log.join('\n').contains("Patch terminata!")) << c.label;
        const bool listRefused = QString(c.label) != "file swapped after signing";
        QStringList written = files_under(".");
        if (!listRefused) written.removeAll("velk.release");  // the signed release was accepted
        EXPECT_TRUE(written.isEmpty()) << c.label << ": " << written.join(' ').toStdString();
        EXPECT_EQ(r.log.last(),
                  "CRITICAL abort: " +
                      (listRefused ? T("msg_error_manifest")
                                   : T("msg_error_download", {server->url() + "drovanclient.exe.bz"})))
            << c.label;
        if (listRefused) {
            for (const QString& path : server->requests())
                EXPECT_TRUE(path.startsWith("/patchlist")) << c.label << ": fetched " << path.toStdString();
        }
    }
}

// Self-update: the new launcher and script arrive, are checked, and the script runs before the
// client check.
enum class Outcome { Runs, Refused, ListRefused, LauncherRefused };

struct UpdateCase {
    const char* label;
    bool https;
    bool keyConfigured;
    const char* signedWith;  // "ops", "other" or nullptr
    Outcome outcome;
    bool launcherRedirectedToHttp = false;
    bool listRedirectedFromHttp = false;  // the list asked for over plain http, 302 to the https host
    std::function<void(const QString& www)> tamper = {};
};

std::ostream& operator<<(std::ostream& os, const UpdateCase& c) {
    return os << c.label;
}

class SelfUpdate : public Trust, public ::testing::WithParamInterface<UpdateCase> {};

TEST_P(SelfUpdate, RunsOnlyWhenAuthenticated) {
    const UpdateCase& c = GetParam();
    if (c.keyConfigured) configureKey();
    const QString certDir = c.https ? makeCertificate() : QString();

    // The script notes what is there when it runs: the new launcher yes, the client files not yet.
    write_file(work.filePath("VelkDvn.exe"), QByteArray(40000, 'L') + "new build");
    write_file(work.filePath("update.bat"),
               "if [ -f newpatch.exe ]; then echo launcher >> script_ran.txt; fi\n"
               "if [ -f readme.txt ]; then echo client >> script_ran.txt; else echo no-client >> "
               "script_ran.txt; fi\n");
    QStringList extra{"--version",  "31",
                      "--launcher", work.filePath("VelkDvn.exe"),
                      "--script",   work.filePath("update.bat")};
    if (c.signedWith) extra << "--key" << keys.filePath(c.signedWith) + ".key";
    serve(extra, certDir);
    // The same release also on plain http, for an https URL that redirects there.
    std::unique_ptr<ReleaseServer> plain;
    if (c.launcherRedirectedToHttp) {
        plain = std::make_unique<ReleaseServer>();
        plain->start(www());
        server->redirect("/self-update/VelkDvn.exe.bz", plain->url() + "self-update/VelkDvn.exe.bz");
    }
    if (c.listRedirectedFromHttp) {
        plain = std::make_unique<ReleaseServer>();
        plain->start(www());
        plain->redirect("/patchlist", server->url() + "patchlist");
        Config::patchBaseUrl = plain->url();
    }
    if (c.tamper) c.tamper(www());

    QElapsedTimer clock;
    clock.start();
    const RunResult r = runPatcher();
    const qint64 elapsedMs = clock.elapsed();
    const QStringList lines = runLines(r);
    const QString newVersion = "INFO updateMySelf: Nuova versione disponibile: 31";
    EXPECT_EQ(lines.contains(newVersion), c.outcome != Outcome::ListRefused)
        << lines.join('\n').toStdString();

    if (c.outcome == Outcome::Runs) {
        EXPECT_TRUE(r.emitted.contains("statusTotal(" + T("status_updating_launcher", {31}) + ")"));
        EXPECT_EQ(read_file("script_ran.txt"), QByteArray("launcher\nno-client\n"));
        EXPECT_GE(elapsedMs, 1000) << "the one-second pause before the script";
        EXPECT_EQ(read_file("newpatch.exe"), read_file(work.filePath("VelkDvn.exe")));
        EXPECT_EQ(read_file("newpatch.bat"), read_file(work.filePath("update.bat")));
        EXPECT_FALSE(QFileInfo::exists("newpatch.exe.bz"));
        EXPECT_LT(lines.indexOf(newVersion),
                  lines.indexOf("INFO run: Controllo degli aggiornamenti del client."));
        EXPECT_TRUE(r.emitted.endsWith("finished"));
        EXPECT_TRUE(r.log.contains("INFO run: Patch terminata!"));
        QFile::remove("newpatch.exe");
        QFile::remove("newpatch.bat");
        expectClientComplete();
        return;
    }
    EXPECT_FALSE(QFileInfo::exists("script_ran.txt")) << "an unauthenticated script ran";
    QStringList written = files_under(".");
    written.removeAll(
        release_state_file("velk"));  // a signed release was accepted before its launcher failed
    EXPECT_TRUE(written.isEmpty()) << written.join(' ').toStdString();
    EXPECT_EQ(r.emitted.mid(r.emitted.size() - 2), QStringList({"enableButtons", "finished"}));
    const QString launcherUrl = server->url() + "self-update/VelkDvn.exe";
    const QString reason = c.outcome == Outcome::ListRefused ? T("msg_error_manifest")
                           : c.outcome == Outcome::LauncherRefused
                               ? T("msg_error_download", {launcherUrl + ".bz"})
                               : T("msg_error_download", {launcherUrl});
    EXPECT_EQ(r.log.last(), "CRITICAL abort: " + reason);
    EXPECT_EQ(r.log.contains("ERROR updateMySelf: Aggiornamento del patcher rifiutato"),
              c.outcome == Outcome::Refused);
    for (const QString& path : server->requests())
        EXPECT_TRUE(path.startsWith("/patchlist") || path.startsWith("/self-update/")) << path.toStdString();
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SelfUpdate,
    ::testing::Values(
        UpdateCase{"signed, key configured, plain http", false, true, "ops", Outcome::Runs},
        UpdateCase{"no key, plain http (signed for keyed editions)", false, false, "ops", Outcome::Refused},
        UpdateCase{"unsigned, no key, https verified", true, false, nullptr, Outcome::Runs},
        UpdateCase{"signed with another key", false, true, "other", Outcome::ListRefused},
        UpdateCase{"key configured, release unsigned", true, true, nullptr, Outcome::ListRefused},
        UpdateCase{"no key, https redirected to plain http", true, false, nullptr, Outcome::Refused, true},
        UpdateCase{"no key, plain-http list redirected to https", true, false, nullptr, Outcome::Refused,
                   false, true},
        // An old signed pair served again under a higher Version: the list is no longer the signed one.
        UpdateCase{"key configured, Version raised after signing", false, true, "ops", Outcome::ListRefused,
                   false, false,
                   [](const QString& www) {
                       QByteArray list = read_file(www + "/patchlist");
                       write_file(www + "/patchlist", list.replace("Version\t31", "Version\t32"));
                   }},
        UpdateCase{"key configured, launcher swapped after signing", false, true, "ops",
                   Outcome::LauncherRefused, false, false, [](const QString& www) {
                       write_file(www + "/self-update/VelkDvn.exe.bz", bzip(QByteArray(40000, 'E') + "evil"));
                   }}));

// A signed release whose Version is not above the build's (30) runs no self-update, whatever it holds.
TEST_F(Trust, SignedOldVersionRunsNoSelfUpdate) {
    configureKey();
    write_file(work.filePath("VelkDvn.exe"), "old launcher");
    write_file(work.filePath("update.bat"), "echo ran >> script_ran.txt\n");
    serve({"--version", "30", "--launcher", work.filePath("VelkDvn.exe"), "--script",
           work.filePath("update.bat"), "--key", keyName() + ".key"});
    const RunResult r = runPatcher();
    EXPECT_TRUE(r.log.contains("INFO updateMySelf: Nessuna nuova versione disponibile"));
    EXPECT_FALSE(QFileInfo::exists("script_ran.txt"));
    EXPECT_TRUE(r.log.contains("INFO run: Patch terminata!"));
}

// Every request of a refused run: the list, the manifest and its signature, nothing else.
void expectOnlyTheReleaseAsked(const QStringList& requests) {
    for (const QString& path : requests) EXPECT_TRUE(path.startsWith("/patchlist")) << path.toStdString();
}

// A keyed launcher that has accepted release 2 refuses release 1, signed as published and served
// again, and accepts release 3 signed by its next key alone.
TEST_F(Trust, KeyedLauncherNeverGoesBackToAnOlderRelease) {
    configureKey();
    Config::updateKeyNext = publicKey(otherName());
    const QStringList ops{"--key", keyName() + ".key"};
    serve(ops);
    const QString first = work.filePath("release1");
    ASSERT_EQ(QProcess::execute("cp", {"-r", www(), first}), 0);
    RunResult r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    const QString opsKey = QString::fromLatin1(Config::updateKey.toHex().left(16));
    EXPECT_EQ(
        r.log.filter("INFO checkRelease: Manifest verificato: chiave " + opsKey + ", release 1, scade il ")
            .size(),
        1)
        << r.log.join('\n').toStdString();
    EXPECT_EQ(read_release_state("velk.release").release, 1);
    EXPECT_EQ(r.installed,
              QStringList{T("version_release", {1, QDate::currentDate().toString(Qt::ISODate)})});

    write_file(source() + "/readme.txt", "release two\n");
    publish(ops);
    r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    EXPECT_EQ(read_file("readme.txt"), "release two\n");
    EXPECT_EQ(read_release_state("velk.release").release, 2);

    // Release 1 again, exactly as published and signed.
    ASSERT_TRUE(QDir().rename(www(), work.filePath("release2")));
    ASSERT_EQ(QProcess::execute("cp", {"-r", first, www()}), 0);
    server->clearRequests();
    r = runPatcher();
    EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_rollback"));
    EXPECT_TRUE(r.log.contains("ERROR checkRelease: Release più vecchia di quella già accettata"));
    EXPECT_TRUE(read_file(work.filePath("patch.log"))
                    .contains("the server offers release 1, this client has accepted release 2"));
    EXPECT_EQ(read_file("readme.txt"), "release two\n");
    EXPECT_EQ(read_release_state("velk.release").release, 2);
    expectOnlyTheReleaseAsked(server->requests());

    // Release 3 after release 2, signed by the key the edition moves to.
    ASSERT_TRUE(QDir(www()).removeRecursively());
    ASSERT_TRUE(QDir().rename(work.filePath("release2"), www()));
    write_file(source() + "/readme.txt", "release three\n");
    publish({"--key", otherName() + ".key"});
    r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    EXPECT_EQ(r.log.filter(", release 3, scade il ").size(), 1);
    EXPECT_EQ(r.log.filter(" (successiva), release 3").size(), 1) << r.log.join('\n').toStdString();
    EXPECT_EQ(read_file("readme.txt"), "release three\n");
    EXPECT_EQ(read_release_state("velk.release").release, 3);
}

// A keyed launcher whose release state is not a file of its own (a folder, a link to a file
// elsewhere) would read it as release 0 and take an older release next time: it stops before it
// installs anything, and writes nothing through the link.
TEST_F(Trust, KeyedLauncherStopsWhenItCannotKeepItsReleaseState) {
    configureKey();
    serve({"--key", keyName() + ".key"});
    const QString outside = work.filePath("outside.txt");
    struct Case {
        const char* label;
        std::function<void()> prepare;
    };
    const std::vector<Case> cases = {
        {"a folder", [] { QDir().mkdir("velk.release"); }},
        {"a link to a file outside the client folder",
         [&] {
             write_file(outside, "the player's own file\n");
             QFile::link(outside, "velk.release");
         }},
        {"a dangling link", [&] { QFile::link(work.filePath("nowhere"), "velk.release"); }},
    };
    for (const Case& c : cases) {
        for (const QFileInfo& e :
             QDir(".").entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot)) {
            if (e.isDir() && !e.isSymLink())
                QDir(e.filePath()).removeRecursively();
            else
                QFile::remove(e.filePath());
        }
        c.prepare();
        const RunResult r = runPatcher();
        EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_release_state")) << c.label;
        EXPECT_EQ(r.log.filter("ERROR checkRelease: Impossibile salvare ").size(), 1) << c.label;
        QStringList written = files_under(".");
        written.removeAll("velk.release");  // the link as it was planted
        EXPECT_TRUE(written.isEmpty()) << c.label << ": " << written.join(' ').toStdString();
        EXPECT_FALSE(QFileInfo::exists("drovanclient.exe")) << c.label;
    }
    EXPECT_EQ(read_file(outside), "the player's own file\n");
    EXPECT_FALSE(QFileInfo::exists(work.filePath("nowhere")));

    // Its own file again: the run patches.
    QFile::remove("velk.release");
    EXPECT_EQ(runPatcher().log.last(), "INFO run: Patch terminata!");
    expectClientComplete();
}

// A release whose expiry is more than a day (the clock skew allowed) in the past is refused
// before anything is used; an hour past, it patches.
TEST_F(Trust, KeyedLauncherRefusesAnExpiredRelease) {
    configureKey();
    serve({"--key", keyName() + ".key"});
    const QByteArray published = read_file(www() + "/patchlist.manifest");
    auto expiredAgo = [&](qint64 seconds) {
        const QString expiry = format_expiry(QDateTime::currentDateTimeUtc().addSecs(-seconds));
        QByteArray manifest = read_file(www() + "/patchlist.manifest");
        const int at = manifest.indexOf("\nexpires\t") + 9;
        sign_manifest_with(keyName() + ".key", www(), manifest.replace(at, 20, expiry.toLatin1()));
        return expiry;
    };

    const QString twoDaysAgo = expiredAgo(2 * 86400);
    server->clearRequests();
    RunResult r = runPatcher();
    EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_expired"));
    EXPECT_TRUE(r.log.contains("ERROR checkRelease: Release scaduta"));
    EXPECT_TRUE(
        read_file(work.filePath("patch.log")).contains("release 1 expired at " + twoDaysAgo.toUtf8()));
    EXPECT_TRUE(files_under(".").isEmpty()) << files_under(".").join(' ').toStdString();
    expectOnlyTheReleaseAsked(server->requests());

    write_file(www() + "/patchlist.manifest", published);
    const QString anHourAgo = expiredAgo(3600);
    r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    EXPECT_EQ(r.log.filter("Manifest verificato: ").filter(", release 1, scade il " + anHourAgo).size(), 1)
        << r.log.join('\n').toStdString();
    expectClientComplete();
}

struct DeltaCase {
    const char* what;
    std::function<void(const QString& www, const QString& frame)> damage;
    bool viaDelta;      // the pack came as a delta
    bool fallbackLine;  // one INFO line says the delta was not applied
};

// The client holds release 1; release 2 changes a pack a little and its index, and carries a
// delta for the pack from release 1. Whatever goes wrong with the delta, the pack arrives whole.
TEST_F(PatchRun, PackArrivesByDeltaOrWholeWhateverFails) {
    const QString s = source();
    int code = -1;
    const QString old = publishFirstPackRelease();
    // Another second release from the same first one: its delta is valid but gives other bytes.
    write_file(s + "/pack/root.kpk", noise(300000, 1).replace(100, 4, "ELSE"));
    const QString other = work.filePath("other");
    ASSERT_EQ((run_tool({"publish", s, other, "--project", "velk", "--patch-url", "http://127.0.0.1:1/",
                         "--previous", old},
                        &code),
               code),
              0);
    QByteArray next = noise(300000, 1);
    next.replace(150000, 2000, noise(2000, 7));
    write_file(s + "/pack/root.kpk", next + "more");
    write_file(s + "/pack/root.kix", "root index 2");
    serve({"--previous", old});
    const QVector<DeltaLine> index = parse_delta_index(read_file(www() + "/deltas/index"));
    ASSERT_EQ(index.size(), 1);
    const QString frame = "deltas/" + index[0].file;
    const QString pristine = work.filePath("pristine");
    ASSERT_EQ(QProcess::execute("cp", {"-r", www(), pristine}), 0);

    const std::vector<DeltaCase> cases = {
        {"delta applied", [](const QString&, const QString&) {}, true, false},
        {"no index", [](const QString& w, const QString&) { QFile::remove(w + "/deltas/index"); }, false,
         false},
        {"delta missing", [](const QString& w, const QString& f) { QFile::remove(w + "/" + f); }, false,
         true},
        {"delta corrupt",
         [](const QString& w, const QString& f) {
             QByteArray z = read_file(w + "/" + f);
             z[z.size() / 2] = static_cast<char>(z[z.size() / 2] ^ 0x10);
             write_file(w + "/" + f, z);
         },
         false, true},
        {"local pack differs from the delta's reference",
         [](const QString&, const QString&) { write_file("pack/root.kpk", noise(300000, 3)); }, false, false},
        {"result differs from the list",
         [&](const QString& w, const QString& f) { write_file(w + "/" + f, read_file(other + "/" + f)); },
         false, true},
    };
    for (const DeltaCase& c : cases) {
        for (const QString& f : files_under(".")) QFile::remove(f);
        for (const QString& f : files_under(work.filePath("v1")))
            write_file(f, read_file(work.filePath("v1/") + f));
        for (const QString& f : files_under(pristine))
            write_file(www() + "/" + f, read_file(pristine + "/" + f));
        c.damage(www(), frame);
        server->clearRequests();
        const RunResult r = runPatcher();

        const QStringList requests = server->requests();
        EXPECT_EQ(requests.contains("/" + frame), c.viaDelta || c.fallbackLine) << c.what;
        EXPECT_EQ(requests.contains("/pack/root.kpk.bz"), !c.viaDelta) << c.what;
        EXPECT_TRUE(requests.contains("/deltas/index")) << c.what;
        EXPECT_EQ(r.log.filter(" aggiornato con il delta ").size(), c.viaDelta ? 1 : 0) << c.what;
        EXPECT_EQ(r.log.filter("INFO installByDelta: Delta per pack/root.kpk non applicato").size(),
                  c.fallbackLine ? 1 : 0)
            << c.what << "\n"
            << r.log.join('\n').toStdString();
        EXPECT_TRUE(r.log.filter("tentativo").isEmpty()) << c.what << ": a failed delta costs no retry";
        EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << c.what;
        expectClientComplete();
        EXPECT_TRUE(files_under(".").filter(".delta").isEmpty()) << c.what << ": no temporary file stays";
    }

    // A run whose queue is empty does not ask for the index.
    server->clearRequests();
    runPatcher();
    EXPECT_EQ(server->requests(), QStringList{"/patchlist"});
}

// A patch day with no flag: publishing over the served release keeps the unchanged files as they
// were (the same inode), makes a delta from the release being replaced, and a client holding
// the first release ends with the second, its pack patched by the delta.
TEST_F(PatchRun, RepublishOverTheServedReleaseKeepsUnchangedFilesAndInstalls) {
    const QString s = source();
    write_file(s + "/pack/root.kpk", noise(300000, 1));
    serve();
    runPatcher();
    expectClientComplete();
    const auto inode = [this](const QString& f) { return inode_of(www() + "/" + f); };
    const auto exeBefore = inode("drovanclient.exe.bz"), packBefore = inode("pack/root.kpk.bz");

    QByteArray next = noise(300000, 1);
    next.replace(1000, 8, "CHANGED!");
    write_file(s + "/pack/root.kpk", next);
    write_file(s + "/pack/root.kix", "root index 2");
    int code = -1;
    const QString out =
        run_tool({"publish", s, www(), "--project", "velk", "--patch-url", server->url()}, &code);
    ASSERT_EQ(code, 0) << out.toStdString();
    EXPECT_TRUE(out.contains("changes: 0 added, 2 changed, 8 unchanged, 0 removed from the list"))
        << out.toStdString();
    EXPECT_EQ(inode("drovanclient.exe.bz"), exeBefore) << "an unchanged file is linked, not compressed again";
    EXPECT_NE(inode("pack/root.kpk.bz"), packBefore);
    ASSERT_EQ(parse_delta_index(read_file(www() + "/deltas/index")).size(), 1);
    EXPECT_EQ((run_tool({"verify", www()}, &code), code), 0);

    server->clearRequests();
    const RunResult r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    EXPECT_EQ(r.log.filter(" aggiornato con il delta ").size(), 1) << r.log.join('\n').toStdString();
    EXPECT_FALSE(server->requests().contains("/drovanclient.exe.bz"));
    expectClientComplete();
}

// A release published into release folders: each run takes its files, deltas and size hints
// from the folder its list names.
TEST_F(PatchRun, ReleaseFoldersInstallFromTheFolderTheListNames) {
    const QString s = source();
    write_file(s + "/pack/root.kpk", noise(300000, 1));
    serve({"--release-folders"});
    RunResult r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    expectClientComplete();

    QByteArray next = noise(300000, 1);
    next.replace(1000, 8, "CHANGED!");
    write_file(s + "/pack/root.kpk", next);
    write_file(s + "/pack/root.kix", "root index 2");
    publish({"--release-folders"});
    server->clearRequests();
    r = runPatcher();
    EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
    EXPECT_EQ(r.log.filter(" aggiornato con il delta ").size(), 1) << r.log.join('\n').toStdString();
    EXPECT_TRUE(server->requests().contains("/r2/pack/root.kix"))
        << server->requests().join('\n').toStdString();
    EXPECT_TRUE(server->requests().contains("/r2/deltas/index"))
        << server->requests().join('\n').toStdString();
    expectClientComplete();
}

// A signed script that is there when it arrives but gone when it should run (a folder of its name
// took its place during the pause, as an antivirus might): the run stops, saying the update could
// not start, before the client check.
TEST_F(Trust, SelfUpdateScriptThatCannotBeStartedAbortsTheRun) {
    configureKey();
    write_file(work.filePath("VelkDvn.exe"), "new build");
    write_file(work.filePath("update.bat"), "echo ran > script_ran.txt\n");
    serve({"--version", "31", "--launcher", work.filePath("VelkDvn.exe"), "--script",
           work.filePath("update.bat"), "--key", keyName() + ".key"});

    std::atomic<bool> runEnded{false};
    std::thread takeAway([&] {
        while (!runEnded && !QFileInfo("newpatch.bat").isFile())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        if (runEnded) return;
        QFile::remove("newpatch.bat");
        QDir().mkdir("newpatch.bat");
    });
    const RunResult r = runPatcher();
    runEnded = true;
    takeAway.join();

    EXPECT_FALSE(QFileInfo::exists("script_ran.txt"));
    EXPECT_TRUE(r.log.contains("ERROR updateMySelf: Impossibile avviare newpatch.bat"))
        << r.log.join('\n').toStdString();
    EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_update"));
    EXPECT_FALSE(r.log.contains("INFO run: Controllo degli aggiornamenti del client."));
    EXPECT_EQ(r.emitted.mid(r.emitted.size() - 2), QStringList({"enableButtons", "finished"}));
}

}  // namespace

// Three servers: the primary, a mirror that lacks a third of the files, a mirror that stalls
// after its first files. Every file moves past the failing mirrors without a counted try, each
// move has its line, and the stalling mirror is dropped once.
TEST_F(PatchRun, MirrorsThatFailCostNoFileATry) {
    for (int i = 0; i < 30; ++i)
        write_file(source() + QString("/data/part%1.bin").arg(i, 2, 10, QChar('0')),
                   QByteArray(30000 + i, static_cast<char>('a' + i % 26)));
    serve();
    HttpFixture missing, stalling;
    QStringList lacking, stalled;
    int n = 0;
    for (const QString& f : files_under(www())) {
        const QByteArray body = read_file(www() + "/" + f);
        if (n % 3 == 0) lacking << f;
        missing.serve(f, n % 3 == 0 ? HttpFixture::Route("gone", HttpFixture::Mode::NotFound)
                                    : HttpFixture::Route(body));
        if (n >= 3) stalled << f;
        stalling.serve(
            f, n < 3 ? HttpFixture::Route(body) : HttpFixture::Route(body, HttpFixture::Mode::Silent));
        ++n;
    }
    Config::mirrorBaseUrls = QStringList{missing.url(""), stalling.url("")};
    stallMs = 10000;  // the source's stall is seen first, from the bytes the others send
    const RunResult r = runPatcher();
    Config::mirrorBaseUrls.clear();

    ASSERT_TRUE(r.log.contains("INFO run: Patch terminata!")) << r.log.join('\n').toStdString();
    expectClientComplete();
    // No try counted: no retry's line in the log.
    EXPECT_TRUE(r.log.filter("tentativo").isEmpty()) << r.log.filter("tentativo").join('\n').toStdString();
    // Each failure a mirror answered moved its file on, with a line naming the mirror.
    // The release has no deltas: its index, asked of each source in turn, is no client file.
    const auto movesFrom = [&r](const QString& base) {
        QStringList moves;
        for (const QString& line : r.log.filter("failed at " + base))
            if (!line.contains("deltas/index failed at ")) moves << line;
        return moves;
    };
    int failures = 0;
    for (const QString& f : lacking) failures += missing.hits(f);
    const QStringList movedFromMissing = movesFrom(missing.url(""));
    EXPECT_EQ(movedFromMissing.size(), failures);
    EXPECT_GT(failures, 0) << "the mirror lacking files was never asked";
    int stalls = 0;
    for (const QString& f : stalled) stalls += stalling.hits(f);
    EXPECT_GT(stalls, 0) << "the stalling mirror was never asked";
    EXPECT_EQ(movesFrom(stalling.url("")).size(), stalls);
    EXPECT_EQ(r.log.filter(stalling.url("") + " is no longer used in this run: it stalled").size(), 1);
    // Whatever a mirror lacked or held back, the run asked the primary for it.
    for (const QString& f : lacking)
        if (missing.hits(f) > 0 && stalled.contains(f)) {
            EXPECT_TRUE(server->requests().contains("/" + f)) << f.toStdString();
        }
}

// A keyed edition whose primary cannot be reached takes the list, the manifest and its signature
// from a mirror of the build, and the signature and the release number decide as they do for the
// primary's; the files then come from the mirror too. An unkeyed edition never asks a mirror for
// its list: nothing would check it.
TEST_F(Trust, OnlyAKeyedEditionTakesTheListFromAMirror) {
    const QString primary = QString("http://127.0.0.1:%1/").arg(free_loopback_port());  // closed
    const auto publishFor = [&](const QString& out, const QString& key, int release) {
        int code = -1;
        const QString log =
            run_tool({"publish", source(), out, "--project", "velk", "--patch-url", primary, "--key",
                      keys.filePath(key) + ".key", "--release", QString::number(release)},
                     &code);
        EXPECT_EQ(code, 0) << log.toStdString();
    };
    publishFor(work.filePath("r2"), "ops", 2);
    publishFor(work.filePath("r1"), "ops", 1);
    publishFor(work.filePath("other"), "other", 3);
    struct Case {
        const char* label;
        const char* folder;
        bool keyed;
        const char* abortKey;  // nullptr: the run completes
    };
    const std::vector<Case> cases = {
        {"unkeyed: the mirror is never asked for the list", "r2", false, "any"},
        {"keyed: the signed release from the mirror", "r2", true, nullptr},
        {"keyed: an older release from the mirror is refused", "r1", true, "msg_error_rollback"},
        {"keyed: a release another key signed is refused", "other", true, "msg_error_manifest"},
    };
    Config::patchBaseUrl = primary;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        // The accepted release stays from case to case, as on a player's machine.
        for (const QString& f : files_under("."))
            if (f != release_state_file("velk")) QFile::remove(f);
        if (c.keyed)
            configureKey();
        else
            Config::updateKey.clear();
        server = std::make_unique<ReleaseServer>();
        server->start(work.filePath(c.folder));
        Config::mirrorBaseUrls = QStringList{server->url()};
        const RunResult r = runPatcher();
        Config::mirrorBaseUrls.clear();
        if (!c.abortKey) {
            EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!");
            expectClientComplete();
            EXPECT_TRUE(r.log.contains(
                "INFO listFromMirror: The primary server's patch list could not be fetched: the "
                "patch list from the mirror " +
                server->url() + "patchlist"))
                << r.log.join('\n').toStdString();
            EXPECT_TRUE(server->requests().contains("/patchlist.manifest.sig"));
            continue;
        }
        EXPECT_FALSE(r.log.join('\n').contains("Patch terminata!"));
        if (!c.keyed) {
            EXPECT_TRUE(server->requests().isEmpty()) << server->requests().join(' ').toStdString();
            EXPECT_TRUE(r.log.last().startsWith("CRITICAL abort: "));
        } else {
            EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T(c.abortKey));
        }
    }
}

// The index of deltas comes from a mirror when the primary lacks it or cannot serve it, moved
// off the primary as a client file is, no try counted: the pack then arrives by its delta.
TEST_F(PatchRun, TheDeltaIndexComesFromAMirrorWhenThePrimaryLacksOrFailsIt) {
    const QString s = source();
    const QString old = publishFirstPackRelease();
    QByteArray next = noise(300000, 1);
    next.replace(150000, 2000, noise(2000, 7));
    write_file(s + "/pack/root.kpk", next);
    write_file(s + "/pack/root.kix", "root index 2");
    serve({"--previous", old});
    ReleaseServer mirror;
    mirror.start(www());
    const QString closed = QString("http://127.0.0.1:%1/index").arg(free_loopback_port());
    const struct {
        const char* what;
        bool refused;  // 404 at the primary; otherwise a redirect to a closed port
    } cases[] = {{"the primary lacks the index", true}, {"the primary cannot serve it", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& f : files_under(".")) QFile::remove(f);
        for (const QString& f : files_under(work.filePath("v1")))
            write_file(f, read_file(work.filePath("v1/") + f));
        server->refuse(c.refused ? "/deltas/index" : "");
        if (!c.refused) server->redirect("/deltas/index", closed);
        Config::mirrorBaseUrls = QStringList{mirror.url()};
        mirror.clearRequests();
        const RunResult r = runPatcher();
        Config::mirrorBaseUrls.clear();

        EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << r.log.join('\n').toStdString();
        expectClientComplete();
        EXPECT_TRUE(mirror.requests().contains("/deltas/index")) << mirror.requests().join(' ').toStdString();
        EXPECT_EQ(r.log.filter("deltas/index failed at the primary server").size(), 1)
            << r.log.join('\n').toStdString();
        EXPECT_EQ(r.log.filter(" aggiornato con il delta ").size(), 1) << r.log.join('\n').toStdString();
        EXPECT_TRUE(r.log.filter("tentativo").isEmpty());
    }
}

// Keyed, the signed manifest's hashes decide what the self-update runs, so its files may come
// from a mirror when the primary lacks them; unkeyed, nothing would check a mirror's code, and
// no mirror is ever asked for it.
TEST_F(Trust, OnlyAKeyedEditionTakesTheSelfUpdateFromAMirror) {
    const int waitMs = std::exchange(Config::retryWaitMs, 0);
    write_file(work.filePath("VelkDvn.exe"), QByteArray(40000, 'L') + "new build");
    write_file(work.filePath("update.bat"), "echo ran >> script_ran.txt\n");
    const QStringList update{"--version",  "31",
                             "--launcher", work.filePath("VelkDvn.exe"),
                             "--script",   work.filePath("update.bat")};
    for (const bool keyed : {true, false}) {
        SCOPED_TRACE(keyed ? "keyed" : "unkeyed");
        for (const QString& f : files_under(".")) QFile::remove(f);
        QDir(www()).removeRecursively();
        if (keyed) {
            configureKey();
            serve(update + QStringList{"--key", keyName() + ".key"});
        } else {
            Config::updateKey.clear();
            serve(update, makeCertificate());
            Config::caFile = work.filePath("tls/cert.pem");
        }
        ReleaseServer mirror;
        mirror.start(www());
        server->refuse("/self-update/VelkDvn.exe.bz");
        Config::mirrorBaseUrls = QStringList{mirror.url()};
        const RunResult r = runPatcher();
        Config::mirrorBaseUrls.clear();

        EXPECT_EQ(mirror.requests().contains("/self-update/VelkDvn.exe.bz"), keyed)
            << mirror.requests().join(' ').toStdString();
        EXPECT_EQ(QFileInfo::exists("script_ran.txt"), keyed) << r.log.join('\n').toStdString();
        if (keyed) {
            EXPECT_EQ(read_file("newpatch.exe"), read_file(work.filePath("VelkDvn.exe")));
            EXPECT_TRUE(r.log.filter("tentativo").isEmpty()) << r.log.join('\n').toStdString();
        } else {
            EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_download",
                                                           {server->url() + "self-update/VelkDvn.exe.bz"}));
        }
    }
    Config::retryWaitMs = waitMs;
}

// A mirror the operator added to the signed manifest, not to the build, is remembered with the
// release: when the primary is down at the next start, the list comes from it (and is verified
// as ever), so a mirror added on patch day reaches players without a new launcher.
TEST_F(Trust, ASignedMirrorIsRememberedForWhenThePrimaryIsDown) {
    auto primary = std::make_unique<ReleaseServer>();
    ReleaseServer mirror;
    const QString out = work.filePath("release");
    int code = -1;
    const QString log = run_tool({"publish", source(), out, "--project", "velk", "--patch-url",
                                  primary->url(), "--key", keyName() + ".key", "--mirror", mirror.url()},
                                 &code);
    ASSERT_EQ(code, 0) << log.toStdString();
    primary->start(out);
    mirror.start(out);
    configureKey();
    Config::patchBaseUrl = primary->url();
    const RunResult first = runPatcher();
    ASSERT_EQ(first.log.last(), "INFO run: Patch terminata!") << first.log.join('\n').toStdString();
    EXPECT_EQ(read_release_state(release_state_file("velk")).mirrors, QStringList{mirror.url()});
    EXPECT_TRUE(mirror.requests().filter("patchlist").isEmpty()) << "the primary was up";

    primary.reset();  // its port closed: the primary cannot be reached
    for (const QString& f : files_under("."))
        if (f != release_state_file("velk")) QFile::remove(f);
    const RunResult second = runPatcher();
    EXPECT_EQ(second.log.last(), "INFO run: Patch terminata!") << second.log.join('\n').toStdString();
    expectClientComplete();
    EXPECT_TRUE(
        second.log.contains("INFO listFromMirror: The primary server's patch list could not be fetched: "
                            "the patch list from the mirror " +
                            mirror.url() + "patchlist"))
        << second.log.join('\n').toStdString();
    EXPECT_TRUE(mirror.requests().contains("/patchlist.manifest.sig"));
}

// The player pauses in the middle of a file: its transfer stops with what arrived and nothing is
// asked of the server while paused; going on asks only for the rest (a range request bound to
// the body's ETag), the file installs, and the pause counted no try.
TEST_F(PatchRun, APausedRunGoesOnWhereTheFileStopped) {
    write_file(source() + "/data/big.bin", noise(3 * 1024 * 1024, 7));
    HttpFixture fixture;
    HttpFixture::Route paced({}, HttpFixture::Mode::Resumable, {}, 64 * 1024, 40);
    paced.etag = "\"big1\"";
    serveBy(fixture, "data/big.bin", paced);
    QString big;
    for (const QString& f : files_under(www()))
        if (f.startsWith("data/big.bin")) big = f;
    ASSERT_FALSE(big.isEmpty());
    const qint64 size = read_file(www() + "/" + big).size();

    qint64 whilePaused = -1, afterWait = -1;
    bool ended = false;
    const RunResult r = runPatcher([&](Patcher& patcher) {
        // Paused once the file has brought a few pieces.
        for (int i = 0; i < 2000; ++i) {
            const auto requests = fixture.rangeRequests(big);
            if (!requests.isEmpty() && requests[0].bodyBytes >= 256 * 1024) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        patcher.setPaused(true);
        // Bytes already on their way when the pause came still count to the first response, so
        // the check waits for the server to see its client gone (a slow build takes a while).
        for (int i = 0; i < 2000 && !fixture.rangeRequests(big).value(0).ended; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ended = fixture.rangeRequests(big).value(0).ended;
        whilePaused = fixture.rangeRequests(big).value(0).bodyBytes;
        std::this_thread::sleep_for(std::chrono::milliseconds(800));
        afterWait = fixture.rangeRequests(big).value(0).bodyBytes;
        EXPECT_EQ(fixture.hits(big), 1) << "asked again while paused";
        patcher.setPaused(false);
    });

    ASSERT_TRUE(r.log.contains("INFO run: Patch terminata!")) << r.log.join('\n').toStdString();
    expectClientComplete();
    EXPECT_TRUE(ended) << "the paused transfer never stopped";
    EXPECT_EQ(whilePaused, afterWait) << "bytes kept coming while paused";
    const QVector<HttpFixture::RangeRequest> requests = fixture.rangeRequests(big);
    ASSERT_EQ(requests.size(), 2);
    EXPECT_EQ(requests[0].range, "");
    const qint64 from = requests[1].range.mid(6).chopped(1).toLongLong();
    EXPECT_EQ(requests[1].range, QString("bytes=%1-").arg(from));
    EXPECT_GT(from, 0);
    EXPECT_LE(from, requests[0].bodyBytes);
    EXPECT_EQ(requests[1].ifRange, "\"big1\"");
    EXPECT_EQ(requests[1].status, 206);
    EXPECT_EQ(requests[1].bodyBytes, size - from);
    EXPECT_TRUE(r.log.filter("tentativo").isEmpty()) << r.log.filter("tentativo").join('\n').toStdString();
    EXPECT_TRUE(r.emitted.contains("statusCurrent(" + T("status_paused") + ")"));
}

// The window closed in the middle of a file (the worker interrupted as the window's close does):
// the part received stays with its record, and the next run on the folder asks only for the rest
// (If-Range with the body's ETag); the server sends the rest and the file installs. A file
// changed on the server since (another ETag) comes whole and installs. A ".bz" body is kept as
// its compressed prefix and unpacked anew.
TEST_F(PatchRun, AClosedRunsPartIsContinuedByTheNextRun) {
    struct Case {
        const char* what;
        const char* file;  // in the client
        bool changed;      // the server's ETag differs at the second run
    };
    const Case cases[] = {{"plain, same file", "data/big.bin", false},
                          {"plain, file changed on the server", "data/big.bin", true},
                          {"packed, same file", "lib/big.dll", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const QString& f : files_under(".")) QFile::remove(f);
        QDir(www()).removeRecursively();
        write_file(source() + "/" + c.file, noise(3 * 1024 * 1024, 11));
        HttpFixture fixture;
        HttpFixture::Route paced({}, HttpFixture::Mode::Resumable, {}, 64 * 1024, 40);
        paced.etag = "\"v1\"";
        serveBy(fixture, c.file, paced);
        QString served;
        for (const QString& f : files_under(www()))
            if (f.startsWith(c.file)) served = f;
        ASSERT_FALSE(served.isEmpty());
        const QByteArray body = read_file(www() + "/" + served);

        runPatcher([&](Patcher& patcher) {
            for (int i = 0; i < 2000; ++i) {
                const auto requests = fixture.rangeRequests(served);
                if (!requests.isEmpty() && requests[0].bodyBytes >= 1024 * 1024) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            patcher.requestInterruption();
        });
        ASSERT_FALSE(QFileInfo::exists(c.file));
        const QString target = QString(c.file);
        ASSERT_TRUE(QFileInfo::exists(target + "." + own_run_id() + ".resume.patching"));

        HttpFixture::Route now(body, HttpFixture::Mode::Resumable);
        now.etag = c.changed ? "\"v2\"" : "\"v1\"";
        fixture.serve(served, now);
        const RunResult r = runPatcher();
        ASSERT_TRUE(r.log.contains("INFO run: Patch terminata!")) << r.log.join('\n').toStdString();
        expectClientComplete();
        // Nothing of either run is left beside the files.
        for (const QString& f : files_under(".")) EXPECT_FALSE(f.endsWith(".patching")) << f.toStdString();

        const QVector<HttpFixture::RangeRequest> requests = fixture.rangeRequests(served);
        ASSERT_EQ(requests.size(), 2);
        const qint64 from = requests[1].range.mid(6).chopped(1).toLongLong();
        EXPECT_EQ(requests[1].range, QString("bytes=%1-").arg(from));
        EXPECT_GT(from, 0);
        EXPECT_LE(from, requests[0].bodyBytes);
        EXPECT_EQ(requests[1].ifRange, "\"v1\"");
        EXPECT_EQ(requests[1].status, c.changed ? 200 : 206);
        EXPECT_EQ(requests[1].bodyBytes, c.changed ? body.size() : body.size() - from);
        EXPECT_TRUE(r.log.filter("tentativo").isEmpty());
        EXPECT_EQ(
            r.log.filter("continuing the " + QString::number(from) + " bytes an earlier run received").size(),
            1)
            << r.log.join('\n').toStdString();
    }
}

// A part kept for a file the list no longer asks for as it was (another CRC) is removed, with
// its line, and the file comes whole.
TEST_F(PatchRun, APartOfAnotherFileIsNotContinued) {
    write_file(source() + "/data/big.bin", noise(1024 * 1024, 12));
    HttpFixture fixture;
    HttpFixture::Route route({}, HttpFixture::Mode::Resumable);
    route.etag = "\"v1\"";
    serveBy(fixture, "data/big.bin", route);
    KeptPart stale;
    stale.name = "data/big.bin";
    stale.url = fixture.url("data/big.bin");
    stale.validator = "\"v1\"";
    stale.crc = "00000000";
    stale.tag = "Ab12Cd";
    QDir().mkpath("data");
    write_file(kept_part_record("data/big.bin", own_run_id()), format_kept_part(stale));
    write_file(kept_part_prefix("data/big.bin", own_run_id(), "Ab12Cd"), QByteArray(1000, 's'));

    const RunResult r = runPatcher();
    ASSERT_TRUE(r.log.contains("INFO run: Patch terminata!")) << r.log.join('\n').toStdString();
    expectClientComplete();
    EXPECT_EQ(r.log
                  .filter("the part an earlier run received is not continued (it is not the file the list "
                          "asks for now); removed")
                  .size(),
              1)
        << r.log.join('\n').toStdString();
    const auto requests = fixture.rangeRequests("data/big.bin");
    ASSERT_EQ(requests.size(), 1);
    EXPECT_EQ(requests[0].range, "");
    for (const QString& f : files_under(".")) EXPECT_FALSE(f.endsWith(".patching")) << f.toStdString();
}

// Keyed, the list fetched again must verify as the first did: a new release signed by the key is
// taken; one signed by another key ends the run as it would at its start, the file left as it was.
TEST_F(Trust, AReleasePublishedDuringTheRunIsTakenOnlyWhenItVerifies) {
    struct Case {
        const char* name;
        QString signer;
        bool taken;
    };
    configureKey();
    for (const Case& c :
         {Case{"signed by the key", keyName(), true}, Case{"signed by another", otherName(), false}}) {
        SCOPED_TRACE(c.name);
        QDir(www()).removeRecursively();
        for (const QString& f : files_under(".")) QFile::remove(f);
        write_file(source() + "/readme.txt", "hello\n");
        serve({"--key", keyName() + ".key"});
        copySourceToClient();
        write_file("readme.txt", "an old readme\n");
        write_file(source() + "/readme.txt", "hello from release 2\n");
        const QString signer = c.signer + ".key";
        server->beforeFirst("/readme.txt", [this, signer] { publish({"--key", signer}); });
        const RunResult r = runPatcher();
        EXPECT_EQ(asked_before_the_list_again(server->requests(), "/readme.txt"), 1);
        EXPECT_TRUE(r.log.filter("tentativo").isEmpty()) << r.log.join('\n').toStdString();
        if (c.taken) {
            EXPECT_EQ(r.log.last(), "INFO run: Patch terminata!") << r.log.join('\n').toStdString();
            expectClientComplete();
        } else {
            EXPECT_EQ(r.log.last(), "CRITICAL abort: " + T("msg_error_manifest"))
                << r.log.join('\n').toStdString();
            EXPECT_EQ(read_file("readme.txt"), "an old readme\n");
        }
    }
}
