#include "resources/thread/listing.hpp"

namespace tavo::resources {

using norv_net::proto::JsonValue;

std::vector<std::string> status_lines(const std::vector<ResourceEntry>& entries, const RunningResources& running) {
    std::vector<std::string> lines;
    lines.reserve(entries.size());
    for (const ResourceEntry& entry : entries) {
        auto found = running.find(entry.name);
        if (found == running.end()) {
            lines.push_back("  " + entry.name + ": stopped" + (entry.autostart ? "" : " (autostart off)"));
            continue;
        }
        const registry::Resource& r = found->second;
        // Areas come with their registry; until then every instance is sealed.
        lines.push_back("  " + entry.name + " " + r.manifest.version + ": running" + (r.sent ? ", sent to players" : "") + ", " +
                        std::to_string(r.host.used_memory() / 1024) + " KiB" +
                        (r.manifest.description.empty() ? "" : " (" + r.manifest.description + ")") + ", sealed");
    }
    return lines;
}

JsonValue resource_json(const ResourceEntry& entry, const RunningResources& running) {
    auto found = running.find(entry.name);
    bool on = found != running.end();
    return JsonValue::Object{{"kib", on ? JsonValue(found->second.host.used_memory() / 1024) : JsonValue()},
                             {"name", entry.name},
                             {"running", on},
                             {"version", on ? found->second.manifest.version : std::string()}};
}

}  // namespace tavo::resources
