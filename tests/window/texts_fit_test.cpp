// Every text the status lines and the buttons can show fits its widget whole, in every
// language of every project, with the fonts of this machine and the shipped style sheet.
// Shortening exists for long file names and addresses; these typical ones must not need it.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDir>
#include <QDirIterator>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <QStyleOptionButton>
#include <QStyleOptionComboBox>
#include <memory>

#include "config/config.h"
#include "config/projects.h"
#include "config/translations.h"
#include "patcher/run/run_report.h"
#include "test_support.h"
#include "window/mainWindow.h"
#include "window/statusText.h"

namespace {

// Current and Total name the two status labels. TotalError is the Total label too, but measured
// after showAbort has given it the error look, whose font may need a different width.
enum class Line { Current, Total, TotalError };

// Ties a text's key to the label it must fit; the text itself is looked up later, once a language
// is set.
struct Shown {
    const char* key;
    Line line;
};

// Each status text by the line the worker or the window puts it on.
const Shown SHOWN[] = {
    {"status_current", Line::Current},
    {"status_global", Line::Total},
    {"status_idle", Line::Current},
    {"status_already_running", Line::Total},
    {"status_checking_updates", Line::Total},
    {"status_getting_version", Line::Current},
    {"status_checking_patcher", Line::Total},
    {"status_checking_client", Line::Total},
    {"status_checking_files", Line::Total},
    {"status_updating", Line::Total},
    {"status_downloading", Line::Current},
    {"status_extracting", Line::Current},
    {"status_complete", Line::Current},
    {"status_ready", Line::Total},
    {"status_new_version", Line::Total},
    {"status_updating_launcher", Line::Total},
    {"msg_error_patchlist", Line::TotalError},
    {"msg_error_download", Line::TotalError},
    {"msg_error_extract", Line::TotalError},
    {"status_see_log", Line::Current},
    {"msg_error_manifest", Line::TotalError},
    {"msg_error_rollback", Line::TotalError},
    {"msg_error_release_state", Line::TotalError},
    {"msg_error_expired", Line::TotalError},
    {"status_checking_count", Line::Current},
    {"status_waiting", Line::Current},
    {"status_retrying", Line::Current},
    {"msg_abort_file", Line::TotalError},
    {"status_repairing", Line::Current},
    {"advice_new_launcher", Line::Current},
    {"status_busy_retry", Line::Current},
    {"msg_error_unreachable", Line::TotalError},
    {"msg_error_no_answer", Line::TotalError},
    {"msg_error_not_patchlist", Line::TotalError},
};

// The longest of the short reasons a failure is told with, in the language shown.
QString longestReason() {
    QString longest;
    // Length is counted in characters, not in pixels, and on a tie the earlier key stays. The
    // result depends on the current language, so it has to be worked out anew for each one.
    for (const char* key :
         {"reason_not_found", "reason_refused", "reason_too_slow", "reason_unreachable", "reason_no_room",
          "reason_in_use", "reason_not_verified", "reason_other", "reason_busy"}) {
        const QString reason = text_of(QLatin1String(key));
        if (reason.size() > longest.size()) longest = reason;
    }
    return longest;
}

// The key's text filled with typical values: a four-digit file count, a fast speed.
QString filled(const char* key) {
    const QString file = QStringLiteral("pack/terrain%1.bz").arg(Config::packExtension);
    const QString k = QLatin1String(key);
    // Stays empty for a key that none of the branches names; such a text goes through format_text
    // without values. A new key with placeholders needs its own branch here, or its real length is
    // not what gets measured.
    QVariantList values;
    if (k == QLatin1String("status_already_running") || k == QLatin1String("status_getting_version"))
        values = {Config::projectName};
    else if (k == QLatin1String("status_updating") || k == QLatin1String("status_checking_count"))
        values = {1325, 1325};
    else if (k == QLatin1String("status_waiting"))
        values = {file};
    else if (k == QLatin1String("status_retrying"))
        values = {5, 5, file, longestReason()};
    else if (k == QLatin1String("msg_abort_file"))
        values = {file, longestReason()};
    else if (k == QLatin1String("status_downloading"))
        values = {file, 293.417, QStringLiteral("MB")};
    else if (k == QLatin1String("status_extracting") || k == QLatin1String("msg_error_extract"))
        values = {file};
    else if (k == QLatin1String("status_new_version") || k == QLatin1String("status_updating_launcher"))
        values = {131};
    else if (k == QLatin1String("status_busy_retry"))
        values = {60};
    else if (k == QLatin1String("status_checking_bytes"))
        values = {QVariant::fromValue(bytes_of_total(10871635968LL, 24696061952LL))};
    else if (k == QLatin1String("status_left"))
        return QStringLiteral("%1 · %2").arg(
            format_text(text_of(QStringLiteral("status_updating")), {1325, 1325}),
            render_text(left_line(10871635968LL, 24696061952LL, 23 * 3600 + 58 * 60)));
    else if (k == QLatin1String("msg_error_download"))
        values = {QStringLiteral("https://patch.example.org/") + file};
    else if (k == QLatin1String("status_see_log"))
        values = {Config::logFile};
    return format_text(text_of(k), values);
}

// One running window for one project and one language, together with the folder it works in.
// Building a new one for each pair keeps the state of one language, such as an error look, out of
// the next.
struct Client {
    explicit Client(const Project& project, int language) {
        // The order matters: the project is loaded, the resources are in place and the settings
        // are written before the window is built, because createInterface depends on all of them.
        Config::load(project);
        copy_resources();
        // The language index reaches the window only through this file, as a LOCALE line with a
        // tab before the number.
        write_file(QStringLiteral("drovan.cfg"), QStringLiteral("LOCALE\t%1\r\n").arg(language).toUtf8());
        window = std::make_unique<MainWindow>();
        window->createInterface();
        window->show();
    }
    // Declared first, so the folder exists before the constructor body writes into it and is
    // removed only after the window is gone.
    ScratchDir dir;
    // Held by pointer because the window may only be made in the constructor body, after the
    // project has been loaded.
    std::unique_ptr<MainWindow> window;
};

}  // namespace

