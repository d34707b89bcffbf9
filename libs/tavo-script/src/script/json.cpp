/*
 * Converts values between JSON trees and the Lua stack, and backs the `encode` and `decode`
 * functions scripts call. From Lua to JSON a value is walked twice: json_precheck bounds its size
 * and depth, and only then does lua_to_json build the tree, recursing with no limit of its own.
 * lua_value_to_json joins the two with a fresh budget, and both json_encode and lua_values_to_json
 * go through it. Failures travel back as results until json_encode or json_decode raises them in
 * the VM, while json_to_lua raises directly.
 */
#include "script/json.hpp"

#include "base/text.hpp"
#include "proto/json_read.hpp"
#include "proto/json_write.hpp"
#include "script/lib.hpp"
#include "script/native.hpp"
#include "script/number.hpp"

#include <lua.hpp>

#include <algorithm>
#include <bit>
#include <cmath>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace tavo::script {

namespace {

using norv_net::Err;

constexpr std::size_t kVisits = 1048576;
// The value handed in is depth 0 and each table adds one, so a scalar inside 32 nested tables
// passes and one inside 33 is refused.
constexpr int kDeepest = 32;
constexpr const char* kTooMuch = "too much to turn into JSON";
constexpr const char* kTooDeep = "nested too deeply to turn into JSON";

// A float that is an integer in every bit, so 3.0 writes as 3 but -0.0 stays a float.
JsonValue number_value(lua_State* L, int index) {
    if (lua_isinteger(L, index)) return JsonValue(static_cast<std::int64_t>(lua_tointeger(L, index)));
    double x = lua_tonumber(L, index);
    // JSON has no spelling for NaN or the infinities, so they become null.
    if (!std::isfinite(x)) return JsonValue(nullptr);
    // The range is tested before the cast, since casting a double outside int64 is undefined. The
    // upper bound is strict because 2^63 is a double but no int64.
    if (x >= -9223372036854775808.0 && x < 9223372036854775808.0) {
        auto whole = static_cast<std::int64_t>(x);
        if (std::bit_cast<std::uint64_t>(static_cast<double>(whole)) == std::bit_cast<std::uint64_t>(x))
            return JsonValue(whole);
    }
    return JsonValue(x);
}

Result<JsonValue> string_value(std::string_view text) {
    if (!norv_net::text::is_utf8(text)) return Err{"a string is not valid UTF-8"};
    return JsonValue(std::string(text));
}

int json_encode(lua_State* L) {
    // A missing argument becomes nil here, so a call without one encodes null.
    lua_settop(L, 1);
    std::string text;
    {
        auto value = lua_value_to_json(L, 1);
        if (!value) raise_native(L, value.error());
        norv_net::proto::JsonWriter writer;
        writer.value(*value);
        if (writer.failed()) raise_native(L, "deserialize error: " + writer.error());
        text = std::move(writer).take();
    }
    lua_pushlstring(L, text.data(), text.size());
    return 1;
}

int json_decode(lua_State* L) {
    int type = lua_type(L, 1);
    if (type != LUA_TSTRING && type != LUA_TNUMBER) raise_native(L, native_detail::bad_argument(L, 1, "string"));
    // Declared outside the branch because `text` views it until read_json returns.
    std::string number;
    std::string_view text;
    if (type == LUA_TNUMBER) {
        number = number_text(L, 1);
        text = number;
    } else {
        text = string_at(L, 1);
    }
    auto value = norv_net::proto::read_json(text);
    if (!value) raise_native(L, value.error());
    json_to_lua(L, *value);
    return 1;
}

}  // namespace

// Leaves exactly one value on the stack, which the enclosing call stores in its table; the three
// slots checked hold a table, a key and a member.
void json_to_lua(lua_State* L, const JsonValue& value) {
    // Nesting is bounded where the value was read; the stack is checked at each level all the same.
    luaL_checkstack(L, 3, "JSON nested too deeply");
    std::visit(
        [L](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::nullptr_t>) {
                lua_pushnil(L);
            } else if constexpr (std::is_same_v<T, bool>) {
                lua_pushboolean(L, v);
            } else if constexpr (std::is_same_v<T, std::string>) {
                lua_pushlstring(L, v.data(), v.size());
            } else if constexpr (std::is_same_v<T, JsonValue::Array>) {
                // The size is only a hint, capped at 16777216 so that it fits an int; a longer
                // array still fills completely.
                lua_createtable(L, static_cast<int>(std::min<std::size_t>(v.size(), 1 << 24)), 0);
                lua_Integer i = 0;
                for (const JsonValue& element : v) {
                    ++i;
                    // The index has already moved on, so [1,null,3] sets 1 and 3 and leaves 2
                    // empty.
                    if (std::holds_alternative<std::nullptr_t>(element.value)) continue;
                    json_to_lua(L, element);
                    lua_rawseti(L, -2, i);
                }
            } else if constexpr (std::is_same_v<T, JsonValue::Object>) {
                lua_createtable(L, 0, static_cast<int>(std::min<std::size_t>(v.size(), 1 << 24)));
                // A key given twice: the last one stands, as in a map.
                for (const auto& [key, member] : v) {
                    lua_pushlstring(L, key.data(), key.size());
                    json_to_lua(L, member);
                    // A null member stores nil, which removes the key again if an earlier
                    // duplicate had set it.
                    lua_rawset(L, -3);
                }
            } else {
                // Integers pass through double too: 9007199254740993 arrives as 9007199254740992.
                push_number(L, static_cast<double>(v));
            }
        },
        value.value);
}

