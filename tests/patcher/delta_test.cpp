/*
 * Checks how binary deltas are found and applied: the index text is parsed into lines, a line is
 * looked up by file name, local fingerprint and listed fingerprint, and DeltaFileSink rebuilds the
 * new file from the old one plus a zstd frame. The apply tests build their frames with make_delta,
 * most of them from the shared OLD and NEW buffers, and put the old copy on disk first, because
 * the sink reads it as reference and replaces it on success. A sink is driven in a fixed order:
 * options, begin, writes, then install, or finish, sync and commit one by one. Refusals must leave
 * the old file untouched, so most tests check both the error text and the target's bytes.
 */
#include <gtest/gtest.h>
#include <sodium.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <limits>
#include <vector>

#include "delta_frames.h"
#include "patcher/disk/delta_file_sink.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/file_sink.h"
#include "patcher/disk/flusher.h"
#include "patcher/release/delta_index.h"
#include "test_support.h"

namespace {

const QByteArray OLD = noise(3 << 20, 1);
// Covers three kinds of edit. The replacement keeps its length, so offsets up to 2000000 stay put;
// the insertion shifts what follows by 5000; the rest is new at the end. NEW is thus 3145728 +
// 5000 + 200000 = 3350728 bytes, of which 65536 + 5000 + 200000 = 270536 are not in OLD.
QByteArray changed() {
    QByteArray next = OLD;
    next.replace(100000, 65536, noise(65536, 2));
    next.insert(2000000, noise(5000, 3));
    next.append(noise(200000, 4));
    return next;
}
// Must stay below OLD: both are initialised at start-up in the order they are defined here, and
// changed() copies OLD.
const QByteArray NEW = changed();

}  // namespace

TEST(DeltaIndex, LinesTable) {
    // The BOM has a string literal of its own because a hex escape takes in every hex digit that
    // follows: written together, the "a" of "a.kpk" would become part of the last escape.
    const QByteArray body =
        "\xEF\xBB\xBF"
        "a.kpk\t0000000a\t0000000b\ta.kpk.1\r\n"             // kept, BOM and CR dropped
        "sub/b.kix\t00000001\t00000002\tsub/b.kix.from-1\n"  // kept, subfolders
        "short\t00000001\t00000002\n"                        // three fields
        "sized\t00000001\t00000002\tx\t12345\n"              // kept, the result's size
        "long\t00000001\t00000002\tx\textra\n"               // a fifth field that is no size
        "minus\t00000001\t00000002\tx\t-1\n"                 // a negative size
        "six\t00000001\t00000002\tx\t1\t2\n"                 // six fields
        "upper\t0000000A\t00000002\tx\n"                     // fingerprint not lower case
        "seven\t0000001\t00000002\tx\n"                      // seven digits
        "up\t00000001\t00000002\t../x\n"                     // leaves deltas/
        "abs\t00000001\t00000002\t/x\n"                      // absolute
        "back\t00000001\t00000002\ta\\x\n"                   // backslash
        "drive\t00000001\t00000002\tc:x\n"                   // drive
        "dot\t00000001\t00000002\t./x\n"                     // "." component
        "empty\t00000001\t00000002\ta//x\n"                  // empty component
        "\t00000001\t00000002\tx\n"                          // no name
        "bad\xFF\t00000001\t00000002\tx\n"                   // not UTF-8
        "ctl\t00000001\t00000002\tx\x01y\n"                  // control character
        "\n   \n"
        "\xC3\xA9t\xC3\xA9.txt\t00000003\t00000004\t\xC3\xA9.d";  // kept, no final LF
    const QVector<DeltaLine> lines = parse_delta_index(body);
    // An exact count is what catches a bad row that slips through, and it stops the test before
    // the indexing below can run past the end.
    ASSERT_EQ(lines.size(), 4);
    EXPECT_EQ(lines[0].name, "a.kpk");
    EXPECT_EQ(lines[0].oldCrc, "0000000a");
    EXPECT_EQ(lines[0].newCrc, "0000000b");
    EXPECT_EQ(lines[0].file, "a.kpk.1");
    EXPECT_EQ(lines[0].size, -1) << "no size without a fifth field";
    EXPECT_EQ(lines[1].file, "sub/b.kix.from-1");
    EXPECT_EQ(lines[2].name, "sized");
    EXPECT_EQ(lines[2].size, 12345);
    EXPECT_EQ(lines[3].name, QString::fromUtf8("\xC3\xA9t\xC3\xA9.txt"));
    // The first two lines of the body are both kept ones, so a cap of 2 yields exactly those two.
    EXPECT_EQ(parse_delta_index(body, 2).size(), 2) << "lines past the cap are not read";
    // The line is well formed apart from its file field, whose 1025 characters are too many.
    EXPECT_TRUE(parse_delta_index(QByteArray("x\t00000001\t00000002\t") + QByteArray(1025, 'a')).isEmpty());
}

