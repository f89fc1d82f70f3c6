// What a stopped run keeps of a body cut short, and what the next start hands on or sweeps: the
// record is untrusted and read strictly; only a record and part that can be continued stay.
#include "patcher/disk/kept_part.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>

#include "config/temporaries.h"
#include "test_support.h"

namespace {

// Builds the record the tests vary: a name with a non-ASCII letter and spaces, so its bytes and
// the percent-encoded URL differ, and a quoted validator whose four bytes read 22 76 31 22 in hex.
// The rows below search for that hex text, so a change here must be carried into them.
KeptPart sample_part() {
    KeptPart p;
    p.name = QString::fromUtf8("pack/l\xC3\xA9ggimi con spazi.kpk.bz");
    p.url = "http://127.0.0.1:8080/pack/l%C3%A9ggimi%20con%20spazi.kpk.bz";
    p.validator = "\"v1\"";
    p.crc = "0a1b2c3d";
    p.size = 5000;
    p.tag = "Ab12Cd";
    return p;
}

// Lists the current folder, then pack/ with its prefix, each sorted by name and hidden files
// included, so that a leftover of any kind shows up in the comparison.
QStringList files_here() {
    QStringList out;
    for (const QString& f : QDir(".").entryList(QDir::Files | QDir::Hidden, QDir::Name)) out << f;
    for (const QString& f : QDir("pack").entryList(QDir::Files | QDir::Hidden, QDir::Name))
        out << "pack/" + f;
    return out;
}

}  // namespace

TEST(KeptPart, TheRecordReadsBackOnlyAsWritten) {
    const KeptPart p = sample_part();
    const QByteArray good = format_kept_part(p);
    const auto back = parse_kept_part(good);
    ASSERT_TRUE(back);
    EXPECT_EQ(back->name, p.name);
    EXPECT_EQ(back->url, p.url);
    EXPECT_EQ(back->validator, p.validator);
    EXPECT_EQ(back->crc, p.crc);
    EXPECT_EQ(back->size, 5000);
    EXPECT_EQ(back->tag, "Ab12Cd");
    // A record without a signed checksum and size is valid too: the crc stays absent and the size
    // stays -1, and neither may come back as a real value.
    KeptPart unsigned_ = p;
    unsigned_.crc.reset();
    unsigned_.size = -1;
    const auto plain = parse_kept_part(format_kept_part(unsigned_));
    ASSERT_TRUE(plain);
    EXPECT_FALSE(plain->crc);
    EXPECT_EQ(plain->size, -1);

    // Edits a copy of the good record. If `from` no longer occurred, the copy would still parse
    // and its row would fail, so an outdated pattern cannot pass unnoticed.
    auto with = [&](const char* from, const QByteArray& to) { return QByteArray(good).replace(from, to); };
    QList<QByteArray> lines = good.split('\n');
    std::swap(lines[1], lines[2]);
    const QByteArray swapped = lines.join('\n');
    // Each row breaks one rule. The 19-digit size would still fit a signed 64-bit number, so the
    // digit limit itself is what refuses it. The explicit length 11 keeps the NUL and the x after
    // "size 5000"; without it the text would end at the NUL and equal the good one. "resume" has
    // the six characters of a tag, but it is the word that marks the record's own file name.
    const std::pair<const char*, QByteArray> bad[] = {
        {"empty", ""},
        {"no last newline", good.chopped(1)},
        {"crlf", QByteArray(good).replace("\n", "\r\n")},
        {"other magic", with("launcher-part 1", "launcher-part 2")},
        {"a line more", good + "x\n"},
        {"fields swapped", swapped},
        {"upper-case hex", with("validator 22763122", "validator 2276312A")},
        {"odd hex", with("\nvalidator 22763122", "\nvalidator 2276312")},
        {"no validator", with("\nvalidator 22763122", "\nvalidator ")},
        {"validator with a line break", with("\nvalidator 22763122", "\nvalidator 220d0a22")},
        {"crc too short", with("crc 0a1b2c3d", "crc 0a1b2c3")},
        {"crc upper-case", with("crc 0a1b2c3d", "crc 0A1B2C3D")},
        {"size signed", with("size 5000", "size -5000")},
        {"size with a zero first", with("size 5000", "size 05000")},
        {"size past 18 digits", with("size 5000", "size 1234567890123456789")},
        {"size with a NUL and more after it", with("size 5000", QByteArray("size 5000\0x9", 11))},
        {"tag too long", with("tag Ab12Cd", "tag Ab12Cde")},
        {"tag of the record", with("tag Ab12Cd", "tag resume")},
        {"tag with a dot", with("tag Ab12Cd", "tag Ab.2Cd")},
        {"name not UTF-8", with("\nname ", "\nname ff")},
        {"name with a NUL", with("\nname ", "\nname 00")},
        {"past the bound", good + QByteArray(KEPT_PART_MAX_BYTES, 'x')},
    };
    for (const auto& [what, bytes] : bad) EXPECT_FALSE(parse_kept_part(bytes)) << what;
    // A name as long as a record can hold is refused beyond its own bound.
    KeptPart huge = p;
    huge.name = QString(1500, 'a');
    EXPECT_FALSE(parse_kept_part(format_kept_part(huge)));
}

