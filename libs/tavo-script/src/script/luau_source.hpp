#pragma once

// Native resources are written in Luau; the server runs Lua 5.4. This pass
// rewrites the Luau-only forms into Lua 5.4 text on the lines they came from,
// so compile and run errors keep their line numbers. Text without such forms
// comes out as it went in.

#include <string>
#include <string_view>

#include "base/result.hpp"

namespace tavo::script {

// The chunk as Lua 5.4 reads it, or "{chunk}:{line}: {what} is not supported here".
norv_net::Result<std::string> luau_to_lua(std::string_view text, std::string_view chunk);

// Only the backquoted (interpolated) strings rewritten; the rest is taken as Lua 5.4.
norv_net::Result<std::string> interpolate_backquotes(std::string_view text, std::string_view chunk);

}  // namespace tavo::script
