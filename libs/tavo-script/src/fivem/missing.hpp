#pragma once

// After a converted resource's server scripts ran: the functions they call
// that neither they nor the server provide, a hint for the host.

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "script/host.hpp"

namespace tavo::fivem {

// The names the `sources` (every server script of the resource, as read from
// its files) call, define nowhere, and find nil as globals of the host's
// scripts; sorted byte by byte, each once. The globals are read in one turn
// of the host: a lookup that fails (a looping `__index` stopped, an error)
// counts as present, and the first failure is logged.
std::vector<std::string> missing_names(script::ScriptHost& host, std::span<const std::string> sources);

}  // namespace tavo::fivem