// At a start, a dead run's record with its part is handed to this run (renamed to its names);
// a record that does not parse, names no part, or whose part is larger than the file may be, is
// swept with its part, one name each.
TEST(KeptPart, TheStartKeepsWhatCanBeContinuedAndSweepsTheRest) {
    ScratchDir dir;
    QDir().mkpath("pack");
    const QString dead = "bbbbbbbb";
    KeptPart p = sample_part();
    // The record keeps the served name with .bz, while its files are named after pack/good.kpk.
    // The part holds 3000 of 5000 bytes, so it can be continued.
    p.name = "pack/good.kpk.bz";
    write_file(kept_part_record("pack/good.kpk", dead), format_kept_part(p));
    write_file(kept_part_prefix("pack/good.kpk", dead, "Ab12Cd"), QByteArray(3000, 'g'));
    write_file(kept_part_record("pack/garbage.kpk", dead), "launcher-part 1\nname zz\n");
    write_file(kept_part_prefix("pack/garbage.kpk", dead, "Ab12Cd"), "g");
    KeptPart large = p;
    large.name = "pack/large.kpk";
    // The part is 101 bytes against a size of 100: one byte too many is enough to sweep both.
    large.size = 100;
    write_file(kept_part_record("pack/large.kpk", dead), format_kept_part(large));
    write_file(kept_part_prefix("pack/large.kpk", dead, "Ab12Cd"), QByteArray(101, 'l'));
    KeptPart lost = p;
    lost.name = "pack/lost.kpk";
    write_file(kept_part_record("pack/lost.kpk", dead), format_kept_part(lost));
    write_file("pack/huge.kpk." + dead + ".resume.patching", QByteArray(KEPT_PART_MAX_BYTES + 1, 'x'));

    const Sweep sweep = sweep_temporaries(
        QDir::currentPath(), [](const QString&) { return false; }, adopt_kept_part);
    // `kept` gives the name found on disk, with the dead run's id; the listing further down shows
    // the new name.
    EXPECT_EQ(sweep.kept, QStringList{"pack/good.kpk." + dead + ".resume.patching"});
    QStringList removed = sweep.removed;
    removed.sort();
    EXPECT_EQ(
        removed,
        QStringList(
            {"pack/garbage.kpk." + dead + ".Ab12Cd.patching", "pack/garbage.kpk." + dead + ".resume.patching",
             "pack/huge.kpk." + dead + ".resume.patching", "pack/large.kpk." + dead + ".Ab12Cd.patching",
             "pack/large.kpk." + dead + ".resume.patching", "pack/lost.kpk." + dead + ".resume.patching"}));
    EXPECT_TRUE(sweep.failed.isEmpty());
    const QString mine = own_run_id();
    EXPECT_EQ(files_here(), QStringList({"pack/good.kpk." + mine + ".prefix.patching",
                                         "pack/good.kpk." + mine + ".resume.patching"}));
    const auto handed = read_kept_part("pack/good.kpk");
    ASSERT_TRUE(handed);
    // The tag changes from Ab12Cd to the fixed word in the part's new name, so the record still
    // leads to its part.
    EXPECT_EQ(handed->tag, "prefix");
    EXPECT_EQ(handed->validator, p.validator);
    EXPECT_EQ(read_file(kept_part_prefix("pack/good.kpk", mine, "prefix")), QByteArray(3000, 'g'));

    // A client completed without it: nothing of it stays.
    remove_unused_kept_parts();
    EXPECT_EQ(files_here(), QStringList());
}
