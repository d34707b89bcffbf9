#include "script/coroutines.hpp"

#include "script/lib.hpp"

#include <lua.hpp>

namespace tavo::script {

namespace {

// Raising again from here, outside the hook, leaves the thread's hooks on.
int finish_body(lua_State* L, int status, lua_KContext) {
    if (status != LUA_OK && status != LUA_YIELD) return lua_error(L);
    return lua_gettop(L);
}

// The first function of every coroutine: upvalue 1 is the script's function.
int body(lua_State* L) {
    lua_pushvalue(L, lua_upvalueindex(1));
    lua_insert(L, 1);
    return finish_body(L, lua_pcallk(L, lua_gettop(L) - 1, LUA_MULTRET, 0, 0, finish_body), 0);
}

lua_State* make(lua_State* L) {
    luaL_checktype(L, 1, LUA_TFUNCTION);
    lua_State* co = lua_newthread(L);
    lua_pushvalue(L, 1);
    lua_pushcclosure(L, body, 1);
    lua_xmove(L, co, 1);
    return co;
}

int create(lua_State* L) {
    make(L);
    return 1;
}

// As 5.4's wrap: resumes, gives the results, and on a failure closes the
// coroutine and raises its error, a string with the caller's position.
int call_wrapped(lua_State* L) {
    lua_State* co = lua_tothread(L, lua_upvalueindex(1));
    int nargs = lua_gettop(L);
    int status = lua_status(co);
    if (status == LUA_OK && lua_gettop(co) == 0) {
        lua_pushliteral(L, "cannot resume dead coroutine");
        return lua_error(L);
    }
    if (!lua_checkstack(co, nargs)) {
        lua_pushliteral(L, "too many arguments to resume");
        return lua_error(L);
    }
    lua_xmove(L, co, nargs);
    int results = 0;
    status = lua_resume(co, L, nargs, &results);
    if (status == LUA_OK || status == LUA_YIELD) {
        if (!lua_checkstack(L, results + 1)) {
            lua_pop(co, results);
            lua_pushliteral(L, "too many results to resume");
            return lua_error(L);
        }
        lua_xmove(co, L, results);
        return results;
    }
    lua_xmove(co, L, 1);
    lua_resetthread(co);
    if (lua_type(L, -1) == LUA_TSTRING) {
        luaL_where(L, 1);
        lua_insert(L, -2);
        lua_concat(L, 2);
    }
    return lua_error(L);
}

int wrap(lua_State* L) {
    make(L);
    lua_pushcclosure(L, call_wrapped, 1);
    return 1;
}

const luaL_Reg kFunctions[] = {{"create", create}, {"wrap", wrap}, {nullptr, nullptr}};

}  // namespace

void add_coroutine_functions(lua_State* L, int coroutine_library) { set_functions(L, coroutine_library, kFunctions); }

}  // namespace tavo::script
