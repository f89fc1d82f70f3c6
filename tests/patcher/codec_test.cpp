/*
 * Tests file fingerprints and bzip2 unpacking through the patcher object, on real files written by
 * the test. Each unpacking case puts a compressed file beside an older output, runs the call, then
 * checks the result on disk, the log and the emitted signals. Success replaces the output and
 * removes the archive, while failure leaves both as they were and reports an abort. Tables hold
 * the variations, and a fresh harness per unpacking case keeps logs and signals apart.
 */
#include <bzlib.h>
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <functional>

#include "config/translations.h"
#include "patcher/disk/file_codec.h"
#include "worker_harness.h"

namespace {

QByteArray bzip(const QByteArray& data) {
    QByteArray out(data.size() + data.size() / 100 + 1024, '\0');
    unsigned len = static_cast<unsigned>(out.size());
    const int rc = BZ2_bzBuffToBuffCompress(out.data(), &len, const_cast<char*>(data.constData()),
                                            static_cast<unsigned>(data.size()), 9, 0, 0);
    EXPECT_EQ(rc, BZ_OK);
    out.resize(static_cast<int>(len));
    return out;
}

// 6000 repetitive bytes, which compress to a small fraction of a 1024-byte piece. The unpacking
// table relies on that.
const QByteArray PAYLOAD = QByteArray("client data ").repeated(500);

}  // namespace

TEST(Crc32, FingerprintTable) {
    struct Case {
        const char* what;
        QByteArray data;
        const char* expected;
    };
    QByteArray pattern(1000000, '\0');  // spans several read blocks
    // The pattern repeats every 251 bytes, which does not line up with power-of-two read blocks,
    // so a block skipped or read twice changes the checksum.
    for (int i = 0; i < pattern.size(); ++i) pattern[i] = static_cast<char>((i * 7) % 251);
    const std::vector<Case> cases = {
        {"empty file", {}, "00000000"},
        {"check value", "123456789", "cbf43926"},
        {"leading zeros kept", "patch-362", "00502ec1"},
        {"larger than one read block", pattern, "b6ba5185"},
    };
    WorkerHarness h;
    for (const Case& c : cases) {
        // The same name is rewritten for each case, so a fingerprint remembered by name would show
        // up as a wrong value.
        write_file("f.bin", c.data);
        EXPECT_EQ(h.patcher->getCRC32("f.bin"), std::optional<QString>(c.expected)) << c.what;
    }
}

TEST(Crc32, UnreadableFileHasNoFingerprint) {
    WorkerHarness h;
    // No value is different from 00000000, which is the valid fingerprint of an empty file. A
    // caller can therefore tell unreadable from empty.
    EXPECT_EQ(h.patcher->getCRC32("missing.bin"), std::nullopt);
    QDir().mkdir("folder");
    EXPECT_EQ(h.patcher->getCRC32("folder"), std::nullopt);
}

