/*
 * Turns a finished database answer into Lua values on the stack. The entry point picks the shape
 * from the variant's alternative, the row helper builds a table per row, and cells end in one
 * value helper, so NULL and large integers are treated alike in rows and single values. The
 * `mysql` flag passes down unchanged.
 */
#include "database/script/answer.hpp"

#include <lua.hpp>

#include <string>

#include "script/number.hpp"

namespace tavo::db {

namespace {

void push_value(lua_State* L, const DbValue& value, bool mysql) {
    if (const auto* n = std::get_if<std::int64_t>(&value)) {
        // Negating in unsigned arithmetic keeps the smallest int64 defined: its magnitude comes
        // out as 2^63, where a signed negation would overflow.
        std::uint64_t magnitude = *n < 0 ? 0 - static_cast<std::uint64_t>(*n) : static_cast<std::uint64_t>(*n);
        // 2^53 - 1 shifts to 0 and stays an integer; 2^53 shifts to 1 and goes out as
        // "9007199254740992".
        if ((magnitude >> 53) == 0) {
            lua_pushinteger(L, *n);
        } else {
            std::string digits = std::to_string(*n);
            lua_pushlstring(L, digits.data(), digits.size());
        }
    } else if (const auto* real = std::get_if<double>(&value)) {
        script::push_number(L, *real);
    } else if (const auto* text = std::get_if<std::string>(&value)) {
        lua_pushlstring(L, text->data(), text->size());
    } else if (const auto* b = std::get_if<bool>(&value)) {
        lua_pushboolean(L, *b);
    } else if (mysql) {
        lua_pushnil(L);
    } else {
        lua_pushlightuserdata(L, nullptr);
    }
}

void push_row(lua_State* L, const DbRow& row, bool mysql) {
    luaL_checkstack(L, 3, nullptr);
    lua_createtable(L, 0, static_cast<int>(row.size()));
    for (const auto& [name, value] : row) {
        if (mysql && std::holds_alternative<DbNull>(value)) continue;
        lua_pushlstring(L, name.data(), name.size());
        push_value(L, value, mysql);
        // Columns of the same name share one key, so the later value wins, except a NULL skipped
        // above.
        lua_rawset(L, -3);
    }
}

}  // namespace

void answer_to_lua(lua_State* L, const DbAnswer& answer, bool mysql) {
    luaL_checkstack(L, 2, nullptr);
    if (const auto* count = std::get_if<DbCount>(&answer)) {
        lua_pushinteger(L, count->value);
    } else if (const auto* rows = std::get_if<DbRows>(&answer)) {
        lua_createtable(L, static_cast<int>(rows->rows.size()), 0);
        lua_Integer i = 0;
        for (const DbRow& row : rows->rows) {
            push_row(L, row, mysql);
            lua_rawseti(L, -2, ++i);
        }
    } else if (const auto* one = std::get_if<DbOneRow>(&answer)) {
        if (one->row)
            push_row(L, *one->row, mysql);
        else
            lua_pushnil(L);
    } else if (const auto* single = std::get_if<DbSingle>(&answer)) {
        push_value(L, single->value, mysql);
    } else {
        lua_pushboolean(L, true);
    }
}

}  // namespace tavo::db
