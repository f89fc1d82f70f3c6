#pragma once
#include <condition_variable>
#include <deque>
#include <future>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

class StagedFile;

// The flushes of whole volumes of one batch: the batch's first file on a volume flushes the
// whole volume (platform::flush_volume), which makes every file of the batch on it durable,
// since each was whole before the batch began. Where a volume cannot be flushed whole, or its
// flush failed, each file flushes itself and says its own failure. `ownFlushes`: each file
// flushes itself, no volume is flushed (see Flusher for which files).
class VolumeFlushes {
public:
    explicit VolumeFlushes(bool ownFlushes = false) : own(ownFlushes) {}
    // True once the file open as `fd` is durable.
    bool flush(int fd);
    bool ownFlushes() const { return own; }

private:
    bool own;
    std::vector<std::pair<long long, bool>> volumes;  // flushed, and whether it worked
};

// Makes finished files durable on one thread of its own, so the thread that fetches never waits
// for the disk. Files are flushed in the order they were handed over, a batch at a time: all
// that finished while the previous batch was flushed go together, with one flush of their
// volume where the system has one (each file's write-back began when it was whole), instead of
// one flush per file, each of which waits for the disk's cache.
// A file's future is ready once the flusher no longer touches it: its owner waits for it
// before closing, replacing or dropping the file.
// A volume's flush waits for everything dirty on it, other programs' writes included; it pays
// only by sparing barriers (one for many files instead of one each). A large file costs the
// disk far more than one barrier to write, and a small file alone in its batch has no barrier to
// spare: each flushes itself, waiting for its own bytes only. Two or more small files of a batch
// share their volume's flush.
class Flusher {
public:
    static constexpr long long OWN_FLUSH_BYTES = 8 * 1024 * 1024;

    Flusher();
    // Flushes what it was given, then ends its thread.
    ~Flusher();
    Flusher(const Flusher&) = delete;
    Flusher& operator=(const Flusher&) = delete;

    // True from the future once `file` (finished) is on the disk; false when its flush failed
    // (the file says why). The file must live, untouched, until the future is ready.
    std::future<bool> flush(StagedFile& file);

private:
    struct Job {
        StagedFile* file;
        std::promise<bool> done;
    };
    void loop();

    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool ending = false;
    std::thread worker;
};
