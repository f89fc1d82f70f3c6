// The window on a real X server whose screen is too small for it at a high-DPI scale: it is
// drawn smaller, fits the screen and shows every control.
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QLabel>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QStyle>
#include <QStyleOptionButton>
#include <QTest>
#include <QToolTip>
#include <memory>

#include "config/config.h"
#include "config/logger.h"
#include "config/projects.h"
#include "config/translations.h"
#include "test_support.h"
#include "window/mainWindow.h"
#include "window/windowScale.h"

namespace {

// Tells the two on-screen cases apart: the Xvfb case sets it for the process it starts, the
// scale-two case skips without it and the Xvfb case skips with it, so the binary cannot keep
// starting itself.
constexpr const char* CHILD = "WINDOW_SCALE_CHILD";

}  // namespace

TEST(WindowScale, FitsTheAvailableAreaOnlyWhenAHighDpiScaleOverfillsIt) {
    struct Case {
        QSize available;
        double ratio;
        double scale;
    };
    // The tighter axis decides. For 640 x 400 the height would allow (400 - 40) / 576 = 0.625, so
    // the width's 0.609375 wins; for 853 x 480 the width would allow about 0.817, so the height
    // wins. The lower bound is 1 / ratio: 300 x 200 would come out near 0.277 but stops at 0.5.
    const Case cases[] = {
        {{1280, 760}, 1.0, 1.0},      // fits as designed
        {{640, 400}, 2.0, 0.609375},  // 1280 x 800 at 200 %: (640 - 16) / 1024
        {{853, 480}, 1.5, 0.763889},  // 1280 x 720 at 150 %: (480 - 40) / 576
        {{800, 600}, 1.0, 1.0},       // at 100 % never below the design's pixels
        {{300, 200}, 2.0, 0.5},       // and at 200 % never below them either
    };
    for (const Case& c : cases)
        EXPECT_NEAR(window_scale({1024, 576}, c.available, c.ratio), c.scale, 1e-6)
            << c.available.width() << "x" << c.available.height() << " @" << c.ratio;

    // Lengths in px become whole pixels: 5px gives 2.5 and rounds to 3, while the 1px border stays
    // 1 instead of vanishing. The slices of border-image have no unit and count pixels of the
    // image itself, so they must stay 12.
    EXPECT_EQ(scaled_style_sheet(
                  "a { border: 1px solid; padding: 5px 12px; border-image: url(x.png) 12 12 12 12; }", 0.5),
              "a { border: 1px solid; padding: 3px 6px; border-image: url(x.png) 12 12 12 12; }");
    EXPECT_EQ(scaled_style_sheet("a { margin: 0px; width: 20.5px; }", 0.5),
              "a { margin: 0px; width: 10px; }");
    // Points keep one decimal: 9 * 0.6094 = 5.48 gives 5.5pt and 12 * 0.6094 = 7.31 gives 7.3pt.
    EXPECT_EQ(scaled_style_sheet("a { font-size: 9pt; } b { font-size: 12pt; }", 0.6094),
              "a { font-size: 5.5pt; } b { font-size: 7.3pt; }");
}

