// The operator's publishing tool, run as a program on real folders.
#include <gtest/gtest.h>
#include <httplib.h>
#include <sodium.h>
#include <sys/stat.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <chrono>
#include <mutex>
#include <thread>

#include "forged_crc.h"
#include "patcher/disk/file_codec.h"
#include "patcher/release/delta_index.h"
#include "patcher/release/manifest.h"
#include "patcher/release/patchlist.h"
#include "signed_manifest.h"
#include "test_support.h"

// Readable failure messages for Qt strings.
void PrintTo(const QString& s, std::ostream* os) {
    *os << '"' << s.toStdString() << '"';
}

namespace {

// A reused file is the same inode; a file written again is a new one.
ino_t inode_of(const QString& path) {
    struct stat st {};
    // A file that cannot be looked up gives 0, so a kept file that has vanished shows as a
    // mismatch with the number noted before.
    return ::stat(QFile::encodeName(path).constData(), &st) == 0 ? st.st_ino : 0;
}

// Taken from the build's macro, because a ScratchDir moves the working directory away from where
// the tests were started.
const QString PATCHTOOL = QStringLiteral(BINARY_DIR "/tools/patchtool/patchtool");

struct ToolRun {
    // Stays -1 when the tool did not start, ran for over five minutes or crashed, so such a run
    // cannot match the 0, 1 or 2 the tests expect. Across the tests 0 is success, 2 a refusal of
    // the arguments or of what they name, and 1 work that failed or a release that did not pass.
    int exitCode = -1;
    QString output;
};

ToolRun patchtool(const QStringList& args) {
    QProcess p;
    // Errors and ordinary messages arrive as one text, so the tests can search the output without
    // knowing which stream a message went to.
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(PATCHTOOL, args);
    ToolRun r;
    // The exit status is checked as well because the exit code of a crashed process means nothing.
    // This return leaves the output empty too, so a failure message that prints it shows nothing
    // after the label.
    if (!p.waitForFinished(300000) || p.exitStatus() != QProcess::NormalExit) return r;
    r.exitCode = p.exitCode();
    r.output = QString::fromUtf8(p.readAll());
    return r;
}

QByteArray bunzip(const QString& path) {
    QProcess p;
    p.start("bzip2", {"-dc", path});
    p.waitForFinished(60000);
    // The text given for a failed unpacking differs from the content the tests expect, where an
    // empty result could pass for an empty file.
    return p.exitCode() == 0 ? p.readAllStandardOutput() : QByteArray("<not bzip2>");
}

// Lists a folder's files by their paths relative to it. Hidden files are asked for because the
// client has one, and the System filter adds entries such as dangling links, which a plain file
// listing leaves out.
QStringList files_under(const QString& root) {
    QStringList files;
    const QDir dir(QDir(root).absolutePath());
    QDirIterator it(dir.path(), QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (it.hasNext()) files << dir.relativeFilePath(it.next());
    // The iterator promises no order. Sorting makes the list comparable with the written-out lists
    // and with the keys of a QMap, which come in the same order.
    files.sort();
    return files;
}

// Everything beside the release folder, to see that no scratch folder is left behind.
QStringList siblings(const QString& dir) {
    return QDir(QFileInfo(dir).absolutePath())
        .entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
}

// A small velk client covering every travelling form.
class PublishTest : public ::testing::Test {
protected:
    ScratchDir scratch;

    void SetUp() override {
        ASSERT_TRUE(QFileInfo::exists(PATCHTOOL)) << "build the patchtool target first";
        // Eight files in all. Other tests count on that number, as in "1 changed, 7 unchanged" and
        // "8 client files listed", so a file added here changes the texts they expect.
        write_file("client/readme.txt", "hello\n");
        write_file("client/bin/game.exe", QByteArray(100000, 'x'));
        write_file("client/lib/net.dll", "dll bytes");
        write_file("client/run.bat", "@echo off\r\n");
        write_file("client/pack/root.kpk", QByteArray(300000, 'p'));
        write_file("client/pack/root.kix", "index");
        write_file("client/locale/it/l\xC3\xA9ggimi e spazio.txt", "ciao");
        write_file("client/.hidden", "");
    }

    // The patch URL points at loopback port 1, where no server is started: a publish writes the
    // URL into the list and does not need it to answer. Options in extra follow the fixed ones.
    ToolRun publish(const QStringList& extra = {}, const QString& out = "www") {
        return patchtool(
            QStringList{"publish", "client", out, "--project", "velk", "--patch-url", "http://127.0.0.1:1/"} +
            extra);
    }
};

TEST_F(PublishTest, WritesTravellingFormsAndAStablePatchList) {
    const ToolRun r = publish();
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();

    // The .exe, .dll, .bat and .kpk files travel compressed as .bz; the text files, the .kix index
    // and the hidden file go as they are. Besides the client's files an unsigned release holds
    // patchlist and release.json, and nothing else.
    EXPECT_EQ(files_under("www"),
              (QStringList{".hidden", "bin/game.exe.bz", "lib/net.dll.bz",
                           QString::fromUtf8("locale/it/léggimi e spazio.txt"), "pack/root.kix",
                           "pack/root.kpk.bz", "patchlist", "readme.txt", "release.json", "run.bat.bz"}));
    EXPECT_EQ(bunzip("www/bin/game.exe.bz"), QByteArray(100000, 'x'));
    EXPECT_EQ(bunzip("www/pack/root.kpk.bz"), QByteArray(300000, 'p'));
    EXPECT_EQ(bunzip("www/run.bat.bz"), QByteArray("@echo off\r\n"));
    EXPECT_EQ(read_file("www/readme.txt"), QByteArray("hello\n"));

    // Reserved entries first, then every client file in byte order of its name, LF endings.
    const QByteArray list = read_file("www/patchlist");
    // Each line is a name, a tab and a value. Without --version, --launcher and --script the list
    // still carries the reserved entries, with version 30 and the default names newpatch.exe and
    // newpatch.bat.
    const QList<QByteArray> lines = list.split('\n');
    ASSERT_GE(lines.size(), 4);
    EXPECT_EQ(lines[0], "Version\t30");
    EXPECT_EQ(lines[1], "NewPatchUrl\thttp://127.0.0.1:1/self-update/newpatch.exe");
    EXPECT_EQ(lines[2], "NewScriptUrl\thttp://127.0.0.1:1/self-update/newpatch.bat");
    EXPECT_EQ(lines[3], "PatchUrl\thttp://127.0.0.1:1/");
    EXPECT_FALSE(list.contains('\r'));
    const PatchList parsed = parse_patch_list(QString::fromUtf8(list));
    // The names are collected in the order the parser met them, so this checks the order as well
    // as the set. In byte order the dot comes before letters, which puts .hidden first among the
    // client files.
    QStringList names;
    for (const auto& e : parsed.entries()) names << e.first;
    EXPECT_EQ(names,
              (QStringList{"Version", "NewPatchUrl", "NewScriptUrl", "PatchUrl", ".hidden", "bin/game.exe",
                           "lib/net.dll", QString::fromUtf8("locale/it/léggimi e spazio.txt"),
                           "pack/root.kix", "pack/root.kpk", "readme.txt", "run.bat"}));
    // Known CRC-32 values of zlib.
    EXPECT_EQ(parsed.value("readme.txt"), QString("363a3020"));
    // An empty file has the CRC-32 0, and the list writes it out with all eight digits.
    EXPECT_EQ(parsed.value(".hidden"), QString("00000000"));

    // The same release whatever the number of threads: no race decides the bytes.
    ASSERT_EQ(publish({"--threads", "1"}, "www1").exitCode, 0);
    // release.json is compared as well, so an unsigned release may hold nothing that depends on
    // the clock or on the name of the output folder: the two runs differ in both.
    for (const QString& f : files_under("www"))
        EXPECT_EQ(read_file("www/" + f), read_file("www1/" + f)) << f.toStdString();

    EXPECT_EQ(patchtool({"verify", "www"}).exitCode, 0);
}

TEST_F(PublishTest, ReplacesAReleaseWholeAndLeavesNoScratch) {
    ASSERT_EQ(publish().exitCode, 0);
    QFile::remove("client/readme.txt");
    write_file("client/new.txt", "new");
    const ToolRun r = publish({}, "www/");  // a trailing slash still names the same folder
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    // A file gone from the client must be gone from the folder and from the list. Writing the new
    // files over the old folder would leave this one behind.
    EXPECT_FALSE(QFileInfo::exists("www/readme.txt"));
    EXPECT_EQ(read_file("www/new.txt"), QByteArray("new"));
    EXPECT_FALSE(read_file("www/patchlist").contains("readme.txt"));
    EXPECT_EQ(siblings("www"), (QStringList{"client", "www"}));
}

TEST_F(PublishTest, AFailedPublishLeavesThePreviousReleaseUntouched) {
    ASSERT_EQ(publish().exitCode, 0);
    const QByteArray before = read_file("www/patchlist");
    // A dangling link is listed but cannot be read: the failure comes mid-way through the work.
    ASSERT_TRUE(QFile::link("/nonexistent/target", "client/zz_broken.txt"));
    // This edit would show in www/readme.txt if the tool wrote into the old release as it went
    // along, so the unchanged "hello" below proves that the work is done elsewhere first.
    write_file("client/readme.txt", "changed\n");
    const ToolRun r = publish();
    // 1 and not 2: the arguments were in order and the failure came during the work.
    EXPECT_EQ(r.exitCode, 1) << r.output.toStdString();
    EXPECT_EQ(read_file("www/patchlist"), before);
    EXPECT_EQ(read_file("www/readme.txt"), QByteArray("hello\n"));
    EXPECT_EQ(siblings("www"), (QStringList{"client", "www"}));
}

struct RefusalCase {
    const char* label;
    // Runs in the row's own scratch folder, after SetUp has written the good client there, so each
    // row adds just the one thing to be refused.
    std::function<void()> prepare;
    QStringList extra;
    QString out;
};

TEST_F(PublishTest, RefusesReleasesLaunchersCouldNotUse) {
    const std::vector<RefusalCase> cases = {
        {"index without its pack", [] { write_file("client/pack/lonely.kix", "i"); }, {}, "www"},
        {"name ending in .bz", [] { write_file("client/data.bz", "b"); }, {}, "www"},
        {"reserved name", [] { write_file("client/Version", "v"); }, {}, "www"},
        {"name with a tab", [] { write_file("client/a\tb.txt", "t"); }, {}, "www"},
        {"name with a backslash", [] { write_file("client/a\\b.txt", "t"); }, {}, "www"},
        {"a launcher's own file", [] { write_file("client/patch.log", "l"); }, {}, "www"},
        {"a Windows device name", [] { write_file("client/sub/Nul.txt", "n"); }, {}, "www"},
        {"a bidirectional-text control", [] { write_file("client/a\xE2\x80\xAEtxt.exe", "b"); }, {}, "www"},
        {"two names of one file on Windows",
         [] {
             // Both files exist here, where letter case tells names apart; on Windows the second
             // would be written over the first.
             write_file("client/Data.txt", "1");
             write_file("client/data.txt", "2");
         },
         {},
         "www"},
        {"a short-name alias", [] { write_file("client/VELKDV~1.EXE", "x"); }, {}, "www"},
        {"a zero-width character", [] { write_file("client/patch.log\xE2\x80\x8B", "x"); }, {}, "www"},
        {"collides with the patch list", [] { write_file("client/patchlist", "x"); }, {}, "www"},
        {"collides with the self-update folder",
         [] { write_file("client/self-update/x.txt", "x"); },
         {},
         "www"},
        {"collides with the manifest", [] { write_file("client/patchlist.manifest", "x"); }, {}, "www"},
        {"unsigned self-update on a plain-http release",
         [] {
             // No --key is given and the patch URL is plain http, and it is the two together that
             // are refused. DeltasThatStillApplyAreCarriedAndTheDryRunSaysSo publishes an unsigned
             // self-update too, over https, and succeeds.
             write_file("l.exe", "l");
             write_file("s.bat", "s");
         },
         {"--version", "31", "--launcher", "l.exe", "--script", "s.bat"},
         "www"},
        {"collides with the deltas folder", [] { write_file("client/deltas/x.txt", "x"); }, {}, "www"},
        {"a file named deltas", [] { write_file("client/deltas", "x"); }, {}, "www"},
        {"version above without launcher", [] {}, {"--version", "31"}, "www"},
        {"launcher without script",
         [] { write_file("l.exe", "l"); },
         {"--version", "31", "--launcher", "l.exe"},
         "www"},
        {"unknown project", [] {}, {"--project", "nope"}, "www"},
        {"output inside the client", [] {}, {}, "client/www"},
        {"output is a folder that is not a release",
         [] { write_file("home/precious.txt", "keep"); },
         {},
         "home"},
    };
    for (const auto& c : cases) {
        // A second scratch folder inside the test's own gives each row a clean start. It has to
        // exist before SetUp is called again, since SetUp writes into the working directory; at
        // the end of the round its destructor goes back to the outer folder.
        ScratchDir inner;
        SetUp();
        c.prepare();
        QStringList args{
            "publish", "client", c.out, "--project", "velk", "--patch-url", "http://127.0.0.1:1/"};
        args += c.extra;
        const ToolRun r = patchtool(args);
        // The exit code 2 tells a refusal from a publish that began and then failed, which gives
        // 1.
        EXPECT_EQ(r.exitCode, 2) << c.label << "\n" << r.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists(c.out + "/patchlist")) << c.label;
        // The row with a folder that is not a release must also leave that folder's own file, and
        // add nothing beside it.
        if (c.out == "home") {
            EXPECT_EQ(files_under("home"), QStringList{"precious.txt"});
        }
    }
}

// Each mistake is named with its flag and what was expected, all of them at once, before any
// work: nothing is written and no compression starts.
TEST_F(PublishTest, NamesEveryArgumentMistakeBeforeAnyWork) {
    // www holds a file but no release. The rows below publish to "out" instead and this folder
    // serves the check after the loop; secret.key is there for the rows that need a readable file
    // that is not a key.
    write_file("www/precious.txt", "not a release");
    write_file("secret.key", "not a key");
    struct Mistake {
        QStringList args;
        // Each must appear in the output. A row with several mistakes lists them all, as the last
        // one does with three: the tool has to go on checking after the first.
        QStringList messages;
    };
    const std::vector<Mistake> mistakes = {
        {{"--project", "Quorvane"},
         {"--project 'Quorvane': unknown project (expected one of: velk, pirune, quorvane)"}},
        {{"--patch-url", "patch.example.org/"},
         {"--patch-url 'patch.example.org/': expected an absolute http or https URL"}},
        {{"--base-url", "ftp://h/"}, {"--base-url 'ftp://h/': expected an absolute http or https URL"}},
        // Without the "/" every URL in the list would run into the port or the last folder.
        {{"--patch-url", "http://127.0.0.1:8000"},
         {"--patch-url 'http://127.0.0.1:8000': expected a URL ending in \"/\" (file names are appended to "
          "it): add it, 'http://127.0.0.1:8000/'"}},
        {{"--base-url", "https://h/velk"}, {"--base-url 'https://h/velk': expected a URL ending in \"/\""}},
        {{"--threads", "many"}, {"--threads 'many': expected a whole number of threads"}},
        {{"--version", "31a"}, {"--version '31a': expected the new launcher's build number"}},
        {{"--previous", "www-1"},
         {"--previous www-1: expected an earlier client folder or published release"}},
        {{"--key", "missing.key"}, {"--key missing.key: cannot read key file missing.key"}},
        {{"--key", "secret.key"}, {"--key secret.key: secret.key is not a secret key"}},
        {{"--version", "31", "--launcher", "none.exe", "--script", "none.bat", "--key", "secret.key"},
         {"--launcher none.exe: expected a readable file", "--script none.bat: expected a readable file"}},
        {{"--script", "run.bat"}, {"--script needs --launcher"}},
        {{"--previous", "www-1", "--threads", "x", "--project", "nope"},
         {"--previous www-1:", "--threads 'x':", "--project 'nope':"}},
    };
    for (const Mistake& m : mistakes) {
        QStringList args = QStringList{"publish", "client", "out"} + m.args;
        // The two required options are added just where the row does not bring its own, because
        // --project given twice would be a mistake of its own and hide the one under test.
        if (!m.args.contains("--project"))
            args << "--project"
                 << "velk";
        if (!m.args.contains("--patch-url"))
            args << "--patch-url"
                 << "http://127.0.0.1:1/";
        const ToolRun r = patchtool(args);
        EXPECT_EQ(r.exitCode, 2) << args.join(' ').toStdString() << "\n" << r.output.toStdString();
        // The prefix is part of the search, so that a message counts when the tool reports it as
        // its own and not when the text merely turns up inside another one.
        for (const QString& message : m.messages)
            EXPECT_TRUE(r.output.contains("patchtool: " + message)) << message.toStdString() << "\n"
                                                                    << r.output.toStdString();
        EXPECT_FALSE(r.output.contains("patchtool: wrote ")) << "no file written: " << r.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists("out")) << args.join(' ').toStdString();
    }
    const ToolRun notRelease = publish({}, "www");
    EXPECT_EQ(notRelease.exitCode, 2);
    EXPECT_TRUE(notRelease.output.contains("OUT_DIR www: expected a release folder"))
        << notRelease.output.toStdString();
    const ToolRun inside = publish({}, "client/www");
    EXPECT_TRUE(inside.output.contains("OUT_DIR client/www: expected a folder outside CLIENT_DIR"))
        << inside.output.toStdString();
    const ToolRun noClient =
        patchtool({"publish", "nowhere", "out", "--project", "velk", "--patch-url", "http://h/"});
    EXPECT_TRUE(noClient.output.contains("CLIENT_DIR nowhere: expected the client folder to publish"));
    // After all these runs the scratch folder holds what the test put there: neither "out" nor a
    // working folder with a leading dot was made.
    EXPECT_EQ(siblings("www"), (QStringList{"client", "secret.key", "www"}));
}

