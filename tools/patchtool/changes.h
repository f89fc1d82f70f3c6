#pragma once
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

// What a publish changes against the release it replaces, as plain data: which files are added,
// changed, unchanged or removed from the list, and which deltas can be made. Pure functions, so
// that a dry run and the real publish print the same summary.

struct ListedFile {
    std::uint32_t crc = 0;
    std::optional<std::uint64_t> size;  // unpacked; known from release.json or the manifest
};

// A client file as scanned. `crc` is computed only where it decides something: when the old
// list has the same name and size.
struct ScannedFile {
    std::string name;
    std::uint64_t size = 0;
    std::optional<std::uint32_t> crc;
};

// Whether a scanned file could be unchanged, so that its CRC-32 is worth computing.
bool may_be_unchanged(const std::map<std::string, ListedFile>& old, const std::string& name,
                      std::uint64_t size);

struct ChangeSummary {
    bool firstRelease = false;  // nothing to compare with
    std::vector<std::string> added, changed, unchanged, removed;
};

// `old` is the list being replaced (empty with `firstRelease` for a first publish). A file is
// unchanged when its CRC-32 and size match the old list; one whose old size is unknown counts
// as changed.
ChangeSummary summarize_changes(const std::map<std::string, ListedFile>& old,
                                const std::vector<ScannedFile>& scan, bool firstRelease);

// An earlier version deltas can be made from: a published release (its list) or a client folder
// (the CRC-32 of each of its files the new release lists).
struct EarlierVersion {
    std::string label;  // as the operator named it, e.g. "www (being replaced)"
    bool release = false;
    std::map<std::string, std::uint32_t> listed;
};

// A delta of the release being replaced (a line of its deltas/index whose frame is there).
struct CarriedDelta {
    std::string name;
    std::uint32_t oldCrc = 0, newCrc = 0;
    std::string file;  // the frame, relative to deltas/
    std::optional<std::uint64_t> size;
};

struct PlannedDelta {
    std::string name;
    std::string from;       // the earlier version's label
    std::uint32_t crc = 0;  // the reference's CRC-32
};

struct DeltaPlan {
    std::vector<CarriedDelta> carried;  // kept as they are: they still lead to the listed file
    std::vector<PlannedDelta> tried;    // made, and kept when under half the file
};

// `current` is every file of the new release with its CRC-32. A delta of the replaced release is
// carried when its result is still the file's CRC-32 (players on its reference still need it);
// then one delta is tried per file and distinct reference CRC-32 an earlier version holds, other
// than the file's own and those carried. Whether a tried one is worth keeping (under half the
// file) is known only once it is made. The publish follows the same rule, so a dry run says
// what it will do.
DeltaPlan plan_deltas(const std::map<std::string, std::uint32_t>& current,
                      const std::vector<CarriedDelta>& replaced, const std::vector<EarlierVersion>& earlier);

// The carried delta as a line of deltas/index.
std::string delta_index_line(const CarriedDelta& delta);

// The summary a dry run prints and every publish ends with. Names beyond `limit` per kind are
// counted, not listed.
std::string format_changes(const ChangeSummary& changes, std::size_t limit = 20);
std::string format_delta_plan(const DeltaPlan& plan, std::size_t limit = 20);
