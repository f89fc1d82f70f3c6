/*
 * Checks how temporary files beside their targets are named, how a start sweeps up those of ended
 * runs, and how a finished file takes its target's place. A name is the target's, an eight-digit
 * hex run id, six letters or digits, then .patching; the sweep reads the id back and asks a
 * callback whether that run is alive. The cases use relative paths, so each makes its ScratchDir
 * before it touches a file.
 */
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
    // ASSERT in a helper returns only from the helper: the failure is recorded, but the calling
    // test runs on.
    ASSERT_EQ(utime(QFile::encodeName(path).constData(), &times), 0) << path.toStdString();
}

}  // namespace

TEST(Temporaries, NamesOfThePattern) {
    ScratchDir dir;
    QDir().mkpath("pack");
    QTemporaryFile file(temporary_template("pack/a.kpk"));
    // QTemporaryFile fills in the random characters of its template at open, so fileName is read
    // only after it.
    ASSERT_TRUE(file.open());
    const QString name = QFileInfo(file.fileName()).fileName();
    EXPECT_TRUE(is_temporary_name(name)) << name.toStdString();
    EXPECT_TRUE(file.fileName().startsWith(QDir::current().filePath("pack/a.kpk." + own_run_id() + ".")));
    EXPECT_EQ(run_id_of(name), own_run_id());
    EXPECT_EQ(own_run_id().size(), 8);
    EXPECT_EQ(run_id_of(run_lock_name("velk.lock", "0123abcd")), "0123abcd");
    EXPECT_TRUE(is_temporary_name(run_lock_name("velk.lock", own_run_id())));
    for (const char* name : {"a.kpk.Ab3dE9.patching", "x.000000.patching", ".cfg.aBcDeF.patching",
                             "a.kpk.0123abcd.Ab3dE9.patching"})
        EXPECT_TRUE(is_temporary_name(name)) << name;
    // Refused in turn: no random part, one character, five characters, text after the ending, a
    // hyphen among the six, no target name in front, and another ending.
    for (const char* name : {"a.patching", "a.b.patching", "a.Ab3dE.patching", "a.Ab3dE9.patching.txt",
                             "a.Ab-dE9.patching", ".Ab3dE9.patching", "a.kpk.Ab3dE9.delta"})
        EXPECT_FALSE(is_temporary_name(name)) << name;
    // Names of earlier versions carry no run.
    for (const char* name :
         {"a.kpk.Ab3dE9.patching", "a.0123abc.Ab3dE9.patching", "a.0123abcg.Ab3dE9.patching"})
        EXPECT_EQ(run_id_of(name), QString()) << name;
}

// A start removes what runs that ended left, and nothing of a run still alive, whatever the
// files' times say.
TEST(Temporaries, TheSweepRemovesOnlyTheFilesOfRunsThatEnded) {
    ScratchDir dir;
    const QStringList ended = {"readme.txt.bbbbbbbb.Ab3dE9.patching", "pack/a.kpk.bbbbbbbb.k3J9aQ.patching",
                               "velk.lock.bbbbbbbb.runlck.patching", "deep/er/x.cfg.zzzzzz.patching"};
    // notes.patching has the ending but no random part, so it does not count as a temporary.
    const QStringList kept = {"readme.txt",
                              "notes.patching",
                              "pack/a.kpk",
                              "data.txt.aaaaaaaa.Ab3dE9.patching",  // a run still alive, written long ago
                              "velk.lock.aaaaaaaa.runlck.patching",
                              "mine.txt." + own_run_id() + ".q1w2e3.patching"};
    for (const QString& f : ended + kept) write_file(f, "x");
    age("data.txt.aaaaaaaa.Ab3dE9.patching");
    // A dead run's file written "in the future" (the clock set back since) goes all the same.
    const time_t later = time(nullptr) + 86400;
    const utimbuf times{later, later};
    ASSERT_EQ(utime("readme.txt.bbbbbbbb.Ab3dE9.patching", &times), 0);
    // A link to a folder outside is not followed.
    QTemporaryDir outside;
    write_file(outside.filePath("far.txt.bbbbbbbb.Ab3dE9.patching"), "x");
    ASSERT_TRUE(QFile::link(outside.path(), "linked"));

    QStringList asked;
    // The callback's true means the run is alive and its files stay; the ids it is given are noted
    // for the check below.
    Sweep sweep = sweep_temporaries(QDir::currentPath(), [&asked](const QString& id) {
        asked << id;
        return id == "aaaaaaaa";
    });
    // Both lists are sorted because the order in which the sweep meets the files is not part of
    // what is tested.
    sweep.removed.sort();
    QStringList expected = ended;
    expected.sort();
    EXPECT_EQ(sweep.removed, expected);
    EXPECT_TRUE(sweep.failed.isEmpty());
    EXPECT_EQ(sweep.liveRuns, QStringList{"aaaaaaaa"});
    asked.sort();
    // Three files carry bbbbbbbb, yet it is asked about once. The empty id comes from
    // x.cfg.zzzzzz.patching, which names no run. The test's own id is absent: its file is kept
    // without asking.
    EXPECT_EQ(asked, (QStringList{"", "aaaaaaaa", "bbbbbbbb"})) << "each run is asked about once";
    for (const QString& f : ended) EXPECT_FALSE(QFile::exists(f)) << f.toStdString();
    for (const QString& f : kept) EXPECT_TRUE(QFile::exists(f)) << f.toStdString();
    EXPECT_TRUE(QFile::exists(outside.filePath("far.txt.bbbbbbbb.Ab3dE9.patching")));
}

TEST(Temporaries, ReplaceFileTakesTheTargetsPlace) {
    ScratchDir dir;
    write_file("target.txt", "old");
    write_file("fresh.tmp", "new");
    QString why;
    ASSERT_TRUE(replace_file("fresh.tmp", "target.txt", &why)) << why.toStdString();
    EXPECT_EQ(read_file("target.txt"), QByteArray("new"));
    EXPECT_FALSE(QFile::exists("fresh.tmp"));
    // With no source file the replacement fails, gives a reason and leaves the target's content as
    // it was.
    EXPECT_FALSE(replace_file("missing.tmp", "target.txt", &why));
    EXPECT_FALSE(why.isEmpty());
    EXPECT_EQ(read_file("target.txt"), QByteArray("new"));
}
