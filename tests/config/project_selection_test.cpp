/*
 * Covers how the launcher settles on an edition: from the executable's name, from an environment
 * value in development builds, and from the files lying in a folder. select_project_id picks an
 * id, find_project turns an id into a project, and Config::load publishes it through Config's
 * static members, replacing the previous project's values. folder_owner and
 * name_matches_no_project are asked separately and show when a folder belongs to another edition
 * or the name matched none.
 */
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include "config/config.h"
#include "config/projects.h"

TEST(ProjectSelection, ReleaseBuildMatchesExecutableName) {
    struct Case {
        const char* exe;
        const char* expected;
    };
    // The table's order decides a double match: in "Quorvane.exeClassicDvn.exe" pirune wins
    // because it stands before quorvane in PROJECTS(), though its name comes later in the text. No
    // match falls back to velk.
    const Case cases[] = {
        {"C:/Games/Drovan/VelkDvn.exe", "velk"},
        {"ClassicDvn.exe", "pirune"},
        {"Quorvane.exe", "quorvane"},
        {"classicdvn.EXE", "pirune"},              // letter case ignored on both sides
        {"NewClassicDvn.exe", "pirune"},           // a prefix still contains the name
        {"ClassicDvn (2).exe", "velk"},            // an addition before the extension: no match
        {"Quorvane.exeClassicDvn.exe", "pirune"},  // two names: the first in the table wins
        {"launcher", "velk"},
        {"/opt/Quorvane.exe/launcher", "velk"},  // only the last path component counts
    };
    for (const Case& c : cases)
        EXPECT_EQ(select_project_id(QString::fromUtf8(c.exe), QString(), false), QLatin1String(c.expected))
            << c.exe;
}

TEST(ProjectSelection, EnvironmentOnlyInDevelopmentBuild) {
    EXPECT_EQ(select_project_id("Quorvane.exe", "pirune", false), "quorvane");
    // In a development build a valid id from the environment beats even a matching executable
    // name.
    EXPECT_EQ(select_project_id("Quorvane.exe", "pirune", true), "pirune");
    EXPECT_EQ(select_project_id("launcher", "Pirune", true), "velk");  // must equal an id exactly
    EXPECT_EQ(select_project_id("launcher", "", true), "velk");
}

TEST(ProjectSelection, ConfigFollowsTheTable) {
    ASSERT_EQ(PROJECTS().size(), 3u);
    EXPECT_EQ(PROJECTS()[0].id, "velk");
    EXPECT_EQ(PROJECTS()[1].id, "pirune");
    EXPECT_EQ(PROJECTS()[2].id, "quorvane");
    for (const Project& p : PROJECTS()) {
        Config::load(p);
        // Joined with the platform's separator, as Windows spells a path.
        EXPECT_EQ(Config::iconPath, QDir::toNativeSeparators("resources/drovan.ico"));
        EXPECT_EQ(Config::get_stylesheet_path(), QDir::toNativeSeparators("resources/style.css"));
        EXPECT_TRUE(Config::patchBaseUrl.endsWith('/'));
        EXPECT_EQ(Config::languages.size(), Config::multiLanguage ? 6 : 0);
        // Icons and languages are parallel lists, so one index must serve both; a single-language
        // project has neither.
        EXPECT_EQ(Config::languageIcons.size(), Config::languages.size());
    }
    Config::load(*find_project("pirune"));
    EXPECT_EQ(Config::lockFile, "ClassicDrovan.lock");
    EXPECT_EQ(Config::packExtension, ".rpk");
    // Indexes follow LANG_CODES(): 2 is ro and 4 is cz.
    EXPECT_EQ(Config::languageIcons[2], "resources/lang/ro.png");
    EXPECT_EQ(Config::languages[4], QString::fromUtf8("Český"));
    EXPECT_TRUE(Config::patchBaseUrl.startsWith("https://"));
    Config::load(*find_project("quorvane"));
    EXPECT_TRUE(Config::patchBaseUrl.startsWith("http://"));
}

// Another edition's own files name the folder's owner; the chosen edition's own, or none, do not.
TEST(ProjectSelection, AFolderShowsWhichEditionItBelongsTo) {
    struct Case {
        const char* what;
        QStringList files;
        const char* chosen;
        const char* owner;
    };
    // Client files such as patch.log and drovan.cfg name no owner, and the chosen edition's own
    // lock does not hide another's launcher.
    const Case cases[] = {
        {"an empty folder", {}, "velk", ""},
        {"pirune's launcher", {"ClassicDvn.exe"}, "velk", "pirune"},
        {"pirune's lock file", {"ClassicDrovan.lock"}, "velk", "pirune"},
        {"quorvane's state file", {"quorvane.release"}, "velk", "quorvane"},
        {"the chosen edition's own files", {"VelkDvn.exe", "velk.lock", "velk.release"}, "velk", ""},
        {"client files alone", {"drovanclient.exe", "patch.log", "drovan.cfg"}, "velk", ""},
        {"a run of the default left its lock beside pirune's",
         {"velk.lock", "ClassicDvn.exe"},
         "velk",
         "pirune"},
    };
    for (const Case& c : cases) {
        QTemporaryDir dir;
        for (const QString& name : c.files) {
            // Empty files are enough, as the names alone decide.
            QFile f(dir.filePath(name));
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        EXPECT_EQ(folder_owner(dir.path(), QLatin1String(c.chosen)), QLatin1String(c.owner)) << c.what;
    }
    // select_project_id gives velk both for a real match and as the fallback; this call tells the
    // two apart.
    EXPECT_TRUE(name_matches_no_project("C:/Games/ClassicDvn (1).exe"));
    EXPECT_FALSE(name_matches_no_project("C:/Games/ClassicDvn.exe"));
}
