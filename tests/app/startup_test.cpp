// The real launcher binary, started in a scratch client folder under the offscreen platform.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QThread>

#include "launcher_env.h"
#include "test_support.h"

namespace {

struct Started {
    std::unique_ptr<QProcess> process;
    QString log;
};

QString wait_for_log(const QString& needle, int timeoutMs = 20000) {
    QElapsedTimer timer;
    timer.start();
    QString log;
    while (timer.elapsed() < timeoutMs) {
        log = QString::fromUtf8(read_file("patch.log"));
        if (log.contains(needle)) break;
        QThread::msleep(50);
    }
    return log;
}

std::unique_ptr<QProcess> start(const QString& program, const QStringList& args,
                                const QString& project = QString()) {
    auto p = std::make_unique<QProcess>();
    // A closed loopback port: the run fails at once and never leaves this machine.
    p->setProcessEnvironment(launcher_environment("http://127.0.0.1:9/", project));
    p->setWorkingDirectory(QDir::currentPath());
    p->start(program, args);
    p->waitForStarted();
    return p;
}

void stop(QProcess& p) {
    p.kill();
    p.waitForFinished();
}

QStringList log_lines(const QString& log) {
    return log.split("\r\n", Qt::SkipEmptyParts);
}

QString message_of(const QString& line) {
    return line.section('\t', 3);
}
QString routine_of(const QString& line) {
    return line.section('\t', 2, 2);
}

}  // namespace

TEST(Startup, EmptyFolderWritesTheHeaderAndKeepsRunning) {
    ScratchDir dir;
    write_file("patch.log", "a line of the previous run\r\n");
    write_file("patch.previous.log", "a line of the run before that\r\n");
    auto p = start(LAUNCHER_PATH, {});
    const QString log = wait_for_log("Mostro la finestra di patch");
    const QStringList lines = log_lines(log);
    ASSERT_GE(lines.size(), 3) << log.toStdString();
    EXPECT_FALSE(log.contains("previous run"));
    // The run before keeps its lines, in place of the one before it.
    EXPECT_EQ(read_file("patch.previous.log"), "a line of the previous run\r\n");
    EXPECT_EQ(lines[0].section('\t', 1, 1), "INFO");
    EXPECT_EQ(message_of(lines[0]), "Velk Patcher log:");
    EXPECT_EQ(message_of(lines[1]), "Version: 1.30");
    EXPECT_TRUE(log.contains("\tDEBUG\t") && log.contains("Avvio il motore grafico"));
    QThread::msleep(500);
    EXPECT_EQ(p->state(), QProcess::Running) << "the event loop must keep running until the window closes";
    stop(*p);
}

