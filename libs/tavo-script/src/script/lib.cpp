#include "script/lib.hpp"
#include "script/bit32.hpp"
#include "script/buffer.hpp"
#include "script/coroutines.hpp"
#include "script/maths.hpp"
#include "script/number.hpp"
#include "script/patterns.hpp"
#include "script/strings.hpp"
#include "script/tables.hpp"

#include <lua.hpp>

namespace tavo::script {

namespace {

constexpr const char* kLocked = "The metatable is locked";

int readonly_newindex(lua_State* L) { return luaL_error(L, "attempt to modify a readonly table"); }

int readonly_len(lua_State* L) {
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "__index");
    lua_pushinteger(L, static_cast<lua_Integer>(lua_rawlen(L, -1)));
    return 1;
}

// pairs(proxy) walks the real table; upvalue 1 is `next`.
int readonly_pairs(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_getmetatable(L, 1);
    lua_getfield(L, -1, "__index");
    lua_remove(L, -2);
    lua_pushnil(L);
    return 3;
}


int base_rawset(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    luaL_checkany(L, 3);
    if (is_readonly(L, 1)) return luaL_error(L, "attempt to modify a readonly table");
    lua_settop(L, 3);
    lua_rawset(L, 1);
    return 1;
}

// Luau runs no finalizers; 5.4 would run one wherever the collector steps,
// outside any turn, where nothing stops a loop in it.
int base_setmetatable(lua_State* L) {
    int kind = lua_type(L, 2);
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_argexpected(L, kind == LUA_TNIL || kind == LUA_TTABLE, 2, "nil or table");
    if (kind == LUA_TTABLE) {
        bool finalizer = lua_getfield(L, 2, "__gc") != LUA_TNIL;
        lua_pop(L, 1);
        if (finalizer) return luaL_error(L, "__gc is not supported");
    }
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) return luaL_error(L, "cannot change a protected metatable");
    lua_settop(L, 2);
    lua_setmetatable(L, 1);
    return 1;
}

int base_type(lua_State* L) {
    luaL_argcheck(L, lua_type(L, 1) != LUA_TNONE, 1, "value expected");
    lua_pushstring(L, type_name(L, 1));
    return 1;
}

int base_typeof(lua_State* L) {
    luaL_checkany(L, 1);
    lua_pushstring(L, type_name(L, 1));
    return 1;
}

// xpcall whose handler runs once the failed call has unwound, not where the
// error was raised: after a stop raised by the count hook, Lua runs message
// handlers with hooks off, so a handler's loop could never be stopped. The
// sandbox has no debug library, so a handler can't tell the difference.
int finish_xpcall(lua_State* L, int status, lua_KContext extra) {
    if (status == LUA_OK || status == LUA_YIELD) return lua_gettop(L) - static_cast<int>(extra);
    lua_pushvalue(L, 2);
    lua_insert(L, -2);
    lua_pcall(L, 1, 1, 0);
    lua_pushboolean(L, false);
    lua_insert(L, -2);
    return 2;
}

int base_xpcall(lua_State* L) {
    int n = lua_gettop(L);
    luaL_checktype(L, 2, LUA_TFUNCTION);
    lua_pushboolean(L, true);
    lua_pushvalue(L, 1);
    lua_rotate(L, 3, 2);
    int status = lua_pcallk(L, n - 2, LUA_MULTRET, 0, 2, finish_xpcall);
    return finish_xpcall(L, status, 2);
}

int number_tostring(lua_State* L) {
    std::string text = number_text(L, 1);
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

void set_nil(lua_State* L, int table, const char* name) {
    lua_pushnil(L);
    lua_setfield(L, table, name);
}

// Opens a library as 5.4's own loader does (it lands in package.loaded, where
// error messages find function names) and leaves its table on the stack.
void open(lua_State* L, const char* name, lua_CFunction loader) {
    luaL_requiref(L, name, loader, 0);
}

}  // namespace

void push_readonly(lua_State* L, int real) {
    real = lua_absindex(L, real);
    lua_createtable(L, 0, 0);
    lua_createtable(L, 0, 5);
    lua_pushvalue(L, real);
    lua_setfield(L, -2, "__index");
    lua_pushcfunction(L, readonly_newindex);
    lua_setfield(L, -2, "__newindex");
    lua_pushcfunction(L, readonly_len);
    lua_setfield(L, -2, "__len");
    lua_getfield(L, LUA_REGISTRYINDEX, "tavo.next");
    lua_pushcclosure(L, readonly_pairs, 1);
    lua_setfield(L, -2, "__pairs");
    lua_pushstring(L, kLocked);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
}

const char* type_name(lua_State* L, int index) {
    if (is_buffer(L, index)) return "buffer";
    return luaL_typename(L, index);
}

void set_functions(lua_State* L, int table, const luaL_Reg* functions) {
    lua_pushvalue(L, table);
    luaL_setfuncs(L, functions, 0);
    lua_pop(L, 1);
}