TEST(DeltaIndex, FindTable) {
    // Three lines share the name a.kpk and differ in reference or target, so a lookup has to match
    // all three values; matching the name alone, or name and reference, would return the wrong
    // delta.
    const DeltaIndex index(
        "a.kpk\t00000001\t00000009\tfrom1\n"
        "a.kpk\t00000002\t00000009\tfrom2\t77\n"
        "b.kpk\t00000002\t00000009\tother\n"
        "a.kpk\t00000001\t00000008\tstale\n");
    EXPECT_EQ(index.size(), 4);
    EXPECT_TRUE(index.names("b.kpk"));
    EXPECT_FALSE(index.names("c.kpk"));
    struct Case {
        const char* what;
        QString name, local, list;
        const char* file;  // nullptr: no delta
    };
    const std::vector<Case> cases = {
        {"first reference", "a.kpk", "00000001", "00000009", "from1"},
        {"second reference", "a.kpk", "00000002", "00000009", "from2"},
        {"list value in capitals", "a.kpk", "00000002", "0000000A", nullptr},
        {"unknown reference", "a.kpk", "00000003", "00000009", nullptr},
        {"other target", "a.kpk", "00000001", "00000007", nullptr},
        {"other file, other reference", "b.kpk", "00000001", "00000009", nullptr},
        {"other file", "b.kpk", "00000002", "00000009", "other"},
        {"unknown file", "c.kpk", "00000001", "00000009", nullptr},
    };
    for (const Case& c : cases) {
        const DeltaLine* d = index.find(c.name, c.local, c.list);
        // A missing line and a nullptr expectation both become an empty string, so one comparison
        // serves hits and misses.
        EXPECT_EQ(d ? d->file : QString(), c.file ? QString(c.file) : QString()) << c.what;
    }
    EXPECT_EQ(index.find("a.kpk", "00000002", "00000009")->size, 77);
    // The index itself holds lower-case fingerprints, as upper-case ones are dropped in parsing;
    // the capitals can only come from the caller's list value.
    const DeltaIndex upper("a.kpk\t00000001\t0000000a\tx\n");
    EXPECT_NE(upper.find("a.kpk", "00000001", "0000000A"), nullptr) << "list value compared ignoring case";
}

