/*
 * Runs a manifest as Lua and turns its calls into key and value pairs. eval_manifest first runs
 * kReader, which gives an empty environment table its recording metatable, then runs the manifest
 * in that environment and reads the recorded pairs back out of a Lua table. load_manifest does
 * this in a host of its own and groups the pairs by key; the remaining functions only read that
 * map.
 */
#include "fivem/manifest.hpp"

#include "fivem/source.hpp"
#include "script/luau_source.hpp"
#include "script/native.hpp"

#include <lua.hpp>

namespace tavo::fivem {

namespace {

using norv_net::Err;

// Called with (env, builtins, out). Everything it uses is taken from
// builtins before the manifest runs, so nothing the manifest assigns changes
// what is recorded. Only names can be directive words.
constexpr std::string_view kReader = R"(local env, builtins, out = ...
local tostring, type, setmetatable = builtins.tostring, builtins.type, builtins.setmetatable
local byte, sub = builtins.string.byte, builtins.string.sub
local count = 0
local function add(key, v)
    if type(v) == "table" then
        local i = 1
        while v[i] ~= nil do
            add(key, v[i])
            i = i + 1
        end
    elseif v ~= nil then
        if byte(key, -1) == 115 then key = sub(key, 1, -2) end
        count = count + 1
        out[count] = {key, tostring(v)}
    end
end
setmetatable(env, {__index = function(_, key)
    local builtin = builtins[key]
    if builtin ~= nil or type(key) ~= "string" then return builtin end
    return function(v)
        add(key, v)
        return function(extra) add(key .. "_extra", extra) end
    end
end})
)";

}  // namespace

Result<std::vector<Directive>> eval_manifest(script::ScriptHost& host, std::string_view text) {
    // Both source passes come before any Lua runs, so a text they refuse never reaches the VM.
    auto prepared = script::interpolate_backquotes(prepare_source(text).text, kManifestChunk);
    if (!prepared) return Err{std::move(prepared).error()};
    script::HostParts& parts = script::host_parts(host.state());
    std::vector<Directive> directives;
    // Kept outside the lambda because there are two kinds of failure: `ran` holds a failed load or
    // call, `done` an error that protect caught around them.
    Result<void> ran;
    auto done = script::protect(host.state(), [&](lua_State* L) {
        lua_createtable(L, 0, 0);
        // Absolute indexes, so they still hold as more values are pushed.
        int env = lua_gettop(L);
        lua_createtable(L, 0, 0);
        int out = lua_gettop(L);
        script::Turn turn(parts.vm.clock());
        ran = parts.vm.load(kReader, "=manifest");
        if (!ran) return 0;
        // The three arguments must stand in the order kReader unpacks them: env, builtins (the
        // table of globals), out.
        lua_pushvalue(L, env);
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_pushvalue(L, out);
        // Has to finish before the manifest runs: without the metatable every directive word would
        // be nil. After it, `client_scripts {'a.lua', 'b.lua'}` records ("client_script", "a.lua")
        // and ("client_script", "b.lua"), and `data 'x' 'y'` records ("data", "x") and
        // ("data_extra", "y").
        if (ran = parts.vm.call(3, 0); !ran) return 0;
        if (ran = parts.vm.load(*prepared, "@" + std::string(kManifestChunk), env); !ran) return 0;
        if (ran = parts.vm.call(0, 0); !ran) return 0;
        // kReader numbers the pairs from 1 without gaps, so the first entry that is not a table
        // marks the end.
        for (lua_Integer i = 1; lua_rawgeti(L, out, i) == LUA_TTABLE; ++i) {
            lua_rawgeti(L, -1, 1);
            lua_rawgeti(L, -2, 2);
            directives.emplace_back(script::string_at(L, -2), script::string_at(L, -1));
            // The value, the key and the pair's table.
            lua_pop(L, 3);
        }
        return 0;
    });
    if (!done) return Err{std::move(done).error()};
    if (!ran) return Err{std::move(ran).error()};
    return directives;
}

Result<DirectiveMap> load_manifest(std::string_view text) {
    auto host = script::ScriptHost::manifest_env();
    if (!host) return Err{std::move(host).error()};
    auto directives = eval_manifest(*host, text);
    if (!directives) return Err{std::move(directives).error()};
    DirectiveMap map;
    for (auto& [key, value] : *directives)
        map[std::move(key)].push_back(std::move(value));
    return map;
}

std::optional<std::string> directive_value(const DirectiveMap& map, std::string_view key) {
    auto found = map.find(std::string(key));
    // A directive given more than once yields its first value.
    if (found == map.end() || found->second.empty()) return std::nullopt;
    return found->second.front();
}

std::vector<std::string> directive_list(const DirectiveMap& map, std::string_view key) {
    auto found = map.find(std::string(key));
    return found == map.end() ? std::vector<std::string>() : found->second;
}

std::vector<std::string> side_scripts(const DirectiveMap& map, std::string_view side) {
    std::vector<std::string> scripts = directive_list(map, "shared_script");
    // directive_list returns a copy, so moving the strings out leaves the map as it was.
    for (std::string& script : directive_list(map, std::string(side) + "_script"))
        scripts.push_back(std::move(script));
    return scripts;
}

SideMeta side_meta(const DirectiveMap& map, std::string_view side) {
    // The keys have no final "s" because the reader cut it: `server_exports` is kept as
    // "server_export".
    return SideMeta{directive_list(map, side == "server" ? "server_export" : "export"), map};
}

}  // namespace tavo::fivem
