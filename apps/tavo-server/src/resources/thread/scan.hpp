#pragma once

// The resource folders under the resources folder.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace tavo::resources {

struct ResourceEntry {
    std::string name;
    bool autostart = true;
    bool operator==(const ResourceEntry&) const = default;
};

// 1 to 48 ASCII letters, digits, '-' and '_'.
bool is_resource_name(std::string_view name);

// The folders with a resource.toml or a FiveM manifest, sorted by name; an
// unreadable or unparsable resource.toml starts (its start tells why not). A
// folder that can't be listed holds none.
std::vector<ResourceEntry> scan(const std::filesystem::path& folder);

}  // namespace tavo::resources
