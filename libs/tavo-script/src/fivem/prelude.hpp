#pragma once

// FiveM's server script API for a converted resource: the host table
// `__fivem`, which the prelude takes and hides, and the prelude itself, Lua
// text run in the resource's environment before its scripts.

#include "base/result.hpp"
#include "fivem/manifest.hpp"
#include "script/host.hpp"

namespace tavo::fivem {

// The file name the prelude runs under.
inline constexpr std::string_view kPreludeFile = "tavo-fivem";

// Puts `env`, `null`, `meta`, `exports`, `report` and `string_methods` into
// `__fivem` beside what the server API, the files and the kept values put
// there, then runs the prelude. `server` is the server side's meta. The
// database API, when the resource has one, must be installed before.
Result<void> install_fivem_prelude(script::ScriptHost& host, const SideMeta& server);

}  // namespace tavo::fivem