TEST(PatchtoolHelp, PrintsUsageAndSucceeds) {
    // Help is reached by four forms: the option alone, the option after a command in its long and
    // short spelling, and the word help before a command. Each succeeds, while a call without
    // arguments is a mistake that exits with 2.
    for (const QStringList& args : {QStringList{"--help"}, QStringList{"publish", "--help"},
                                    QStringList{"verify", "-h"}, QStringList{"help", "keygen"}}) {
        const ToolRun r = patchtool(args);
        EXPECT_EQ(r.exitCode, 0) << args.join(' ').toStdString();
        EXPECT_TRUE(r.output.startsWith("usage: patchtool")) << r.output.toStdString();
    }
    const ToolRun none = patchtool({});
    EXPECT_EQ(none.exitCode, 2);
    EXPECT_TRUE(none.output.contains("a command is missing"));
}

// verify against damaged copies of a good release, from a folder and over loopback HTTP.
struct Damage {
    const char* label;
    // Gets the folder holding the copy to damage. It may be empty: in KeygenAndSignedSelfUpdate
    // one row changes the key instead of the files, and that test looks before it calls.
    std::function<void(const QString& release)> apply;
};

// The raw key of a key file keygen wrote: its last line.
QByteArray key_bytes(const QString& file) {
    // A key file has a header line and then the key in hex. trimmed drops the final line break,
    // without which the last part of the split would be empty; a file of bare hex, having one
    // line, reads the same way.
    return QByteArray::fromHex(read_file(file).trimmed().split('\n').last());
}

TEST_F(PublishTest, KeygenAndSignedSelfUpdate) {
    // The library has to be ready before this process hashes and verifies on its own. A repeated
    // call returns 1, hence the comparison with 0 instead of a test for equality.
    ASSERT_EQ(sodium_init() >= 0, true);
    const ToolRun keygen = patchtool({"keygen", "ops"});
    ASSERT_EQ(keygen.exitCode, 0) << keygen.output.toStdString();
    // The group and other read bits must both be clear; an empty set of permissions is what
    // remains when they are.
    EXPECT_EQ(QFileInfo("ops.key").permissions() & (QFile::ReadGroup | QFile::ReadOther),
              QFile::Permissions());
    // A secret key is never overwritten.
    EXPECT_NE(patchtool({"keygen", "ops"}).exitCode, 0);
    const QByteArray publicKey = key_bytes("ops.pub");
    ASSERT_EQ(publicKey.size(), 32);
    EXPECT_TRUE(read_file("ops.key").startsWith("patchtool Ed25519 secret key\n"));
    EXPECT_TRUE(read_file("ops.pub").startsWith("patchtool Ed25519 public key\n"));

    // The space in the name is there for the URL check below: the list must write it as %20 while
    // the file on disk keeps it.
    write_file("new launcher.exe", QByteArray(50000, 'L'));
    write_file("update.bat", "echo updated > updated.txt\r\n");
    const ToolRun r = publish({"--version", "31", "--launcher", "new launcher.exe", "--script", "update.bat",
                               "--key", "ops.key", "--base-url", "http://127.0.0.1:2/rel/"});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    const PatchList list = parse_patch_list(QString::fromUtf8(read_file("www/patchlist")));
    EXPECT_EQ(list.value("Version"), QString("31"));
    // --base-url decides where the self-update files are fetched, and --patch-url alone decides
    // PatchUrl. The two ports, 2 and 1, show which option each entry came from.
    EXPECT_EQ(list.value("NewPatchUrl"), QString("http://127.0.0.1:2/rel/self-update/new%20launcher.exe"));
    EXPECT_EQ(list.value("NewScriptUrl"), QString("http://127.0.0.1:2/rel/self-update/update.bat"));
    EXPECT_EQ(list.value("PatchUrl"), QString("http://127.0.0.1:1/"));

    // One signature, over the manifest, which the launcher's own verifier accepts for this list.
    const QByteArray manifestText = read_file("www/patchlist.manifest");
    QString error;
    // The test runs the verifying code itself instead of asking the tool, so the tool's own idea
    // of a good signature is not what decides. The signature covers the manifest, and the list is
    // then checked against the manifest.
    const std::optional<Manifest> manifest = verify_release(
        publicKey, manifestText, read_file("www/patchlist.manifest.sig"), read_file("www/patchlist"), &error);
    ASSERT_TRUE(manifest) << error.toStdString();
    EXPECT_EQ(manifest->version, 31);
    EXPECT_EQ(manifest->project, "velk");
    EXPECT_EQ(manifest->release, 1);
    // The expiry is 30 days from the signing. The division drops the part of a day, so a second
    // lost between signing and this line already gives 29, and 30 comes out when none has passed.
    const qint64 days = QDateTime::currentDateTimeUtc().secsTo(manifest->expires) / 86400;
    EXPECT_TRUE(days == 29 || days == 30) << days;
    EXPECT_EQ(manifest->launcher->sha256, sha256_of(read_file("new launcher.exe")));
    EXPECT_EQ(manifest->script->size, read_file("update.bat").size());
    EXPECT_EQ(manifest->files.value("readme.txt").sha256, sha256_of(read_file("client/readme.txt")));
    // The launcher and script have fields of their own in the manifest and do not count among its
    // files, which are the client's eight.
    EXPECT_EQ(manifest->files.size(), files_under("client").size());
    for (const QString& name : {QString("new launcher.exe"), QString("update.bat")}) {
        EXPECT_EQ(bunzip("www/self-update/" + name + ".bz"), read_file(name));
        EXPECT_FALSE(QFileInfo::exists("www/self-update/" + name + ".sig")) << "one signature per release";
    }

    EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 0);
    ASSERT_EQ(patchtool({"keygen", "other"}).exitCode, 0);
    const std::vector<Damage> damages = {
        {"checked with another key", {}},
        {"list edited after signing",
         [](const QString& d) {
             write_file(d + "/patchlist", read_file(d + "/patchlist") + "extra.txt\t00000000\n");
         }},
        {"manifest removed", [](const QString& d) { QFile::remove(d + "/patchlist.manifest"); }},
        {"launcher swapped after signing",
         [](const QString& d) {
             // The file put in place is a sound .bz of the wrong content, so unpacking succeeds
             // and the signed hash is what gives it away.
             write_file(d + "/self-update/update.bat.bz", read_file(d + "/self-update/new launcher.exe.bz"));
         }},
    };
    for (const Damage& d : damages) {
        // cp -r into a folder that exists would make copy/www, so the last round's copy has to go
        // first.
        QDir("copy").removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-r", "www", "copy"}), 0);
        if (d.apply) d.apply("copy");
        // The row without damage checks an untouched copy with another pair's public key, which
        // shows that the signature is tied to the key and not merely present.
        const ToolRun v = patchtool({"verify", "copy", "--key", d.apply ? "ops.pub" : "other.pub"});
        EXPECT_EQ(v.exitCode, 1) << d.label << "\n" << v.output.toStdString();
    }
}

