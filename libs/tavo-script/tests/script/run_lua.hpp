#pragma once

// Runs a chunk in a state and gives its results as one text, for tables of cases.

#include "script/number.hpp"
#include "script/vm.hpp"

#include <lua.hpp>

#include <chrono>
#include <string>
#include <string_view>

namespace tavo::script::testing {

// The value at `index` as a case writes it: strings quoted, numbers as
// number_text (integers marked "i" where it matters), errors of a call as "error: ...".
inline std::string value_text(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    case LUA_TNUMBER: return number_text(L, index);
    case LUA_TSTRING: {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return "\"" + std::string(text, size) + "\"";
    }
    default: return luaL_typename(L, index);
    }
}

// Results joined with ", ".
inline std::string results_text(lua_State* L, int base) {
    std::string out;
    for (int i = base + 1; i <= lua_gettop(L); ++i) {
        if (!out.empty()) out += ", ";
        out += value_text(L, i);
    }
    lua_settop(L, base);
    return out;
}

// Runs `code` as one turn of `budget` (none when zero).
inline std::string run(Vm& vm, std::string_view code, std::chrono::nanoseconds budget = {}) {
    lua_State* L = vm.state();
    int base = lua_gettop(L);
    if (auto loaded = vm.load(code, "=test"); !loaded) return "error: " + loaded.error();
    if (budget.count() > 0) vm.clock().set_deadline(std::chrono::steady_clock::now() + budget);
    auto done = vm.call(0, LUA_MULTRET);
    vm.clock().end_turn();
    if (!done) return "error: " + done.error();
    return results_text(L, base);
}

inline Vm make_vm(std::uint64_t memory = 64u << 20, std::chrono::milliseconds budget = std::chrono::milliseconds(50)) {
    auto vm = Vm::make(memory, budget);
    if (!vm) throw std::runtime_error(vm.error());
    return std::move(vm).value();
}

}  // namespace tavo::script::testing
