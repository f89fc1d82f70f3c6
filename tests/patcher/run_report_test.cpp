// What the window shows of a run with several transfers: the total bar by bytes, the run's
// speed, the wording of a failure.
#include "patcher/run/run_report.h"

#include <gtest/gtest.h>

#include "config/config.h"
#include "config/projects.h"
#include "config/translations.h"
#include "patcher/run/report_arithmetic.h"

namespace {

using Clock = RunSpeed::Clock;
using std::chrono::milliseconds;

}  // namespace

// A queue of a 1 KiB index, a 90 MiB pack, a file of unknown size and a 9 MiB pack, fetched
// at once, installed in queue order.
TEST(QueueBytes, TotalBarFollowsBytesNotFiles) {
    constexpr qint64 MiB = 1024 * 1024;
    struct Step {
        const char* what;
        int file;
        enum { Size, Received, Installed } kind;
        qint64 bytes;
        int percent;
    };
    const Step steps[] = {
        {"nothing known yet", 0, Step::Received, 0, 0},
        {"the index's signed size", 0, Step::Size, 1024, 0},
        {"the big pack's length arrives", 1, Step::Size, 90 * MiB, 0},
        {"the small pack's length arrives", 3, Step::Size, 9 * MiB, 0},
        // Weights: 1 KiB + 90 MiB + 33 MiB (the mean, for the unknown) + 9 MiB.
        {"half the big pack", 1, Step::Received, 45 * MiB, 34},
        {"the small pack whole, not yet installed", 3, Step::Received, 9 * MiB, 40},
        {"the index installed", 0, Step::Installed, 0, 40},
        {"the unknown file's bytes count only once its size is known", 2, Step::Received, 30 * MiB, 40},
        // Its real size is far larger than the mean: the share done shrinks, the bar does not.
        {"the unknown file is large", 2, Step::Size, 400 * MiB, 40},
        {"the big pack done", 1, Step::Received, 90 * MiB, 40},
        {"the big pack installed", 1, Step::Installed, 0, 40},
        {"the large file mostly there", 2, Step::Received, 300 * MiB, 79},
        {"its last byte", 2, Step::Received, 400 * MiB, 99},
        {"installed", 2, Step::Installed, 0, 99},
        {"the last file installed", 3, Step::Installed, 0, 100},
    };
    QueueBytes total(4);
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        if (s.kind == Step::Size) total.setSize(s.file, s.bytes);
        if (s.kind == Step::Received) total.setReceived(s.file, s.bytes);
        if (s.kind == Step::Installed) total.setInstalled(s.file);
        EXPECT_EQ(total.percent(), s.percent);
    }
}

TEST(QueueBytes, OnlyTheLastInstallReachesAHundred) {
    // One file whose body is all there but not installed; then empty files and no sizes at all.
    QueueBytes one(1);
    one.setSize(0, 1000);
    one.setReceived(0, 1000);
    EXPECT_EQ(one.percent(), 99);
    one.setInstalled(0);
    EXPECT_EQ(one.percent(), 100);

    QueueBytes unknown(3);
    unknown.setReceived(0, 5000);
    EXPECT_EQ(unknown.percent(), 0);  // nothing to weigh it against
    unknown.setInstalled(0);
    EXPECT_EQ(unknown.percent(), 33);
    unknown.setInstalled(1);
    EXPECT_EQ(unknown.percent(), 66);
    unknown.setInstalled(1);  // told twice, counted once
    EXPECT_EQ(unknown.percent(), 66);
    unknown.setInstalled(2);
    EXPECT_EQ(unknown.percent(), 100);

    QueueBytes empty(2);
    empty.setSize(0, 0);
    empty.setSize(1, 0);
    empty.setInstalled(0);
    EXPECT_EQ(empty.percent(), 50);
}