// A key of the other kind is refused by every command, naming the file it wanted; files of bare
// hex, as keygen wrote them before, still read, their extension telling the kind.
TEST_F(PublishTest, KeysOfTheWrongKindAreRefused) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    // The second line is the hex without its header, which makes a file of the older kind.
    // seed.txt holds the same hex under an extension that tells neither kind, and signing takes it
    // as a secret key.
    write_file("old.key", read_file("ops.key").split('\n').at(1) + "\n");
    write_file("old.pub", read_file("ops.pub").split('\n').at(1) + "\n");
    write_file("seed.txt", read_file("old.key"));
    ASSERT_EQ(publish({"--key", "ops.key"}, "signed").exitCode, 0);

    struct Case {
        const char* label;
        QStringList args;
        const char* says;  // empty: accepted
    };
    const QStringList publishArgs{
        "publish", "client", "www", "--project", "velk", "--patch-url", "http://127.0.0.1:1/"};
    const std::vector<Case> cases = {
        {"publish with a public key", publishArgs + QStringList{"--key", "ops.pub"},
         "ops.pub is a public key; signing needs the secret key file"},
        {"publish with an old public key", publishArgs + QStringList{"--key", "old.pub"},
         "old.pub is a public key; signing needs the secret key file"},
        {"verify with a secret key",
         {"verify", "signed", "--key", "ops.key"},
         "ops.key is a secret key; checking needs the public key file"},
        {"verify with an old secret key",
         {"verify", "signed", "--key", "old.key"},
         "old.key is a secret key; checking needs the public key file"},
        {"publish with an old secret key", publishArgs + QStringList{"--key", "old.key"}, ""},
        {"publish with bare hex of another name", publishArgs + QStringList{"--key", "seed.txt"}, ""},
        {"verify with an old public key", {"verify", "signed", "--key", "old.pub"}, ""},
    };
    for (const Case& c : cases) {
        // Each publish starts without a release, so the check that www is missing means that the
        // refused run wrote nothing. The last publish in the table, the one with seed.txt, leaves
        // the release that is verified after the loop.
        if (c.args[0] == "publish") QDir("www").removeRecursively();
        const ToolRun r = patchtool(c.args);
        if (*c.says) {
            EXPECT_EQ(r.exitCode, 2) << c.label << "\n" << r.output.toStdString();
            EXPECT_TRUE(r.output.contains(c.says)) << c.label << "\n" << r.output.toStdString();
            if (c.args[0] == "publish") {
                EXPECT_FALSE(QFileInfo::exists("www")) << c.label;
            }
        } else {
            EXPECT_EQ(r.exitCode, 0) << c.label << "\n" << r.output.toStdString();
        }
    }
    // What the old files signed is what the new ones check.
    EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 0);
}

// Every signed publish raises the release of the one it replaces, so that launchers which have
// the old one take the new one.
TEST_F(PublishTest, EverySignedPublishRaisesTheRelease) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    // Reads the number without checking the signature, and gives -1 when the manifest does not
    // parse. That differs from the 1 and 2 expected below.
    auto release = [] {
        QString error;
        const std::optional<Manifest> m = parse_manifest(read_file("www/patchlist.manifest"), &error);
        return m ? m->release : -1;
    };
    ASSERT_EQ(publish({"--key", "ops.key"}).exitCode, 0);
    EXPECT_EQ(release(), 1);
    write_file("client/readme.txt", "two\n");
    ASSERT_EQ(publish({"--key", "ops.key"}).exitCode, 0);
    EXPECT_EQ(release(), 2);

    // An unsigned publish drops the manifest and says what that costs; a damaged manifest is
    // no number to raise.
    const ToolRun unsigned_ = publish();
    // Going back to unsigned is allowed and exits with 0; the message about signed release 2 is
    // the operator's one notice of it.
    EXPECT_EQ(unsigned_.exitCode, 0) << unsigned_.output.toStdString();
    EXPECT_TRUE(unsigned_.output.contains("holds signed release 2 and this one is unsigned"))
        << unsigned_.output.toStdString();
    // The unsigned publish left no manifest, so this puts one back that cannot be read. Starting
    // again at 1 could give a number below what launchers already hold, so the tool asks for
    // --release instead.
    write_file("www/patchlist.manifest", "damaged\n");
    const ToolRun damaged = publish({"--key", "ops.key"});
    EXPECT_EQ(damaged.exitCode, 2) << damaged.output.toStdString();
    EXPECT_TRUE(damaged.output.contains("give the new release's number with --release"))
        << damaged.output.toStdString();
}

// Parses without looking at the signature file, for tests that want a field of the manifest.
// Whether the release is properly signed is checked separately with verify.
std::optional<Manifest> manifest_in(const QString& dir) {
    QString error;
    return parse_manifest(read_file(dir + "/patchlist.manifest"), &error);
}

// A cron job's view: verify warns before the expiry and fails after it; resign gives the same
// files a higher release and a new expiry, touching nothing else.
TEST_F(PublishTest, ResignRenewsTheExpiryAndRaisesTheRelease) {
    ASSERT_GE(sodium_init(), 0);
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    // Three days lies inside the seven in which verify warns. The warning leaves the exit code at
    // 0, so a job that watches just the code hears of the expiry once it has passed.
    ASSERT_EQ(publish({"--key", "ops.key", "--expires", "3"}).exitCode, 0);
    ToolRun v = patchtool({"verify", "www", "--key", "ops.pub"});
    EXPECT_EQ(v.exitCode, 0) << v.output.toStdString();
    EXPECT_TRUE(v.output.contains("warning: release 1 expires at ")) << v.output.toStdString();
    EXPECT_TRUE(v.output.contains("within 7 days")) << v.output.toStdString();

    QMap<QString, QByteArray> before;
    for (const QString& f : files_under("www")) before[f] = read_file("www/" + f);
    const ToolRun r = patchtool({"resign", "www", "--key", "ops.key"});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    for (const QString& f : files_under("www")) {
        // The prefix covers the manifest and its .sig file, the two that resign has to rewrite.
        // The comparison of the file names after the loop also rules out files added or dropped.
        if (f.startsWith("patchlist.manifest")) continue;
        EXPECT_EQ(read_file("www/" + f), before.value(f)) << f.toStdString();
    }
    EXPECT_EQ(files_under("www"), before.keys());
    const std::optional<Manifest> m = manifest_in("www");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->release, 2);
    // The 30 days are counted anew from now and are not the three days of the first signing; the
    // seconds since then have already taken the last day off the whole count.
    EXPECT_EQ(QDateTime::currentDateTimeUtc().secsTo(m->expires) / 86400, 29);
    // The expected text is the old manifest with two lines replaced: release 1 becomes 2, and the
    // expiry line gets the new time. That line is 29 bytes long: 8 for "expires" and its tab, 20
    // for the time and 1 for the line break. Anything else that resign changed would show here.
    EXPECT_EQ(format_manifest(*m),
              QByteArray(before.value("patchlist.manifest"))
                  .replace("release\t1\n", "release\t2\n")
                  .replace(before.value("patchlist.manifest")
                               .mid(before.value("patchlist.manifest").indexOf("expires\t"), 29),
                           "expires\t" + format_expiry(m->expires).toLatin1() + "\n"));
    v = patchtool({"verify", "www", "--key", "ops.pub"});
    EXPECT_EQ(v.exitCode, 0) << v.output.toStdString();
    EXPECT_FALSE(v.output.contains("warning")) << v.output.toStdString();

    // Expired: launchers refuse it, and so does verify.
    QByteArray expired = read_file("www/patchlist.manifest");
    // Skipping the 8 bytes of "expires" and its tab lands on the time itself, whose 20 characters
    // are replaced by as many. The edited manifest is then signed with the real key, so the expiry
    // is the one thing wrong with it.
    const int at = expired.indexOf("expires\t") + 8;
    sign_manifest_with(
        "ops.key", "www",
        expired.replace(at, 20, format_expiry(QDateTime::currentDateTimeUtc().addSecs(-60)).toLatin1()));
    v = patchtool({"verify", "www", "--key", "ops.pub"});
    EXPECT_EQ(v.exitCode, 1) << v.output.toStdString();
    EXPECT_TRUE(v.output.contains("release 2 expired at ")) << v.output.toStdString();

    // What resign refuses: an edited list (signing it would bless the edit), an unsigned release,
    // the public key.
    write_file("www/patchlist", read_file("www/patchlist") + "extra.txt\t00000000\n");
    EXPECT_EQ(patchtool({"resign", "www", "--key", "ops.key"}).exitCode, 1);
    ASSERT_EQ(publish({}, "plain").exitCode, 0);
    EXPECT_EQ(patchtool({"resign", "plain", "--key", "ops.key"}).exitCode, 1);
    const ToolRun wrongKind = patchtool({"resign", "www", "--key", "ops.pub"});
    // The wrong kind of key is a mistake in the arguments and gives 2, while the two releases
    // refused above give 1.
    EXPECT_EQ(wrongKind.exitCode, 2);
    EXPECT_TRUE(wrongKind.output.contains("ops.pub is a public key")) << wrongKind.output.toStdString();
}

