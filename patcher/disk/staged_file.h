#pragma once
#include <QtGlobal>

#include "patcher/net/transfer_types.h"

class VolumeFlushes;

// A body written into a temporary file beside its target and installed later, in queue order:
// a whole file (FileChain) or a file built from a delta (DeltaFileSink). One that is never
// committed leaves its target as it was and removes its temporary file.
class StagedFile : public TransferTypes::Sink {
public:
    // Once the body is complete: what ends it (a stream's end, a frame's) and the checks of the
    // result against what is expected of it.
    virtual bool finish() = 0;
    // The result to the disk, so the rename after it cannot leave an empty file behind a power
    // cut; through `batch`, one flush of the volume may serve several files. Any thread, once
    // finished; the file is not touched meanwhile.
    virtual bool sync(VolumeFlushes& batch) = 0;
    // Into the target's place.
    virtual bool commit() = 0;

    // Body bytes received, and the body's announced length (-1 without one).
    virtual qint64 received() const = 0;
    virtual qint64 contentLength() const = 0;
    // Room on the target's volume: the bytes the result holds once whole (-1 while unknown) and
    // the bytes it takes on the disk now.
    virtual qint64 finalSize() const = 0;
    virtual qint64 onDisk() const = 0;
};
