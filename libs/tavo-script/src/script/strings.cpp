#include "script/strings.hpp"

#include "script/lib.hpp"
#include "script/turn_clock.hpp"

#include <lua.hpp>

#include <algorithm>
#include <climits>
#include <cstring>
#include <string_view>

namespace tavo::script {

namespace {

// 5.4's bound on a string it builds.
constexpr std::size_t kMaxSize = INT_MAX;
// Bytes copied between two looks at the clock.
constexpr std::size_t kPiece = 256 * 1024;

int rep(lua_State* L) {
    std::size_t size = 0, sep_size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    lua_Integer n = luaL_checkinteger(L, 2);
    const char* sep = luaL_optlstring(L, 3, "", &sep_size);
    if (n <= 0 || size + sep_size == 0) {
        lua_pushliteral(L, "");
        return 1;
    }
    if (size + sep_size < size || size + sep_size > kMaxSize / static_cast<std::size_t>(n))
        return luaL_error(L, "resulting string too large");
    std::size_t total = static_cast<std::size_t>(n) * size + static_cast<std::size_t>(n - 1) * sep_size;
    luaL_Buffer out;
    char* at = luaL_buffinitsize(L, &out, total);
    // One copy of text and separator, then the filled part copied onto its end, doubling it.
    std::memcpy(at, text, size);
    std::size_t filled = size;
    if (n > 1) {
        std::memcpy(at + filled, sep, sep_size);
        std::memcpy(at + filled + sep_size, text, size);
        filled += sep_size + size;
    }
    // The result repeats with the period of text and separator, so the part
    // filled so far, from a whole number of periods back, is the next part.
    std::size_t period = size + sep_size;
    TurnSteps steps(L);
    while (filled < total) {
        std::size_t back = filled / period * period;
        std::size_t piece = std::min({back, total - filled, kPiece});
        std::memcpy(at + filled, at + filled - back, piece);
        filled += piece;
        steps.check();
    }
    luaL_pushresultsize(&out, total);
    return 1;
}

// Luau's string.split(s, separator): the pieces between separators (default
// ","), each byte on its own for an empty separator.
int split(lua_State* L) {
    std::size_t size = 0, sep_size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    const char* sep = luaL_optlstring(L, 2, ",", &sep_size);
    std::string_view rest(text, size);
    std::string_view separator(sep, sep_size);
    lua_createtable(L, 0, 0);
    TurnSteps steps(L);
    lua_Integer n = 0;
    if (separator.empty()) {
        for (char c : rest) {
            steps.step();
            lua_pushlstring(L, &c, 1);
            lua_rawseti(L, -2, ++n);
        }
        return 1;
    }
    while (true) {
        steps.step();
        std::size_t at = rest.find(separator);
        std::string_view piece = rest.substr(0, at);
        lua_pushlstring(L, piece.data(), piece.size());
        lua_rawseti(L, -2, ++n);
        if (at == std::string_view::npos) break;
        rest.remove_prefix(at + separator.size());
    }
    return 1;
}

const luaL_Reg kFunctions[] = {{"rep", rep}, {"split", split}, {nullptr, nullptr}};

}  // namespace

void add_string_functions(lua_State* L, int string_table) { set_functions(L, string_table, kFunctions); }

}  // namespace tavo::script