TEST(Startup, CommandWords) {
    struct Case {
        const char* word;
        bool repairLine;
        bool cleanLine;
    };
    const Case cases[] = {
        {"repair", true, false},
        {"Repair", false, false},  // words are compared exactly
        {"clean", false, true},
        {"CLEAN", false, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file("newpatch.exe", "old");
        write_file("newpatch.bat", "old");
        auto p = start(LAUNCHER_PATH, {c.word});
        const QString log = wait_for_log("Mostro la finestra di patch");
        stop(*p);
        const QStringList lines = log_lines(log);
        ASSERT_GE(lines.size(), 3) << c.word;
        EXPECT_EQ(message_of(lines[2]), QLatin1String(c.word));
        EXPECT_EQ(log.contains("Avvio la riparazione del client"), c.repairLine) << c.word;
        EXPECT_EQ(log.contains("Pulisco alcuni file"), c.cleanLine) << c.word;
        EXPECT_EQ(QFile::exists("newpatch.exe"), !c.cleanLine) << c.word;
        EXPECT_EQ(QFile::exists("newpatch.bat"), !c.cleanLine) << c.word;
        // The entry's lines carry its name, whichever of its helpers wrote them.
        const QStringList entryLines = {QLatin1String(c.word), "Avvio la riparazione del client",
                                        "Pulisco alcuni file", "Avvio il motore grafico",
                                        "Mostro la finestra di patch"};
        for (const QString& line : lines) {
            if (entryLines.contains(message_of(line))) {
                EXPECT_EQ(routine_of(line), "main") << line.toStdString();
            }
        }
    }
}

TEST(Startup, CleanWithNothingToDeleteGoesOn) {
    ScratchDir dir;
    auto p = start(LAUNCHER_PATH, {"clean"});
    const QString log = wait_for_log("Mostro la finestra di patch");
    EXPECT_TRUE(log.contains("Pulisco alcuni file"));
    EXPECT_TRUE(log.contains("Mostro la finestra di patch"));
    EXPECT_EQ(p->state(), QProcess::Running);
    stop(*p);
}

TEST(Startup, UnusableLockFileEndsQuietly) {
    ScratchDir dir;
    QDir().mkdir("velk.lock");  // a folder cannot be opened as the lock file
    auto p = start(LAUNCHER_PATH, {});
    ASSERT_TRUE(p->waitForFinished(20000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    EXPECT_FALSE(QFile::exists("patch.log"));
}

// "nobody" must be able to reach the launcher: a build under a folder only root may enter
// (a clone in root's home) cannot show this case.
bool others_can_run(const QString& path) {
    for (QString p = QFileInfo(path).absolutePath();; p = QFileInfo(p).absolutePath()) {
        struct stat st {};
        if (stat(p.toLocal8Bit().constData(), &st) != 0 || !(st.st_mode & S_IXOTH)) return false;
        if (p == QLatin1String("/")) return true;
    }
}

// Every file of a run would fail in a folder the player cannot write to: the launcher says so
// at once (the last-resort box prints on standard error here) and the log names the folder.
TEST(Startup, AFolderThatCannotBeWrittenIsSaidSo) {
    ScratchDir dir;
    write_file("patch.log", "");  // an existing log can still be written
    QProcess p;
    p.setProcessEnvironment(launcher_environment("http://127.0.0.1:9/"));
    p.setWorkingDirectory(QDir::currentPath());
    // Permissions do not bind root: as root the launcher runs as "nobody" in a folder of root's.
    const bool root = getuid() == 0;
    if (root && !others_can_run(LAUNCHER_PATH))
        GTEST_SKIP() << "the launcher's folder is closed to other users; run the build elsewhere";
    if (root) {
        ASSERT_EQ(chown("patch.log", 65534, 65534), 0);
        QFile::setPermissions(".", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                                       QFileDevice::ReadOther | QFileDevice::ExeOther);
        p.start("setpriv", {"--reuid=65534", "--regid=65534", "--clear-groups", LAUNCHER_PATH});
    } else {
        QFile::setPermissions(".", QFileDevice::ReadOwner | QFileDevice::ExeOwner);
        p.start(LAUNCHER_PATH, QStringList());
    }
    ASSERT_TRUE(p.waitForFinished(20000));
    QFile::setPermissions(".", QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    EXPECT_EQ(p.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p.exitCode(), 0);
    const QString folder = QDir::currentPath();
    const QString text = "Impossibile scrivere nella cartella del gioco " + folder +
                         ". Installa il gioco in una cartella in cui puoi scrivere.";
    EXPECT_TRUE(QString::fromUtf8(p.readAllStandardError()).contains(text));
    const QStringList lines = log_lines(QString::fromUtf8(read_file("patch.log")));
    ASSERT_EQ(lines.size(), 5) << lines.join("\n").toStdString();
    EXPECT_EQ(message_of(lines[0]), "Velk Patcher log:");
    EXPECT_EQ(lines[2].section('\t', 1, 1), "ERROR");
    EXPECT_EQ(message_of(lines[2]), "Impossibile scrivere nella cartella del client: " + folder);
    EXPECT_EQ(lines[4].section('\t', 1, 1), "CRITICAL");
    EXPECT_EQ(message_of(lines[4]), text);
    EXPECT_FALSE(QFile::exists("velk.lock"));
}

TEST(Startup, TwoLaunchersAtOnceBothRun) {
    ScratchDir dir;
    auto first = start(LAUNCHER_PATH, {});
    auto second = start(LAUNCHER_PATH, {});
    wait_for_log("Mostro la finestra di patch");
    QThread::msleep(1500);
    EXPECT_EQ(first->state(), QProcess::Running);
    EXPECT_EQ(second->state(), QProcess::Running);
    stop(*first);
    stop(*second);
}

// A start while another launcher runs leaves that run's temporaries and its log alone, however
// old they look; once it has ended, the next start sweeps them.
TEST(Startup, AStartDuringAnotherRunLeavesItsFilesAndLog) {
    ScratchDir dir;
    write_file("patch.previous.log", "the run before\r\n");
    auto first = start(LAUNCHER_PATH, {});
    wait_for_log("Mostro la finestra di patch");
    const QStringList locks =
        QDir(".").entryList({"velk.lock.*.runlck.patching"}, QDir::Files | QDir::Hidden);
    ASSERT_EQ(locks.size(), 1)
        << QDir(".").entryList(QDir::AllEntries | QDir::Hidden).join(' ').toStdString();
    const QString firstRun = locks[0].section('.', 2, 2);
    // A finished download of the first run, waiting for its turn, and one of a run killed long ago.
    const QString waiting = "data.txt." + firstRun + ".Ab3dE9.patching";
    const QString stale = "data.txt.0badc0de.Ab3dE9.patching";
    write_file(waiting, "the first run's");
    write_file(stale, "a killed run's");
    const QByteArray firstLog = read_file("patch.log");

    auto second = start(LAUNCHER_PATH, {});
    QElapsedTimer timer;
    timer.start();
    while (read_file("patch.log").count("Mostro la finestra di patch") < 2 && timer.elapsed() < 20000)
        QThread::msleep(50);
    const QByteArray both = read_file("patch.log");
    EXPECT_TRUE(both.startsWith(firstLog)) << "the first run's log was moved or emptied";
    EXPECT_EQ(both.count("Velk Patcher log:"), 2) << both.toStdString();
    EXPECT_EQ(read_file("patch.previous.log"), "the run before\r\n");
    EXPECT_TRUE(QFile::exists(waiting));
    EXPECT_FALSE(QFile::exists(stale));
    EXPECT_TRUE(both.contains("Rimosso il file temporaneo di una sessione interrotta: " + stale.toUtf8()));
    stop(*second);

    // The first run ends (killed): the next start takes what it left, and its log goes aside.
    stop(*first);
    auto third = start(LAUNCHER_PATH, {});
    QString log;
    timer.restart();
    do {  // the third run's own log: one header, the window shown
        QThread::msleep(50);
        log = QString::fromUtf8(read_file("patch.log"));
    } while ((log.count("Velk Patcher log:") != 1 || !log.contains("Mostro la finestra di patch")) &&
             timer.elapsed() < 20000);
    stop(*third);
    EXPECT_FALSE(QFile::exists(waiting));
    EXPECT_TRUE(log.contains("Rimosso il file temporaneo di una sessione interrotta: " + waiting))
        << log.toStdString();
    EXPECT_FALSE(log.contains("runlck")) << "a run's lock is no temporary of the run";
    EXPECT_TRUE(read_file("patch.previous.log").startsWith(both));
}

TEST(Startup, ReleaseBuildChoosesTheProjectByExecutableName) {
    struct Case {
        const char* exe;
        const char* header;
    };
    const Case cases[] = {
        {"VelkDvn.exe", "Velk Patcher log:"},
        {"ClassicDvn.exe", "Pirune Patcher log:"},
        {"Quorvane.exe", "Quorvane Patcher log:"},
        {"launcher-copy", "Velk Patcher log:"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        ASSERT_TRUE(QFile::copy(LAUNCHER_RELEASE_PATH, c.exe));
        // The environment is not consulted by a release build.
        auto p = start(dir.file(c.exe), {}, "quorvane");
        const QString log = wait_for_log("Mostro la finestra di patch");
        stop(*p);
        const QStringList lines = log_lines(log);
        ASSERT_FALSE(lines.isEmpty()) << c.exe;
        EXPECT_EQ(message_of(lines[0]), QLatin1String(c.header)) << c.exe;
    }
}

// A second download's name ("ClassicDvn (1).exe") matches no edition: in pirune's folder the
// launcher stops before anything is written or fetched and names the launcher to use, in the
// language the folder's player chose; in a folder of no other edition it runs as the default.
TEST(Startup, ARenamedLauncherDoesNotPatchAnotherEditionsFolder) {
    {
        ScratchDir dir;
        write_file("ClassicDvn.exe", "");
        write_file("drovan.cfg", "LOCALE\t5\r\n");
        ASSERT_TRUE(QFile::copy(LAUNCHER_RELEASE_PATH, "ClassicDvn (1).exe"));
        auto p = start(dir.file("ClassicDvn (1).exe"), {});
        ASSERT_TRUE(p->waitForFinished(20000));
        EXPECT_EQ(p->exitCode(), 0);
        const QString err = QString::fromUtf8(p->readAllStandardError());
        EXPECT_TRUE(
            err.contains(QString::fromUtf8("Dieser Ordner enthält den Client Pirune. Starten Sie ihn mit "
                                           "ClassicDvn.exe: dieser Launcher (ClassicDvn (1).exe)")))
            << err.toStdString();
        for (const char* untouched : {"velk.lock", "patch.log", "velk.release"})
            EXPECT_FALSE(QFileInfo::exists(untouched)) << untouched;
        EXPECT_EQ(read_file("drovan.cfg"), "LOCALE\t5\r\n");
    }
    {
        ScratchDir dir;
        ASSERT_TRUE(QFile::copy(LAUNCHER_RELEASE_PATH, "VelkDvn (1).exe"));
        write_file("velk.lock", "");
        auto p = start(dir.file("VelkDvn (1).exe"), {});
        const QString log = wait_for_log("Mostro la finestra di patch");
        stop(*p);
        EXPECT_TRUE(log.contains("Velk Patcher log:"));
    }
}

TEST(Startup, LogThatCannotBeOpenedEndsInTheLastResortBox) {
    ScratchDir dir;
    QDir().mkdir("patch.log");  // a folder where the log file should be
    auto p = start(LAUNCHER_PATH, {});
    ASSERT_TRUE(p->waitForFinished(20000));
    EXPECT_EQ(p->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(p->exitCode(), 0);
    const QString err = QString::fromLocal8Bit(p->readAllStandardError());
    EXPECT_TRUE(err.contains("Errore critico: std::runtime_error cannot open patch.log for writing"))
        << err.toStdString();
}