// The delta arrives in network-sized pieces and is applied into a temporary file beside the target.
TEST(DeltaApply, FileTable) {
    ScratchDir dir;
    const QByteArray good = make_delta(OLD, NEW);
    ASSERT_LT(good.size(), 400000);
    // The expected CRC-32 is taken from a real file holding NEW. That file, "probe", stays in the
    // folder for the whole test, which is why the listing below expects it.
    const QString newCrc = fingerprint_text(*[&] {
        write_file("probe", NEW);
        return crc32_of_file("probe");
    }());
    // Flips four bits of the middle byte. The frame's header stays intact, so the failure has to
    // come from the data behind it.
    QByteArray corrupt = good;
    corrupt[corrupt.size() / 2] = static_cast<char>(corrupt[corrupt.size() / 2] ^ 0x55);
    // Same length as OLD with a single bit changed. Offset 5000 lies before the first edit at
    // 100000, in a stretch NEW shares with OLD, so a delta copying it yields a wrong byte that
    // only a checksum can tell.
    QByteArray otherReference = OLD;
    otherReference[5000] = static_cast<char>(otherReference[5000] ^ 1);

    struct Case {
        const char* what;
        QByteArray reference;
        QByteArray delta;
        QString expectedCrc;
        // Negative leaves the expected size unset. Otherwise the size is exact rather than an
        // upper limit: NEW.size() + 1 is refused just as NEW.size() - 1 is.
        qint64 maxSize;
        const char* error;  // nullptr: installed
        int piece = 16384;  // bytes per write
    };
    // The pair passed to make_delta switches the frame's checksum and its declared size, in that
    // order. Without the frame checksum, only the CRC-32 from the list is left to refuse the
    // result. The row with an upper-case CRC shows that fingerprints are compared ignoring case.
    const std::vector<Case> cases = {
        {"good delta", OLD, good, newCrc, -1, nullptr},
        {"good delta within the size limit", OLD, good, newCrc.toUpper(), NEW.size(), nullptr},
        {"corrupt frame", OLD, corrupt, newCrc, -1, ""},
        {"wrong reference", otherReference, good, newCrc, -1, ""},
        {"output over the signed size", OLD, good, newCrc, NEW.size() - 1, "not the expected"},
        {"output under the signed size", OLD, good, newCrc, NEW.size() + 1, "not the expected"},
        {"cut short", OLD, good.left(good.size() - 100), newCrc, -1, "ends early"},
        {"data after the frame", OLD, good + "x", newCrc, -1, "after the frame"},
        {"two frames", OLD, good + good, newCrc, -1, "after the frame"},
        {"size not declared", OLD, make_delta(OLD, NEW, {true, false}), newCrc, -1, "declare its size"},
        {"no checksum, result differs from the list", OLD, make_delta(OLD, NEW, {false, true}), "01234567",
         -1, "CRC-32"},
        {"not a frame", OLD, noise(1000, 9), newCrc, -1, "not a zstd frame"},
        // Found by the fuzzer: a frame of zstd's legacy v0.6 format, declaring 3626 bytes.
        {"a legacy frame", OLD, QByteArray::fromHex("26b52ffd8d2a0d000000"), newCrc, -1, "not a zstd frame"},
        // Found by the fuzzer: an empty result whose last block is a compressed block of no
        // length; libzstd's streaming decoder took it when fed byte by byte, not when fed whole.
        {"a compressed block of no length", OLD,
         QByteArray::fromHex("28b52ffd801100000000000000000000050000"), "00000000", -1,
         "compressed block of no length", 1},
        {"shorter than a header", OLD, good.left(5), newCrc, -1, ""},
        {"empty body", OLD, {}, newCrc, -1, ""},
    };
    for (const Case& c : cases) {
        // Written anew for each case, since a case that installs leaves NEW in its place.
        write_file("pack.kpk", c.reference);
        DeltaFileSink::Options o;
        o.target = "pack.kpk";
        o.expected.crc = c.expectedCrc;
        if (c.maxSize >= 0) o.expected.size = c.maxSize;
        // Counts bytes of the delta, not of the rebuilt file, as the comparison with the delta's
        // size below shows. It is declared outside the sink's block because the callback holds a
        // reference to it.
        qint64 lastReceived = 0;
        o.progress = [&](qint64 received, qint64) { lastReceived = received; };
        bool ok;
        QString error;
        {
            // The inner block ends the sink's life before the folder is listed, so its destructor
            // has had its chance to remove the temporary file. The result and error are copied out
            // for the same reason.
            DeltaFileSink sink(o);
            ok = sink.begin(c.delta.size());
            // Feeding stops at the first refused piece, and install is then skipped. The last
            // piece is whatever remains. An empty delta never enters the loop, so install itself
            // has to refuse it.
            for (int at = 0; ok && at < c.delta.size(); at += c.piece)
                ok = sink.write(c.delta.constData() + at, std::min(c.piece, c.delta.size() - at));
            ok = ok && sink.install();
            error = sink.error();
        }
        const QStringList left = QDir().entryList(QDir::Files);
        EXPECT_EQ(left.join(' ').toStdString(), "pack.kpk probe") << c.what << ": no temporary file stays";
        if (!c.error) {
            EXPECT_TRUE(ok) << c.what << ": " << error.toStdString();
            EXPECT_TRUE(read_file("pack.kpk") == NEW) << c.what;
            EXPECT_EQ(lastReceived, c.delta.size()) << c.what;
        } else {
            EXPECT_FALSE(ok) << c.what;
            EXPECT_FALSE(error.isEmpty()) << c.what;
            EXPECT_TRUE(error.contains(QLatin1String(c.error))) << c.what << ": " << error.toStdString();
            EXPECT_TRUE(read_file("pack.kpk") == c.reference) << c.what << ": the target stays";
        }
    }
}

