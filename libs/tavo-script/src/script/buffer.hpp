#pragma once

struct lua_State;

namespace tavo::script {

// Luau's buffer library: a fixed-size block of bytes, 0-based offsets,
// little-endian numbers, every access checked against the size. `type` and
// `typeof` call one "buffer". Pushes the library table.
int open_buffer(lua_State* L);

bool is_buffer(lua_State* L, int index);

}  // namespace tavo::script
