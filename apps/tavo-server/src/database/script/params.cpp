/*
 * Reads SQL parameters and transaction lists from Lua values into statements that own their data.
 * A single statement and each element of a transaction go through the same binder, which turns
 * keys into parameter names, converts values and adds up their size. Tables are read with raw
 * access, so no metamethod of a script runs. Failures come back as text and the stack is left at
 * its earlier height, which callers rely on for their own indexes.
 */
#include "database/script/params.hpp"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <string>

#include "base/text.hpp"

namespace tavo::db {

namespace {

using norv_net::Err;

constexpr double kExactBelow = 9007199254740992.0;  // 2^53

// For values already known to be strings: a number would be converted in place, which confuses
// lua_next when it is a key. The view lasts only while Lua still holds the string.
std::string_view string_at(lua_State* L, int index) {
    std::size_t size = 0;
    const char* text = lua_tolstring(L, index, &size);
    return {text, size};
}

// Parameter names as SQLite binds them: "?1" and "@1" are both "1".
Result<std::string> key_name(lua_State* L, int index) {
    if (lua_type(L, index) == LUA_TSTRING) {
        std::string_view key = string_at(L, index);
        if (!norv_net::text::is_utf8(key)) return Err{std::string("bad key")};
        // Strips all leading "@" and ":", so "@id", ":id" and "id" give the same name; a key made
        // only of these gives an empty name.
        std::size_t first = key.find_first_not_of("@:");
        return std::string(first == std::string_view::npos ? std::string_view() : key.substr(first));
    }
    if (lua_isinteger(L, index)) {
        lua_Integer n = lua_tointeger(L, index);
        // 0 and negative integers fall through to the error below.
        if (n >= 1) return std::to_string(n);
    } else if (lua_type(L, index) == LUA_TNUMBER) {
        // Lua stores whole floats within the integer range as integer keys, so
        // only larger ones arrive here.
        double n = lua_tonumber(L, index);
        if (std::isfinite(n) && n > 0 && std::floor(n) == n) {
            // The largest double has 309 digits before the point, so the buffer holds any finite
            // whole number.
            char digits[400];
            std::snprintf(digits, sizeof digits, "%.0f", n);
            return std::string(digits);
        }
    }
    return Err{std::string("bad parameter key")};
}

// Scripts written for a single number type can't tell 2 from 2.0, and `n / 2`
// is a float here: whole values bind as integers so that they match rows keyed
// by integers or by their integer text.
Result<DbValue> value_of(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TBOOLEAN: return DbValue(std::int64_t{lua_toboolean(L, index) ? 1 : 0});
    case LUA_TLIGHTUSERDATA:
        // Only the null pointer means NULL; other light userdata is unsupported.
        if (lua_touserdata(L, index) == nullptr) return DbValue(DbNull{});
        break;
    case LUA_TNUMBER: {
        if (lua_isinteger(L, index)) return DbValue(std::int64_t{lua_tointeger(L, index)});
        double n = lua_tonumber(L, index);
        // NaN and the infinities end in the error below.
        if (!std::isfinite(n)) break;
        // 2.0 binds as the integer 2, while 2.5 and a float of 2^53 stay doubles. Below 2^53 each
        // whole number has its own double, so the cast loses nothing.
        if (std::floor(n) == n && std::fabs(n) < kExactBelow) return DbValue(static_cast<std::int64_t>(n));
        return DbValue(n);
    }
    case LUA_TSTRING: {
        std::string_view text = string_at(L, index);
        if (!norv_net::text::is_utf8(text)) return Err{std::string("expected UTF-8")};
        return DbValue(std::string(text));
    }
    default: break;
    }
    return Err{std::string("unsupported parameter")};
}

std::uint64_t value_cost(const DbValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return text->size();
    return 8;
}

// Adds the parameters' cost to `cost`; `params` 0 is none.
Result<DbStatement> bind(DbKind kind, std::string_view sql, lua_State* L, int params, const Settings& settings,
                         std::uint64_t& cost) {
    if (sql.size() > settings.sql || sql.find('\0') != std::string_view::npos)
        return Err{std::string("SQL too long or includes NUL")};
    DbStatement statement{kind, std::string(sql), {}, false};
    if (params == 0 || lua_isnoneornil(L, params)) return statement;
    if (!lua_istable(L, params)) return Err{std::string("expected parameter table")};
    // The loop pushes a key and a value, which would shift a negative index.
    params = lua_absindex(L, params);
    // Reports a full stack as a result, where luaL_checkstack would raise past the C++ objects in
    // use.
    if (!lua_checkstack(L, 3)) return Err{std::string("bad parameter")};
    std::uint64_t own = 0;
    lua_pushnil(L);
    while (lua_next(L, params) != 0) {
        // Drops the key and value of the current step, so an early exit leaves the stack as it
        // was.
        auto fail = [L](const char* text) {
            lua_pop(L, 2);
            return Err{std::string(text)};
        };
        // Tested before adding, so exactly `settings.values` parameters are still accepted.
        if (statement.params.size() == settings.values) return fail("too many parameters");
        auto key = key_name(L, -2);
        if (!key) return fail(key.error().c_str());
        auto value = value_of(L, -1);
        if (!value) return fail(value.error().c_str());
        // A key "@id" with the value 7 costs 2 + 8 = 10 bytes; with the value "abc" it costs 2 + 3
        // = 5.
        own += key->size() + value_cost(*value);
        if (own > settings.bytes) return fail("parameters too large");
        // Different Lua keys can give one name, as 1 and "@1" do. Table order is not defined, so
        // neither could rightly win.
        if (!statement.params.emplace(std::move(*key), std::move(*value)).second) return fail("ambiguous parameter");
        // Only the value goes; lua_next needs the key to find the next pair.
        lua_pop(L, 1);
    }
    cost += own;
    return statement;
}

}  // namespace