// The release folder is the server's: whoever can write it, without the key, must not get
// resign to sign what they put there, and a retired key must not re-sign a newer key's release.
TEST_F(PublishTest, ResignSignsOnlyAReleaseAKeyGivenSigned) {
    for (const char* name : {"ops", "next", "stranger"}) ASSERT_EQ(patchtool({"keygen", name}).exitCode, 0);
    // The tool names a key by the first 16 hex digits of its public half, which is what the
    // expected lines contain.
    const auto id = [](const char* name) {
        return QString::fromLatin1(read_file(QString(name) + ".pub").trimmed().split('\n').last().left(16));
    };
    struct Case {
        const char* label;
        QStringList publishKeys;  // what the release in www was published with
        QStringList resign;       // the keys resign is given
        // Also decides the exit code, 0 or 1, and whether the files in www must stay byte for byte
        // as they were.
        bool resigns;
        QStringList lines;  // expected in the output
    };
    const std::vector<Case> cases = {
        {"someone's own release copied over it",
         {"--key", "stranger.key"},
         {"--key", "ops.key"},
         false,
         {"does not verify under the keys given (no signature of the manifest is valid",
          "signed before by: none of the keys given; this resign would sign with: " + id("ops")}},
        {"an unsigned release copied over it",
         {},
         {"--key", "ops.key"},
         false,
         {"does not verify under the keys given (it is not signed (no patchlist.manifest))"}},
        {"the next key's release, resigned with the retired key (a forgotten cron job)",
         {"--key", "next.key"},
         {"--key", "ops.key"},
         false,
         {"signed before by: none of the keys given; this resign would sign with: " + id("ops")}},
        {"its own key's release",
         {"--key", "ops.key"},
         {"--key", "ops.key"},
         true,
         {"signed before by " + id("ops") + ", now by " + id("ops")}},
        {"the retired key's release, trusted and signed with the next key",
         {"--key", "ops.key"},
         {"--key", "next.key", "--trust", "ops.pub"},
         true,
         {"signed before by " + id("ops") + ", now by " + id("next")}},
    };
    for (const Case& c : cases) {
        // Without this the publish would run over the last row's release, possibly one of another
        // key, and the number and messages would depend on the order of the rows.
        QDir("www").removeRecursively();
        ASSERT_EQ(publish(c.publishKeys).exitCode, 0) << c.label;
        QMap<QString, QByteArray> before;
        for (const QString& f : files_under("www")) before[f] = read_file("www/" + f);
        const ToolRun r = patchtool(QStringList{"resign", "www"} + c.resign);
        EXPECT_EQ(r.exitCode, c.resigns ? 0 : 1) << c.label << "\n" << r.output.toStdString();
        for (const QString& line : c.lines)
            EXPECT_TRUE(r.output.contains(line)) << c.label << ": " << line.toStdString() << "\n"
                                                 << r.output.toStdString();
        // A refusal must leave the signature files alone as well: the comparison runs over every
        // file in www, the manifest and its .sig included.
        if (!c.resigns) {
            for (const QString& f : files_under("www"))
                EXPECT_EQ(read_file("www/" + f), before.value(f)) << c.label << ": " << f.toStdString();
            continue;
        }
        // Signed by the keys given, and by nothing else.
        const char* signer = c.resign[1] == "next.key" ? "next.pub" : "ops.pub";
        EXPECT_EQ(patchtool({"verify", "www", "--key", signer}).exitCode, 0) << c.label;
        // --trust lets ops.pub prove the old release but does not sign with that key, so after the
        // change of keys the retired one must no longer verify the result.
        if (QString(signer) == "next.pub") {
            EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 1);
        }
    }
}

QByteArray bzip_bytes(const QByteArray& data) {
    QProcess p;
    p.start("bzip2", {"-c"});
    p.write(data);
    // bzip2 reads until its input ends. Without closing the channel it would wait for more and the
    // call would run into its time limit.
    p.closeWriteChannel();
    p.waitForFinished(60000);
    return p.readAllStandardOutput();
}

// A signed publish over a release uses its files only when a key given signed it, and keeps a
// file only when its bytes are the signed ones and its travelling form unpacks to them.
TEST_F(PublishTest, PublishKeepsOnlyWhatTheSignedReleaseProves) {
    for (const char* name : {"ops", "next"}) ASSERT_EQ(patchtool({"keygen", name}).exitCode, 0);
    const QByteArray game = read_file("client/bin/game.exe");
    // Size and CRC-32 are all that the patch list and a quick comparison have to go by, so a file
    // that agrees in both is the hardest to tell from the real one. What remains to tell them
    // apart is the SHA-256.
    const quint32 gameCrc = crc32_of_file("client/bin/game.exe").value();
    // Another game.exe of the same size and CRC-32.
    const QByteArray evil = with_crc(QByteArray(game.size(), 'e'), gameCrc);
    ASSERT_EQ(crc32_of(evil), gameCrc);
    const auto swapForm = [evil] { write_file("www/bin/game.exe.bz", bzip_bytes(evil)); };
    // Finds the manifest's line for game.exe from its end: the name with its line break is unique,
    // and the last "file" and tab before it begin that line. Five bytes further starts the
    // SHA-256, 64 hex digits for 32 bytes. The signature file is left as it was, so it no longer
    // fits the manifest.
    const auto signEvil = [evil] {
        QByteArray manifest = read_file("www/patchlist.manifest");
        const int end = manifest.indexOf("\tbin/game.exe\n");
        const int start = manifest.lastIndexOf("file\t", end) + 5;
        const Sha256 sha = sha256_of(evil);
        manifest.replace(start, 64, QByteArray(reinterpret_cast<const char*>(sha.data()), 32).toHex());
        write_file("www/patchlist.manifest", manifest);
    };
    struct Case {
        const char* label;
        QStringList first;             // the keys www was published with
        std::function<void()> tamper;  // what someone who can write www did
        QStringList second;            // the operator's next publish, besides --key ops.key
        // Decides two things below: whether net.dll keeps its inode and whether deltas are made.
        // It is about the release as a whole, so it stays true in the rows where just the kept
        // form of game.exe is bad.
        bool trusted;                  // www's unchanged files kept
        QStringList lines;             // expected in the output
    };
    const QString untrusted = "does not verify under the keys given (";
    const std::vector<Case> cases = {
        {"kept file swapped, its SHA-256 written into the manifest",
         {"--key", "ops.key"},
         [&] {
             swapForm();
             signEvil();
         },
         {},
         false,
         {untrusted + "no signature of the manifest is valid", "every file is compressed again"}},
        {"kept file swapped under the signed manifest",
         {"--key", "ops.key"},
         swapForm,
         {},
         true,
         {"warning: bin/game.exe: its kept form in ", "unpacks to other bytes than the client file"}},
        {"kept file damaged",
         {"--key", "ops.key"},
         [] { write_file("www/bin/game.exe.bz", read_file("www/bin/game.exe.bz").left(40)); },
         {},
         true,
         {"warning: bin/game.exe: its kept form in ", "it does not unpack"}},
        {"an unsigned release in its place", {}, {}, {}, false, {untrusted + "it is not signed"}},
        {"a release of the key being retired",
         {"--key", "next.key"},
         {},
         {},
         false,
         {untrusted + "no signature of the manifest is valid"}},
        {"a release of the key being retired, trusted",
         {"--key", "next.key"},
         {},
         {"--trust", "next.pub"},
         true,
         {}},
    };
    for (const Case& c : cases) {
        QDir("www").removeRecursively();
        // The last row left the edited readme in the client. Putting the first text back makes the
        // later edit a change again in this row.
        write_file("client/readme.txt", "hello\n");
        ASSERT_EQ(publish(c.first).exitCode, 0) << c.label;
        if (c.tamper) c.tamper();
        // net.dll is touched neither by the tampering nor by the edit, so its inode tells whether
        // the tool took files over from the old release or compressed them all again.
        const ino_t dll = inode_of("www/lib/net.dll.bz");
        write_file("client/readme.txt", "patch day\n");  // the ordinary change of a patch day
        const ToolRun r = publish(QStringList{"--key", "ops.key"} + c.second);
        ASSERT_EQ(r.exitCode, 0) << c.label << "\n" << r.output.toStdString();
        for (const QString& line : c.lines)
            EXPECT_TRUE(r.output.contains(line)) << c.label << ": " << line.toStdString() << "\n"
                                                 << r.output.toStdString();
        // The one row without expected lines is the trusted release of the other key, where
        // nothing is amiss and the tool must not warn.
        if (c.lines.isEmpty()) {
            EXPECT_FALSE(r.output.contains("warning")) << c.label << r.output.toStdString();
        }
        EXPECT_EQ(inode_of("www/lib/net.dll.bz") == dll, c.trusted) << c.label;
        EXPECT_EQ(r.output.contains("deltas: "), c.trusted)
            << c.label << ": deltas only from a trusted release";
        // Whatever was done to the old release, the new one must carry the client's own game.exe.
        // Where the release is trusted but this kept form is bad, the tool has to compress the
        // file again.
        EXPECT_EQ(bunzip("www/bin/game.exe.bz"), game) << c.label;
        EXPECT_EQ(manifest_in("www")->files.value("bin/game.exe").sha256, sha256_of(game)) << c.label;
        const ToolRun v = patchtool({"verify", "www", "--key", "ops.pub"});
        EXPECT_EQ(v.exitCode, 0) << c.label << "\n" << v.output.toStdString();
    }

    // The operator's own change that happens to keep the CRC-32 and size is a change.
    write_file("client/bin/game.exe", evil);
    // The list's entry for game.exe comes out the same, as its CRC-32 has not moved. The change is
    // noticed because the release in place is signed with ops.key and its manifest holds the
    // SHA-256 of the old content.
    const ToolRun r = publish({"--key", "ops.key"});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("  changed   bin/game.exe")) << r.output.toStdString();
    EXPECT_EQ(bunzip("www/bin/game.exe.bz"), evil);
    EXPECT_EQ(manifest_in("www")->files.value("bin/game.exe").sha256, sha256_of(evil));
}

// What a killed publish left beside OUT_DIR goes at the next publish, with one line each.
TEST_F(PublishTest, AKilledPublishsScratchFoldersGoAtTheNextOne) {
    ASSERT_EQ(publish().exitCode, 0);
    // The leftovers are told by a dot, the name of OUT_DIR and the kind of work, with a suffix
    // after the dash. The third folder is named for another release folder, so a publish to www
    // has to leave it alone.
    write_file(".www.publish-Ab12Cd/readme.txt", "half a release");
    write_file(".www.references-Zz9yY8/pack/root.kpk", "an unpacked reference");
    write_file(".other.publish-Ab12Cd/kept", "another release folder's");
    const ToolRun r = publish();
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(".www.publish-Ab12Cd, left by a publish that did not finish"))
        << r.output.toStdString();
    EXPECT_TRUE(r.output.contains(".www.references-Zz9yY8, left by a publish that did not finish"));
    EXPECT_EQ(siblings("www"), (QStringList{".other.publish-Ab12Cd", "client", "www"}));
}

