#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "changes.h"

// Deltas of a release: for every changed file whose earlier version an operator still has (an
// earlier client folder, or an earlier published release whose files are unpacked for this),
// one zstd frame made with the old file as reference, listed in deltas/index.

inline const char* const DELTA_FOLDER = "deltas/";

// A file of the new release.
struct DeltaCandidate {
    std::string name;              // as listed
    std::string source;            // its new contents
    std::uint32_t crc = 0;         // of the new contents
    std::uint64_t travelling = 0;  // size of its form in the release (.bz or plain)
    bool compressed = false;       // whether earlier releases hold it as .bz
};

struct DeltaSummary {
    std::size_t written = 0;
    std::size_t skipped = 0;  // not worth having: at least half the file's travelling size
    std::uint64_t bytes = 0;
    std::size_t carried = 0;  // linked from the release being replaced
    std::uint64_t carriedBytes = 0;
    std::vector<std::string> errors;
};

// Writes RELEASE_DIR/deltas/<name>.<old CRC-32>.zst and RELEASE_DIR/deltas/index. Scratch files
// (unpacked references) go to `scratch` and are removed. A delta is kept only when smaller than
// half the file's travelling form. Jobs run on `threads` threads. The `carried` deltas (of
// plan_deltas) are linked from `carriedFrom`/deltas/ and listed; none is made again.
DeltaSummary write_deltas(const std::vector<std::string>& previous, const std::vector<DeltaCandidate>& files,
                          const std::string& releaseDir, const std::string& scratch, unsigned threads,
                          const std::function<void(const std::string&)>& note,
                          const std::vector<CarriedDelta>& carried = {}, const std::string& carriedFrom = {});

// Makes one delta: `out` gets a zstd frame turning `reference` into `target`, given up (false
// with *worth false) as soon as it reaches `limit` bytes.
bool make_delta(const std::string& reference, const std::string& target, const std::string& out,
                std::uint64_t limit, bool* worth, std::uint64_t* size, std::string* error);

// Applies a delta held in memory to `reference` and returns the result's CRC-32; the result is
// written to a scratch file in `scratch` and removed.
bool delta_result_crc(const std::string& reference, const std::string& delta, const std::string& scratch,
                      std::uint32_t* crc, std::string* error);

// Where `verify --previous` finds references: every earlier version of `name` whose CRC-32 is
// `crc`, unpacked into `scratch` when needed. Empty when none.
std::string find_reference(const std::vector<std::string>& previous, const std::string& name, bool compressed,
                           std::uint32_t crc, const std::string& scratch, std::string* error);

// `verify`'s part: every line of the index (its text in `index`) must name a listed file and
// its listed fingerprint, and its delta must be readable; with a reference among `previous`,
// the delta is applied and its result's CRC-32 compared. Returns the problems found.
std::vector<std::string> verify_deltas(
    const std::string& index, const std::function<std::string(const std::string& name)>& listed,
    const std::function<bool(const std::string& name)>& compressed,
    const std::function<bool(const std::string& file, std::string* bytes, std::string* error)>& read,
    const std::vector<std::string>& previous, const std::function<void(const std::string&)>& note);
