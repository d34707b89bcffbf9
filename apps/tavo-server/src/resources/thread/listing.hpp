#pragma once

// The resources console's listings of the resource folders.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "proto/json_value.hpp"
#include "resources/areas/registry.hpp"
#include "resources/registry/build.hpp"
#include "resources/thread/scan.hpp"

namespace tavo::resources {

using RunningResources = std::map<std::string, registry::Resource, std::less<>>;

// One line per folder, in scan order.
std::vector<std::string> status_lines(const std::vector<ResourceEntry>& entries, const RunningResources& running,
                                      const areas::AreaRegistry& areas);

// {"kib", "name", "running", "version"} of one folder.
norv_net::proto::JsonValue resource_json(const ResourceEntry& entry, const RunningResources& running);

}  // namespace tavo::resources