TEST(DeltaApply, ResultHasTheModeAFullDownloadWouldGive) {
    ScratchDir dir;
    const QByteArray delta = make_delta(OLD, NEW);
    write_file("probe", NEW);
    const QString newCrc = fingerprint_text(*crc32_of_file("probe"));
    using P = QFileDevice;
    // The two modes are 0644 and 0755: an executable must stay executable after an update by
    // delta.
    for (QFileDevice::Permissions mode : {P::ReadOwner | P::WriteOwner | P::ReadGroup | P::ReadOther,
                                          P::ReadOwner | P::WriteOwner | P::ExeOwner | P::ReadGroup |
                                              P::ExeGroup | P::ReadOther | P::ExeOther}) {
        // A full download of the same file over the same old copy.
        write_file("full.kpk", OLD);
        ASSERT_TRUE(QFile::setPermissions("full.kpk", mode));
        FileSink full;
        ASSERT_TRUE(full.open("full.kpk"));
        ASSERT_TRUE(full.write(NEW.constData(), NEW.size()));
        ASSERT_TRUE(full.finish({}) && full.commit()) << full.error().toStdString();

        write_file("pack.kpk", OLD);
        ASSERT_TRUE(QFile::setPermissions("pack.kpk", mode));
        DeltaFileSink::Options o;
        o.target = "pack.kpk";
        o.expected.crc = newCrc;
        DeltaFileSink sink(o);
        ASSERT_TRUE(sink.begin(delta.size()));
        ASSERT_TRUE(sink.write(delta.constData(), delta.size())) << sink.error().toStdString();
        VolumeFlushes batch;
        // The steps are spelled out here instead of calling install(). The && chain keeps their
        // order, so commit runs only once finish and sync have succeeded.
        ASSERT_TRUE(sink.finish() && sink.sync(batch) && sink.commit()) << sink.error().toStdString();
        EXPECT_EQ(read_file("pack.kpk"), NEW);
        EXPECT_EQ(QFile::permissions("pack.kpk"), QFile::permissions("full.kpk")) << int(mode);
        // Qt also reports the current user's own access in the User bits, which are not part of
        // the mode that was set, so they are masked out before comparing.
        EXPECT_EQ(QFile::permissions("pack.kpk") & ~(P::ReadUser | P::WriteUser | P::ExeUser), mode)
            << int(mode);
    }
}