bool is_null(lua_State* L, int index) {
    return lua_type(L, index) == LUA_TLIGHTUSERDATA && lua_touserdata(L, index) == nullptr;
}

Result<DbStatement> bind_params(DbKind kind, std::string_view sql, lua_State* L, int params, const Settings& settings) {
    // Not passed on: a lone statement has only the limit inside the binder.
    std::uint64_t cost = 0;
    return bind(kind, sql, L, params, settings, cost);
}

Result<std::vector<DbStatement>> read_transaction(lua_State* L, int list, const Settings& settings) {
    if (lua_type(L, list) != LUA_TTABLE) return Err{std::string("expected a transaction list")};
    list = lua_absindex(L, list);
    // Room for the element, its SQL, its parameters and a second copy of the SQL.
    if (!lua_checkstack(L, 4)) return Err{std::string("bad statement")};
    const lua_Unsigned n = lua_rawlen(L, list);
    if (n < 1 || n > settings.statements) return Err{std::string("invalid or oversized transaction")};
    // Only as far as one key past the length: the table may be huge.
    lua_Unsigned pairs = 0;
    lua_pushnil(L);
    while (lua_next(L, list) != 0) {
        lua_pop(L, 1);
        if (++pairs > n) {
            lua_pop(L, 1);
            break;
        }
    }
    // Three statements plus a key "x" make four pairs against a length of 3 and are refused. A
    // hole whose count happens to match is caught below, where the nil element is no statement.
    if (pairs != n) return Err{std::string("invalid or oversized transaction")};

    std::vector<DbStatement> statements;
    std::uint64_t size = 0;
    for (lua_Unsigned i = 1; i <= n; ++i) {
        const int top = lua_gettop(L);
        // Each early return goes through this, so whatever the element left on the stack is
        // removed.
        auto done = [&](auto result) {
            lua_settop(L, top);
            return result;
        };
        int params = 0;
        switch (lua_rawgeti(L, list, static_cast<lua_Integer>(i))) {
        case LUA_TSTRING: break;
        case LUA_TTABLE: {
            const int element = lua_gettop(L);
            lua_pushliteral(L, "query");
            // The named field comes first and position 1 is the fallback, so {query = "..."} and
            // {"..."} both work; the values below do the same with position 2.
            int query = lua_rawget(L, element);
            if (query == LUA_TNIL) {
                lua_pop(L, 1);
                query = lua_rawgeti(L, element, 1);
            }
            if (query == LUA_TNIL) return done(Err{std::string("missing SQL")});
            if (query != LUA_TSTRING) return done(Err{std::string("expected query")});
            lua_pushliteral(L, "values");
            if (lua_rawget(L, element) == LUA_TNIL) {
                lua_pop(L, 1);
                lua_rawgeti(L, element, 2);
            }
            params = lua_gettop(L);
            if (!lua_isnil(L, params) && !lua_istable(L, params)) return done(Err{std::string("expected parameters")});
            // Puts the SQL back on top, where the code after the switch also finds it for a plain
            // string element.
            lua_pushvalue(L, params - 1);
            break;
        }
        default: return done(Err{std::string("expected statement")});
        }
        std::string_view sql = string_at(L, -1);
        if (!norv_net::text::is_utf8(sql)) return done(Err{std::string("invalid SQL")});
        // The SQL is added here and the binder adds the parameters: 20 bytes of SQL with {5} make
        // 20 + 1 + 8 = 29, and the sum runs on over the whole list.
        size += sql.size();
        auto statement = bind(DbKind::run, sql, L, params, settings, size);
        if (!statement) return done(Err{std::move(statement).error()});
        if (size > settings.bytes) return done(Err{std::string("transaction too large")});
        statements.push_back(std::move(*statement));
        // Pops the SQL only now, since `sql` points into it until the binder has copied it.
        lua_settop(L, top);
    }
    return statements;
}

}  // namespace tavo::db
