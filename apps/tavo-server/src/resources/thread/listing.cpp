/*
 * Describes resource folders for the console, as text lines or as JSON. Both forms look the
 * folder's name up in the map of running resources, and a name not found there counts as stopped.
 * Version, memory and description come from the running resource, so a stopped one shows none of
 * them.
 */
#include "resources/thread/listing.hpp"

namespace tavo::resources {

using norv_net::proto::JsonValue;

namespace {

// What the instance holds of the areas, or "sealed" once it has no entry.
std::string area_summary(const areas::AreaRegistry& areas, std::uint64_t generation) {
    const areas::InstanceEntry* entry = areas.instance(generation);
    if (!entry) return "sealed";
    // The first pair is this instance's own count against its limit; the host pair sets all
    // registered areas against the overall one.
    return "generation " + std::to_string(generation) + " places " + std::to_string(areas.owned(generation)) + "/" +
           std::to_string(areas::kInstanceAreas) + " (host " + std::to_string(areas.areas().size()) + "/" +
           std::to_string(areas::kAllAreas) + ") pending 0 retiring 0 rejected " + std::to_string(entry->rejected);
}

}  // namespace

// The folders lead the listing, so a running resource whose folder is no longer among the entries
// gets no line.
std::vector<std::string> status_lines(const std::vector<ResourceEntry>& entries, const RunningResources& running,
                                      const areas::AreaRegistry& areas) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const ResourceEntry& entry : entries) {
        auto found = running.find(entry.name);
        if (found == running.end()) {
            lines.push_back("  " + entry.name + ": stopped" + (entry.autostart ? "" : " (autostart off)"));
            continue;
        }
        const registry::Resource& r = found->second;
        // Memory is rounded down to whole KiB, so 2047 bytes show as 1. The sent mark and the
        // description appear only when there is something to say.
        lines.push_back("  " + entry.name + " " + r.manifest.version + ": running" + (r.sent ? ", sent to players" : "") + ", " +
                        std::to_string(r.host.used_memory() / 1024) + " KiB" +
                        (r.manifest.description.empty() ? "" : " (" + r.manifest.description + ")") + ", " +
                        area_summary(areas, r.instance.generation()));
    }
    return lines;
}

JsonValue resource_json(const ResourceEntry& entry, const RunningResources& running) {
    auto found = running.find(entry.name);
    bool on = found != running.end();
    // A stopped resource keeps all four members, with kib null and version an empty string, so a
    // reader can rely on the keys.
    return JsonValue::Object{{"kib", on ? JsonValue(found->second.host.used_memory() / 1024) : JsonValue()},
                             {"name", entry.name},
                             {"running", on},
                             {"version", on ? found->second.manifest.version : std::string()}};
}

}  // namespace tavo::resources