TEST(TextsFit, StatusLinesAndButtonsInEveryLanguage) {
    for (const Project& project : PROJECTS()) {
        // A project with a single language is measured once, with index 0.
        const int languages = project.multi_language ? LANG_CODES().size() : 1;
        for (int language = 0; language < languages; ++language) {
            Client c(project, language);
            MainWindow& w = *c.window;
            const std::string where = project.id.toStdString() + " " + std::to_string(language);

            for (const Shown& shown : SHOWN) {
                QLabel* label = shown.line == Line::Current ? w.CurrentLabel : w.TotalLabel;
                // Nothing in this loop takes the error look off again, so in SHOWN the plain Total
                // entries have to stand before the first TotalError. A Total entry placed later
                // would be measured in the wrong look.
                if (shown.line == Line::TotalError) w.showAbort(QString());
                const QString text = filled(shown.key);
                // The style sheet's font reaches the label when it is polished; measured earlier,
                // the text could be taken in the default font.
                label->ensurePolished();
                // The text is measured without being set on the label, so shortening cannot hide
                // one that is too long. contentsRect leaves out the label's frame and margins.
                EXPECT_LE(label->fontMetrics().horizontalAdvance(text), label->contentsRect().width())
                    << where << " " << shown.key << ": " << text.toStdString();
            }

            QStyleOptionButton option;
            option.initFrom(w.VersionLabel);
            option.text = w.VersionLabel->text();
            // The style works out the area inside the border and padding given by the style sheet;
            // the button's full width would promise the text too much room.
            const QRect contents = w.VersionLabel->style()->subElementRect(QStyle::SE_PushButtonContents,
                                                                           &option, w.VersionLabel);
            EXPECT_LE(w.VersionLabel->fontMetrics().horizontalAdvance(w.VersionLabel->text()),
                      contents.width())
                << where;
            // QRect::right() is x + width - 1 on both sides, so a button ending exactly at the
            // window's edge passes.
            EXPECT_LE(w.VersionLabel->geometry().right(), w.rect().right()) << where;

            // Retry's plate keeps its size: its word fits, drawn smaller where it must.
            QStyleOptionButton retry;
            // By now showAbort has run in the loop above, so the button is measured as the user
            // meets it after a failure.
            retry.initFrom(w.ButtonRetry);
            retry.text = w.ButtonRetry->text();
            EXPECT_LE(w.ButtonRetry->fontMetrics().horizontalAdvance(retry.text),
                      w.ButtonRetry->style()
                          ->subElementRect(QStyle::SE_PushButtonContents, &retry, w.ButtonRetry)
                          .width())
                << where << " " << retry.text.toStdString();

            // The speed limit's longest entry, and the picker beside the version button.
            {
                QComboBox* picker = w.speedLimitPicker;
                QStyleOptionComboBox combo;
                combo.initFrom(picker);
                // The edit field is what remains beside the drop-down arrow, the only part where
                // an entry's text is drawn.
                const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &combo,
                                                                    QStyle::SC_ComboBoxEditField, picker);
                // Goes through the entries rather than the current text, since a user can choose
                // one that is longer than the one shown at the start.
                for (int i = 0; i < picker->count(); ++i)
                    EXPECT_LE(picker->fontMetrics().horizontalAdvance(picker->itemText(i)), field.width())
                        << where << " " << picker->itemText(i).toStdString();
                // The row reads from left to right: logo, speed limit, version. A picker grown too
                // wide would run into its neighbour on one side or the other.
                EXPECT_LE(picker->geometry().right(), w.VersionLabel->geometry().left()) << where;
                EXPECT_GE(picker->x(), w.ButtonLogo->geometry().right()) << where;
            }

            // Pause and Resume on the control, left of the speed limit.
            for (const char* key : {"button_pause", "button_resume"}) {
                QStyleOptionButton pause;
                pause.initFrom(w.ButtonPause);
                // The word is put into the option and not on the button, so both states are
                // measured without pausing anything.
                pause.text = text_of(QLatin1String(key));
                EXPECT_LE(w.ButtonPause->fontMetrics().horizontalAdvance(pause.text),
                          w.ButtonPause->style()
                              ->subElementRect(QStyle::SE_PushButtonContents, &pause, w.ButtonPause)
                              .width())
                    << where << " " << pause.text.toStdString();
            }
            EXPECT_LE(w.ButtonPause->geometry().right(), w.speedLimitPicker->geometry().left()) << where;
            // Pause is placed to the left of the speed limit, so wider words or pickers could push
            // it out of the window.
            EXPECT_GE(w.ButtonPause->x(), 0) << where;

            // Null when the project has no choice of language, and then there is nothing to
            // measure.
            if (QComboBox* picker = w.languagePicker) {
                QStyleOptionComboBox combo;
                combo.initFrom(picker);
                const QRect field = picker->style()->subControlRect(QStyle::CC_ComboBox, &combo,
                                                                    QStyle::SC_ComboBoxEditField, picker);
                // An entry shows its flag icon first and then 4 pixels of space, so with an icon
                // 24 wide the text has 28 pixels less than the field.
                for (int i = 0; i < picker->count(); ++i)
                    EXPECT_LE(picker->iconSize().width() + 4 +
                                  picker->fontMetrics().horizontalAdvance(picker->itemText(i)),
                              field.width())
                        << where << " " << picker->itemText(i).toStdString();
            }
        }
    }
}

