#pragma once

struct lua_State;

namespace tavo::script {

// string.rep with 5.4's results, filling its result in pieces between looks
// at the turn's deadline, and Luau's string.split.
void add_string_functions(lua_State* L, int string_table);

}  // namespace tavo::script
