#pragma once

struct lua_State;

namespace tavo::script {

// Pushes the metatable whose __gc is `gc`: made on a state's first call and
// kept in the registry under `key` (the address of a static), so every
// userdata of one kind shares it. May raise a memory error.
void push_gc_metatable(lua_State* L, const void* key, int (*gc)(lua_State*));

}  // namespace tavo::script
