/*
 * Pins down which file names the launcher accepts, why it refuses the others, and how a name is
 * made fit for a log line. Single names go through name_verdict together with the launcher's own
 * file names, which launcher_files gathers. Lists of names go through a NameTable, whose admit
 * calls must come in list order because a verdict can depend on the names admitted before it. The
 * tests are tables of input and expected result.
 */
#include "patcher/release/names.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/projects.h"

namespace {

// Turns a verdict into words so that a failed comparison can be read. There is no default case, so
// a compiler that warns about unhandled enumerators points here when a verdict is added.
const char* verdict_name(NameVerdict v) {
    switch (v) {
        case NameVerdict::Ok:
            return "Ok";
        case NameVerdict::Empty:
            return "Empty";
        case NameVerdict::TooLong:
            return "TooLong";
        case NameVerdict::OutsideClient:
            return "OutsideClient";
        case NameVerdict::ControlCharacter:
            return "ControlCharacter";
        case NameVerdict::BidiControl:
            return "BidiControl";
        case NameVerdict::WindowsCharacter:
            return "WindowsCharacter";
        case NameVerdict::DeviceName:
            return "DeviceName";
        case NameVerdict::TrailingDotOrSpace:
            return "TrailingDotOrSpace";
        case NameVerdict::LauncherFile:
            return "LauncherFile";
        case NameVerdict::PackedName:
            return "PackedName";
        case NameVerdict::ShortNameAlias:
            return "ShortNameAlias";
        case NameVerdict::IgnorableCharacter:
            return "IgnorableCharacter";
        case NameVerdict::ComponentTooLong:
            return "ComponentTooLong";
        case NameVerdict::TrailingSeparator:
            return "TrailingSeparator";
        case NameVerdict::LauncherTemporary:
            return "LauncherTemporary";
        case NameVerdict::SameFileAsEarlier:
            return "SameFileAsEarlier";
        case NameVerdict::FileAndFolder:
            return "FileAndFolder";
    }
    return "?";
}

// One name judged on its own. SameFileAsEarlier and FileAndFolder have no case of this kind, since
// they depend on names admitted earlier and need a NameTable.
struct NameCase {
    QString name;
    NameVerdict verdict;
};

// Only the log and lock names are passed in. The launcher executables, drovan.cfg and the
// temporary patch files that the tests also expect come from launcher_files itself.
QStringList velk_files() {
    return launcher_files(QStringLiteral("patch.log"), QStringLiteral("velk.lock"));
}

// `length` characters in components of 254 characters.
QString path_of_length(int length, QChar c) {
    // For 1024 the loop adds four folders of 254 characters and a slash, 4 x 255 = 1020, and stops
    // because 1020 + 255 is not below 1024.
    QString path;
    while (path.size() + 255 < length) path += QString(254, c) + '/';
    // For a positive length 1 to 255 characters remain, so the path neither ends in a slash nor
    // has too long a last component; for 1024 the remainder is 4.
    return path + QString(length - path.size(), c);
}

// Some names break more than one rule, so the table also fixes which verdict wins. A name of 1025
// characters without a slash is TooLong, not ComponentTooLong; "... /a" is OutsideClient, not
// TrailingDotOrSpace; "patch.log.bz" is LauncherFile, not PackedName. Reordering the checks in
// name_verdict can fail these cases.
TEST(Names, Verdicts) {
    using V = NameVerdict;
    // Limits are tested on both sides: 1024 and 1025 for the whole name, 255 and 256 for a
    // component. They count UTF-16 units, not bytes: 1024 times U+4E2D is 3072 bytes in UTF-8 and
    // still passes, while 128 emoji of two units each make 256 and fail. The name holding a zero
    // byte is given its length, 12, because a plain C string would end at the zero and test "nul"
    // instead.
    const std::vector<NameCase> cases = {
        {"a.txt", V::Ok},
        {"dir/sub/a.txt", V::Ok},
        {"dir\\a.txt", V::Ok},
        {"./a.txt", V::Ok},
        {"a..b.txt", V::Ok},
        {"...a", V::Ok},
        {".hidden", V::Ok},
        {"l\u00e9ggimi e spazio.txt", V::Ok},
        {"console.txt", V::Ok},  // only the exact device names
        {"COM10.txt", V::Ok},
        {"logs/patch.log", V::Ok},  // the launcher's files live at the top only
        {"patch.log.old", V::Ok},
        {path_of_length(1024, 'n'), V::Ok},
        {QString(255, 'n') + "/" + QString(255, 'n'), V::Ok},
        {"backup~old.txt", V::Ok},
        {"a~1b.txt", V::Ok},
        {"notes.bz2", V::Ok},
        {"a.bz.txt", V::Ok},
        {"a.patching", V::Ok},
        {"a.b.patching", V::Ok},
        {path_of_length(1024, QChar(0x4e2d)), V::Ok},

        {"", V::Empty},
        {QString(1025, 'n'), V::TooLong},
        {QString(50 * 1024 * 1024, 'n'), V::TooLong},

        {"/abs", V::OutsideClient},
        {"\\abs", V::OutsideClient},
        {"C:/x", V::OutsideClient},
        {"z:x", V::OutsideClient},
        {"..", V::OutsideClient},
        {"../a", V::OutsideClient},
        {"a/..", V::OutsideClient},
        {"a/../b", V::OutsideClient},
        {"a\\..\\b", V::OutsideClient},
        {"... /a", V::OutsideClient},
        {"a/.. ", V::OutsideClient},

        {QString::fromUtf8("nul\0byte.txt", 12), V::ControlCharacter},
        {"line\rbreak.txt", V::ControlCharacter},
        {"new\nline.txt", V::ControlCharacter},
        {"tab\t.txt", V::ControlCharacter},
        {"esc\x1b[31m.txt", V::ControlCharacter},
        {"del\x7f.txt", V::ControlCharacter},
        {QString("txt") + QChar(0x202e) + "exe.bat", V::BidiControl},
        {QString("a") + QChar(0x2067) + "b", V::BidiControl},
        {QString("a") + QChar(0x200f), V::BidiControl},
        {QString("a") + QChar(0x061c), V::BidiControl},

        {"a<b", V::WindowsCharacter},
        {"a>b", V::WindowsCharacter},
        {"dir/a:stream", V::WindowsCharacter},
        {"a\"b", V::WindowsCharacter},
        {"a|b", V::WindowsCharacter},
        {"what?", V::WindowsCharacter},
        {"*.txt", V::WindowsCharacter},

        {"CON", V::DeviceName},
        {"nul.txt", V::DeviceName},
        {"dir/Aux.tar.gz", V::DeviceName},
        {"prn", V::DeviceName},
        {"COM1", V::DeviceName},
        {"lpt9.log", V::DeviceName},
        {"COM0", V::DeviceName},
        {QString("COM") + QChar(0x00b9), V::DeviceName},
        {"NUL .txt", V::DeviceName},
        {"conin$", V::DeviceName},
        {"CON/inside.txt", V::DeviceName},

        {"name.", V::TrailingDotOrSpace},
        {"name ", V::TrailingDotOrSpace},
        {"dir./a.txt", V::TrailingDotOrSpace},

        {"patch.log", V::LauncherFile},
        {"PATCH.LOG", V::LauncherFile},
        {"./patch.log", V::LauncherFile},
        {"patch.previous.log", V::LauncherFile},  // the run before's log, kept at each start
        {"drovan.cfg", V::LauncherFile},
        {"velk.lock", V::LauncherFile},
        {"VelkDvn.exe", V::LauncherFile},
        {"ClassicDvn.exe", V::LauncherFile},  // every project's launcher
        {"quorvane.exe", V::LauncherFile},
        {"newpatch.exe", V::LauncherFile},
        {"newpatch.bat", V::LauncherFile},
        {"patch.log.bz", V::LauncherFile},  // unpacked into patch.log
        {"VelkDvn.exe.bz", V::LauncherFile},

        // The check would look the name up without ".bz", find nothing and check nothing.
        {"notes.txt.bz", V::PackedName},
        {"drovanclient.exe.bz", V::PackedName},
        {"dir/data.BZ", V::PackedName},
        // Short names Windows may have given another file, the launcher's own included.
        {"VELKDV~1.EXE", V::ShortNameAlias},
        {"PROGRA~12", V::ShortNameAlias},
        {"dir/DATA~3.TXT", V::ShortNameAlias},
        {"LONGNA~1/a.txt", V::ShortNameAlias},
        // Invisible: "patch.log" followed by a zero-width space reads as the log.
        {QString("patch.log") + QChar(0x200b), V::IgnorableCharacter},
        {QString("a") + QChar(0x00ad) + "b.txt", V::IgnorableCharacter},
        {QString(QChar(0xfeff)) + "a.txt", V::IgnorableCharacter},
        {QString("a") + QChar(0x2060) + ".txt", V::IgnorableCharacter},
        {QString("a") + QChar(0xfe0f) + ".txt", V::IgnorableCharacter},
        {QString("a") + QString::fromUcs4(U"\U000E0041") + ".txt", V::IgnorableCharacter},
        // Windows holds 255 UTF-16 units in a component.
        {QString(256, 'n'), V::ComponentTooLong},
        {"dir/" + QString(256, 'n') + "/a.txt", V::ComponentTooLong},
        {QString(128, QChar(0xd83d)).replace(QChar(0xd83d), QStringLiteral("\U0001F600")),
         V::ComponentTooLong},
        // A folder, not a file: writing it ended the run.
        {"sub/", V::TrailingSeparator},
        {"sub\\", V::TrailingSeparator},
        {"sub/.", V::TrailingSeparator},
        // What every start removes.
        {"pack/a.kpk.Ab3dE9.patching", V::LauncherTemporary},
        {"x.k3J9aQ.PATCHING/a.txt", V::LauncherTemporary},
    };
    const QStringList own = velk_files();
    for (const auto& c : cases) {
        const NameVerdict got = name_verdict(c.name, own);
        // The name is escaped in the message because the table holds control characters and one
        // name of 50 MB.
        EXPECT_STREQ(verdict_name(got), verdict_name(c.verdict)) << escaped_for_log(c.name).toStdString();
        // Uses the verdict obtained, not the one expected, so the rule that Ok alone has no reason
        // text is checked even when the verdict is wrong.
        EXPECT_EQ(verdict_reason(got).isEmpty(), got == NameVerdict::Ok) << verdict_name(got);
    }
}

// Windows stores names that differ in letter case or in the composition of accents as one file:
// a second such entry would overwrite the first after its check.
TEST(Names, ASecondNameForTheSameFileIsRefused) {
    struct Case {
        QStringList names;
        QList<NameVerdict> verdicts;
    };
    using V = NameVerdict;
    // One code point, U+00E9, against e followed by the combining accent U+0301 in the next line:
    // they display alike but are different strings.
    const QString composed = QString::fromUtf8("\u00e9.txt");
    const QString decomposed = QString::fromUtf8("e\u0301.txt");
    // A folder counts as taken through the files in it: admitting "a/b/c.txt" also takes "a/b", so
    // "A/B" is then refused as a file. Two files sharing a folder are no clash, and "ab" has
    // nothing to do with the folder "a".
    const std::vector<Case> cases = {
        {{"data.txt", "Data.txt", "DATA.TXT"}, {V::Ok, V::SameFileAsEarlier, V::SameFileAsEarlier}},
        {{composed, decomposed}, {V::Ok, V::SameFileAsEarlier}},
        {{decomposed, QString::fromUtf8("\u00c9.TXT")}, {V::Ok, V::SameFileAsEarlier}},
        {{"dir/a.txt", "DIR\\A.txt", "./dir/a.txt"}, {V::Ok, V::SameFileAsEarlier, V::SameFileAsEarlier}},
        {{"\u03a9mega.txt", "\u03c9MEGA.txt"}, {V::Ok, V::SameFileAsEarlier}},
        {{"a.txt", "a.txt.old", "b/a.txt"}, {V::Ok, V::Ok, V::Ok}},
        // NTFS upper-cases each character on its own: dotless and dotted i are both "I".
        {{"ı.pak", "i.pak", "I.PAK"}, {V::Ok, V::SameFileAsEarlier, V::SameFileAsEarlier}},
        {{"dır/a.txt", "DIR/a.txt"}, {V::Ok, V::SameFileAsEarlier}},
        {{"ſtop.txt", "stop.txt"}, {V::Ok, V::SameFileAsEarlier}},  // long s
        // A file and a folder of one name: one of them could not be written.
        {{"clash", "clash/inner.txt"}, {V::Ok, V::FileAndFolder}},
        {{"clash/inner.txt", "clash"}, {V::Ok, V::FileAndFolder}},
        {{"a/b/c.txt", "A/B"}, {V::Ok, V::FileAndFolder}},
        {{"ı/x.txt", "I"}, {V::Ok, V::FileAndFolder}},
        {{"a/b.txt", "a/c.txt", "ab"}, {V::Ok, V::Ok, V::Ok}},
        // A refused name takes no place: the later, valid one is the file.
        {{"a.txt ", "a.txt"}, {V::TrailingDotOrSpace, V::Ok}},
    };
    for (const Case& c : cases) {
        // A table remembers what it admitted, so each case needs a new one. With a shared table,
        // the "a.txt" of an earlier case would turn the valid "a.txt" of the last case into
        // SameFileAsEarlier.
        NameTable table(velk_files());
        for (int i = 0; i < c.names.size(); ++i)
            EXPECT_STREQ(verdict_name(table.admit(c.names[i])), verdict_name(c.verdicts[i]))
                << c.names.join(" | ").toStdString() << " at " << i;
    }
    // The table of single names has no case for these two verdicts, so their reason texts are
    // checked here.
    EXPECT_FALSE(verdict_reason(V::SameFileAsEarlier).isEmpty());
    EXPECT_FALSE(verdict_reason(V::FileAndFolder).isEmpty());
}

TEST(Names, LauncherFilesComeFromTheConfiguration) {
    const QStringList own = velk_files();
    // Walks all projects, not just velk, so the executable of a project added to PROJECTS() is
    // covered without an edit here.
    for (const Project& p : PROJECTS()) EXPECT_TRUE(own.contains(p.executable_name)) << p.id.toStdString();
    EXPECT_TRUE(own.contains(Config::tempPatchFilePath));
    EXPECT_TRUE(own.contains(Config::tempPatchScriptPath));
    EXPECT_TRUE(own.contains("drovan.cfg"));
    EXPECT_FALSE(own.contains("ClassicDrovan.lock"));  // another project's lock is a client file
}

TEST(Names, EscapedForLog) {
    struct Case {
        QString text;
        QString escaped;
    };
    // The 300-character text keeps its first 200 characters, followed by its full length. In that
    // format the 50 MB text below takes 200 + 25 characters, as 52428800 has eight digits, which
    // is under the 300 allowed.
    const std::vector<Case> cases = {
        {"plain.txt", "plain.txt"},
        {"l\u00e9ggimi.txt", "l\u00e9ggimi.txt"},
        {"a\r\n2026-01-01\tCRITICAL", "a\\x0d\\x0a2026-01-01\\x09CRITICAL"},
        {"\x1b[2J", "\\x1b[2J"},
        {QString::fromUtf8("nul\0x", 5), "nul\\x00x"},
        {QString("txt") + QChar(0x202e) + "exe", "txt\\u202eexe"},
        {QString("a") + QChar(0x2028) + QChar(0x0085), "a\\u2028\\x85"},
        {QString(300, 'n'), QString(200, 'n') + "... (300 characters)"},
    };
    for (const auto& c : cases) EXPECT_EQ(escaped_for_log(c.text), c.escaped) << c.escaped.toStdString();
    // A 50 MB name costs a short line.
    EXPECT_LT(escaped_for_log(QString(50 * 1024 * 1024, 'n')).size(), 300);
}

}  // namespace