// Where the release folder cannot be swapped in one step (Windows), a publish moves the old one
// aside first; one killed there leaves no release in place. The next puts it back before it reads
// the folder, so the new release follows the old one's number and keeps its unchanged files.
TEST_F(PublishTest, AReleaseSetAsideByAKilledPublishIsPutBack) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    ASSERT_EQ(publish({"--key", "ops.key"}).exitCode, 0);
    // Recreates the moment between the two moves: the old release is aside under its .previous
    // name, www is missing, and the new release still lies in its working folder.
    ASSERT_TRUE(QDir().rename("www", ".www.previous"));
    write_file(".www.publish-Ab12Cd/patchlist", "the new release, complete but never moved in");
    write_file("client/readme.txt", "two\n");
    const ToolRun r = publish({"--key", "ops.key"});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("/.www.previous, set aside by a publish that did not finish"))
        << r.output.toStdString();
    // One of the eight files was edited. Had the tool not put the old release back before
    // comparing, there would be nothing to count as unchanged and the release number would start
    // at 1 again.
    EXPECT_TRUE(r.output.contains("1 changed, 7 unchanged")) << r.output.toStdString();
    const std::optional<Manifest> m = manifest_in("www");
    ASSERT_TRUE(m);
    EXPECT_EQ(m->release, 2);
    EXPECT_EQ(siblings("www"), (QStringList{"client", "ops.key", "ops.pub", "www"}));

    // Killed after the new release was in place: what was set aside is only removed.
    ASSERT_TRUE(QDir().mkpath(".www.previous/old"));
    const ToolRun again = publish({"--key", "ops.key"});
    ASSERT_EQ(again.exitCode, 0) << again.output.toStdString();
    EXPECT_TRUE(again.output.contains(".www.previous, left by a publish that did not finish"))
        << again.output.toStdString();
    EXPECT_EQ(manifest_in("www")->release, 3);
    EXPECT_EQ(siblings("www"), (QStringList{"client", "ops.key", "ops.pub", "www"}));
}

// Release numbers stop where launchers still read them: the message names the cap.
TEST_F(PublishTest, ReleaseNumbersStopAtTheCap) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    // The cap itself is still a valid number. It is the next publish or resign, which would have
    // to go one higher, that is refused: publish with 2 and resign with 1.
    ASSERT_EQ(publish({"--key", "ops.key", "--release", "1000000000000000"}).exitCode, 0);
    ToolRun r = publish({"--key", "ops.key"});
    EXPECT_EQ(r.exitCode, 2) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("release numbers stop at 1000000000000000")) << r.output.toStdString();
    r = patchtool({"resign", "www", "--key", "ops.key"});
    EXPECT_EQ(r.exitCode, 1) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("release numbers stop at 1000000000000000")) << r.output.toStdString();
    // An 18-digit number signed by hand: never raised to 19 digits, which launchers refuse.
    QByteArray manifest = read_file("www/patchlist.manifest");
    // The tool would not write such a number, hence the signing by hand. One more than eighteen
    // nines has 19 digits, so the check has to come before the addition.
    sign_manifest_with("ops.key", "www",
                       manifest.replace("release\t1000000000000000\n", "release\t999999999999999999\n"));
    r = publish({"--key", "ops.key"});
    EXPECT_EQ(r.exitCode, 2) << r.output.toStdString();
    EXPECT_TRUE(r.output.contains("is 999999999999999999; release numbers stop at"))
        << r.output.toStdString();
    EXPECT_EQ(publish({"--key", "ops.key", "--release", "1000000000000001"}).exitCode, 2);
}

// Names NTFS stores as one file, and a file that is also another file's folder: refused before
// any work, as launchers would skip them.
TEST_F(PublishTest, NamesWindowsCannotHoldApartAreRefused) {
    struct Case {
        const char* label;
        QStringList files;
        const char* reason;
    };
    // The first name is the dotless i in UTF-8; Unicode gives it and the plain i the same capital
    // letter. In the second row Clash would be a file and clash a folder, which cannot both exist
    // where letter case is ignored.
    const std::vector<Case> cases = {
        {"dotless and dotted i", {"client/\xC4\xB1.pak", "client/i.pak"}, "same file as an earlier entry"},
        {"a file and a folder of one name, in other letter case",
         {"client/Clash", "client/clash/inner.txt"},
         "a file and of a folder at once"},
    };
    for (const Case& c : cases) {
        for (const QString& f : c.files) write_file(f, "x");
        const ToolRun r = publish({}, "out");
        EXPECT_EQ(r.exitCode, 2) << c.label;
        EXPECT_TRUE(r.output.contains(c.reason)) << c.label << "\n" << r.output.toStdString();
        EXPECT_FALSE(QFileInfo::exists("out")) << c.label;
        // The client is shared by the rows, so each takes its files away again. Removing the files
        // leaves the folder clash behind, which the line below deletes.
        for (const QString& f : c.files) QFile::remove(f);
        QDir("client/clash").removeRecursively();
    }
}

// Moving to a new key: a release signed by both verifies under either; --release sets the
// number, never at or below the one it replaces.
TEST_F(PublishTest, TwoKeysAndTheReleaseNumber) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    ASSERT_EQ(patchtool({"keygen", "next"}).exitCode, 0);
    ASSERT_EQ(patchtool({"keygen", "stranger"}).exitCode, 0);
    // Each --key adds one line to the signature file, over the same manifest. During a change of
    // keys this serves launchers that know either one.
    ASSERT_EQ(publish({"--key", "ops.key", "--key", "next.key", "--release", "41"}).exitCode, 0);
    EXPECT_EQ(read_file("www/patchlist.manifest.sig").count('\n'), 2);
    EXPECT_EQ(manifest_in("www")->release, 41);
    EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 0);
    EXPECT_EQ(patchtool({"verify", "www", "--key", "next.pub"}).exitCode, 0);
    EXPECT_EQ(patchtool({"verify", "www", "--key", "stranger.pub"}).exitCode, 1);
    // One valid signature by one of the keys given is enough: the stranger's key alone fails in
    // the check above and does no harm beside a good one.
    EXPECT_EQ(patchtool({"verify", "www", "--key", "stranger.pub", "--key", "next.pub"}).exitCode, 0);

    // Equal is refused as well as lower, since launchers that have release 41 would see nothing
    // newer in another 41.
    for (const char* lower : {"41", "40"}) {
        const ToolRun r = publish({"--key", "next.key", "--release", lower});
        EXPECT_EQ(r.exitCode, 2) << lower;
        EXPECT_TRUE(r.output.contains("the release in ")) << r.output.toStdString();
    }
    EXPECT_EQ(manifest_in("www")->release, 41);
    // The release in place is signed by next.key among others, so its number counts and 42 follows
    // 41. Signing with one key this time leaves a single line, and the old key no longer verifies.
    ASSERT_EQ(publish({"--key", "next.key"}).exitCode, 0);
    EXPECT_EQ(manifest_in("www")->release, 42);
    EXPECT_EQ(read_file("www/patchlist.manifest.sig").count('\n'), 1);
    EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 1);
}

// The URL form is checked against the folder form on the same damage, so a verify that fails
// every URL (a server that serves nothing) cannot pass unnoticed.
class VerifyTest : public PublishTest {
protected:
    // Adds an unsigned release in www to the client of PublishTest. The tests damage copies of it,
    // so www itself stays good from row to row.
    void SetUp() override {
        PublishTest::SetUp();
        ASSERT_EQ(publish().exitCode, 0);
    }
};

TEST_F(VerifyTest, FindsEveryKindOfDamage) {
    const std::vector<Damage> damages = {
        {"missing file", [](const QString& d) { QFile::remove(d + "/pack/root.kix"); }},
        {"changed content", [](const QString& d) { write_file(d + "/readme.txt", "other\n"); }},
        {"truncated bz",
         [](const QString& d) {
             const QByteArray bz = read_file(d + "/bin/game.exe.bz");
             write_file(d + "/bin/game.exe.bz", bz.left(bz.size() / 2));
         }},
        {"bz that is not bzip2", [](const QString& d) { write_file(d + "/run.bat.bz", "plain text"); }},
        {"bz with trailing data",
         [](const QString& d) {
             // The compressed data before the added bytes is whole and unpacks to the right
             // content, so comparing the content alone would let this one through.
             write_file(d + "/lib/net.dll.bz", read_file(d + "/lib/net.dll.bz") + "junk");
         }},
        {"index listed without pack",
         [](const QString& d) {
             QByteArray list = read_file(d + "/patchlist");
             // The index is still listed but its pack now goes by another name, so the list breaks
             // the rule that an index comes with its pack.
             list.replace("pack/root.kpk\t", "pack/renamed.kpk\t");
             write_file(d + "/patchlist", list);
         }},
        {"version not an integer",
         [](const QString& d) {
             write_file(d + "/patchlist",
                        read_file(d + "/patchlist").replace("Version\t30", "Version\tthirty"));
         }},
        {"announced update missing",
         [](const QString& d) {
             // A version above 30 announces a self-update, and this release has no files for one.
             write_file(d + "/patchlist", read_file(d + "/patchlist").replace("Version\t30", "Version\t31"));
         }},
        {"a name launchers refuse",
         [](const QString& d) {
             write_file(d + "/patchlist", read_file(d + "/patchlist") + "VelkDvn.exe\t00000000\n");
         }},
        {"a second name of the same file",
         [](const QString& d) {
             write_file(d + "/patchlist", read_file(d + "/patchlist") + "README.TXT\t00000000\n");
         }},
        {"a name ending in .bz",
         [](const QString& d) {
             write_file(d + "/patchlist", read_file(d + "/patchlist") + "notes.txt.bz\t00000000\n");
         }},
        {"a name longer than launchers take",
         [](const QString& d) {
             write_file(d + "/patchlist",
                        read_file(d + "/patchlist") + QByteArray(1025, 'n') + "\t00000000\n");
         }},
        // Every launcher refuses it: unkeyed ones for the plain http, keyed ones for the missing signature.
        {"unsigned self-update on a plain-http release",
         [](const QString& d) {
             // Both files exist and unpack, under the default names that the list already points
             // at. That leaves the missing signature over plain http as the fault, unlike the row
             // where the update files are absent.
             QDir().mkpath(d + "/self-update");
             QFile::copy(d + "/bin/game.exe.bz", d + "/self-update/newpatch.exe.bz");
             QFile::copy(d + "/run.bat.bz", d + "/self-update/newpatch.bat.bz");
             write_file(d + "/patchlist", read_file(d + "/patchlist").replace("Version\t30", "Version\t31"));
         }},
        {"upper-case fingerprint",
         [](const QString& d) {
             // The value is the same number in another spelling; the row shows that the list's hex
             // has to be in lower case.
             write_file(d + "/patchlist", read_file(d + "/patchlist").replace("363a3020", "363A3020"));
         }},
    };

    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    // The folder has to exist when it is mounted, or set_mount_point returns false. The loop then
    // deletes and recreates it under the same name, which works because the server looks files up
    // by path at each request.
    ASSERT_TRUE(QDir().mkpath("copy"));
    ASSERT_TRUE(server.set_mount_point("/", "copy"));
    // The port was bound above, so it is known before the thread starts. listen_after_bind does
    // not return until stop is called, hence the thread, and the wait keeps the first verify from
    // arriving too early.
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const QString url = QString("http://127.0.0.1:%1/").arg(port);

    for (const auto& d : damages) {
        QDir("copy").removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-r", "www", "copy"}), 0);
        // The release names 127.0.0.1:1 as PatchUrl; point it at the test server.
        write_file("copy/patchlist",
                   read_file("copy/patchlist").replace("http://127.0.0.1:1/", url.toUtf8()));
        // The copy passes in both forms before it is damaged. Otherwise the exit code 1 further
        // down could come from the copying, the changed PatchUrl or the server instead of the
        // damage.
        ASSERT_EQ(patchtool({"verify", "copy"}).exitCode, 0) << "undamaged folder: " << d.label;
        ASSERT_EQ(patchtool({"verify", url}).exitCode, 0) << "undamaged over http: " << d.label;
        d.apply("copy");
        EXPECT_EQ(patchtool({"verify", "copy"}).exitCode, 1) << "folder: " << d.label;
        EXPECT_EQ(patchtool({"verify", url}).exitCode, 1) << "http: " << d.label;
    }
    // stop makes the listening call return, so that join can finish. The thread has to be joined
    // before its object goes away, or the program is terminated.
    server.stop();
    serving.join();
}

