/*
 * Sorts scanned files against the list being replaced, chooses which deltas to keep or try, and
 * turns both results into text. summarize_changes and plan_deltas work only on the maps and
 * vectors passed in and return plain values, which format_changes and format_delta_plan then
 * print. may_be_unchanged belongs before the summary: it tells which files need a CRC-32, since a
 * file scanned without one can't count as unchanged. Nothing here reads a file or keeps state
 * between calls.
 */
#include "changes.h"

#include <algorithm>
#include <cstdio>
#include <set>

bool may_be_unchanged(const std::map<std::string, ListedFile>& old, const std::string& name,
                      std::uint64_t size) {
    const auto it = old.find(name);
    return it != old.end() && it->second.size && *it->second.size == size;
}

ChangeSummary summarize_changes(const std::map<std::string, ListedFile>& old,
                                const std::vector<ScannedFile>& scan, bool firstRelease) {
    ChangeSummary s;
    s.firstRelease = firstRelease;
    std::set<std::string> seen;
    for (const ScannedFile& f : scan) {
        seen.insert(f.name);
        const auto it = old.find(f.name);
        // A missing old size or a missing scanned CRC-32 falls through to changed, so doubt never
        // yields unchanged. With 10 bytes on both sides but no f.crc, the file is changed.
        if (it == old.end())
            s.added.push_back(f.name);
        else if (it->second.size && *it->second.size == f.size && f.crc && *f.crc == it->second.crc)
            s.unchanged.push_back(f.name);
        else
            s.changed.push_back(f.name);
    }
    for (const auto& [name, file] : old)
        if (!seen.count(name)) s.removed.push_back(name);
    // The first three lists follow scan order until here; sorting makes the output independent of
    // it.
    for (auto* v : {&s.added, &s.changed, &s.unchanged, &s.removed}) std::sort(v->begin(), v->end());
    return s;
}

DeltaPlan plan_deltas(const std::map<std::string, std::uint32_t>& current,
                      const std::vector<CarriedDelta>& replaced, const std::vector<EarlierVersion>& earlier) {
    DeltaPlan plan;
    // Per file, the CRC-32s that need no new delta. The file's own goes in first, so a delta from
    // a file to itself is never planned.
    std::map<std::string, std::set<std::uint32_t>> references;
    for (const auto& [name, crc] : current) references[name].insert(crc);
    for (const CarriedDelta& d : replaced) {
        const auto it = current.find(d.name);
        // insert must stay last: a delta with an outdated result then leaves its reference free to
        // be tried below. With current CRC 3, a delta 1 to 3 is carried, while 2 to 1 is dropped
        // and 2 stays open.
        if (it != current.end() && it->second == d.newCrc && references[d.name].insert(d.oldCrc).second)
            plan.carried.push_back(d);
    }
    for (const auto& [name, crc] : current)
        for (const EarlierVersion& e : earlier) {
            const auto it = e.listed.find(name);
            // The first earlier version holding a CRC-32 gives the label; later ones with the same
            // CRC-32 are skipped.
            if (it != e.listed.end() && references[name].insert(it->second).second)
                plan.tried.push_back({name, e.label, it->second});
        }
    return plan;
}

namespace {

void list_names(std::string* text, const char* kind, const std::vector<std::string>& names, std::size_t limit,
                const char* suffix = "") {
    for (std::size_t i = 0; i < names.size() && i < limit; ++i)
        *text += std::string("  ") + kind + " " + names[i] + suffix + "\n";
    // 25 names with a limit of 20 give 20 lines and "... and 5 more". The test also keeps the
    // unsigned subtraction from wrapping.
    if (names.size() > limit)
        *text += std::string("  ") + kind + " ... and " + std::to_string(names.size() - limit) + " more\n";
}

std::string hex(std::uint32_t crc) {
    // Eight digits and the terminating null; 0x1a2b becomes 00001a2b.
    char text[9];
    std::snprintf(text, sizeof text, "%08x", crc);
    return text;
}

}  // namespace

std::string format_changes(const ChangeSummary& c, std::size_t limit) {
    if (c.firstRelease) return "first release: " + std::to_string(c.added.size()) + " files\n";
    std::string text = "changes: " + std::to_string(c.added.size()) + " added, " +
                       std::to_string(c.changed.size()) + " changed, " + std::to_string(c.unchanged.size()) +
                       " unchanged, " + std::to_string(c.removed.size()) + " removed from the list\n";
    // The kinds are padded to equal width so that names line up. Unchanged files appear only in
    // the count above.
    list_names(&text, "added    ", c.added, limit);
    list_names(&text, "changed  ", c.changed, limit);
    // The launcher never deletes: a file taken off the list stays where players have it.
    list_names(&text, "removed  ", c.removed, limit, " (stays on players' disks)");
    return text;
}

std::string delta_index_line(const CarriedDelta& d) {
    // The size column is left out when unknown, so a line has four or five tab-separated fields.
    return d.name + "\t" + hex(d.oldCrc) + "\t" + hex(d.newCrc) + "\t" + d.file +
           (d.size ? "\t" + std::to_string(*d.size) : std::string());
}

std::string format_delta_plan(const DeltaPlan& plan, std::size_t limit) {
    std::string text = "deltas to try: " + std::to_string(plan.tried.size()) + "\n";
    for (std::size_t i = 0; i < plan.tried.size() && i < limit; ++i) {
        const PlannedDelta& d = plan.tried[i];
        text += "  delta    " + d.name + " from " + d.from + " (" + hex(d.crc) + ")\n";
    }
    if (plan.tried.size() > limit)
        text += "  delta    ... and " + std::to_string(plan.tried.size() - limit) + " more\n";
    if (plan.carried.empty()) return text;
    text += "deltas carried from the release being replaced: " + std::to_string(plan.carried.size()) + "\n";
    for (std::size_t i = 0; i < plan.carried.size() && i < limit; ++i)
        text += "  carried  " + plan.carried[i].name + " from " + hex(plan.carried[i].oldCrc) + "\n";
    if (plan.carried.size() > limit)
        text += "  carried  ... and " + std::to_string(plan.carried.size() - limit) + " more\n";
    return text;
}