TEST(Bz2, UnpackTable) {
    // A stream whose compressed size is an exact multiple of 1024 bytes.
    QByteArray aligned;
    // Searches for a payload whose compressed size happens to be a multiple of 1024, needed for
    // the boundary check at the end of this test.
    for (int n = 900; aligned.isEmpty() && n < 4000; ++n) {
        QByteArray z = bzip(noise(n, 7));
        if (z.size() % 1024 == 0) aligned = z;
    }
    ASSERT_FALSE(aligned.isEmpty());
    const QByteArray small = bzip("tail");
    const QByteArray big = bzip(noise(5000, 3));  // longer than one 1024-byte piece

    struct Case {
        const char* what;
        QString path;
        // Builds the file's bytes from the valid stream, so a case states only how it departs from
        // it.
        std::function<QByteArray(const QByteArray& stream)> input;
        bool ok;
    };
    const std::vector<Case> cases = {
        {"one stream", "data.bin.bz", [](const QByteArray& s) { return s; }, true},
        {"in a folder named .bz", "sub.bz/data.bin.bz", [](const QByteArray& s) { return s; }, true},
        {"garbage in the same piece is dropped", "data.bin.bz",
         [](const QByteArray& s) { return s + QByteArray(1024 - s.size() % 1024, 'x'); }, true},
        {"a second stream ending in the same piece is dropped", "data.bin.bz",
         [&](const QByteArray& s) { return s + small; }, true},
        {"a second stream going past the piece fails", "data.bin.bz",
         [&](const QByteArray& s) { return s + big; }, false},
        {"garbage in the next piece fails", "data.bin.bz",
         [](const QByteArray& s) { return s + QByteArray(1024 - s.size() % 1024 + 1, 'x'); }, false},
        {"not bzip2 at all", "data.bin.bz", [](const QByteArray&) { return QByteArray(4000, 'n'); }, false},
        {"truncated stream", "data.bin.bz", [](const QByteArray& s) { return s.left(s.size() - 10); }, false},
    };
    const QByteArray stream = bzip(PAYLOAD);
    // If the stream and the small one together passed 1024 bytes, the case that expects the second
    // stream to be dropped would become one that must fail.
    ASSERT_LT(stream.size() + small.size(), 1024) << "the cases assume the stream ends in the first piece";
    for (const Case& c : cases) {
        WorkerHarness h;
        // Only the final three characters go, so a folder that also ends in .bz keeps its name.
        const QString out = c.path.left(c.path.size() - 3);
        // An older output must exist beforehand, or the failing cases could not show that it
        // survives.
        write_file(out, "previous");
        write_file(c.path, c.input(stream));
        EXPECT_EQ(h.patcher->bz2Decompress(c.path), c.ok) << c.what;
        const QStringList log = h.logText();
        if (c.ok) {
            EXPECT_EQ(read_file(out), PAYLOAD) << c.what;
            EXPECT_FALSE(QFile::exists(c.path)) << c.what;
            EXPECT_EQ(log, QStringList{"DEBUG bz2Decompress: Decompressione " + c.path}) << c.what;
            EXPECT_TRUE(h.emitted.isEmpty()) << c.what;
        } else {
            EXPECT_EQ(read_file(out), "previous") << c.what;
            EXPECT_TRUE(QFile::exists(c.path)) << c.what;
            EXPECT_EQ(log, (QStringList{"DEBUG bz2Decompress: Decompressione " + c.path,
                                        "ERROR bz2Decompress: Impossibile estrarre " + c.path,
                                        "CRITICAL abort: Impossibile estrarre " + c.path}))
                << c.what;
            // The second log entry is the ERROR line, which must carry the cause as details
            // besides its fixed text.
            EXPECT_FALSE(h.log().value(1).details.isEmpty()) << c.what;
            EXPECT_EQ(h.emitted, (QStringList{"enableButtons", "finished"})) << c.what;
        }
        // Hidden files are listed too, so a temporary file left by either outcome is noticed. The
        // output, the archive and the log are then taken off the list.
        QStringList left = QDir(QFileInfo(out).path()).entryList(QDir::Files | QDir::Hidden);
        left.removeAll(QFileInfo(out).fileName());
        left.removeAll(QFileInfo(c.path).fileName());
        left.removeAll("patch.log");
        EXPECT_TRUE(left.isEmpty()) << c.what << ": left behind " << left.join(' ').toStdString();
    }

    // A stream that ends exactly at a piece's end: the next piece is refused, none is fine.
    for (bool extra : {false, true}) {
        // The aligned stream fills its last piece, so there is no room for ignored garbage and a
        // single extra byte already fails.
        WorkerHarness h;
        write_file("a.bin.bz", extra ? aligned + "x" : aligned);
        EXPECT_EQ(h.patcher->bz2Decompress("a.bin.bz"), !extra);
    }
}

TEST(Bz2, EmptyAndMissingInput) {
    {
        WorkerHarness h;
        write_file("empty.bin", "previous");
        // A zero-length archive is not an error: it yields an empty file in place of the old one,
        // and the archive is removed.
        write_file("empty.bin.bz", {});
        EXPECT_TRUE(h.patcher->bz2Decompress("empty.bin.bz"));
        // Existence is checked separately, because empty contents alone need not prove that there
        // is a file.
        EXPECT_TRUE(QFile::exists("empty.bin"));
        EXPECT_EQ(read_file("empty.bin"), QByteArray());
        EXPECT_FALSE(QFile::exists("empty.bin.bz"));
    }
    {
        WorkerHarness h;
        EXPECT_FALSE(h.patcher->bz2Decompress("missing.bin.bz"));
        // Nothing was opened, so no DEBUG line.
        EXPECT_EQ(h.logText(), (QStringList{"ERROR bz2Decompress: Impossibile estrarre missing.bin.bz",
                                            "CRITICAL abort: Impossibile estrarre missing.bin.bz"}));
        // A failed call must not leave an empty output behind for an archive that was never there.
        EXPECT_FALSE(QFile::exists("missing.bin"));
    }
}

TEST(Bz2, MultilingualAbortReasonFollowsTheLanguage) {
    WorkerHarness h;
    Config::multiLanguage = true;
    write_file("x.bin.bz", "not bzip2");
    EXPECT_FALSE(h.patcher->bz2Decompress("x.bin.bz"));
    // The flag is global, so it is put back before later tests run. The check above is non-fatal,
    // so a wrong result there does not skip this line.
    Config::multiLanguage = false;
    EXPECT_EQ(h.logText().last(), "CRITICAL abort: " + format_text(t("msg_error_extract"), {"x.bin.bz"}));
}
