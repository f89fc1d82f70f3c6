#include <bzlib.h>
#include <gtest/gtest.h>
#include <libdeflate.h>
#include <sodium.h>

#include <QDir>
#include <QFileInfo>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "patcher/disk/file_chain.h"
#include "patcher/disk/file_codec.h"
#include "patcher/disk/file_sink.h"
#include "patcher/disk/flusher.h"
#include "test_support.h"

namespace {

const QByteArray CONTENT = QByteArray("installed bytes ").repeated(70000);  // over one write block

QString crc_of(const QByteArray& data) {
    return fingerprint_text(libdeflate_crc32(0, data.constData(), static_cast<size_t>(data.size())));
}

Sha256 sha_of(const QByteArray& data) {
    Sha256 digest{};
    crypto_hash_sha256(digest.data(), reinterpret_cast<const unsigned char*>(data.constData()),
                       static_cast<unsigned long long>(data.size()));
    return digest;
}

// Writes `data` through a sink onto "target" in small pieces, as a transfer would.
bool store(FileSink& sink, const QByteArray& data, const FileExpectations& expected, qint64 maxSize = -1) {
    if (!sink.open("target")) return false;
    sink.setMaxSize(maxSize);
    for (int at = 0; at < data.size(); at += 16384)
        if (!sink.write(data.constData() + at, std::min(16384, data.size() - at))) return false;
    return sink.finish(expected) && sink.commit();
}

}  // namespace

TEST(FileSink, FingerprintsAsItWritesAndInstallsOnlyWhatIsExpected) {
    struct Case {
        const char* label;
        FileExpectations expected;
        qint64 maxSize;
        bool installs;
        bool mismatch;  // when it does not: a difference, not a failed write
    };
    Sha256 otherSha = sha_of(CONTENT);
    otherSha[0] ^= 1;
    const qint64 size = CONTENT.size();
    const std::vector<Case> cases = {
        {"nothing expected", {}, -1, true, false},
        {"the list's value", {crc_of(CONTENT), {}, {}}, -1, true, false},
        {"the list's value in upper case", {crc_of(CONTENT).toUpper(), {}, {}}, -1, true, false},
        {"everything signed", {crc_of(CONTENT), sha_of(CONTENT), size}, size, true, false},
        {"another CRC", {QStringLiteral("0badc0de"), {}, {}}, -1, false, true},
        {"an empty list value", {QString(), {}, {}}, -1, false, true},
        {"another SHA-256", {{}, otherSha, size}, -1, false, true},
        {"a shorter signed size", {{}, {}, size + 1}, -1, false, true},
        {"beyond the largest size", {}, size - 1, false, false},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        write_file("target", "previous");
        FileSink sink;
        const bool installed = store(sink, CONTENT, c.expected, c.maxSize);
        EXPECT_EQ(installed, c.installs) << c.label << ": " << sink.error().toStdString();
        EXPECT_EQ(read_file("target"), c.installs ? CONTENT : QByteArray("previous")) << c.label;
        EXPECT_EQ(QDir(".").entryList(QDir::Files | QDir::Hidden), QStringList{"target"}) << c.label;
        if (c.installs) {
            EXPECT_EQ(fingerprint_text(sink.crc()), crc_of(CONTENT)) << c.label;
            EXPECT_EQ(sink.sha256(), sha_of(CONTENT)) << c.label;
            EXPECT_EQ(sink.size(), size) << c.label;
        } else {
            EXPECT_EQ(sink.mismatched(), c.mismatch) << c.label;
            EXPECT_FALSE(sink.error().isEmpty()) << c.label;
        }
    }
}

TEST(FileSink, DiscardedOrAbandonedLeavesTheTarget) {
    ScratchDir dir;
    write_file("target", "previous");
    {
        FileSink sink;
        ASSERT_TRUE(sink.open("target"));
        ASSERT_TRUE(sink.write("new", 3));
        ASSERT_TRUE(sink.finish());
    }  // never committed
    FileSink sink;
    ASSERT_TRUE(sink.open("target"));
    ASSERT_TRUE(sink.write("new", 3));
    sink.discard();
    EXPECT_FALSE(sink.commit());
    EXPECT_EQ(read_file("target"), "previous");
    EXPECT_EQ(QDir(".").entryList(QDir::Files | QDir::Hidden), QStringList{"target"});
}

