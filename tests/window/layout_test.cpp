/*
 * Builds the launcher window for several projects with createInterface(), without starting a patch
 * run, and compares what came out with written tables of widgets, texts and geometry. Each case
 * makes its own client folder, whose settings and resources must be in place before the window is
 * built because that is when they are read. The tables go through one shared check that looks
 * widgets up by name and also derives the expected stacking order from the order of the rows. The
 * remaining cases cover the language taken from the settings file, a missing style sheet, the
 * fixed size, centring, and dragging by the background. The current language and the application
 * font are shared by the whole process and outlive a window.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QLabel>
#include <QMouseEvent>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSignalBlocker>
#include <QTest>
#include <memory>

#include "config/config.h"
#include "config/logger.h"
#include "config/projects.h"
#include "config/translations.h"
#include "patcher/run/run_report.h"
#include "test_support.h"
#include "window/mainWindow.h"

namespace {

// A client folder with the launcher's log, optionally its resources and a settings file.
struct Client {
    // Settings are written only when the array is not null. The default argument is null and
    // leaves the folder without a settings file, while an empty but non-null array would create an
    // empty one.
    explicit Client(const char* project, bool withResources = true, const QByteArray& settings = {}) {
        Config::load(*find_project(QLatin1String(project)));
        // The language is process-wide and an earlier case may have left another one behind: the
        // last locale case ends on 5. Without this reset the expected English texts would depend
        // on the order of the tests.
        set_language_by_index(0);
        if (withResources) copy_resources();
        if (!settings.isNull()) write_file(QStringLiteral("drovan.cfg"), settings);
        logger = Logger::open(QStringLiteral("patch.log"), Config::projectName);
        window = std::make_unique<MainWindow>();
        window->setLogger(logger.get());
        // Everything the window reads or writes must exist by now: the loaded project, the
        // resources, the settings and the logger, which receives the style sheet error if there is
        // one.
        window->createInterface();
    }
    QString log() const { return QString::fromUtf8(read_file(QStringLiteral("patch.log"))); }

    // Declaration order matters here. The folder is created before the constructor body uses
    // relative paths, and destruction runs backwards: the window goes first, then the logger it
    // holds a plain pointer to, then the folder.
    ScratchDir dir;
    std::unique_ptr<Logger> logger;
    std::unique_ptr<MainWindow> window;
};

// One expected widget. The position is relative to the parent, so a child of uiBG at (250, 180)
// lies at (412, 430) in the window, as uiBG itself starts at (162, 250).
struct Row {
    const char* member;
    // Compared exactly with the class name in Qt's meta-object, so a subclass that declares
    // Q_OBJECT would no longer match.
    const char* kind;
    const char* objectName;  // empty: none
    const char* parent;
    QSize size;
    QPoint position;
};

// Finds a widget by the name of its member, reading the window's pointers afresh on each call.
// Null means either an unknown name or a widget this project does not create, such as the language
// picker of velk.
QWidget* member(const MainWindow& w, const QString& name) {
    const std::pair<const char*, QWidget*> members[] = {
        {"linePatternTop", w.linePatternTop}, {"linePatternBottom", w.linePatternBottom},
        {"ButtonLogo", w.ButtonLogo},         {"uiBG", w.uiBG},
        {"ButtonStart", w.ButtonStart},       {"CurrentProgress", w.CurrentProgress},
        {"CurrentLabel", w.CurrentLabel},     {"TotalProgress", w.TotalProgress},
        {"TotalLabel", w.TotalLabel},         {"ButtonSettings", w.ButtonSettings},
        {"ButtonRepair", w.ButtonRepair},     {"languagePicker", w.languagePicker},
        {"VersionLabel", w.VersionLabel},
    };
    for (const auto& m : members)
        if (name == QLatin1String(m.first)) return m.second;
    return nullptr;
}

// Rows with the same parent must stand in creation order, since expect_table compares that too;
// rows of different parents may be mixed freely. The bottom pattern reaches 536 + 46 = 582, so its
// last 6 pixels fall outside the 576 high window.
const std::vector<Row> VELK = {
    {"linePatternTop", "QLabel", "LinePatternTop", "window", {1024, 46}, {0, 0}},
    {"linePatternBottom", "QLabel", "LinePatternBottom", "window", {1024, 46}, {0, 536}},
    {"ButtonLogo", "QPushButton", "ButtonLogo", "window", {220, 170}, {402, 65}},
    {"uiBG", "QLabel", "UiBG", "window", {700, 260}, {162, 250}},
    {"ButtonStart", "QPushButton", "ButtonStart", "uiBG", {204, 59}, {250, 180}},
    {"CurrentProgress", "QProgressBar", "", "uiBG", {600, 40}, {50, 40}},
    {"CurrentLabel", "QLabel", "CurrentLabel", "uiBG", {600, 20}, {50, 20}},
    {"TotalProgress", "QProgressBar", "", "uiBG", {600, 40}, {50, 117}},
    {"TotalLabel", "QLabel", "TotalLabel", "uiBG", {600, 20}, {50, 97}},
    {"ButtonSettings", "QPushButton", "ButtonSettings", "uiBG", {32, 32}, {655, 220}},
    {"ButtonRepair", "QPushButton", "ButtonRepair", "uiBG", {32, 32}, {615, 220}},
    {"VersionLabel", "QPushButton", "VersionLabel", "window", {140, 40}, {884, 3}},
};

// Differs from the velk table in the larger start button, centred in uiBG as (700 - 300) / 2 =
// 200, and in the language picker, which must be the last of the listed children of uiBG.
const std::vector<Row> PIRUNE = {
    {"linePatternTop", "QLabel", "LinePatternTop", "window", {1024, 46}, {0, 0}},
    {"linePatternBottom", "QLabel", "LinePatternBottom", "window", {1024, 46}, {0, 536}},
    {"ButtonLogo", "QPushButton", "ButtonLogo", "window", {220, 170}, {402, 65}},
    {"uiBG", "QLabel", "UiBG", "window", {700, 260}, {162, 250}},
    {"ButtonStart", "QPushButton", "ButtonStart", "uiBG", {300, 68}, {200, 180}},
    {"CurrentProgress", "QProgressBar", "", "uiBG", {600, 40}, {50, 40}},
    {"CurrentLabel", "QLabel", "CurrentLabel", "uiBG", {600, 20}, {50, 20}},
    {"TotalProgress", "QProgressBar", "", "uiBG", {600, 40}, {50, 117}},
    {"TotalLabel", "QLabel", "TotalLabel", "uiBG", {600, 20}, {50, 97}},
    {"ButtonSettings", "QPushButton", "ButtonSettings", "uiBG", {32, 32}, {655, 220}},
    {"ButtonRepair", "QPushButton", "ButtonRepair", "uiBG", {32, 32}, {615, 220}},
    {"languagePicker", "QComboBox", "LanguagePicker", "uiBG", {130, 32}, {15, 218}},
    {"VersionLabel", "QPushButton", "VersionLabel", "window", {140, 40}, {884, 3}},
};

// Every row's widget, kind, name, parent and geometry, and the creation order per parent
// (later siblings stack above earlier ones).
void expect_table(const MainWindow& w, const std::vector<Row>& table) {
    EXPECT_EQ(w.objectName(), "MainWindow");
    EXPECT_EQ(w.size(), QSize(1024, 576));
    QHash<const QObject*, QList<QWidget*>> expectedOrder;
    for (const Row& row : table) {
        SCOPED_TRACE(row.member);
        QWidget* widget = member(w, QLatin1String(row.member));
        // A failed ASSERT leaves only this helper, not the test that called it: the remaining rows
        // and the order check are skipped, and the caller carries on with its own checks.
        ASSERT_NE(widget, nullptr);
        EXPECT_STREQ(widget->metaObject()->className(), row.kind);
        EXPECT_EQ(widget->objectName(), QLatin1String(row.objectName));
        // The cast gives both branches a common type; a const MainWindow pointer and a QLabel
        // pointer have none of their own.
        const QObject* parent =
            QLatin1String(row.parent) == QLatin1String("window") ? static_cast<const QObject*>(&w) : w.uiBG;
        EXPECT_EQ(widget->parent(), parent);
        if (widget == w.VersionLabel) {
            // Grows leftwards from the window's edge when its text needs more than the table's
            // width in the fonts at hand.
            EXPECT_GE(widget->width(), row.size.width());
            EXPECT_EQ(widget->height(), row.size.height());
            // The right edge is the fixed one: 884 + 140 = 1024 at the table's width, while a
            // label 160 wide would have to start at 864.
            EXPECT_EQ(widget->x() + widget->width(), 1024);
            EXPECT_EQ(widget->y(), row.position.y());
        } else {
            EXPECT_EQ(widget->size(), row.size);
            EXPECT_EQ(widget->pos(), row.position);
        }
        expectedOrder[parent] << widget;
    }
    // The hash has no defined order, which does no harm because each parent's list is compared
    // separately.
    for (auto it = expectedOrder.begin(); it != expectedOrder.end(); ++it) {
        QList<QWidget*> actual;
        // Qt lists children in the order they were added, and raise() or lower() changes that
        // order. Layouts, other non-widget objects and widgets absent from the table are filtered
        // out, so adding an unlisted widget does not break the comparison.
        for (QObject* child : it.key()->children())
            if (QWidget* widget = qobject_cast<QWidget*>(child); widget && it.value().contains(widget))
                actual << widget;
        EXPECT_EQ(actual, it.value()) << "creation order under " << it.key()->objectName().toStdString();
    }
}

}  // namespace

TEST(Layout, VelkWidgetTable) {
    Client client("velk");
    expect_table(*client.window, VELK);
    const MainWindow& w = *client.window;
    // A project with a single language gets no picker at all, so code that handles the picker has
    // to expect null.
    EXPECT_EQ(w.languagePicker, nullptr);
    EXPECT_EQ(w.uiBG->findChildren<QComboBox*>().size(), 0);
    EXPECT_EQ(w.windowTitle(), "Velk - Patcher");
    EXPECT_EQ(w.VersionLabel->text(), "Velk Patcher v1.30");
    EXPECT_EQ(w.ButtonStart->toolTip(), "Avvia il gioco");
    EXPECT_EQ(w.ButtonSettings->toolTip(), "Opzioni del client");
    EXPECT_EQ(w.ButtonRepair->toolTip(), "Ripara il client");
    EXPECT_EQ(w.CurrentLabel->text(), "Current Status");
    EXPECT_EQ(w.TotalLabel->text(), "Global Status");
    for (QPushButton* b : {w.ButtonLogo, w.ButtonStart, w.ButtonSettings, w.ButtonRepair})
        EXPECT_TRUE(b->text().isEmpty());
    for (QProgressBar* bar : {w.CurrentProgress, w.TotalProgress}) {
        EXPECT_EQ(bar->value(), 0);
        // The mask drops the vertical flags, leaving only the horizontal alignment to compare.
        EXPECT_EQ(bar->alignment() & Qt::AlignHorizontal_Mask, Qt::AlignHCenter);
    }
    EXPECT_FALSE(w.windowIcon().isNull());
    const QFont font = QApplication::font();
    // QFont reports the family that was asked for, not the one found, so this holds on machines
    // without Tahoma.
    EXPECT_EQ(font.family(), "Tahoma");
    EXPECT_EQ(font.pointSize(), 9);
    EXPECT_TRUE(font.styleStrategy() & QFont::NoAntialias);
    EXPECT_FALSE(w.styleSheet().isEmpty());
    EXPECT_FALSE(client.log().contains("\tERROR\t"));
    EXPECT_TRUE(client.log().contains("\tDEBUG\tcreateInterface\tL'interfaccia viene creata\r\n"));
}

TEST(Layout, PiruneWidgetTable) {
    Client client("pirune");
    expect_table(*client.window, PIRUNE);
    const MainWindow& w = *client.window;
    EXPECT_EQ(w.VersionLabel->text(), "Pirune Patcher v1.30");
    // Only pirune keeps the translated start tooltip at start.
    EXPECT_EQ(w.ButtonStart->toolTip(), "Start the game!");
    EXPECT_EQ(w.ButtonSettings->toolTip(), "Client options");
    EXPECT_FALSE(w.languagePicker->isEditable());
    // The position in the picker doubles as the language index, so the entries must follow the
    // order of Config::languages.
    ASSERT_EQ(w.languagePicker->count(), 6);
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(w.languagePicker->itemText(i), Config::languages[i]);
        EXPECT_FALSE(w.languagePicker->itemIcon(i).isNull()) << i;
    }
}

// Here the start tooltip keeps its Italian sentence although the language is English, while the
// settings tooltip is translated. The start button has the same size as velk's.
TEST(Layout, OtherMultilingualProjectSetsTheFixedStartTooltip) {
    Client client("quorvane");
    // The fixed tooltip, with the button's name as the English ready text calls it.
    EXPECT_EQ(client.window->ButtonStart->toolTip(), "Start: Avvia il gioco");
    EXPECT_EQ(client.window->ButtonStart->accessibleName(), "Start");
    EXPECT_EQ(client.window->ButtonStart->size(), QSize(204, 59));
    EXPECT_EQ(client.window->ButtonSettings->toolTip(), "Client options");
}

TEST(Layout, MissingStyleSheetStillBuildsTheWholeWindowAndLogsTheError) {
    Client client("pirune", false);
    expect_table(*client.window, PIRUNE);
    EXPECT_TRUE(client.window->styleSheet().isEmpty());
    const QString log = client.log();
    const int at = log.indexOf("\tERROR\tapplyStyle\tImpossibile initializzare la grafica\r\n");
    // Without a match the index is -1 and the details check below would look at the wrong part of
    // the log. From a match on, section 0 is the rest of the error line and section 1 the line
    // after it.
    ASSERT_GE(at, 0) << log.toStdString();
    // The details line follows: the path that could not be read.
    EXPECT_TRUE(log.mid(at).section("\r\n", 1, 1).contains("style.css")) << log.toStdString();
}

// The picker's entry and the active language are kept apart because they can differ: for -1 the
// picker shows no entry while the language stays 0.
struct LocaleCase {
    const char* settings;
    int pickerIndex;
    int language;
};

TEST(Layout, LocaleFromSettingsFile) {
    // The accepted range is 0 to 5. The cases also vary the separator (tab or space), the line
    // ending and the line the key stands on; 1e+300 does not fit an int and must fall back to 0.
    const LocaleCase cases[] = {
        {"", 0, 0},  // no file: default 0
        {"LOCALE\t3\r\n", 3, 3},
        {"LOCALE\t7\r\n", 0, 0},  // not below the number of languages
        {"LOCALE\t6\r\n", 0, 0},
        {"LOCALE\t-1\r\n", -1, 0},  // no current entry, English stays
        {"LOCALE 2.0\r\n", 2, 2},   // decimal: its whole part
        {"LOCALE\t1e+300\r\n", 0, 0},
        {"WIDTH 1024\nLOCALE\t5\n", 5, 5},
    };
    for (const LocaleCase& c : cases) {
        SCOPED_TRACE(c.settings);
        Client client("pirune", false, *c.settings ? QByteArray(c.settings) : QByteArray());
        EXPECT_EQ(client.window->languagePicker->currentIndex(), c.pickerIndex);
        EXPECT_EQ(current_language_index(), c.language);
        // The expected text is built in the language active now, so this fails if the settings
        // were read but the button kept its earlier text.
        EXPECT_EQ(client.window->ButtonStart->toolTip(),
                  start_tooltip(t("button_start"), t("tooltip_start")));
    }
}

TEST(Layout, SingleLanguageProjectIgnoresLocale) {
    Client client("velk", false, "LOCALE\t3\r\n");
    EXPECT_EQ(current_language_index(), 0);
    EXPECT_EQ(client.window->CurrentLabel->text(), "Current Status");
}

TEST(Layout, WindowCannotBeResized) {
    Client client("velk");
    MainWindow& w = *client.window;
    EXPECT_EQ(w.minimumSize(), QSize(1024, 576));
    EXPECT_EQ(w.maximumSize(), QSize(1024, 576));
    EXPECT_FALSE(w.windowFlags() & Qt::FramelessWindowHint);
    w.show();
    // Qt clamps a resize to the minimum and maximum size, so equal limits turn the request for 800
    // by 600 back into 1024 by 576.
    w.resize(800, 600);
    EXPECT_EQ(w.size(), QSize(1024, 576));
}

TEST(Layout, ConstructorCentresTheFinalWindowOnThePrimaryScreen) {
    Client client("velk");
    const MainWindow& w = *client.window;
    const QRect available = QGuiApplication::primaryScreen()->availableGeometry();
    // One pixel is allowed for rounding: with 1053 rows available, 1053 - 576 = 477 left over
    // cannot be split evenly above and below.
    EXPECT_LE((w.frameGeometry().center() - available.center()).manhattanLength(), 1);
}

TEST(Layout, DraggingByTheBackground) {
    struct Case {
        const char* where;
        bool drags;
    };
    // Labels and progress bars ignore a mouse press, which Qt then hands on to the parent until it
    // reaches the window. Buttons and the picker take the press themselves, so no drag begins
    // there.
    const Case cases[] = {{"window", true},          {"uiBG", true},         {"CurrentLabel", true},
                          {"CurrentProgress", true}, {"ButtonStart", false}, {"ButtonSettings", false},
                          {"languagePicker", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        Client client("pirune");
        MainWindow& w = *client.window;
        w.show();
        w.move(100, 100);
        QWidget* target =
            QLatin1String(c.where) == QLatin1String("window") ? &w : member(w, QLatin1String(c.where));
        const QPoint local(5, 5);
        QTest::mousePress(target, Qt::LeftButton, Qt::NoModifier, local);
        // The drag offset is kept in window coordinates. For CurrentLabel the point (5, 5) becomes
        // (5 + 50 + 162, 5 + 20 + 250) = (217, 275).
        const QPoint grabbed = target->mapTo(&w, local);
        if (!c.drags) {
            EXPECT_FALSE(w.offset.has_value());
            // The release would click the button and open whatever it opens; only the drag matters.
            const QSignalBlocker quiet(target);
            QTest::mouseRelease(target, Qt::LeftButton, Qt::NoModifier, local);
            continue;
        }
        ASSERT_TRUE(w.offset.has_value());
        EXPECT_EQ(*w.offset, grabbed);
        const QPoint cursor(400, 300);
        // A move has no button that caused it, only the ones held down, hence NoButton followed by
        // LeftButton. With CurrentLabel grabbed, the window's corner must land at (400 - 217, 300
        // - 275) = (183, 25).
        QMouseEvent move(QEvent::MouseMove, w.mapFromGlobal(cursor), cursor, Qt::NoButton, Qt::LeftButton,
                         Qt::NoModifier);
        QApplication::sendEvent(&w, &move);
        // The grabbed point stays under the cursor.
        EXPECT_EQ(w.geometry().topLeft(), cursor - grabbed);
        QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, grabbed);
        EXPECT_FALSE(w.offset.has_value());
        const QPoint before = w.pos();
        // After the release the offset is empty, so a move without a held button must leave the
        // window alone; the far target would make a leftover drag obvious.
        QMouseEvent after(QEvent::MouseMove, QPoint(1, 1), QPoint(900, 900), Qt::NoButton, Qt::NoButton,
                          Qt::NoModifier);
        QApplication::sendEvent(&w, &after);
        EXPECT_EQ(w.pos(), before);
    }
}