// Long names lose their middle, not the words after them; a text without one is cut whole.
TEST(TextsFit, ShorteningKeepsTheWordsAroundALongName) {
    // A named font at a fixed size keeps the widths below alike from run to run. If the machine
    // lacks it, Qt substitutes another, and the checks still hold together because shortening and
    // measuring share these metrics.
    const QFont font(QStringLiteral("DejaVu Sans"), 9);
    const QFontMetrics metrics(font);
    // 100 characters in all: 5 for the folder, 80 of filling and 15 for the file name at the end.
    const QString longName =
        QStringLiteral("pack/") + QString(80, QLatin1Char('x')) + QStringLiteral("/terrain.rpk.bz");
    struct Case {
        QString text;
        int width;
        QString mustStart;
        QString mustEnd;
    };
    // The name stands in the middle of the first text and at the start of the second, so words are
    // kept on both sides or only after it. The third has no name and fits, so it must come back
    // unchanged.
    const Case cases[] = {
        {QStringLiteral("Lade %1 herunter. Geschwindigkeit 2.417 MB/s").arg(longName), 600,
         QStringLiteral("Lade pack/"), QStringLiteral(".rpk.bz herunter. Geschwindigkeit 2.417 MB/s")},
        {QStringLiteral("%1 indiriliyor. Hız 2.417 MB/s").arg(longName), 400, QStringLiteral("pack/"),
         QStringLiteral(" indiriliyor. Hız 2.417 MB/s")},
        {QStringLiteral("Short text stays"), 600, QStringLiteral("Short text stays"),
         QStringLiteral("Short text stays")},
    };
    for (const Case& c : cases) {
        const QString shown = fit_status_text(c.text, metrics, c.width);
        EXPECT_LE(metrics.horizontalAdvance(shown), c.width) << shown.toStdString();
        // Start and end are checked apart because the number of letters dropped between them
        // depends on the font.
        EXPECT_TRUE(shown.startsWith(c.mustStart)) << shown.toStdString();
        EXPECT_TRUE(shown.endsWith(c.mustEnd)) << shown.toStdString();
    }
    // No name to shorten, or too little room for one: the whole line loses its middle.
    const QString words = QString(QStringLiteral("word ")).repeated(60);
    const QString cut = fit_status_text(words, metrics, 300);
    EXPECT_LE(metrics.horizontalAdvance(cut), 300);
    // U+2026 is the ellipsis that marks the place of the cut.
    EXPECT_TRUE(cut.contains(QChar(0x2026))) << cut.toStdString();
    const QString tight =
        fit_status_text(QStringLiteral("Unable to download: %1").arg(longName), metrics, 60);
    // At 60 pixels the words before the name hardly fit by themselves, so only the width is
    // promised here, not which letters survive.
    EXPECT_LE(metrics.horizontalAdvance(tight), 60) << tight.toStdString();
}
