#pragma once
#include <QtGlobal>
#include <map>

// How far the download queue may fetch ahead on the client's volume. Files fetched ahead wait as
// temporary files beside their targets, next to the old versions they replace, so the queue
// counts what each temporary holds and will still write, and starts another file only while the
// volume keeps its reserve after all of them. A one-at-a-time run holds one temporary file at a
// time: with nothing held, a file may always start, so the queue never needs more room than that
// run, and tight room means one file at a time.
class RoomBudget {
public:
    // Each file still being written counts this much more than it will write: file systems
    // allocate whole blocks, and a file sink checks the room of a whole write block ahead.
    static constexpr qint64 SLACK = 1024 * 1024;

    explicit RoomBudget(qint64 reserve) : reserve(reserve) {}

    // File `id` will hold `finalSize` bytes once whole (-1 while unknown: `estimate` stands for
    // it) and takes `onDisk` of them now.
    void hold(int id, qint64 finalSize, qint64 onDisk, qint64 estimate = 0);
    void release(int id);
    bool holds(int id) const { return files.count(id) > 0; }
    bool empty() const { return files.empty(); }

    // Bytes the files held will still write, with the slack of each that is not whole yet.
    qint64 outstanding() const;
    // Whether a file that will hold `size` bytes (-1: unknown, taken as 0) may start when the
    // volume has `freeBytes` free (negative: unknown, no limit).
    bool allows(qint64 size, qint64 freeBytes) const;

private:
    struct File {
        qint64 size;
        qint64 onDisk;
    };
    qint64 reserve;
    std::map<int, File> files;
};