// A flush runs on another thread while the writer goes on, as a large file's writeback does:
// a write that fails meanwhile closes the file only after the flush is done with its descriptor
// (the ThreadSanitizer lane sees the race otherwise; a plain build may see a flush that failed).
TEST(FileSink, AFlushOnAnotherThreadOutlivesAFailedWrite) {
    ScratchDir dir;
    write_file("target", "previous");
    for (int round = 0; round < 20; ++round) {
        FileSink sink;
        ASSERT_TRUE(sink.open("target"));
        sink.setMaxSize(CONTENT.size());
        ASSERT_TRUE(sink.write(CONTENT.constData(), CONTENT.size()));
        std::future<bool> flushed = std::async(std::launch::async, [&sink] { return sink.sync(); });
        EXPECT_FALSE(sink.write("x", 1));
        EXPECT_TRUE(flushed.get()) << "round " << round;
        EXPECT_FALSE(sink.writable());
    }
    EXPECT_EQ(read_file("target"), "previous");
    EXPECT_EQ(QDir(".").entryList(QDir::Files | QDir::Hidden), QStringList{"target"});
}

namespace {
// A finished file whose flush is only recorded: which, in what order, on which thread.
class RecordedFlush : public StagedFile {
public:
    struct Record {
        std::mutex lock;
        std::vector<int> order;
        std::vector<std::thread::id> threads;
        std::vector<bool> ownFlushes;  // the file flushed itself, not through its volume's flush
    };
    RecordedFlush(int id, bool flushes, Record& record, std::shared_future<void> gate = {}, qint64 size = 0)
        : id(id), flushes(flushes), record(record), gate(std::move(gate)), size(size) {}
    bool sync(VolumeFlushes& batch) override {
        entered.set_value();
        if (gate.valid()) gate.wait();
        const std::lock_guard<std::mutex> hold(record.lock);
        record.order.push_back(id);
        record.threads.push_back(std::this_thread::get_id());
        record.ownFlushes.push_back(batch.ownFlushes());
        return flushes;
    }
    std::promise<void> entered;
    bool begin(qint64) override { return true; }
    bool write(const char*, qint64) override { return true; }
    Failure failure() const override { return {}; }
    bool finish() override { return true; }
    bool commit() override { return true; }
    qint64 received() const override { return 0; }
    qint64 contentLength() const override { return -1; }
    qint64 finalSize() const override { return 0; }
    qint64 onDisk() const override { return size; }

private:
    int id;
    bool flushes;
    Record& record;
    std::shared_future<void> gate;
    qint64 size;
};
}  // namespace

// Files are flushed in the order they were handed over, on the flusher's thread, each told
// apart: a file that fails its flush fails alone. Files given while an earlier flush is slow
// wait behind it; the flusher's end flushes what it was given, so no future is left broken.
TEST(Flusher, FlushesInOrderOffTheCallersThreadEachFileOnItsOwn) {
    for (const bool endsAtOnce : {false, true}) {
        RecordedFlush::Record record;
        std::promise<void> open;
        std::vector<std::unique_ptr<RecordedFlush>> files;
        for (int i = 0; i < 12; ++i)
            files.push_back(std::make_unique<RecordedFlush>(
                i, i != 4, record, i == 0 ? open.get_future().share() : std::shared_future<void>()));
        std::vector<std::future<bool>> done;
        {
            Flusher flusher;
            for (auto& file : files) done.push_back(flusher.flush(*file));
            EXPECT_NE(done[11].wait_for(std::chrono::milliseconds(20)), std::future_status::ready)
                << "nothing passes the slow first flush";
            open.set_value();
            if (!endsAtOnce) done[11].wait();
        }
        for (int i = 0; i < 12; ++i) EXPECT_EQ(done[i].get(), i != 4) << "file " << i;
        std::vector<int> order(12);
        for (int i = 0; i < 12; ++i) order[i] = i;
        EXPECT_EQ(record.order, order);
        for (const auto& thread : record.threads) EXPECT_NE(thread, std::this_thread::get_id());
    }
}