TEST(RunSpeed, AllTransfersOverASlidingWindow) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + milliseconds(ms); };
    RunSpeed speed(t0);
    EXPECT_FALSE(speed.bytesPerSecond(t0).has_value());
    // Six transfers of 100 KiB/s each for two seconds, added as their pieces arrive.
    for (int ms = 100; ms <= 2000; ms += 100)
        for (int transfer = 0; transfer < 6; ++transfer) speed.add(10 * 1024, at(ms));
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(2000)), 600.0 * 1024);
    // The window is three seconds: a quiet second lowers the speed, a longer silence ends at 0.
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(3000)), 20 * 6 * 10 * 1024 / 3.0);
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(4000)), 10 * 6 * 10 * 1024 / 3.0);
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(5100)), 0.0);
    // A try that continues a 2 MiB part at 700 B/s adds only what it receives.
    for (int s = 6; s <= 9; ++s) speed.add(700, at(s * 1000));
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(9000)), 3 * 700 / 3.0);
}

// A pause is not time the run was slow: after it the speed and the time left read as before it,
// and the next bytes count from there.
TEST(RunSpeed, APauseIsLeftOut) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + milliseconds(ms); };
    RunSpeed speed(t0), unpaused(t0);
    for (int ms = 100; ms <= 2000; ms += 100) {
        speed.add(10 * 1024, at(ms));
        unpaused.add(10 * 1024, at(ms));
    }
    TimeLeft left, unpausedLeft;
    left.addSpeed(*speed.bytesPerSecond(at(2000)), at(2000));
    unpausedLeft.addSpeed(*unpaused.bytesPerSecond(at(2000)), at(2000));
    // Paused from 2 s to 62 s.
    speed.skip(milliseconds(60000));
    left.skip(milliseconds(60000));
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(62000)), *unpaused.bytesPerSecond(at(2000)));
    speed.add(10 * 1024, at(62100));
    unpaused.add(10 * 1024, at(2100));
    EXPECT_DOUBLE_EQ(*speed.bytesPerSecond(at(62100)), *unpaused.bytesPerSecond(at(2100)));
    left.addSpeed(50 * 1024, at(63000));
    unpausedLeft.addSpeed(50 * 1024, at(3000));
    EXPECT_DOUBLE_EQ(*left.seconds(1 << 20), *unpausedLeft.seconds(1 << 20));
}

TEST(SilenceWatch, ToldOnceAfterFiveSecondsWithoutAByte) {
    const Clock::time_point t0{};
    auto at = [&](int ms) { return t0 + milliseconds(ms); };
    SilenceWatch watch;
    EXPECT_FALSE(watch.due(at(60000)));  // nothing watched yet
    watch.start(at(0));
    EXPECT_FALSE(watch.due(at(4999)));
    EXPECT_TRUE(watch.due(at(5000)));
    EXPECT_FALSE(watch.due(at(9000)));   // said once
    EXPECT_TRUE(watch.heard(at(9500)));  // bytes again: the window says so
    EXPECT_FALSE(watch.heard(at(9600)));
    EXPECT_FALSE(watch.due(at(14000)));
    EXPECT_TRUE(watch.due(at(14600)));  // a second silence, counted from the last byte
    EXPECT_TRUE(watch.stop());
    EXPECT_FALSE(watch.due(at(30000)));
    watch.start(at(30000));
    EXPECT_FALSE(watch.stop());
}

TEST(RunSpeed, ShownAsWholeNumbersUpToKilobytes) {
    struct Case {
        double bytesPerSecond;
        const char* value;
        const char* unit;
    };
    const Case cases[] = {
        {0, "0", "B"},
        {933.7, "933", "B"},
        {1024, "1024", "B"},
        {1025, "1", "KB"},
        {99.9 * 1024, "99", "KB"},
        {1024.0 * 1024, "1024", "KB"},
        {2.47 * 1048576, "2.4", "MB"},
        {12.0 * 1048576, "12", "MB"},
        {-5, "0", "B"},
    };
    for (const Case& c : cases) {
        const SpeedText s = speed_text(c.bytesPerSecond);
        EXPECT_EQ(s.value, c.value) << c.bytesPerSecond;
        EXPECT_EQ(s.unit, c.unit) << c.bytesPerSecond;
    }
}

