/*
 * Decides how a double reaches a script, as a Lua integer or a float, and how it is written as
 * text. Both choices rest on the same test, whether the value is whole and within 2^53.
 */
#include "script/number.hpp"

#include <lua.hpp>

#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace tavo::script {

namespace {

// Beyond this, neighbouring doubles are more than 1 apart, so a whole value may already be a
// rounded one.
constexpr double kExact = 9007199254740992.0;  // 2^53

bool is_whole_within_exact(double value) {
    return std::isfinite(value) && std::fabs(value) <= kExact && std::trunc(value) == value;
}

}  // namespace

void push_number(lua_State* L, double value) {
    // An integer zero has no sign, so -0.0 stays a float to keep its own.
    if (is_whole_within_exact(value) && !(value == 0 && std::signbit(value)))
        lua_pushinteger(L, static_cast<lua_Integer>(value));
    else
        lua_pushnumber(L, value);
}

std::string number_text(double value) {
    if (std::isnan(value)) return "nan";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    char text[40];
    if (is_whole_within_exact(value)) {
        std::snprintf(text, sizeof text, "%.0f", value);
        return text;
    }
    // Seventeen significant digits always restore a double, so the loop ends with an exact text.
    // 0.1 stops at precision 1; 0.1 + 0.2 needs all 17 and gives 0.30000000000000004.
    for (int precision = 1; precision <= 17; ++precision) {
        std::snprintf(text, sizeof text, "%.*g", precision, value);
        if (std::strtod(text, nullptr) == value) break;
    }
    return text;
}

std::string number_text(lua_State* L, int index) {
    // Integers are written directly because going through a double would round those above 2^53.
    if (lua_isinteger(L, index)) return std::to_string(lua_tointeger(L, index));
    return number_text(lua_tonumber(L, index));
}

}  // namespace tavo::script
