#pragma once

struct lua_State;

namespace tavo::script {

// Luau's bit32 library: its 15 functions on 32-bit unsigned values, whose
// results are integers from 0 to 2^32-1. Pushes the library table.
int open_bit32(lua_State* L);

}  // namespace tavo::script