// The window's sentence is a table over the kind the failing part decided (the transfer, the
// file sink, the platform); no description is read.
TEST(FailureWords, EachKindReadsAsASentence) {
    Config::load(*find_project(QStringLiteral("pirune")));
    struct Case {
        FailureKind kind;
        const char* en;
        const char* de;
    };
    const Case cases[] = {
        {FailureKind::NotFound, "pack/a.epk could not be installed: not found on the server.",
         "pack/a.epk nicht installiert: nicht auf dem Server gefunden."},
        {FailureKind::Refused, "pack/a.epk could not be installed: the server refused it.",
         "pack/a.epk nicht installiert: vom Server abgelehnt."},
        {FailureKind::Busy, "pack/a.epk could not be installed: the server is busy.",
         "pack/a.epk nicht installiert: Server ausgelastet."},
        {FailureKind::TooSlow, "pack/a.epk could not be installed: too slow.",
         "pack/a.epk nicht installiert: zu langsam."},
        {FailureKind::Unreachable, "pack/a.epk could not be installed: the server cannot be reached.",
         "pack/a.epk nicht installiert: Server nicht erreichbar."},
        {FailureKind::NoRoom, "pack/a.epk could not be installed: no room on the disk.",
         "pack/a.epk nicht installiert: kein Platz auf der Festplatte."},
        {FailureKind::InUse, "pack/a.epk could not be installed: file in use by another program.",
         "pack/a.epk nicht installiert: in anderem Programm geöffnet."},
        {FailureKind::Mismatch, "pack/a.epk could not be installed: could not be verified.",
         "pack/a.epk nicht installiert: konnte nicht geprüft werden."},
        {FailureKind::CannotUnpack, "pack/a.epk could not be installed: could not be verified.",
         "pack/a.epk nicht installiert: konnte nicht geprüft werden."},
        {FailureKind::Interrupted, "pack/a.epk could not be installed: the download failed.",
         "pack/a.epk nicht installiert: Download fehlgeschlagen."},
        {FailureKind::Other, "pack/a.epk could not be installed: the download failed.",
         "pack/a.epk nicht installiert: Download fehlgeschlagen."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(static_cast<int>(c.kind));
        set_language_by_index(0);
        EXPECT_EQ(render_text(abort_sentence("pack/a.epk", c.kind)), QString::fromUtf8(c.en));
        set_language_by_index(5);
        EXPECT_EQ(render_text(abort_sentence("pack/a.epk", c.kind)), QString::fromUtf8(c.de));
    }
    set_language_by_index(2);
    EXPECT_EQ(render_text(retry_line(2, 5, "pack/a.epk", FailureKind::TooSlow)),
              QString::fromUtf8("Reîncercare (2 din 5)… pack/a.epk: prea lent"));
    set_language_by_index(0);
}

TEST(FailureWords, SingleLanguageBuildUsesTheFixedTexts) {
    Config::load(*find_project(QStringLiteral("velk")));
    EXPECT_EQ(render_text(abort_sentence("pack/a.vpk", FailureKind::NotFound)),
              "Impossibile installare pack/a.vpk: non trovato sul server.");
    EXPECT_EQ(render_text(retry_line(1, 5, "a.dll", FailureKind::InUse)),
              "Nuovo tentativo (1 di 5)... a.dll: file in uso da un altro programma");
}

TEST(StartTooltip, NamesTheButtonTheReadyTextRefersTo) {
    struct Case {
        const char* name;
        const char* tooltip;
        const char* shown;
    };
    const Case cases[] = {
        {"Start", "Start the game!", "Start the game!"},        {"Avvia", "Avvia il gioco", "Avvia il gioco"},
        {"Start", "Pornește jocul!", "Start: Pornește jocul!"}, {"Başlat", "Oyunu başlat!", "Oyunu başlat!"},
        {"Start", "Spustit hru!", "Start: Spustit hru!"},       {"Start", "Spiel starten!", "Spiel starten!"},
        {"Start", "Avvia il gioco", "Start: Avvia il gioco"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(start_tooltip(QString::fromUtf8(c.name), QString::fromUtf8(c.tooltip)),
                  QString::fromUtf8(c.shown));
}

TEST(ListFailure, TheSentenceFollowsWhatTheNetworkDid) {
    struct Case {
        std::optional<FailureKind> fetch;
        bool webPage;
        const char* key;
    };
    const Case cases[] = {
        {FailureKind::Unreachable, false, "msg_error_unreachable"},
        {FailureKind::TooSlow, false, "msg_error_no_answer"},
        {std::nullopt, true, "msg_error_not_patchlist"},
        {std::nullopt, false, "msg_error_patchlist"},
        {FailureKind::NotFound, false, "msg_error_patchlist"},
        {FailureKind::Refused, false, "msg_error_patchlist"},
    };
    for (const Case& c : cases) EXPECT_EQ(list_failure_key(c.fetch, c.webPage), c.key);

    const std::pair<QByteArray, bool> bodies[] = {
        {"<!DOCTYPE html><html></html>", true},
        {" \r\n\t<html>", true},
        {"\xEF\xBB\xBF<html>", true},
        {"Version\t30\r\n", false},
        {"data/<odd\t1\n", false},
        {"", false},
    };
    for (const auto& [body, page] : bodies) EXPECT_EQ(looks_like_web_page(body), page) << body.toStdString();
}

// Both lines' amounts: in the total's unit, cut rather than rounded (the part done never reads
// as the total too early); the time left in whole minutes, rounded up.
TEST(TimeLeft, TheTotalLinesWords) {
    Config::load(*find_project(QStringLiteral("pirune")));
    constexpr qint64 KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    set_language_by_index(0);
    const struct {
        qint64 done, total;
        const char* text;
    } amounts[] = {
        {1288490189, 3650722202, "1.2 of 3.4 GB"}, {0, 3 * GiB, "0 of 3 GB"},
        {3 * GiB - 1, 3 * GiB, "2.9 of 3 GB"},     {5 * MiB, 700 * MiB, "5 of 700 MB"},
        {300 * KiB, 900 * KiB, "300 of 900 KB"},   {2 * GiB, GiB, "1 of 1 GB"},
    };
    for (const auto& c : amounts) EXPECT_EQ(render_text(bytes_of_total(c.done, c.total)), c.text) << c.text;
    const struct {
        double seconds;
        const char* en;
        const char* de;
    } times[] = {
        {0, "less than a minute left", "noch unter einer Minute"},
        {59.9, "less than a minute left", "noch unter einer Minute"},
        {60, "1 min left", "noch 1 Min."},
        {61, "2 min left", "noch 2 Min."},
        {59 * 60 + 1, "1 h 0 min left", "noch 1 Std. 0 Min."},
        {3 * 3600 + 10 * 60, "3 h 10 min left", "noch 3 Std. 10 Min."},
    };
    for (const auto& c : times) {
        set_language_by_index(0);
        EXPECT_EQ(render_text(time_left_text(c.seconds)), QString::fromUtf8(c.en)) << c.seconds;
        set_language_by_index(5);
        EXPECT_EQ(render_text(time_left_text(c.seconds)), QString::fromUtf8(c.de)) << c.seconds;
    }
    set_language_by_index(0);
    EXPECT_EQ(render_text(left_line(GiB, 2 * GiB, 90.0)), "1 of 2 GB, 2 min left");
    EXPECT_EQ(render_text(left_line(GiB, 2 * GiB, std::nullopt)), "1 of 2 GB");
}

// The room a run needs before its first byte: it peaks at the file whose whole temporary comes on
// top of what the files before it grew or shrank, not at the sum of the new sizes.
TEST(RoomFirst, TheNeedPeaksAtOneFileOnTopOfWhatTheOnesBeforeItGrew) {
    constexpr qint64 R = 100;  // the reserve
    const struct {
        const char* what;
        std::vector<RoomNeed> files;  // {old size, new size}
        std::optional<qint64> needed;
    } cases[] = {
        {"nothing to fetch", {}, R},
        {"a new file", {{0, 40}}, 40 + R},
        {"replaced at its size, one at a time", {{30, 30}, {30, 30}, {30, 30}}, 30 + R},
        {"growth before a file adds to its need", {{10, 20}, {0, 30}}, 10 + 30 + R},
        {"a shrinking file makes room for the next", {{50, 10}, {0, 45}}, 10 + R},
        {"the largest need, not the last", {{30, 60}, {70, 1}}, 60 + R},
        {"a size not known before its body", {{0, 40}, {5, -1}}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(room_needed(c.files, R), c.needed) << c.what;
}

// Said in the volume's own units; the need rounded up and the free space cut down, so the two
// never read as enough.
TEST(RoomFirst, TheSentenceNeverReadsAsEnough) {
    Config::load(*find_project(QStringLiteral("pirune")));
    constexpr qint64 KiB = 1024, MiB = KiB * 1024, GiB = MiB * 1024;
    set_language_by_index(0);
    EXPECT_EQ(render_text(room_sentence(GiB + GiB / 5, GiB + GiB / 5 - 1)),
              "Not enough free space: the update needs 1.2 GB, 1.1 GB free.");
    EXPECT_EQ(render_text(room_sentence(105 * MiB, 100 * MiB)),
              "Not enough free space: the update needs 105 MB, 100 MB free.");
    EXPECT_EQ(render_text(room_sentence(3 * GiB + 1, 700 * KiB)),
              "Not enough free space: the update needs 3.1 GB, 700 KB free.");
    set_language_by_index(5);
    EXPECT_EQ(render_text(room_sentence(105 * MiB, 100 * MiB)),
              QString::fromUtf8("Nicht genug freier Speicher: Das Update braucht 105 MB, frei sind 100 MB."));
    set_language_by_index(0);
}

// The time left follows the run's speed, smoothed: one slow second moves it a little, a lasting
// change all the way; a run that stands still tells no time.
TEST(TimeLeft, FromTheRunsSpeedSmoothed) {
    const Clock::time_point t0{};
    TimeLeft t;
    EXPECT_FALSE(t.seconds(1000));
    t.addSpeed(1000, t0);
    EXPECT_DOUBLE_EQ(*t.seconds(60000), 60);
    t.addSpeed(100, t0 + std::chrono::seconds(1));
    EXPECT_GT(*t.seconds(60000), 60);
    EXPECT_LT(*t.seconds(60000), 90);
    for (int s = 2; s <= 60; ++s) t.addSpeed(100, t0 + std::chrono::seconds(s));
    EXPECT_NEAR(*t.seconds(60000), 600, 15);
    TimeLeft still;
    still.addSpeed(0, t0);
    EXPECT_FALSE(still.seconds(1));
}

// The total is known only once every file's size is; a body longer than its size counts its size.
TEST(QueueBytes, DoneOfTheTotalOnceEverySizeIsKnown) {
    QueueBytes b(3);
    b.setSize(0, 100);
    b.setSize(1, 200);
    b.setReceived(1, 80);
    EXPECT_FALSE(b.doneOfTotal());
    b.setSize(2, 50);
    b.setInstalled(0);
    EXPECT_EQ(b.doneOfTotal(), std::make_pair(qint64{180}, qint64{350}));
    b.setReceived(2, 500);
    EXPECT_EQ(b.doneOfTotal(), std::make_pair(qint64{230}, qint64{350}));
}

// What the version label's tooltip says once a run completed: a keyed edition's signed release
// and the day it was checked; otherwise the patch list's version.
TEST(InstalledRelease, SignedReleaseOrTheListsVersion) {
    Config::load(*find_project(QStringLiteral("pirune")));
    set_language_by_index(0);
    EXPECT_EQ(render_text(installed_release_text(31, 30, QDate(2026, 12, 18))),
              "Installed release 31 (checked 2026-12-18)");
    EXPECT_EQ(render_text(installed_release_text(std::nullopt, 30, QDate(2026, 12, 18))),
              "Installed client version 30");
    set_language_by_index(5);
    EXPECT_EQ(render_text(installed_release_text(31, 30, QDate(2026, 12, 18))),
              QString::fromUtf8("Installierte Version 31 (geprüft am 2026-12-18)"));
    set_language_by_index(0);
}
