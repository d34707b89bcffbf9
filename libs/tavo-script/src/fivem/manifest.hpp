#pragma once

// A FiveM resource describes itself in `fxmanifest.lua` (or `__resource.lua`):
// bare calls of directive words with quoted values or tables of them. The
// text is not parsed by hand but run in a small host of its own, where every
// global name the VM does not hold becomes a directive word that records the
// values it is called with.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/result.hpp"
#include "script/host.hpp"

namespace tavo::fivem {

using norv_net::Result;

// Directive key to its values in the manifest's order; keys in byte order.
using DirectiveMap = std::map<std::string, std::vector<std::string>>;
using Directive = std::pair<std::string, std::string>;

// The chunk name a manifest runs under, whichever file it came from.
inline constexpr std::string_view kManifestChunk = "fxmanifest.lua";

// Runs the manifest text in one turn of `host` (made by ScriptHost::manifest_env):
// the directives in the order the manifest made them, or the VM's error text.
// A key is the called name without one trailing lower-case "s"; a second call
// on a directive's result records under the called name and "_extra".
Result<std::vector<Directive>> eval_manifest(script::ScriptHost& host, std::string_view text);

// eval_manifest in a manifest host made for it and dropped after.
Result<DirectiveMap> load_manifest(std::string_view text);

std::optional<std::string> directive_value(const DirectiveMap& map, std::string_view key);
// Empty when the key is absent.
std::vector<std::string> directive_list(const DirectiveMap& map, std::string_view key);
// "shared_script" then "{side}_script"; `side` is "client" or "server".
std::vector<std::string> side_scripts(const DirectiveMap& map, std::string_view side);

// What one side of a resource is told of its manifest.
struct SideMeta {
    // "server_export" for the server, "export" for the client.
    std::vector<std::string> exports;
    DirectiveMap meta;

    bool operator==(const SideMeta&) const = default;
};
SideMeta side_meta(const DirectiveMap& map, std::string_view side);

}  // namespace tavo::fivem
