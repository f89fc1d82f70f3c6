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
// (its file names; their CRC-32 is learnt only when the delta is made).
struct EarlierVersion {
    std::string label;  // as the operator named it, e.g. "www (being replaced)"
    bool release = false;
    std::map<std::string, std::uint32_t> listed;  // a release's list
    std::vector<std::string> files;               // a folder's files, sorted
};

struct PlannedDelta {
    std::string name;
    std::string from;                  // the earlier version's label
    std::optional<std::uint32_t> crc;  // the reference's CRC-32, when listed
};

// The deltas worth trying for the added and changed files: one per earlier version holding the file under
// its name, at most one per distinct listed reference. Whether each is worth keeping (under half
// the file) is known only once it is made.
std::vector<PlannedDelta> plan_deltas(const ChangeSummary& changes,
                                      const std::vector<EarlierVersion>& earlier);

// The summary a dry run prints and every publish ends with. Names beyond `limit` per kind are
// counted, not listed.
std::string format_changes(const ChangeSummary& changes, std::size_t limit = 20);
std::string format_planned_deltas(const std::vector<PlannedDelta>& deltas, std::size_t limit = 20);
