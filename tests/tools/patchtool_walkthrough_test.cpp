// The patch day of docs/patchtool.md, run from the page itself: its commands must work when
// pasted, so the page cannot drift from the tool.
#include <gtest/gtest.h>
#include <httplib.h>

#include <QFileInfo>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <chrono>
#include <thread>

#include "test_support.h"

namespace {

// An exitCode of -1 means the command gave no normal exit: it timed out, failed to start or
// crashed. Output stays empty on a timeout or a failed start.
struct Shell {
    int exitCode = -1;
    QString output;
};

// One line of the page, as a shell would run it after a paste, with patchtool on the PATH.
Shell run(const QString& command) {
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The build directory goes in front, so a patchtool already installed on the machine cannot be
    // picked up instead.
    env.insert("PATH", QStringLiteral(BINARY_DIR "/tools/patchtool:") + env.value("PATH"));
    p.setProcessEnvironment(env);
    // Errors land in the same text as normal output, so a failed assertion prints both.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start("sh", {"-c", command});
    Shell r;
    if (!p.waitForFinished(300000)) return r;
    r.exitCode = p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

TEST(Walkthrough, ThePagesFiveCommandsPublishServeUpdateAndVerify) {
    const QString page = QString::fromUtf8(read_file(SOURCE_DIR "/docs/patchtool.md"));
    const int start = page.indexOf("```sh\n");
    // The search starts 6 characters on, past the opening fence and its newline, or it would find
    // the opening fence again.
    const int end = page.indexOf("```", start + 6);
    ASSERT_GE(start, 0);
    // The inner search finds the first second-level heading and the outer one the next, so the
    // block must open before the second heading. A page with fewer than two such headings fails
    // here too, since indexOf gives -1.
    ASSERT_LT(start, page.indexOf("\n## ", page.indexOf("\n## ") + 1)) << "the walkthrough comes first";
    const QStringList commands = page.mid(start + 6, end - start - 6).split('\n', Qt::SkipEmptyParts);
    ASSERT_EQ(commands.size(), 5) << commands.join('\n').toStdString();
    ASSERT_TRUE(commands[2].endsWith(" &")) << "the third command serves the release in the background";
    // The port is read from the second command, so the probe below follows the page if its port
    // changes.
    const QRegularExpressionMatch port = QRegularExpression("127\\.0\\.0\\.1:(\\d+)/").match(commands[1]);
    ASSERT_TRUE(port.hasMatch());

    ScratchDir scratch;
    write_file("client/pack/root.kpk", noise(400000, 1));
    write_file("client/pack/root.kix", "index 1");
    write_file("client/bin/game.exe", noise(60000, 2));
    write_file("client/readme.txt", "release 1\n");

    for (int i : {0, 1}) {
        const Shell r = run(commands[i]);
        ASSERT_EQ(r.exitCode, 0) << commands[i].toStdString() << "\n" << r.output.toStdString();
    }
    // exec: the server is the process started, so stopping it stops the server.
    QProcess server;
    server.setStandardOutputFile(QProcess::nullDevice());
    server.setStandardErrorFile(QProcess::nullDevice());
    // chopped(2) drops the " &" checked above; with it, sh would background the server and exit,
    // leaving nothing here to kill.
    server.start("sh", {"-c", "exec " + commands[2].chopped(2)});
    ASSERT_TRUE(server.waitForStarted());
    httplib::Client probe("127.0.0.1", port.captured(1).toInt());
    bool up = false;
    for (int i = 0; i < 200 && !up; ++i) {
        // Any HTTP response counts as up, whatever its status; only a failed request is retried,
        // with 200 pauses of 50 ms, about 10 seconds.
        up = static_cast<bool>(probe.Get("/patchlist"));
        if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(up) << "nothing answers on port " << port.captured(1).toStdString();

    // The patch: a few bytes of the pack, its index, a text file.
    write_file("client/pack/root.kpk", noise(400000, 1).replace(1000, 6, "PATCH2"));
    write_file("client/pack/root.kix", "index 2");
    write_file("client/readme.txt", "release 2\n");
    const Shell second = run(commands[3]);
    EXPECT_EQ(second.exitCode, 0) << second.output.toStdString();
    // Three of the four files were rewritten and game.exe was left alone, hence 3 changed and 1
    // unchanged.
    EXPECT_TRUE(second.output.contains("changes: 0 added, 3 changed, 1 unchanged, 0 removed from the list"))
        << second.output.toStdString();
    EXPECT_TRUE(second.output.contains("deltas: 1 made")) << second.output.toStdString();

    const Shell verified = run(commands[4]);
    EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains("is complete: 4 client files")) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains("signed by key")) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains("1 deltas listed")) << verified.output.toStdString();

    // If an ASSERT returns earlier, the QProcess destructor kills the server instead, before
    // scratch is destroyed, because server is declared after it.
    server.kill();
    server.waitForFinished();
}

}  // namespace
