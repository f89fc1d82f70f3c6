#include "patcher/names.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/projects.h"

namespace {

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
    }
    return "?";
}

struct NameCase {
    QString name;
    NameVerdict verdict;
};

QStringList velk_files() {
    return launcher_files(QStringLiteral("patch.log"), QStringLiteral("velk.lock"));
}

TEST(Names, Verdicts) {
    using V = NameVerdict;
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
        {QString(1024, 'n'), V::Ok},
        {QString(512, QChar(0x4e2d)) + QString(512, QChar(0x6587)), V::Ok},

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
    };
    const QStringList own = velk_files();
    for (const auto& c : cases) {
        const NameVerdict got = name_verdict(c.name, own);
        EXPECT_STREQ(verdict_name(got), verdict_name(c.verdict)) << escaped_for_log(c.name).toStdString();
        EXPECT_EQ(verdict_reason(got).isEmpty(), got == NameVerdict::Ok) << verdict_name(got);
    }
}

TEST(Names, LauncherFilesComeFromTheConfiguration) {
    const QStringList own = velk_files();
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