TEST(DeltaApply, EmptyResultAndEmptyReference) {
    ScratchDir dir;
    const QByteArray toEmpty = make_delta(OLD, {});
    const QByteArray fromEmpty = make_delta({}, "fresh");
    write_file("a", OLD);
    write_file("b", {});
    for (auto [target, delta, expected] : {std::tuple{QString("a"), toEmpty, QByteArray()},
                                           std::tuple{QString("b"), fromEmpty, QByteArray("fresh")}}) {
        DeltaFileSink::Options o;
        o.target = target;
        write_file("probe", expected);
        // For the empty result this is the CRC-32 of no bytes, 00000000, which must count as a
        // real expectation that an empty file meets.
        o.expected.crc = fingerprint_text(*crc32_of_file("probe"));
        DeltaFileSink sink(o);
        // Here begin gets -1 in place of the delta's length and must still accept the transfer.
        ASSERT_TRUE(sink.begin(-1));
        ASSERT_TRUE(sink.write(delta.constData(), delta.size())) << sink.error().toStdString();
        ASSERT_TRUE(sink.install()) << sink.error().toStdString();
        EXPECT_EQ(read_file(target), expected);
    }
}

TEST(DeltaApply, SignedHashDecides) {
    ScratchDir dir;
    const QByteArray delta = make_delta(OLD, NEW);
    Sha256 right;
    // The digest comes straight from libsodium over the buffer in memory, independent of the
    // sink's own hashing.
    crypto_hash_sha256(right.data(), reinterpret_cast<const unsigned char*>(NEW.constData()), NEW.size());
    Sha256 wrong = right;
    wrong[0] ^= 1;
    for (const auto& [digest, installs] : {std::pair{right, true}, std::pair{wrong, false}}) {
        write_file("pack.kpk", OLD);
        DeltaFileSink::Options o;
        o.target = "pack.kpk";
        o.expected.sha256 = digest;
        o.expected.size = NEW.size();
        DeltaFileSink sink(o);
        ASSERT_TRUE(sink.begin(delta.size()));
        // Writing succeeds with the wrong digest too: the hash covers the whole result, so the
        // refusal can come only from install.
        ASSERT_TRUE(sink.write(delta.constData(), delta.size()));
        EXPECT_EQ(sink.install(), installs) << sink.error().toStdString();
        EXPECT_EQ(read_file("pack.kpk") == NEW, installs);
        EXPECT_EQ(sink.error().contains("SHA-256"), !installs);
    }
}

TEST(DeltaApply, StopsBeforeTheVolumeFills) {
    ScratchDir dir;
    write_file("pack.kpk", OLD);
    const QByteArray delta = make_delta(OLD, NEW);
    DeltaFileSink::Options o;
    o.target = "pack.kpk";
    // Halving the maximum leaves headroom, so adding a file's size to the reserve does not
    // overflow.
    o.reserve = std::numeric_limits<qint64>::max() / 2;  // more than any volume has free
    {
        DeltaFileSink sink(o);
        ASSERT_TRUE(sink.begin(delta.size()));
        // Either the write or the install may report the lack of room; the test requires only that
        // one of them does.
        EXPECT_FALSE(sink.write(delta.constData(), delta.size()) && sink.install());
        EXPECT_TRUE(sink.error().contains("no space left on the device")) << sink.error().toStdString();
    }
    EXPECT_TRUE(read_file("pack.kpk") == OLD);
    EXPECT_EQ(QDir().entryList(QDir::Files), QStringList{"pack.kpk"});
}