// A publish over a release compresses only what changed: the others keep their travelling form
// (the same inode), and a dry run says beforehand what the publish then says it did.
TEST_F(PublishTest, RepublishReusesUnchangedFilesAndSaysWhatChanged) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    // The fixture's pack is one repeated letter, which compresses to almost nothing and leaves a
    // delta no room to be smaller. Noise keeps its size when compressed, so a delta for a
    // four-byte change pays.
    write_file("client/pack/root.kpk", noise(300000, 1));
    ASSERT_EQ(publish({"--key", "ops.key"}).exitCode, 0);
    const auto inode = [](const QString& f) { return inode_of("www/" + f); };
    QMap<QString, ino_t> before;
    for (const QString& f : files_under("www")) before[f] = inode(f);

    // noise gives the same bytes for the same seed, so this is the published pack with four bytes
    // replaced. The size does not move, so the content has to be looked at to find the change.
    write_file("client/pack/root.kpk", noise(300000, 1).replace(5000, 4, "NEW!"));  // same size
    write_file("client/readme.txt", "hello again\n");
    write_file("client/new.txt", "new");
    QFile::remove("client/run.bat");
    // Of the eight files one is removed and two are edited, which leaves 5 unchanged, and new.txt
    // is the one added. Both the dry run and the publish must print these lines.
    const QStringList summary = {"changes: 1 added, 2 changed, 5 unchanged, 1 removed from the list",
                                 "  added     new.txt", "  changed   pack/root.kpk", "  changed   readme.txt",
                                 "  removed   run.bat (stays on players' disks)"};

    const ToolRun dry = publish({"--key", "ops.key", "--dry-run"});
    ASSERT_EQ(dry.exitCode, 0) << dry.output.toStdString();
    for (const QString& line :
         summary + QStringList{"  delta    pack/root.kpk from ", "dry run: nothing written"})
        EXPECT_TRUE(dry.output.contains(line)) << line.toStdString() << "\n" << dry.output.toStdString();
    // Comparing inodes is stricter than comparing bytes: it would also show a file that was
    // written again with the same content.
    for (const QString& f : files_under("www")) EXPECT_EQ(inode(f), before.value(f)) << f.toStdString();
    EXPECT_EQ(files_under("www"), before.keys());
    EXPECT_EQ(siblings("www"), (QStringList{"client", "ops.key", "ops.pub", "www"}));

    const ToolRun r = publish({"--key", "ops.key"});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    // Two files changed but one delta is made: the few bytes of readme.txt give nothing to save.
    for (const QString& line : summary + QStringList{"deltas: 1 made"})
        EXPECT_TRUE(r.output.contains(line)) << line.toStdString() << "\n" << r.output.toStdString();
    for (const char* kept : {"bin/game.exe.bz", "lib/net.dll.bz", "pack/root.kix", ".hidden"})
        EXPECT_EQ(inode(kept), before.value(kept)) << kept;
    EXPECT_NE(inode("pack/root.kpk.bz"), before.value("pack/root.kpk.bz"));
    EXPECT_EQ(bunzip("www/pack/root.kpk.bz"), read_file("client/pack/root.kpk"));
    EXPECT_FALSE(QFileInfo::exists("www/run.bat.bz"));
    // The release being replaced served as --previous without being named.
    const QVector<DeltaLine> index = parse_delta_index(read_file("www/deltas/index"));
    ASSERT_EQ(index.size(), 1);
    EXPECT_EQ(index[0].name, "pack/root.kpk");
    const ToolRun verified = patchtool({"verify", "www", "--key", "ops.pub"});
    EXPECT_EQ(verified.exitCode, 0) << verified.output.toStdString();
    EXPECT_TRUE(verified.output.contains("SHA-256 and sizes signed by key")) << verified.output.toStdString();

    // Nothing changed: nothing compressed, and the release still verifies.
    const ino_t packNow = inode("pack/root.kpk.bz");
    const ToolRun again = publish({"--key", "ops.key", "--quiet"});
    EXPECT_EQ(again.exitCode, 0);
    EXPECT_EQ(again.output, QString()) << "--quiet prints nothing on success";
    // The pack was compressed in the publish before this one, so the number is taken anew; the one
    // noted at the start belongs to a file that has been replaced.
    EXPECT_EQ(inode("pack/root.kpk.bz"), packNow);
    EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 0);
}

// verify finds the pack extension (which files travel as .bz) through the release's project.
TEST_F(PublishTest, VerifyReadsTheProjectOfTheRelease) {
    // The quorvane project has its packs in .qpk and their indexes in .qix. The fixture's .kpk
    // file stays in the client and is an ordinary file for this project.
    write_file("client/pack/ui.qpk", QByteArray(5000, 'q'));
    write_file("client/pack/ui.qix", "ui");
    ASSERT_EQ(
        patchtool({"publish", "client", "www", "--project", "quorvane", "--patch-url", "http://127.0.0.1:1/"})
            .exitCode,
        0);
    ASSERT_TRUE(QFileInfo::exists("www/pack/ui.qpk.bz"));
    const ToolRun own = patchtool({"verify", "www"});
    EXPECT_EQ(own.exitCode, 0) << own.output.toStdString();
    // --project overrides: velk packs are .kpk, so ui.qpk is looked for as a plain file.
    EXPECT_EQ(patchtool({"verify", "www", "--project", "velk"}).exitCode, 1);
    const ToolRun unknown = patchtool({"verify", "www", "--project", "Quorvane"});
    EXPECT_EQ(unknown.exitCode, 2);
    EXPECT_TRUE(unknown.output.contains(
        "--project 'Quorvane': unknown project (expected one of: velk, pirune, quorvane)"))
        << unknown.output.toStdString();

    // release.json is where verify learned the project. Without it the tool asks for --project and
    // exits with 2 instead of assuming one, since a wrong guess would look for the files under the
    // wrong names.
    QFile::remove("www/release.json");
    const ToolRun unnamed = patchtool({"verify", "www"});
    EXPECT_EQ(unnamed.exitCode, 2);
    EXPECT_TRUE(unnamed.output.contains("give --project ID (one of: velk, pirune, quorvane)"))
        << unnamed.output.toStdString();
    EXPECT_EQ(patchtool({"verify", "www", "--project", "quorvane"}).exitCode, 0);
}

// A folder serving one project's launchers is not replaced by another project's release by
// mistake: its launchers would find a list of files they do not have.
TEST_F(PublishTest, AReleaseOfAnotherProjectIsReplacedOnlyWhenForced) {
    ASSERT_EQ(publish().exitCode, 0);
    const QByteArray before = read_file("www/patchlist");
    const QStringList pirune = {
        "publish", "client", "www", "--project", "pirune", "--patch-url", "http://127.0.0.1:1/"};
    // The dry run has to refuse too, or it would promise a publish that then does not happen. Its
    // own project passes the same dry run right after the loop.
    for (const QStringList& extra : {QStringList{}, QStringList{"--dry-run"}}) {
        const ToolRun refused = patchtool(pirune + extra);
        EXPECT_EQ(refused.exitCode, 2) << refused.output.toStdString();
        EXPECT_TRUE(
            refused.output.contains("patchtool: OUT_DIR www holds a release of project velk, not pirune: "
                                    "give --project velk, another OUT_DIR, or --force-project"))
            << refused.output.toStdString();
        EXPECT_EQ(read_file("www/patchlist"), before);
    }
    EXPECT_EQ(publish({"--dry-run"}).exitCode, 0) << "the folder's own project";

    const ToolRun forced = patchtool(pirune + QStringList{"--force-project"});
    ASSERT_EQ(forced.exitCode, 0) << forced.output.toStdString();
    EXPECT_TRUE(read_file("www/release.json").contains("\"project\": \"pirune\""))
        << read_file("www/release.json").toStdString();
    EXPECT_EQ(patchtool({"verify", "www"}).exitCode, 0);
}

// A release's URL ends in "/" (its folder) or names its list, as for publish; a server that is
// down is named as such, before anything is concluded from the release.json it did not send.
TEST(PatchtoolVerify, UrlsEndInASlashAndAServerDownIsNamed) {
    ScratchDir scratch;
    // Nothing listens on loopback port 1.
    struct Case {
        QString url;
        // 2 for a URL of the wrong form, found before a connection is tried, and 1 for a URL that
        // is in order but whose server does not answer.
        int exitCode;
        QString message;
    };
    const std::vector<Case> cases = {
        {"http://127.0.0.1:1", 2,
         "patchtool: URL 'http://127.0.0.1:1': expected a URL ending in \"/\" (file names are appended to "
         "it): "
         "add it, 'http://127.0.0.1:1/'"},
        {"http://127.0.0.1:1/velk", 2, "patchtool: URL 'http://127.0.0.1:1/velk': expected a URL ending in"},
        {"http://127.0.0.1:1/velk/", 1, "verify: cannot connect to 127.0.0.1:1 ("},
        {"http://127.0.0.1:1/velk/patchlist", 1, "verify: cannot connect to 127.0.0.1:1 ("},
    };
    for (const Case& c : cases)
        for (const QStringList& extra : {QStringList{}, QStringList{"--quick"}}) {
            const ToolRun r = patchtool(QStringList{"verify", c.url} + extra);
            EXPECT_EQ(r.exitCode, c.exitCode) << c.url.toStdString() << "\n" << r.output.toStdString();
            EXPECT_TRUE(r.output.contains(c.message)) << r.output.toStdString();
            // A failed download of release.json could be taken for a release that names no
            // project. The word must not appear, or the operator would be sent looking for the
            // wrong cause.
            EXPECT_FALSE(r.output.contains("project")) << r.output.toStdString();
        }
}

