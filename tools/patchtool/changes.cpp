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
        if (it == old.end())
            s.added.push_back(f.name);
        else if (it->second.size && *it->second.size == f.size && f.crc && *f.crc == it->second.crc)
            s.unchanged.push_back(f.name);
        else
            s.changed.push_back(f.name);
    }
    for (const auto& [name, file] : old)
        if (!seen.count(name)) s.removed.push_back(name);
    for (auto* v : {&s.added, &s.changed, &s.unchanged, &s.removed}) std::sort(v->begin(), v->end());
    return s;
}

std::vector<PlannedDelta> plan_deltas(const ChangeSummary& changes,
                                      const std::vector<EarlierVersion>& earlier) {
    std::vector<PlannedDelta> planned;
    // A file new to the replaced release may still be in an older one given with --previous.
    std::vector<std::string> names = changes.added;
    names.insert(names.end(), changes.changed.begin(), changes.changed.end());
    std::sort(names.begin(), names.end());
    for (const std::string& name : names) {
        std::set<std::uint32_t> references;
        for (const EarlierVersion& e : earlier) {
            if (e.release) {
                const auto it = e.listed.find(name);
                if (it != e.listed.end() && references.insert(it->second).second)
                    planned.push_back({name, e.label, it->second});
            } else if (std::binary_search(e.files.begin(), e.files.end(), name)) {
                planned.push_back({name, e.label, std::nullopt});
            }
        }
    }
    return planned;
}

namespace {

void list_names(std::string* text, const char* kind, const std::vector<std::string>& names, std::size_t limit,
                const char* suffix = "") {
    for (std::size_t i = 0; i < names.size() && i < limit; ++i)
        *text += std::string("  ") + kind + " " + names[i] + suffix + "\n";
    if (names.size() > limit)
        *text += std::string("  ") + kind + " ... and " + std::to_string(names.size() - limit) + " more\n";
}

std::string hex(std::uint32_t crc) {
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
    list_names(&text, "added    ", c.added, limit);
    list_names(&text, "changed  ", c.changed, limit);
    // The launcher never deletes: a file taken off the list stays where players have it.
    list_names(&text, "removed  ", c.removed, limit, " (stays on players' disks)");
    return text;
}

std::string format_planned_deltas(const std::vector<PlannedDelta>& deltas, std::size_t limit) {
    std::string text = "deltas to try: " + std::to_string(deltas.size()) + "\n";
    for (std::size_t i = 0; i < deltas.size() && i < limit; ++i) {
        const PlannedDelta& d = deltas[i];
        text += "  delta    " + d.name + " from " + d.from +
                (d.crc ? " (" + hex(*d.crc) + ")" : std::string()) + "\n";
    }
    if (deltas.size() > limit)
        text += "  delta    ... and " + std::to_string(deltas.size() - limit) + " more\n";
    return text;
}