// Which files of a batch share their volume's flush: two or more small files do; a large file,
// or a small one alone, flushes itself (a volume's flush would wait for other programs' writes
// too, and spares no barrier there).
TEST(Flusher, OnlySmallFilesTogetherShareTheVolumesFlush) {
    constexpr qint64 SMALL = 4096, LARGE = Flusher::OWN_FLUSH_BYTES;
    struct Case {
        const char* what;
        std::vector<qint64> sizes;  // one batch
        std::vector<bool> own;
    };
    const std::vector<Case> cases = {
        {"a small file alone", {SMALL}, {true}},
        {"a large file alone", {LARGE}, {true}},
        {"small files", {SMALL, SMALL, SMALL}, {false, false, false}},
        {"a large file among small ones", {SMALL, LARGE, SMALL}, {false, true, false}},
        {"a large file and one small one", {LARGE, SMALL}, {true, true}},
    };
    for (const Case& c : cases) {
        RecordedFlush::Record record;
        std::promise<void> open;
        // The batch gathers while a first file's flush is held.
        RecordedFlush held(-1, true, record, open.get_future().share());
        std::vector<std::unique_ptr<RecordedFlush>> files;
        for (std::size_t i = 0; i < c.sizes.size(); ++i)
            files.push_back(std::make_unique<RecordedFlush>(static_cast<int>(i), true, record,
                                                            std::shared_future<void>(), c.sizes[i]));
        Flusher flusher;
        std::future<bool> heldDone = flusher.flush(held);
        held.entered.get_future().wait();
        std::vector<std::future<bool>> done;
        for (auto& file : files) done.push_back(flusher.flush(*file));
        open.set_value();
        for (auto& d : done) EXPECT_TRUE(d.get()) << c.what;
        ASSERT_EQ(record.ownFlushes.size(), c.sizes.size() + 1) << c.what;
        EXPECT_EQ(std::vector<bool>(record.ownFlushes.begin() + 1, record.ownFlushes.end()), c.own) << c.what;
    }
}

// The queue's case with real files: while the flusher flushes a finished file, its writer may
// fail it (a cancel, a failed write) and close it; the close waits for the flush to be done
// with the descriptor (the ThreadSanitizer lane sees the race otherwise). Files left alone are
// then installed with every byte.
TEST(Flusher, AFileClosedWhileItIsFlushedIsNotRaced) {
    ScratchDir dir;
    Flusher flusher;
    for (int round = 0; round < 10; ++round) {
        FileExpectations sized;
        sized.size = CONTENT.size();
        FileChain kept({QStringLiteral("kept"), false, sized}),
            dropped({QStringLiteral("dropped"), false, sized});
        ASSERT_TRUE(kept.open());
        ASSERT_TRUE(dropped.open());
        for (FileChain* chain : {&kept, &dropped}) {
            ASSERT_TRUE(chain->begin(-1));
            ASSERT_TRUE(chain->write(CONTENT.constData(), CONTENT.size()));
            ASSERT_TRUE(chain->finish());
        }
        std::future<bool> keptFlushed = flusher.flush(kept);
        std::future<bool> droppedFlushed = flusher.flush(dropped);
        EXPECT_FALSE(dropped.write("x", 1)) << "past its signed size: the file is closed";
        EXPECT_TRUE(keptFlushed.get());
        droppedFlushed.wait();
        ASSERT_TRUE(kept.commit()) << kept.error().toStdString();
        EXPECT_EQ(read_file("kept"), CONTENT);
        EXPECT_FALSE(QFileInfo::exists("dropped"));
    }
    EXPECT_EQ(QDir(".").entryList(QDir::Files | QDir::Hidden), QStringList{"kept"});
}

// A file without a signed size: the server's own length is the most its body may bring.
TEST(FileChain, ABodyStopsAtItsAnnouncedLength) {
    ScratchDir dir;
    write_file("target", "previous");
    FileChain chain({QStringLiteral("target"), false, {}});
    ASSERT_TRUE(chain.open());
    ASSERT_TRUE(chain.begin(10));
    EXPECT_TRUE(chain.write("0123456789", 10));
    EXPECT_FALSE(chain.write("x", 1));
    EXPECT_EQ(chain.failure().kind, FailureKind::Other) << "a download failure, retried";
    EXPECT_TRUE(chain.error().contains("past its announced 10 bytes")) << chain.error().toStdString();
    EXPECT_FALSE(chain.finish());
    EXPECT_EQ(read_file("target"), "previous");
}