// The quick check reads the list and what signs it, and no client file: a cron job's check of the
// signature, expiry and project that costs four small requests.
TEST_F(PublishTest, QuickVerifyChecksTheSignedListWithoutTheFiles) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    ASSERT_EQ(publish({"--key", "ops.key"}).exitCode, 0);

    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    ASSERT_TRUE(QDir().mkpath("copy"));
    ASSERT_TRUE(server.set_mount_point("/", "copy"));
    // The server calls the logger from its own threads while the test clears and reads the set, so
    // each use of the set takes this lock.
    std::mutex requestedMutex;
    QSet<QString> requested;
    server.set_logger([&](const httplib::Request& req, const httplib::Response&) {
        std::lock_guard<std::mutex> lock(requestedMutex);
        requested << QString::fromStdString(req.path);
    });
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const QString url = QString("http://127.0.0.1:%1/").arg(port);

    const std::vector<Damage> damages = {
        {"a file added to the signed list",
         [](const QString& d) {
             write_file(d + "/patchlist", read_file(d + "/patchlist") + "extra.txt\t00000000\n");
         }},
        {"no signature", [](const QString& d) { QFile::remove(d + "/patchlist.manifest.sig"); }},
        {"expired",
         [](const QString& d) {
             QByteArray m = read_file(d + "/patchlist.manifest");
             const int at = m.indexOf("expires\t") + 8;
             sign_manifest_with(
                 "ops.key", d,
                 m.replace(at, 20, format_expiry(QDateTime::currentDateTimeUtc().addSecs(-60)).toLatin1()));
         }},
        {"signed for another project",
         [](const QString& d) {
             // The signature is good and the key is the right one. What does not fit is the
             // manifest's project, which differs from the one in the release's own release.json.
             sign_manifest_with(
                 "ops.key", d,
                 read_file(d + "/patchlist.manifest").replace("project\tvelk", "project\tpirune"));
         }},
    };
    for (const Damage& d : damages) {
        QDir("copy").removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-r", "www", "copy"}), 0);
        // Missing client files go unnoticed by design: none is fetched.
        QFile::remove("copy/pack/root.kpk.bz");
        {
            // Drops what the last row's checks asked for, so that the comparison below sees the
            // requests of the next run and no others.
            std::lock_guard<std::mutex> lock(requestedMutex);
            requested.clear();
        }
        const ToolRun good = patchtool({"verify", "--quick", url, "--key", "ops.pub"});
        ASSERT_EQ(good.exitCode, 0) << d.label << "\n" << good.output.toStdString();
        // The 8 comes from the list, as no client file is fetched: the run passes although
        // root.kpk.bz was just deleted from the served copy.
        EXPECT_TRUE(
            good.output.contains("passes the quick check: 8 client files listed (not fetched), the list "
                                 "signed by key "))
            << good.output.toStdString();
        {
            std::lock_guard<std::mutex> lock(requestedMutex);
            // An exact comparison of sets: a fifth path would show that the quick check has begun
            // to fetch files, and a missing one that it no longer reads part of what it vouches
            // for.
            EXPECT_EQ(requested, (QSet<QString>{"/patchlist", "/patchlist.manifest",
                                                "/patchlist.manifest.sig", "/release.json"}));
        }
        d.apply("copy");
        const ToolRun bad = patchtool({"verify", "--quick", url, "--key", "ops.pub"});
        EXPECT_EQ(bad.exitCode, 1) << d.label << "\n" << bad.output.toStdString();
        EXPECT_TRUE(bad.output.contains("fails the quick check")) << d.label << "\n"
                                                                  << bad.output.toStdString();
    }
    server.stop();
    serving.join();
}

// A mirror serves a copy of the release: the signed manifest names it, and verify checks the
// files served there, here with the primary server (127.0.0.1:1) down.
TEST_F(PublishTest, MirrorsAreSignedRecordsAndVerifyChecksAMirror) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    // The first row lacks the final "/", and the third ends in one that belongs to its query, so
    // looking at the last character would not be enough. The last row has a sound URL but no key,
    // and mirrors are recorded in the signed manifest.
    const std::vector<std::pair<QStringList, QString>> mistakes = {
        {{"--mirror", "http://h/velk", "--key", "ops.key"},
         "--mirror 'http://h/velk': expected a URL ending in"},
        {{"--mirror", "ftp://h/", "--key", "ops.key"},
         "--mirror 'ftp://h/': expected an absolute http or https URL"},
        {{"--mirror", "http://h/?a=/", "--key", "ops.key"}, "without a query or fragment"},
        {{"--mirror", "http://h/"}, "--mirror needs --key"},
    };
    for (const auto& [extra, message] : mistakes) {
        const ToolRun r = publish(extra);
        EXPECT_EQ(r.exitCode, 2) << r.output.toStdString();
        EXPECT_TRUE(r.output.contains(message)) << r.output.toStdString();
    }

    httplib::Server mirror;
    // The port is bound before the publish because the mirror's full URL goes into the signed
    // manifest and cannot be added later. Serving starts after the copy has been made and mounted.
    const int port = mirror.bind_to_any_port("127.0.0.1");
    const QString mirrorUrl = QString("http://127.0.0.1:%1/velk/").arg(port);
    ASSERT_EQ(publish({"--key", "ops.key", "--mirror", mirrorUrl, "--mirror", "https://cdn.example/velk/"})
                  .exitCode,
              0);
    // The mirrors keep the order of the command line, and the second is recorded without being
    // reached: no server stands behind it here.
    EXPECT_EQ(manifest_in("www")->mirrors, (QStringList{mirrorUrl, "https://cdn.example/velk/"}));
    ASSERT_EQ(QProcess::execute("cp", {"-r", "www", "copy"}), 0);
    ASSERT_TRUE(mirror.set_mount_point("/velk/", "copy"));
    std::thread serving([&] { mirror.listen_after_bind(); });
    while (!mirror.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

    const ToolRun good = patchtool({"verify", mirrorUrl, "--key", "ops.pub"});
    EXPECT_EQ(good.exitCode, 0) << good.output.toStdString();
    EXPECT_TRUE(good.output.contains("is a mirror of the release")) << good.output.toStdString();
    // Changes the mirror's copy and leaves www good, so the failure that follows proves that
    // verify looked at the files the mirror serves.
    write_file("copy/readme.txt", "stale\n");
    const ToolRun stale = patchtool({"verify", mirrorUrl, "--key", "ops.pub"});
    EXPECT_EQ(stale.exitCode, 1) << stale.output.toStdString();
    EXPECT_TRUE(stale.output.contains("readme.txt")) << stale.output.toStdString();
    mirror.stop();
    serving.join();
}

// Three versions: the oldest client folder, release 1 (published), and the client of release 2.
class DeltaTest : public PublishTest {
protected:
    void SetUp() override {
        PublishTest::SetUp();
        // Replaces the fixture's pack of repeated letters with data that does not compress, so
        // that the size of a delta reflects how much has really changed.
        write_file("client/pack/root.kpk", noise(400000, 1));
        ASSERT_EQ(QProcess::execute("cp", {"-r", "client", "oldest"}), 0);
        write_file("client/pack/root.kpk", noise(400000, 1).replace(1000, 5, "AAAAA"));
        ASSERT_EQ(publish({}, "www1").exitCode, 0);
        // Starts again from release 1's bytes: the same seed and the same five letters at 1000. On
        // top come 3000 new bytes in the middle and eight at the end, so most of the 400008 bytes
        // can still be taken from either old version.
        QByteArray next = noise(400000, 1).replace(1000, 5, "AAAAA");
        next.replace(200000, 3000, noise(3000, 2));
        write_file("client/pack/root.kpk", next + "appended");
        write_file("client/pack/root.kix", "index 2");
        write_file("client/bin/game.exe", noise(50000, 3));  // unrelated to its old version
        write_file("client/readme.txt", "hello again\n");
    }
};

TEST_F(DeltaTest, PublishesWorthwhileDeltasFromReleasesAndFolders) {
    const ToolRun r = publish({"--previous", "www1", "--previous", "oldest"});
    ASSERT_EQ(r.exitCode, 0) << r.output.toStdString();
    const PatchList list = parse_patch_list(QString::fromUtf8(read_file("www/patchlist")));
    const QString newCrc = *list.value("pack/root.kpk");
    const PatchList old = parse_patch_list(QString::fromUtf8(read_file("www1/patchlist")));
    const QString fromRelease = *old.value("pack/root.kpk");
    // The oldest version is a plain folder without a patch list, so its fingerprint has to be
    // computed, whereas release 1's can be read from its list.
    write_file("probe", read_file("oldest/pack/root.kpk"));
    const QString fromFolder = fingerprint_text(*crc32_of_file("probe"));

    // One delta per old version of the pack; the rest is not worth one (the small files, the
    // unrelated executable) or unchanged.
    const QVector<DeltaLine> index = parse_delta_index(read_file("www/deltas/index"));
    ASSERT_EQ(index.size(), 2) << read_file("www/deltas/index").toStdString();
    for (const DeltaLine& d : index) {
        EXPECT_EQ(d.name, "pack/root.kpk");
        EXPECT_EQ(d.newCrc, newCrc);
        EXPECT_EQ(d.file, "pack/root.kpk." + d.oldCrc + ".zst");
        // The whole pack is about 400000 bytes that do not compress. A file below 20000 can
        // therefore be made only by referring back to the old version, not by carrying the
        // content.
        EXPECT_LT(QFileInfo("www/deltas/" + d.file).size(), 20000);
    }
    // Compared as sets because the test does not fix the order of the two lines; together they
    // must cover the release and the folder given with --previous.
    EXPECT_EQ(QSet<QString>({index[0].oldCrc, index[1].oldCrc}), QSet<QString>({fromRelease, fromFolder}));
    EXPECT_EQ(siblings("www"), (QStringList{"client", "oldest", "probe", "www", "www1"}))
        << "no scratch left";

    // Each delta applied to its reference gives the listed file.
    const ToolRun checked = patchtool({"verify", "www", "--previous", "www1", "--previous", "oldest"});
    // Applying a delta needs the old file, so verify is given the same references as the publish.
    // In the check at the end, without them, the deltas are listed but not applied.
    EXPECT_EQ(checked.exitCode, 0) << checked.output.toStdString();
    EXPECT_TRUE(checked.output.contains("2 deltas listed, 2 applied and matching"))
        << checked.output.toStdString();
    EXPECT_EQ(patchtool({"verify", "www"}).exitCode, 0) << "without references the deltas are only listed";
}

