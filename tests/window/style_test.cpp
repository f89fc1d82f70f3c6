/*
 * Checks the shipped images and the style sheet against each other and against the window that
 * uses them. The first cases read the source tree directly: images must decode at the sizes the
 * widgets expect, and paths found in the style sheet by regular expression must name real files.
 * The last case copies the resources into a scratch folder, builds the real window there and
 * gathers Qt's messages while it is styled and painted. A message handler and the list it fills
 * are shared state, so that case empties the list first and puts the old handler back before
 * judging.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QDir>
#include <QDirIterator>
#include <QIcon>
#include <QImage>
#include <QImageReader>
#include <QRegularExpression>
#include <QWidget>

#include "config/config.h"
#include "config/projects.h"
#include "test_support.h"
#include "window/mainWindow.h"

namespace {

QString source(const QString& relative) {
    return QStringLiteral(SOURCE_DIR "/") + relative;
}

QString styleSheet() {
    return QString::fromUtf8(read_file(source(QStringLiteral("resources/style.css"))));
}

// At file scope because Qt takes a plain function pointer as message handler, which cannot carry a
// list of its own.
QStringList warnings;
void collect(QtMsgType type, const QMessageLogContext&, const QString& message) {
    if (type != QtDebugMsg && type != QtInfoMsg) warnings << message;
}

}  // namespace

TEST(Style, ShippedImagesExistAndDecode) {
    const char* images[] = {
        "bg_ui.png",
        "checkbox_off.png",
        "checkbox_on.png",
        "line_pattern.png",
        "logo.png",
        "repair_button_down.png",
        "repair_button_hover.png",
        "repair_button_idle.png",
        "settings.png",
        "settings_button_down.png",
        "settings_button_hover.png",
        "settings_button_idle.png",
        "start_button_down.png",
        "start_button_hover.png",
        "start_button_idle.png",
        "start_button_off.png",
        "wrench.png",
    };
    for (const char* name : images) {
        const QImage image(source(QStringLiteral("resources/") + QLatin1String(name)));
        EXPECT_FALSE(image.isNull()) << name;
    }
    for (const Project& project : PROJECTS())
        for (const QString& icon : project.language_icons)
            EXPECT_EQ(QImage(source(icon)).size(), QSize(24, 16)) << icon.toStdString();
    // The art is drawn for the widgets' sizes; a mismatch would blur or crop it.
    EXPECT_EQ(QImage(source("resources/bg_ui.png")).size(), QSize(700, 260));
    EXPECT_EQ(QImage(source("resources/logo.png")).size(), QSize(220, 170));
    EXPECT_EQ(QImage(source("resources/line_pattern.png")).size(), QSize(1024, 46));
}

TEST(Style, WindowIconHoldsSmallAndLargeSizes) {
    QImageReader reader(source(QStringLiteral("resources/drovan.ico")));
    QList<QSize> sizes;
    // The reader already stands on the first image, so it reads before it jumps; the jump returns
    // false after the last one and ends the loop.
    do {
        const QImage image = reader.read();
        ASSERT_FALSE(image.isNull()) << reader.errorString().toStdString();
        sizes << image.size();
    } while (reader.jumpToNextImage());
    for (const QSize& wanted : {QSize(16, 16), QSize(32, 32), QSize(48, 48)})
        EXPECT_TRUE(sizes.contains(wanted));
}

TEST(Style, EveryUrlNamesAShippedFile) {
    const QString css = styleSheet();
    static const QRegularExpression url(QStringLiteral("url\\(([^)]*)\\)"));
    int count = 0;
    // The pattern captures whatever stands between the brackets, quotes included, so a quoted path
    // would fail the prefix check below.
    for (auto it = url.globalMatch(css); it.hasNext(); ++count) {
        const QString path = it.next().captured(1).trimmed();
        // Relative to the client folder, where resources/ sits beside the launcher.
        EXPECT_TRUE(path.startsWith(QLatin1String("resources/"))) << path.toStdString();
        EXPECT_TRUE(QFileInfo(source(path)).isFile()) << path.toStdString();
    }
    // Without a match the loop would check nothing and still pass.
    EXPECT_GT(count, 0);
}

TEST(Style, HighDpiVariantsAreTwiceTheirPlainImage) {
    int count = 0;
    QDirIterator it(source(QStringLiteral("resources")), {QStringLiteral("*@2x.png")}, QDir::Files,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString big = it.next();
        // If the plain image is missing, its size is 0 x 0 and doubles to 0 x 0, which a readable
        // variant cannot equal.
        const QString plain = QString(big).replace(QLatin1String("@2x"), QString());
        EXPECT_EQ(QImage(big).size(), QImage(plain).size() * 2) << big.toStdString();
        ++count;
    }
    EXPECT_GT(count, 0);
    // Qt draws a double-size variant of an "image:" icon at double size, and takes border-image
    // slices in the image's own pixels: neither kind may have one.
    static const QRegularExpression sized(
        QStringLiteral("(?:(?<![\\w-])image:|border-image:)\\s*url\\(([^)]*)\\)\\s*([1-9])?"));
    // The look-behind keeps background-image out, since only a bare "image:" or "border-image:"
    // may match. The second group holds the first digit of a slice, so it is empty when a
    // border-image has none; such an image is drawn whole and may have a variant.
    for (auto m = sized.globalMatch(styleSheet()); m.hasNext();) {
        const QRegularExpressionMatch match = m.next();
        const bool slicedOrIcon =
            !match.captured(0).startsWith(QLatin1String("border-image")) || !match.captured(2).isEmpty();
        if (!slicedOrIcon) continue;
        const QString big =
            QString(match.captured(1)).replace(QLatin1String(".png"), QLatin1String("@2x.png"));
        EXPECT_FALSE(QFileInfo::exists(source(big))) << big.toStdString();
    }
}

TEST(Style, ReachesEveryNamedWidget) {
    const QString css = styleSheet();
    for (const char* selector :
         {"#MainWindow", "#LinePatternTop", "#LinePatternBottom", "#ButtonLogo", "#UiBG", "#ButtonStart",
          "#UiBG QProgressBar", "#CurrentLabel", "#TotalLabel", "#ButtonSettings", "#ButtonRepair",
          "#ButtonRetry", "#LanguagePicker", "#VersionLabel"})
        EXPECT_TRUE(css.contains(QLatin1String(selector))) << selector;
}

TEST(Style, ParsesWithoutWarningsOnEveryWidget) {
    ScratchDir dir;
    QDirIterator it(source(QStringLiteral("resources")), QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        // The style sheet names its images relative to the working folder, so the tree is rebuilt
        // there with its subfolders.
        const QString from = it.next();
        write_file(
            QStringLiteral("resources/") + QDir(source(QStringLiteral("resources"))).relativeFilePath(from),
            read_file(from));
    }
    Config::load(*find_project(QStringLiteral("pirune")));
    MainWindow w;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler(collect);
    w.createInterface();
    w.show();
    // Qt polishes a widget when it is first shown, so hidden ones would otherwise never meet their
    // rules here.
    for (QWidget* widget : w.findChildren<QWidget*>()) widget->ensurePolished();
    QApplication::processEvents();
    // Rendering the window makes the style load and draw images, which can bring up messages that
    // parsing alone does not.
    w.grab();
    // Restored before the checks, so later output is no longer swallowed by the list.
    qInstallMessageHandler(previous);
    const QStringList styleWarnings =
        warnings.filter(QRegularExpression(QStringLiteral("stylesheet|style sheet|Could not")));
    EXPECT_TRUE(styleWarnings.isEmpty()) << styleWarnings.join('\n').toStdString();
    // An empty style sheet would raise no warnings either, so the check above counts only if one
    // was applied.
    EXPECT_FALSE(w.styleSheet().isEmpty());
}