Result<void> json_precheck(lua_State* L, int index, int depth, std::size_t& budget) {
    // The budget is shared by the whole walk. A table that contains itself is stopped by the depth
    // limit or the budget instead of looping for ever.
    if (budget == 0) return Err{kTooMuch};
    --budget;
    if (depth > kDeepest) return Err{kTooDeep};
    if (lua_type(L, index) != LUA_TTABLE) return {};
    if (!lua_checkstack(L, 3)) return Err{kTooDeep};
    index = lua_absindex(L, index);
    lua_pushnil(L);
    while (lua_next(L, index) != 0) {
        Result<void> inner = lua_type(L, -2) == LUA_TTABLE ? json_precheck(L, -2, depth + 1, budget) : Result<void>();
        if (inner) inner = json_precheck(L, -1, depth + 1, budget);
        if (!inner) {
            lua_pop(L, 2);
            return inner;
        }
        lua_pop(L, 1);
    }
    return {};
}

Result<JsonValue> lua_to_json(lua_State* L, int index) {
    switch (lua_type(L, index)) {
    case LUA_TNIL:
        return JsonValue(nullptr);
    case LUA_TBOOLEAN:
        return JsonValue(lua_toboolean(L, index) != 0);
    case LUA_TNUMBER:
        return number_value(L, index);
    case LUA_TSTRING:
        return string_value(string_at(L, index));
    case LUA_TLIGHTUSERDATA:
        // A null light userdata lets a table carry null where a nil would be no entry at all.
        if (lua_touserdata(L, index) == nullptr) return JsonValue(nullptr);
        break;
    case LUA_TTABLE: {
        if (!lua_checkstack(L, 3)) return Err{std::string(kTooDeep)};
        index = lua_absindex(L, index);
        auto length = static_cast<lua_Integer>(lua_rawlen(L, index));
        // Any raw length makes an array and drops the other keys: {1, 2, x = 3} becomes [1,2]. An
        // empty table has length 0 and becomes {}.
        if (length > 0) {
            JsonValue::Array array;
            array.reserve(static_cast<std::size_t>(length));
            for (lua_Integer i = 1; i <= length; ++i) {
                lua_rawgeti(L, index, i);
                auto element = lua_to_json(L, -1);
                lua_pop(L, 1);
                if (!element) return element;
                array.push_back(std::move(*element));
            }
            return JsonValue(std::move(array));
        }
        JsonValue::Object object;
        lua_pushnil(L);
        while (lua_next(L, index) != 0) {
            // Tested by type because lua_tolstring would convert a number key in place and confuse
            // lua_next.
            if (lua_type(L, -2) != LUA_TSTRING) {
                std::string reason = std::string("an object key must be a string, not ") + type_name(L, -2);
                lua_pop(L, 2);
                return Err{std::move(reason)};
            }
            std::string_view key = string_at(L, -2);
            if (!norv_net::text::is_utf8(key)) {
                lua_pop(L, 2);
                return Err{"an object key is not valid UTF-8"};
            }
            auto member = lua_to_json(L, -1);
            if (!member) {
                lua_pop(L, 2);
                return member;
            }
            object.emplace_back(std::string(key), std::move(*member));
            lua_pop(L, 1);
        }
        // Members in the byte order of their keys, each moved once.
        std::vector<std::size_t> order(object.size());
        for (std::size_t i = 0; i < order.size(); ++i)
            order[i] = i;
        // lua_next follows no set order, so without the sort equal tables could encode to
        // different text.
        std::sort(order.begin(), order.end(),
                  [&](std::size_t a, std::size_t b) { return object[a].first < object[b].first; });
        JsonValue::Object sorted;
        sorted.reserve(object.size());
        for (std::size_t i : order)
            sorted.push_back(std::move(object[i]));
        return JsonValue(std::move(sorted));
    }
    default:
        break;
    }
    return Err{std::string("unsupported value type `") + type_name(L, index) + "`"};
}

Result<JsonValue> lua_value_to_json(lua_State* L, int index) {
    std::size_t budget = kVisits;
    // The precheck's text goes out as it is; a conversion failure gets a prefix, as in
    // "deserialize error: unsupported value type `function`".
    if (auto checked = json_precheck(L, index, 0, budget); !checked) return Err{std::move(checked).error()};
    auto value = lua_to_json(L, index);
    if (!value) return Err{"deserialize error: " + value.error()};
    return value;
}

Result<std::vector<JsonValue>> lua_values_to_json(lua_State* L, int first, int count) {
    std::vector<JsonValue> values;
    values.reserve(static_cast<std::size_t>(std::max(count, 0)));
    first = lua_absindex(L, first);
    // Each value gets its own budget, and the first failure discards those already converted.
    for (int i = 0; i < count; ++i) {
        auto value = lua_value_to_json(L, first + i);
        if (!value) return Err{std::move(value).error()};
        values.push_back(std::move(*value));
    }
    return values;
}

void add_json_functions(lua_State* L, int table) {
    table = lua_absindex(L, table);
    lua_pushcfunction(L, json_encode);
    lua_setfield(L, table, "encode");
    lua_pushcfunction(L, json_decode);
    lua_setfield(L, table, "decode");
}

}  // namespace tavo::script