// Players still on the release before the replaced one keep their deltas through a publish that
// leaves their files as they are (a self-update only), and a dry run says beforehand what the
// publish then does: the same deltas tried, the same carried.
TEST_F(DeltaTest, DeltasThatStillApplyAreCarriedAndTheDryRunSaysSo) {
    ASSERT_EQ(publish({"--previous", "www1"}).exitCode, 0);
    const QByteArray index = read_file("www/deltas/index");
    ASSERT_EQ(parse_delta_index(index).size(), 1) << index.toStdString();
    const QString frame = "www/deltas/" + parse_delta_index(index)[0].file;
    // The inode is noted because a delta made again from the same files could have the same bytes;
    // the number shows that the old file itself was taken over.
    const ino_t frameInode = inode_of(frame);
    write_file("l.exe", "launcher");
    write_file("s.bat", "script");
    // https: an unsigned self-update is refused over plain http.
    const QStringList selfUpdate = {
        "publish",   "client", "www",        "--project", "velk",     "--patch-url", "https://127.0.0.1:1/",
        "--version", "31",     "--launcher", "l.exe",     "--script", "s.bat"};
    // Gives the number captured by the first match, or 0 when the phrase does not occur, so a row
    // may expect 0 whether the tool prints a zero or leaves the phrase out.
    const auto count = [](const QString& output, const QString& pattern) {
        const QRegularExpressionMatch m = QRegularExpression(pattern).match(output);
        return m.hasMatch() ? m.captured(1).toInt() : 0;
    };
    struct Case {
        const char* label;
        QStringList extra;
        // How many deltas are attempted, both announced by the dry run and done by the publish.
        // With no --previous it is 0: the replaced release already holds the client's current
        // files.
        int tried;
    };
    // The older client folder differs from the current client in the pack, its index, the
    // executable and the readme: four deltas to try, whatever is worth keeping.
    const std::vector<Case> cases = {
        {"self-update only", {}, 0},
        {"and an older client folder", {"--previous", "oldest"}, 4},
    };
    for (const Case& c : cases) {
        const ToolRun dry = patchtool(selfUpdate + c.extra + QStringList{"--dry-run"});
        ASSERT_EQ(dry.exitCode, 0) << c.label << "\n" << dry.output.toStdString();
        EXPECT_EQ(count(dry.output, "deltas to try: (\\d+)"), c.tried) << c.label << "\n"
                                                                       << dry.output.toStdString();
        EXPECT_EQ(count(dry.output, "deltas carried from the release being replaced: (\\d+)"), 1)
            << c.label << "\n"
            << dry.output.toStdString();
        EXPECT_TRUE(dry.output.contains("  carried  pack/root.kpk from ")) << dry.output.toStdString();

        const ToolRun real = patchtool(selfUpdate + c.extra);
        ASSERT_EQ(real.exitCode, 0) << c.label << "\n" << real.output.toStdString();
        // An attempt ends either as a delta that is kept or as one that saves too little, so the
        // two counts together must equal what the dry run announced.
        EXPECT_EQ(count(real.output, "deltas: (\\d+) made") + count(real.output, "(\\d+) not worth having"),
                  c.tried)
            << c.label << "\n"
            << real.output.toStdString();
        EXPECT_EQ(count(real.output, "(\\d+) carried from the release being replaced"), 1)
            << c.label << "\n"
            << real.output.toStdString();
        // The frame is the same file, and its line is still in the index.
        EXPECT_EQ(inode_of(frame), frameInode) << c.label;
        // The saved index is looked for as one piece inside the new one, which may have gained
        // lines for the older client folder. The second round runs over the first round's release,
        // so the delta is carried twice.
        EXPECT_TRUE(read_file("www/deltas/index").contains(index))
            << read_file("www/deltas/index").toStdString();
        const ToolRun verified = patchtool({"verify", "www", "--previous", "www1", "--previous", "oldest"});
        EXPECT_EQ(verified.exitCode, 0) << c.label << "\n" << verified.output.toStdString();
    }
    EXPECT_TRUE(read_file("www/patchlist").startsWith("Version\t31\n"));
}

TEST_F(DeltaTest, VerifyFindsBrokenDeltas) {
    ASSERT_EQ(publish({"--previous", "www1"}).exitCode, 0);
    const QVector<DeltaLine> index = parse_delta_index(read_file("www/deltas/index"));
    ASSERT_EQ(index.size(), 1);
    const QString frame = "www/deltas/" + index[0].file;
    const std::vector<Damage> damages = {
        {"frame damaged",
         [&](const QString&) {
             QByteArray z = read_file(frame);
             // Flips one bit in the middle and leaves the size alone, so the damage can be found
             // by reading the delta and not by its length.
             z[z.size() / 2] = static_cast<char>(z[z.size() / 2] ^ 0x40);
             write_file(frame, z);
         }},
        {"frame missing", [&](const QString&) { QFile::remove(frame); }},
        {"frame of another file", [&](const QString&) { write_file(frame, read_file("www/deltas/index")); }},
        {"index leads elsewhere",
         [&](const QString&) {
             // Points the line at a CRC that the patch list does not have for the pack, while the
             // delta file itself stays intact.
             write_file("www/deltas/index",
                        read_file("www/deltas/index").replace(index[0].newCrc.toUtf8(), "0badc0de"));
         }},
        {"malformed index line",
         [&](const QString&) { write_file("www/deltas/index", "pack/root.kpk\tzz\n"); }},
    };
    // The rows damage www itself, because frame was built with that path. Each round puts www back
    // from this copy and checks that it passes before the damage is done.
    QProcess::execute("cp", {"-r", "www", "pristine"});
    for (const Damage& d : damages) {
        QDir("www").removeRecursively();
        ASSERT_EQ(QProcess::execute("cp", {"-r", "pristine", "www"}), 0);
        ASSERT_EQ(patchtool({"verify", "www", "--previous", "www1"}).exitCode, 0) << d.label;
        d.apply("www");
        EXPECT_EQ(patchtool({"verify", "www", "--previous", "www1"}).exitCode, 1) << d.label;
    }
}

}  // namespace

// With release folders each release's files stay where its list points while later releases are
// published: a launcher, mirror or cache holding the first list still gets exactly its files.
TEST_F(PublishTest, ReleaseFoldersNeverChangeUnderAServedList) {
    ASSERT_EQ(patchtool({"keygen", "ops"}).exitCode, 0);
    httplib::Server server;
    const int port = server.bind_to_any_port("127.0.0.1");
    const QString url = QString("http://127.0.0.1:%1/velk/").arg(port);
    ASSERT_TRUE(QDir().mkpath("www") && QDir().mkpath("first"));
    // Two paths on one server: /velk/ is the live release folder, which each publish changes, and
    // /first/ holds the first list by itself, as a launcher that fetched it earlier would.
    ASSERT_TRUE(server.set_mount_point("/velk/", "www"));
    ASSERT_TRUE(server.set_mount_point("/first/", "first"));
    std::thread serving([&] { server.listen_after_bind(); });
    while (!server.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const auto publish_folders = [&] {
        const ToolRun r = patchtool({"publish", "client", "www", "--project", "velk", "--patch-url", url,
                                     "--key", "ops.key", "--release-folders"});
        EXPECT_EQ(r.exitCode, 0) << r.output.toStdString();
    };
    // Reads the address that the list sends launchers to. take_reserved needs a list it may
    // change, so the parsed copy is not const, and a missing entry gives an empty text that
    // matches none of the expected URLs.
    const auto patch_url = [](const QString& listFile) {
        PatchList list = parse_patch_list(QString::fromUtf8(read_file(listFile)));
        return take_reserved(list, "PatchUrl").value_or(QString());
    };

    write_file("client/pack/root.kpk", noise(300000, 1));
    publish_folders();
    // The list's PatchUrl is the given URL with the release's own folder added, r1 for release 1.
    // The list and its signature files stay at the top, where their address does not change.
    EXPECT_EQ(patch_url("www/patchlist"), url + "r1/");
    // The first list as a launcher holds it, served beside the release for verify to follow.
    for (const char* f : {"patchlist", "patchlist.manifest", "patchlist.manifest.sig", "release.json"})
        ASSERT_TRUE(QFile::copy(QString("www/") + f, QString("first/") + f)) << f;
    // Bytes and inodes of release 1 are noted to show two things later: its folder is left alone,
    // and later releases take unchanged files over from it.
    QMap<QString, QByteArray> firstBytes;
    QMap<QString, ino_t> firstInodes;
    for (const QString& f : files_under("www/r1")) {
        firstBytes[f] = read_file("www/r1/" + f);
        firstInodes[f] = inode_of("www/r1/" + f);
    }

    write_file("client/pack/root.kpk", noise(300000, 1).replace(5000, 4, "NEW!"));
    write_file("client/readme.txt", "hello again\n");
    publish_folders();
    EXPECT_EQ(patch_url("www/patchlist"), url + "r2/");
    EXPECT_EQ(QDir("www").entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
              (QStringList{"patchlist", "patchlist.manifest", "patchlist.manifest.sig", "r1", "r2",
                           "release.json"}));
    EXPECT_EQ(files_under("www/r1"), firstBytes.keys());
    for (const QString& f : firstBytes.keys()) {
        EXPECT_EQ(read_file("www/r1/" + f), firstBytes[f]) << f.toStdString();
        EXPECT_EQ(inode_of("www/r1/" + f), firstInodes[f]) << f.toStdString();
    }
    // The same inode in r1 and r2 means one file with two names. An unchanged file costs no space
    // in a new release, but writing into it in place would change the older release as well; a
    // changed file has to be a new file.
    for (const char* kept : {"bin/game.exe.bz", "lib/net.dll.bz", "pack/root.kix", ".hidden"})
        EXPECT_EQ(inode_of(QString("www/r2/") + kept), firstInodes[kept]) << kept;
    EXPECT_EQ(read_file("www/r2/readme.txt"), "hello again\n");
    EXPECT_EQ(bunzip("www/r2/pack/root.kpk.bz"), read_file("client/pack/root.kpk"));
    ASSERT_EQ(parse_delta_index(read_file("www/r2/deltas/index")).size(), 1);

    // The three targets are the folder, the served current list, and the first list, whose
    // PatchUrl still leads to r1. The last one passes because r1 was kept whole while the release
    // beside it moved on.
    for (const QStringList& target : {QStringList{"www"}, QStringList{url},
                                      QStringList{"http://127.0.0.1:" + QString::number(port) + "/first/"}}) {
        const ToolRun verified = patchtool(QStringList{"verify"} + target + QStringList{"--key", "ops.pub"});
        EXPECT_EQ(verified.exitCode, 0) << target[0].toStdString() << "\n" << verified.output.toStdString();
    }

    // The two releases before the current one stay; older folders go.
    publish_folders();
    publish_folders();
    // These are releases 3 and 4. With 4 current, 3 and 2 are the two before it, so r1 is the
    // folder that goes.
    EXPECT_EQ(QDir("www").entryList(QDir::Dirs | QDir::NoDotAndDotDot), (QStringList{"r2", "r3", "r4"}));
    EXPECT_EQ(patch_url("www/patchlist"), url + "r4/");
    // game.exe has not changed since release 1, so r4 still has that very file. Removing r1 took
    // away one of its names and not the file.
    EXPECT_EQ(inode_of("www/r4/bin/game.exe.bz"), firstInodes["bin/game.exe.bz"]);
    EXPECT_EQ(patchtool({"verify", "www", "--key", "ops.pub"}).exitCode, 0);
    server.stop();
    serving.join();
}