// Nothing else bounds a body without a signed size and without a length: it stops at a fixed
// bound (16 GiB; a small one here), whether it is stored as it comes or unpacked.
TEST(FileChain, ABodyWithoutASignedSizeStopsAtTheFixedBound) {
    EXPECT_EQ(FileChain::Plan().unsignedLimit, 16LL * 1024 * 1024 * 1024);
    const qint64 bound = 100000;
    const QByteArray plain = noise(static_cast<int>(bound), 7);
    QByteArray packedBomb(4096, '\0');
    unsigned packedSize = packedBomb.size();
    const QByteArray zeros(static_cast<int>(bound) + 1, '\0');
    ASSERT_EQ(BZ2_bzBuffToBuffCompress(packedBomb.data(), &packedSize, const_cast<char*>(zeros.constData()),
                                       zeros.size(), 9, 0, 0),
              BZ_OK);
    packedBomb.resize(static_cast<int>(packedSize));
    const struct {
        const char* what;
        bool unpack;
        std::optional<qint64> signedSize;
        QByteArray body;
        bool installs;
    } cases[] = {
        {"a body of the bound's size", false, {}, plain, true},
        {"a body one byte over", false, {}, plain + 'x', false},
        {"a small body that unpacks one byte over", true, {}, packedBomb, false},
        {"a signed size above the bound", false, bound + 1, plain + 'x', true},
    };
    for (const auto& c : cases) {
        ScratchDir dir;
        write_file("target", "previous");
        FileChain::Plan plan{QStringLiteral("target"), c.unpack, {}};
        plan.expected.size = c.signedSize;
        plan.unsignedLimit = bound;
        FileChain chain(plan);
        ASSERT_TRUE(chain.open()) << c.what;
        ASSERT_TRUE(chain.begin(-1)) << c.what;
        bool written = true;
        for (int at = 0; written && at < c.body.size(); at += 1000)
            written = chain.write(c.body.constData() + at, std::min(1000, c.body.size() - at));
        const bool installed = written && chain.finish() && chain.commit();
        EXPECT_EQ(installed, c.installs) << c.what << ": " << chain.error().toStdString();
        EXPECT_EQ(read_file("target"), c.installs ? c.body : QByteArray("previous")) << c.what;
        if (!c.installs) {
            EXPECT_NE(chain.failure().kind, FailureKind::CannotUnpack)
                << c.what << ": retried, not an unpacking failure";
        }
    }
}

TEST(FileSink, SaysWhyItCannotCreate) {
    ScratchDir dir;
    FileSink sink;
    EXPECT_FALSE(sink.open("missing-folder/target"));
    EXPECT_TRUE(sink.error().contains("missing-folder/target")) << sink.error().toStdString();
}

TEST(FileSink, SkipsSha256OnlyWhereNoSignedHashIsAsked) {
    ScratchDir dir;
    write_file("target", "previous");
    FileSink unhashed;
    ASSERT_TRUE(unhashed.open("target"));
    unhashed.setSha256(false);
    ASSERT_TRUE(unhashed.write(CONTENT.constData(), CONTENT.size()));
    // A caller that forgot to hash cannot pass a signed hash by accident.
    EXPECT_FALSE(unhashed.finish({crc_of(CONTENT), sha_of(CONTENT), CONTENT.size()}));
    EXPECT_EQ(read_file("target"), "previous");

    FileSink restarted;
    ASSERT_TRUE(restarted.open("target"));
    restarted.setSha256(false);
    ASSERT_TRUE(restarted.write("old", 3));
    ASSERT_TRUE(restarted.restart());
    ASSERT_TRUE(restarted.write(CONTENT.constData(), CONTENT.size()));
    EXPECT_TRUE(restarted.finish({crc_of(CONTENT), {}, {}}) && restarted.commit())
        << restarted.error().toStdString();
    EXPECT_EQ(read_file("target"), CONTENT);
}
