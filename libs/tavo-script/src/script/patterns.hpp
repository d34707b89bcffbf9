#pragma once

#include <cstddef>
#include <string_view>

struct lua_State;

namespace tavo::script {

// string.find, match, gmatch and gsub, with Lua 5.4's patterns and results,
// written to look at the turn's deadline while they search: the stock ones
// run in C to the end, however long a backtracking pattern takes.
void add_pattern_functions(lua_State* L, int string_table);

}  // namespace tavo::script
