// The screenshot tool draws every project and state and ends by itself: a window left asking a
// question would keep it from ever finishing.
#include <gtest/gtest.h>

#include <QDir>
#include <QImage>
#include <QProcess>

#include "config/projects.h"
#include "config/translations.h"
#include "test_support.h"

TEST(ScreenshotTool, FinishesAndDrawsEveryProjectAndState) {
    // The tool gets the folder's full path, while the images are read back below by the relative
    // path shots/.
    ScratchDir dir;
    QProcess tool;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    tool.setProcessEnvironment(env);
    tool.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    tool.setStandardOutputFile(QProcess::nullDevice());
    tool.start(QStringLiteral(SCREENSHOT_TOOL), {dir.file(QStringLiteral("shots"))});
    ASSERT_TRUE(tool.waitForStarted());
    const bool finished = tool.waitForFinished(300000);
    // Killed before the assertion leaves the test, so a hanging tool does not live on.
    if (!finished) tool.kill();
    ASSERT_TRUE(finished) << "the screenshot tool did not finish";
    // Checked beside the exit code, which means nothing after a crash.
    EXPECT_EQ(tool.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(tool.exitCode(), 0);

    for (const Project& project : PROJECTS()) {
        // A project with a single language has its images named with "it"; the others get one set
        // for each language code.
        const QStringList languages = project.multi_language ? LANG_CODES() : QStringList{"it"};
        for (const QString& language : languages)
            for (const char* state : {"idle", "checking", "running", "timeleft", "paused", "waiting",
                                      "retrying", "busy", "finished", "aborted", "refused"}) {
                const QString name = QStringLiteral("shots/%1_%2_%3.png").arg(project.id, language, state);
                // A missing or unreadable file loads as a null image of size 0 x 0, so comparing
                // the size also proves that the file was written.
                EXPECT_EQ(QImage(name).size(), QSize(1024, 576)) << name.toStdString();
            }
        EXPECT_FALSE(
            QImage(QStringLiteral("shots/%1_%2_retry_states.png").arg(project.id, languages[0])).isNull())
            << project.id.toStdString();
    }
}
