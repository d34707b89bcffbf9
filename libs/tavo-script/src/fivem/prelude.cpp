/*
 * Fills the `__fivem` table in the host and then runs the embedded Lua prelude that reads it.
 * install_fivem_prelude has the host make the table, adds plain values under script::protect,
 * registers two native functions and runs the chunk last, because the prelude can only take what
 * is already there. A step that fails returns its error at once, so the prelude does not run on a
 * half-filled table.
 */
#include "fivem/prelude.hpp"

#include <lua.hpp>

#include "fivem/texts.hpp"
#include "script/lib.hpp"
#include "script/native.hpp"

namespace tavo::fivem {

namespace {

using norv_net::Err;
using script::Arg;

// Strings look their methods up in `t`, the resource's own copy of the
// string library. The arithmetic metamethods come along: without them 5.4
// no longer turns "10" + 1 into 11, which FiveM scripts count on.
Result<void> string_methods(lua_State* L, Arg t) {
    if (lua_type(L, t.index) != LUA_TTABLE) return Err{script::native_detail::bad_argument(L, t.index, "table")};
    lua_pushliteral(L, "");
    int text = lua_gettop(L);
    lua_createtable(L, 0, 10);
    int meta = lua_gettop(L);
    if (lua_getmetatable(L, text)) {
        lua_pushnil(L);
        while (lua_next(L, -2) != 0) {
            // `__index` and `__metatable` are left behind because both are set anew below.
            bool kept = lua_type(L, -2) == LUA_TSTRING && script::string_at(L, -2) != "__index" &&
                        script::string_at(L, -2) != "__metatable";
            if (kept) {
                // lua_next needs the key again for its next round. The copy goes below the value,
                // so lua_rawset uses up the copy and the value and the original key stays on top.
                lua_pushvalue(L, -2);
                lua_insert(L, -2);
                lua_rawset(L, meta);
            } else {
                lua_pop(L, 1);
            }
        }
        lua_pop(L, 1);
    }
    lua_pushvalue(L, t.index);
    lua_setfield(L, meta, "__index");
    script::push_readonly(L, meta);
    lua_setfield(L, meta, "__metatable");
    // All strings of a Lua state share one metatable, so setting it on this one string changes
    // method lookup for every string.
    lua_setmetatable(L, text);
    lua_settop(L, text - 1);
    return {};
}

Result<void> report(lua_State* L, script::Text text) {
    script::host_parts(L).report(std::move(text.value));
    return {};
}

// Leaves a 1-based sequence on the stack; an empty vector gives an empty table, not nil.
void push_strings(lua_State* L, const std::vector<std::string>& list) {
    lua_createtable(L, static_cast<int>(list.size()), 0);
    lua_Integer i = 0;
    for (const std::string& value : list) {
        script::push_text(L, value);
        lua_rawseti(L, -2, ++i);
    }
}

}  // namespace

Result<void> install_fivem_prelude(script::ScriptHost& host, const SideMeta& server) {
    if (auto made = host.api_table("__fivem"); !made) return made;
    // The fill below fetches the table again inside the protected call, so it is not needed on the
    // stack here.
    lua_pop(host.state(), 1);
    auto filled = script::protect(host.state(), [&server](lua_State* L) {
        script::push_host_table(L, script::HostTable::api);
        int env = lua_gettop(L);
        lua_getfield(L, env, "__fivem");
        int table = lua_gettop(L);
        lua_pushvalue(L, env);
        lua_setfield(L, table, "env");
        // A light userdata can be stored in a table field, which nil cannot, and it equals no
        // ordinary Lua value.
        lua_pushlightuserdata(L, nullptr);
        lua_setfield(L, table, "null");
        lua_createtable(L, 0, static_cast<int>(server.meta.size()));
        for (const auto& [key, values] : server.meta) {
            push_strings(L, values);
            lua_setfield(L, -2, key.c_str());
        }
        lua_setfield(L, table, "meta");
        push_strings(L, server.exports);
        lua_setfield(L, table, "exports");
        return 0;
    });
    if (!filled) return filled;
    if (auto added = host.register_fn("__fivem", "report", report); !added) return added;
    if (auto added = host.register_fn("__fivem", "string_methods", string_methods); !added) return added;
    return host.run_chunk(embedded_text("prelude.lua"), kPreludeFile);
}

}  // namespace tavo::fivem
