#include "database/script/answer.hpp"

#include <lua.hpp>

#include <string>

#include "script/number.hpp"

namespace tavo::db {

namespace {

template <class... F>
struct Overloaded : F... {
    using F::operator()...;
};

void push_value(lua_State* L, const DbValue& value, bool mysql) {
    std::visit(Overloaded{
                   [&](DbNull) {
                       if (mysql)
                           lua_pushnil(L);
                       else
                           lua_pushlightuserdata(L, nullptr);
                   },
                   [&](std::int64_t n) {
                       std::uint64_t magnitude = n < 0 ? 0 - static_cast<std::uint64_t>(n) : static_cast<std::uint64_t>(n);
                       if ((magnitude >> 53) == 0) {
                           lua_pushinteger(L, n);
                       } else {
                           std::string digits = std::to_string(n);
                           lua_pushlstring(L, digits.data(), digits.size());
                       }
                   },
                   [&](double n) { script::push_number(L, n); },
                   [&](const std::string& text) { lua_pushlstring(L, text.data(), text.size()); },
                   [&](bool b) { lua_pushboolean(L, b); },
               },
               value);
}

void push_row(lua_State* L, const DbRow& row, bool mysql) {
    luaL_checkstack(L, 3, nullptr);
    lua_createtable(L, 0, static_cast<int>(row.size()));
    for (const auto& [name, value] : row) {
        if (mysql && std::holds_alternative<DbNull>(value)) continue;
        lua_pushlstring(L, name.data(), name.size());
        push_value(L, value, mysql);
        lua_rawset(L, -3);
    }
}

}  // namespace

void answer_to_lua(lua_State* L, const DbAnswer& answer, bool mysql) {
    luaL_checkstack(L, 2, nullptr);
    std::visit(Overloaded{
                   [&](const DbCount& count) { lua_pushinteger(L, count.value); },
                   [&](const DbRows& rows) {
                       lua_createtable(L, static_cast<int>(rows.rows.size()), 0);
                       lua_Integer i = 0;
                       for (const DbRow& row : rows.rows) {
                           push_row(L, row, mysql);
                           lua_rawseti(L, -2, ++i);
                       }
                   },
                   [&](const DbOneRow& one) {
                       if (one.row)
                           push_row(L, *one.row, mysql);
                       else
                           lua_pushnil(L);
                   },
                   [&](const DbSingle& single) { push_value(L, single.value, mysql); },
                   [&](const DbTransactionDone&) { lua_pushboolean(L, true); },
               },
               answer);
}

}  // namespace tavo::db