// Runs in a child process on Xvfb at QT_SCALE_FACTOR=2 (see the next case).
TEST(WindowScale, OnScreenAtScaleTwo) {
    if (qEnvironmentVariableIsEmpty(CHILD)) GTEST_SKIP() << "runs inside the Xvfb case";
    ScratchDir dir;
    copy_resources();
    const QScreen* screen = QGuiApplication::primaryScreen();
    ASSERT_NE(screen, nullptr);
    // Shows that QT_SCALE_FACTOR took effect: the 1280 x 800 screen then measures 640 x 400 in
    // Qt's coordinates, too small for the 1024 x 576 design.
    EXPECT_EQ(screen->devicePixelRatio(), 2.0);
    const QRect available = screen->availableGeometry();
    for (const char* project : {"velk", "pirune", "quorvane"}) {
        SCOPED_TRACE(project);
        Config::load(*find_project(QLatin1String(project)));
        set_language_by_index(0);
        // Declared before the window, which is handed only the raw pointer, so the logger is
        // destroyed after it.
        auto logger = Logger::open("patch.log", Config::projectName);
        MainWindow w;
        w.setLogger(logger.get());
        w.createInterface();
        w.show();
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
        w.showAbort("reason");  // Retry shows too
        QApplication::processEvents();
        EXPECT_LT(w.uiScale, 1.0);
        // The reason, polished anew in its error look, keeps the letters of the window drawn smaller.
        EXPECT_NEAR(w.TotalLabel->font().pointSizeF(), 9 * w.uiScale, 0.1);
        EXPECT_EQ(w.TotalLabel->font().pointSizeF(), w.CurrentLabel->font().pointSizeF());
        EXPECT_NEAR(QToolTip::font().pointSizeF(), 9 * w.uiScale, 0.1) << "tooltips drawn as the window is";
        EXPECT_TRUE(available.contains(w.frameGeometry()))
            << w.frameGeometry().x() << "," << w.frameGeometry().y() << " " << w.frameGeometry().width()
            << "x" << w.frameGeometry().height() << " in " << available.width() << "x" << available.height();
        const QRect inside = w.rect();
        QList<QWidget*> controls = {w.ButtonLogo,   w.uiBG,          w.ButtonStart, w.CurrentProgress,
                                    w.CurrentLabel, w.TotalProgress, w.TotalLabel,  w.ButtonSettings,
                                    w.ButtonRepair, w.VersionLabel,  w.ButtonRetry};
        // The picker is null for a project without a choice of language.
        if (w.languagePicker) controls << w.languagePicker;
        controls << w.speedLimitPicker << w.ButtonPause;
        for (QWidget* control : controls) {
            SCOPED_TRACE(control->objectName().toStdString());
            EXPECT_TRUE(control->isVisible());
            // Some controls sit inside another widget, so their own x and y are relative to that
            // parent; mapTo brings them into the window's coordinates, the ones rect() uses.
            const QRect where(control->mapTo(&w, QPoint(0, 0)), control->size());
            EXPECT_TRUE(inside.contains(where))
                << where.x() << "," << where.y() << " " << where.width() << "x" << where.height();
        }
        // The design's proportions hold: the panel at 250 of 576, the version label at the right.
        EXPECT_NEAR(w.uiBG->y(), 250 * w.uiScale, 1);
        EXPECT_EQ(w.VersionLabel->x() + w.VersionLabel->width(), w.width());
        // Retry's longest word (German) fits the plate drawn smaller.
        if (w.languagePicker) w.languagePicker->setCurrentIndex(5);
        // The option carries the button's rectangle and state to the style, which answers with the
        // room left for text inside border and padding. It is filled after the language switch, so
        // it holds the new word.
        QStyleOptionButton retry;
        retry.initFrom(w.ButtonRetry);
        retry.text = w.ButtonRetry->text();
        EXPECT_LE(w.ButtonRetry->fontMetrics().horizontalAdvance(retry.text),
                  w.ButtonRetry->style()
                      ->subElementRect(QStyle::SE_PushButtonContents, &retry, w.ButtonRetry)
                      .width())
            << retry.text.toStdString();
        w.patchRunning = false;
        w.close();
    }
}

TEST(WindowScale, XvfbScreenOf1280x800AtScaleTwo) {
    if (!qEnvironmentVariableIsEmpty(CHILD)) GTEST_SKIP();
    QProcess xvfb;
    // With -displayfd 1 the server picks a free display itself and writes its number to standard
    // output, so parallel runs do not fight over a fixed one.
    xvfb.start("Xvfb", {"-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"});
    if (!xvfb.waitForStarted(5000)) GTEST_SKIP() << "no Xvfb on this machine";
    // The number may arrive in pieces; only the newline proves it is whole. The wait gives up
    // after 10 seconds without output or when the server exits.
    QByteArray display;
    while (!display.contains('\n') && xvfb.waitForReadyRead(10000)) display += xvfb.readAllStandardOutput();
    ASSERT_TRUE(display.contains('\n')) << "Xvfb gave no display number";

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("DISPLAY", ":" + QString::fromLatin1(display.trimmed()));
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_SCALE_FACTOR", "2");
    env.insert(CHILD, "1");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Qt reads the platform and the scale factor when the application object is created, so this
    // same binary has to start afresh to see them.
    child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=WindowScale.OnScreenAtScaleTwo"});
    ASSERT_TRUE(child.waitForFinished(120000));
    const QString output = QString::fromLocal8Bit(child.readAll());
    EXPECT_EQ(child.exitCode(), 0) << output.toStdString();
    // A skipped test also exits with 0, so the exit code alone would not show that the case ran.
    EXPECT_TRUE(output.contains("[  PASSED  ] 1 test")) << output.toStdString();
    xvfb.terminate();
    xvfb.waitForFinished(5000);
}
