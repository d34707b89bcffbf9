/*
 * Lets tests state Lua input and expected results as strings. push_expression() compiles an
 * expression and leaves its value on the stack of a VM from make_vm(); lua_text() and
 * statement_text() turn values and bound statements back into text that can be compared. Setup
 * failures are thrown, which GoogleTest reports as a failure of the running test.
 */
#pragma once

// Lua values made from and written as text, for tables of cases.

#include <lua.hpp>

#include <algorithm>
#include <chrono>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "database/request.hpp"
#include "script/number.hpp"
#include "script/vm.hpp"

namespace tavo::db::testing {

inline script::Vm make_vm() {
    auto vm = script::Vm::make(64u << 20, std::chrono::milliseconds(200));
    if (!vm) throw std::runtime_error(vm.error());
    return std::move(vm).value();
}

// Leaves the value of `expression` on the stack; NULL stands for db.NULL.
inline void push_expression(script::Vm& vm, const std::string& expression) {
    // The prefix turns the chunk's one argument into a local: `{x = NULL}` runs as `local NULL =
    // ... return {x = NULL}`.
    auto loaded = vm.load("local NULL = ... return " + expression, "=case");
    if (!loaded) throw std::runtime_error(loaded.error());
    lua_pushlightuserdata(vm.state(), nullptr);
    // Exactly one result is kept, so the caller always has one value to pop.
    auto done = vm.call(1, 1);
    if (!done) throw std::runtime_error(done.error());
}

// Tables with their keys sorted, so that iteration order doesn't show.
inline std::string lua_text(lua_State* L, int index, int depth = 0) {
    // The table walk below pushes onto the stack, which would make a negative index point at
    // another slot.
    index = lua_absindex(L, index);
    switch (lua_type(L, index)) {
    case LUA_TNIL: return "nil";
    case LUA_TBOOLEAN: return lua_toboolean(L, index) ? "true" : "false";
    // Lua treats 1 and 1.0 as equal; the prefix keeps them apart here.
    case LUA_TNUMBER: return (lua_isinteger(L, index) ? "" : "float ") + script::number_text(L, index);
    case LUA_TSTRING: {
        // The explicit size keeps strings that contain NUL bytes whole.
        std::size_t size = 0;
        const char* text = lua_tolstring(L, index, &size);
        return "\"" + std::string(text, size) + "\"";
    }
    case LUA_TLIGHTUSERDATA: return lua_touserdata(L, index) == nullptr ? "NULL" : "lightuserdata";
    case LUA_TTABLE: {
        // The outermost table has depth 0, so five levels are written out. This also ends the
        // recursion for a table that contains itself.
        if (depth > 4) return "{...}";
        std::vector<std::string> entries;
        lua_pushnil(L);
        while (lua_next(L, index) != 0) {
            entries.push_back(lua_text(L, -2, depth + 1) + "=" + lua_text(L, -1, depth + 1));
            // Pops the value but leaves the key, which lua_next needs to find the next entry.
            lua_pop(L, 1);
        }
        std::sort(entries.begin(), entries.end());
        std::string out = "{";
        for (const std::string& entry : entries) out += (out.size() > 1 ? ", " : "") + entry;
        return out + "}";
    }
    default: return luaL_typename(L, index);
    }
}

// The leading letter tells apart values that would otherwise read alike, such as integer 1, real 1
// and the text "1". An exact overload for bool keeps it from converting to a number.
inline std::string value_text(const DbValue& value) {
    struct {
        std::string operator()(DbNull) const { return "N"; }
        std::string operator()(std::int64_t n) const { return "I" + std::to_string(n); }
        std::string operator()(double n) const { return "R" + script::number_text(n); }
        std::string operator()(const std::string& s) const { return "T\"" + s + "\""; }
        std::string operator()(bool b) const { return b ? "Btrue" : "Bfalse"; }
    } visit;
    return std::visit(visit, value);
}

// "sql [name=value ...]".
inline std::string statement_text(const DbStatement& statement) {
    // Two parameters give `q [1=I1 2=I0]`, and none gives `q []`.
    std::string out = statement.sql + " [";
    bool first = true;
    for (const auto& [name, value] : statement.params) {
        out += (first ? "" : " ") + name + "=" + value_text(value);
        first = false;
    }
    return out + "]";
}

}  // namespace tavo::db::testing