bool is_readonly(lua_State* L, int index) {
    if (!lua_getmetatable(L, index)) return false;
    lua_pushliteral(L, "__newindex");
    lua_rawget(L, -2);
    bool proxy = lua_tocfunction(L, -1) == readonly_newindex;
    lua_pop(L, 2);
    return proxy;
}

void open_library_set(lua_State* L) {
    luaL_requiref(L, LUA_GNAME, luaopen_base, 0);
    int base = lua_gettop(L);
    lua_getfield(L, base, "next");
    lua_setfield(L, LUA_REGISTRYINDEX, "tavo.next");

    // The ten of Luau's sandbox, then what 5.4 adds that reaches outside a turn
    // or the log (warn and print write to standard error and output; the host
    // gives scripts its own print).
    for (const char* name : {"require", "loadstring", "getfenv", "setfenv", "collectgarbage", "gcinfo", "debug", "load",
                             "dofile", "loadfile", "warn", "print"})
        set_nil(L, base, name);
    lua_pushcfunction(L, base_rawset);
    lua_setfield(L, base, "rawset");
    lua_pushcfunction(L, base_setmetatable);
    lua_setfield(L, base, "setmetatable");
    lua_pushcfunction(L, base_xpcall);
    lua_setfield(L, base, "xpcall");
    lua_pushcfunction(L, base_type);
    lua_setfield(L, base, "type");
    lua_pushcfunction(L, base_typeof);
    lua_setfield(L, base, "typeof");

    const char* libraries[] = {LUA_COLIBNAME, LUA_TABLIBNAME, LUA_OSLIBNAME, LUA_STRLIBNAME, LUA_UTF8LIBNAME,
                               LUA_MATHLIBNAME, "bit32", "buffer"};
    open(L, LUA_COLIBNAME, luaopen_coroutine);
    add_coroutine_functions(L, lua_gettop(L));
    lua_pop(L, 1);

    open(L, LUA_TABLIBNAME, luaopen_table);
    add_table_functions(L, lua_gettop(L));
    lua_getfield(L, -1, "unpack");
    lua_setfield(L, base, "unpack");
    lua_pop(L, 1);

    // os keeps its clocks; execute, exit, getenv, remove, rename, tmpname and
    // setlocale would hand every script the machine.
    open(L, LUA_OSLIBNAME, luaopen_os);
    for (const char* name : {"execute", "exit", "getenv", "remove", "rename", "tmpname", "setlocale"})
        set_nil(L, lua_gettop(L), name);
    lua_pop(L, 1);

    // No string.dump: a binary chunk is machine-level access to the VM.
    open(L, LUA_STRLIBNAME, luaopen_string);
    set_nil(L, lua_gettop(L), "dump");
    add_pattern_functions(L, lua_gettop(L));
    add_string_functions(L, lua_gettop(L));
    lua_pop(L, 1);

    open(L, LUA_UTF8LIBNAME, luaopen_utf8);
    lua_pop(L, 1);

    open(L, LUA_MATHLIBNAME, luaopen_math);
    for (const char* name : {"ult", "tointeger", "type", "maxinteger", "mininteger"}) set_nil(L, lua_gettop(L), name);
    add_math_functions(L, lua_gettop(L));
    lua_pop(L, 1);

    open(L, "bit32", open_bit32);
    lua_pop(L, 1);
    open(L, "buffer", open_buffer);
    lua_pop(L, 1);

    // Numbers print as Luau prints them (tostring, print, %s); `..` keeps 5.4's "3.0".
    lua_pushinteger(L, 0);
    lua_createtable(L, 0, 2);
    lua_pushcfunction(L, number_tostring);
    lua_setfield(L, -2, "__tostring");
    push_readonly(L, -1);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, -2);
    lua_pop(L, 1);

    // Each library behind its read-only proxy.
    luaL_getsubtable(L, LUA_REGISTRYINDEX, LUA_LOADED_TABLE);
    int loaded = lua_gettop(L);
    for (const char* name : libraries) {
        lua_getfield(L, loaded, name);
        push_readonly(L, -1);
        lua_setfield(L, base, name);
        lua_pop(L, 1);
    }

    // The string metatable keeps 5.4's string arithmetic; its __index becomes
    // the proxy, and what getmetatable("") gives is read-only too.
    lua_pushliteral(L, "");
    lua_getmetatable(L, -1);
    lua_getfield(L, base, LUA_STRLIBNAME);
    lua_setfield(L, -2, "__index");
    push_readonly(L, -1);
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 2);

    // The writable globals: a table of its own reading through to the base table.
    lua_createtable(L, 0, 0);
    int globals = lua_gettop(L);
    lua_createtable(L, 0, 2);
    push_readonly(L, base);
    lua_setfield(L, -2, "__index");
    lua_pushstring(L, kLocked);
    lua_setfield(L, -2, "__metatable");
    lua_setmetatable(L, globals);
    lua_pushvalue(L, globals);
    lua_setfield(L, base, LUA_GNAME);
    lua_pushvalue(L, globals);
    lua_rawseti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
    lua_settop(L, base - 1);
}

}  // namespace tavo::script
