#include "config/temporaries.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <utime.h>

#include <QDir>
#include <QFile>
#include <QTemporaryFile>

#include "test_support.h"

namespace {

// Last written an hour ago.
void age(const QString& path) {
    const time_t then = time(nullptr) - 3600;
    const utimbuf times{then, then};
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

}  // namespace

TEST(Temporaries, NamesOfThePattern) {
    ScratchDir dir;
    QDir().mkpath("pack");
    QTemporaryFile file(temporary_template("pack/a.kpk"));
    ASSERT_TRUE(file.open());
    EXPECT_TRUE(is_temporary_name(QFileInfo(file.fileName()).fileName())) << file.fileName().toStdString();
    EXPECT_TRUE(file.fileName().startsWith(QDir::current().filePath("pack/a.kpk.")));
    for (const char* name : {"a.kpk.Ab3dE9.patching", "x.000000.patching", ".cfg.aBcDeF.patching"})
        EXPECT_TRUE(is_temporary_name(name)) << name;
    for (const char* name : {"a.patching", "a.b.patching", "a.Ab3dE.patching", "a.Ab3dE9.patching.txt",
                             "a.Ab-dE9.patching", ".Ab3dE9.patching", "a.kpk.Ab3dE9.delta"})
        EXPECT_FALSE(is_temporary_name(name)) << name;
}

TEST(Temporaries, TheSweepRemovesOnlyOldFilesOfThePattern) {
    ScratchDir dir;
    const QStringList old = {"readme.txt.Ab3dE9.patching", "pack/a.kpk.k3J9aQ.patching",
                             "deep/er/x.cfg.zzzzzz.patching"};
    const QStringList kept = {"readme.txt", "notes.patching", "pack/a.kpk"};
    for (const QString& f : old + kept) {
        write_file(f, "x");
        age(f);
    }
    write_file("new.txt.Ab3dE9.patching", "being written by a launcher running now");
    // A link to a folder outside is not followed.
    QTemporaryDir outside;
    write_file(outside.filePath("far.txt.Ab3dE9.patching"), "x");
    age(outside.filePath("far.txt.Ab3dE9.patching"));
    ASSERT_TRUE(QFile::link(outside.path(), "linked"));

    QStringList removed = sweep_temporaries(QDir::currentPath(), QDateTime::currentDateTime().addSecs(-60));
    removed.sort();
    QStringList expected = old;
    expected.sort();
    EXPECT_EQ(removed, expected);
    for (const QString& f : old) EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
    for (const QString& f : kept) EXPECT_TRUE(QFile::exists(f)) << f.toStdString();
    EXPECT_TRUE(QFile::exists("new.txt.Ab3dE9.patching"));
    EXPECT_TRUE(QFile::exists(outside.filePath("far.txt.Ab3dE9.patching")));
}

TEST(Temporaries, ReplaceFileTakesTheTargetsPlace) {
    ScratchDir dir;
    write_file("target.txt", "old");
    write_file("fresh.tmp", "new");
    QString why;
    ASSERT_TRUE(replace_file("fresh.tmp", "target.txt", &why)) << why.toStdString();
    EXPECT_EQ(read_file("target.txt"), QByteArray("new"));
    EXPECT_FALSE(QFile::exists("fresh.tmp"));
    EXPECT_FALSE(replace_file("missing.tmp", "target.txt", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(read_file("target.txt"), QByteArray("new"));
}