// A frame whose declared size is not the index's or the signed one is refused on its header,
// before any room is looked at or taken: a few bytes cannot claim the volume.
TEST(DeltaApply, DeclaredSizeRefusedBeforeAnythingIsReserved) {
    ScratchDir dir;
    write_file("pack.kpk", OLD);
    const QByteArray delta = make_delta(OLD, NEW);
    struct Case {
        const char* what;
        // In both, -1 means that no such size is known.
        qint64 indexSize, signedSize;
        const char* error;  // nullptr: installed
        int piece = 16384;  // bytes per write
    };
    const std::vector<Case> cases = {
        {"index says more", NEW.size() + 1, -1, "the index gives"},
        {"index says less", NEW.size() - 1, -1, "the index gives"},
        {"signed size differs", -1, NEW.size() * 2, "not the expected"},
        {"both agree", NEW.size(), NEW.size(), nullptr},
    };
    // The target is written once, before the loop, so the case that installs has to stay last: any
    // case after it would find NEW as its reference.
    for (const Case& c : cases) {
        DeltaFileSink::Options o;
        o.target = "pack.kpk";
        o.declaredSize = c.indexSize;
        if (c.signedSize >= 0) o.expected.size = c.signedSize;
        // Room is refused to anything that gets as far as asking for it.
        if (c.error) o.reserve = std::numeric_limits<qint64>::max() / 2;
        DeltaFileSink sink(o);
        // The signed size wins over the one from the index, and the answer is available before
        // begin.
        EXPECT_EQ(sink.finalSize(), c.signedSize >= 0 ? c.signedSize : c.indexSize) << c.what;
        ASSERT_TRUE(sink.begin(delta.size()));
        const bool ok = sink.write(delta.constData(), delta.size()) && sink.install();
        if (!c.error) {
            EXPECT_TRUE(ok) << c.what << ": " << sink.error().toStdString();
            EXPECT_TRUE(read_file("pack.kpk") == NEW) << c.what;
            continue;
        }
        EXPECT_FALSE(ok) << c.what;
        EXPECT_TRUE(sink.error().contains(c.error)) << c.what << ": " << sink.error().toStdString();
        // Asked while the sink still exists, so the zero is not the work of its destructor.
        EXPECT_EQ(sink.onDisk(), 0) << c.what;
        EXPECT_EQ(QDir().entryList(QDir::Files), QStringList{"pack.kpk"}) << c.what;
    }
}

// Unkeyed, only the index line bounds a frame's size: an index line and a frame that agree on
// a size far beyond the old file are refused on the header; the signed size of a keyed edition
// allows it.
TEST(DeltaApply, UnsignedResultsGrowByABoundedFactor) {
    ScratchDir dir;
    const QByteArray small = noise(1000, 7);
    // One byte past the bound: with a factor of 4 and an old file of 1000 bytes, that is 4000 +
    // slack + 1.
    const QByteArray grown = noise(static_cast<int>(DeltaFileSink::UNSIGNED_GROWTH_FACTOR * small.size() +
                                                    DeltaFileSink::UNSIGNED_GROWTH_SLACK + 1),
                                   8);
    // Exactly the slack, which is 4000 bytes under the bound for this old file.
    const QByteArray bounded = noise(static_cast<int>(DeltaFileSink::UNSIGNED_GROWTH_SLACK), 9);
    struct Case {
        const char* what;
        QByteArray result;
        bool signedSize;
        bool installs;
    };
    for (const Case& c : {Case{"beyond the bound, unsigned", grown, false, false},
                          Case{"beyond the bound, signed", grown, true, true},
                          Case{"within the bound, unsigned", bounded, false, true}}) {
        write_file("small.kpk", small);
        const QByteArray delta = make_delta(small, c.result);
        // No CRC or hash is set, so size is the only expectation that can refuse these results.
        DeltaFileSink::Options o;
        o.target = "small.kpk";
        o.declaredSize = c.result.size();  // the index agrees with the frame
        if (c.signedSize) o.expected.size = c.result.size();
        DeltaFileSink sink(o);
        ASSERT_TRUE(sink.begin(delta.size()));
        const bool ok = sink.write(delta.constData(), delta.size()) && sink.install();
        EXPECT_EQ(ok, c.installs) << c.what << ": " << sink.error().toStdString();
        EXPECT_EQ(read_file("small.kpk") == c.result, c.installs) << c.what;
        if (!c.installs) {
            // The text carries the factor and the old file's length as plain numbers; changing
            // UNSIGNED_GROWTH_FACTOR or the size of small means changing it as well.
            EXPECT_TRUE(sink.error().contains("more than 4 times the old file's 1000 bytes"))
                << c.what << ": " << sink.error().toStdString();
            EXPECT_EQ(sink.onDisk(), 0) << c.what;
        }
    }
}
