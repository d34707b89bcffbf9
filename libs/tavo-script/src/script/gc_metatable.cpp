/*
 * Looks up one metatable per registry key and builds it on first use; both paths leave the table
 * on the stack.
 */
#include "script/gc_metatable.hpp"

#include <lua.hpp>

namespace tavo::script {

void push_gc_metatable(lua_State* L, const void* key, int (*gc)(lua_State*)) {
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, key) == LUA_TTABLE) return;
    lua_pop(L, 1);
    lua_createtable(L, 0, 1);
    lua_pushcfunction(L, gc);
    lua_setfield(L, -2, "__gc");
    lua_pushvalue(L, -1);
    // Stores the copy and leaves the original on the stack as the result.
    lua_rawsetp(L, LUA_REGISTRYINDEX, key);
}

}  // namespace tavo::script
