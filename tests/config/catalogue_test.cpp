/*
 * Checks the text catalogue: that the languages agree on keys and placeholders, how a text is
 * looked up, and how values are put into it. The selected language and the loaded Config are
 * shared by the whole process, so the tests that change the language end by selecting index 0
 * again.
 */
#include <gtest/gtest.h>

#include <QRegularExpression>

#include "config/config.h"
#include "config/projects.h"
#include "config/translations.h"

namespace {
// Lists the placeholders in order of appearance, so comparing two lists also catches swapped ones:
// "%s. Velocita' %.3f %s/s" gives %s, %.3f, %s.
QStringList placeholders(const QString& text) {
    static const QRegularExpression re(QStringLiteral("%(s|d|\\.3f)"));
    QStringList found;
    for (auto it = re.globalMatch(text); it.hasNext();) found << it.next().captured(0);
    return found;
}
}  // namespace

TEST(Catalogue, EveryKeyInEveryLanguageWithTheSamePlaceholders) {
    ASSERT_EQ(CATALOGUE_KEYS().size(), 89);
    ASSERT_EQ(LANG_CODES(), (QStringList{"en", "it", "ro", "tr", "cz", "de"}));
    for (const QString& key : CATALOGUE_KEYS()) {
        const QStringList expected = placeholders(TRANSLATIONS()["en"].value(key));
        const QString fixed = fixed_text(key);
        if (!fixed.isEmpty()) {
            EXPECT_EQ(placeholders(fixed), expected) << key.toStdString();
        }
        for (const QString& lang : LANG_CODES()) {
            // Asserted first because value() on a missing key gives an empty text, which would
            // pass below for a key without placeholders.
            ASSERT_TRUE(TRANSLATIONS()[lang].contains(key)) << lang.toStdString() << " " << key.toStdString();
            EXPECT_EQ(placeholders(TRANSLATIONS()[lang].value(key)), expected)
                << lang.toStdString() << " " << key.toStdString();
        }
    }
}

TEST(Catalogue, LanguageSelectionAndLookup) {
    set_language_by_index(0);
    set_language_by_index(3);
    EXPECT_EQ(t("status_updating"), QString::fromUtf8("İstemci güncelleniyor: dosya %d / %d"));
    // Both indexes lie outside 0 to 5 and are ignored, so index 3 (tr) stays selected.
    set_language_by_index(6);
    set_language_by_index(-1);
    EXPECT_EQ(current_language_index(), 3);
    EXPECT_EQ(t("no_such_key"), "no_such_key");
    set_language_by_index(5);
    EXPECT_EQ(t("status_checking_files"), QString::fromUtf8("Prüfe Dateiversionen"));
    set_language_by_index(0);
}

TEST(Catalogue, SingleLanguageBuildShowsFixedTexts) {
    Config::load(*find_project("velk"));
    // Index 4 is cz: velk shows its fixed texts regardless, while pirune, loaded below without
    // selecting again, follows the index.
    set_language_by_index(4);
    EXPECT_EQ(text_of("status_current"), "Current Status");
    EXPECT_EQ(text_of("tooltip_start"), "Avvia il gioco");
    EXPECT_EQ(text_of("msg_exit_title"), "msg_exit_title");  // no fixed text: the key itself
    Config::load(*find_project("pirune"));
    EXPECT_EQ(text_of("status_current"), QString::fromUtf8("Aktuální Stav"));
    set_language_by_index(0);
}

TEST(Catalogue, FormatFillsPlaceholdersInOrder) {
    EXPECT_EQ(format_text(QString::fromUtf8("Download di %s. Velocita' %.3f %s/s"), {"a.kpk.bz", 2.0, "MB"}),
              "Download di a.kpk.bz. Velocita' 2.000 MB/s");
    EXPECT_EQ(format_text("file %d of %d", {3, 4}), "file 3 of 4");
    // A percent sign that starts no placeholder is kept.
    EXPECT_EQ(format_text("100%", {}), "100%");
}
