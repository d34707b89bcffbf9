#pragma once

struct lua_State;
struct luaL_Reg;

namespace tavo::script {

// Opens the libraries scripts see, Luau's set made from Lua 5.4's: base,
// coroutine, table, os, string, utf8, math, bit32 and buffer; never io,
// package or debug. What could reach the machine or the collector (load,
// dofile, os.execute, string.dump, collectgarbage...) is gone, 5.4's names
// that Luau lacks are gone, the libraries and the base table are read-only,
// the string and number metatables are locked, and the globals a script
// writes land in a table of their own that reads fall through from.
// Runs inside lua_pcall.
void open_library_set(lua_State* L);

// Sets `functions` (ended by a null name) into the table at `table`.
void set_functions(lua_State* L, int table, const luaL_Reg* functions);

// The value's type as `type` names it ("buffer" for a buffer).
const char* type_name(lua_State* L, int index);

// Pushes an empty table that reads through to the table at `real` and refuses every write.
void push_readonly(lua_State* L, int real);

// Whether the table at `index` is one of the read-only library proxies.
bool is_readonly(lua_State* L, int index);

}  // namespace tavo::script
