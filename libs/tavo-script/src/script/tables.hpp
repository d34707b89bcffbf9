#pragma once

struct lua_State;

namespace tavo::script {

// table.sort, concat and move with Lua 5.4's results, looking at the turn's
// deadline as they go (the stock ones loop in C to the end), and Luau's
// table.create, find, clear and clone.
void add_table_functions(lua_State* L, int table_library);

}  // namespace tavo::script
