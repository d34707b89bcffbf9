// Random token streams through the Luau pass: it never crashes, every refusal
// names a line, and what it accepts either compiles or fails with a position.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lua.hpp"
#include "script/luau_source.hpp"

namespace {

constexpr std::string_view kTokens[] = {
    "local ", "function ", "end ", "if ", "then ", "else ", "elseif ", "for ", "in ", "do ", "while ", "repeat ",
    "until ", "return ", "continue ", "break ", "type ", "export ", "x ", "t ", "f ", "i ", "= ", "+= ", "..= ",
    "//= ", ", ", ". ", ": ", ":: ", "( ", ") ", "[ ", "] ", "{ ", "} ", "<", ">", "-> ", "? ", "| ", "`a{", "}b`",
    "`c`", "\"s\" ", "[[l]] ", "1 ", "0b101 ", "1_0 ", "+ ", "and ", "not ", "... ", "\n", "-- c\n", "nil ",
    "typeof(", "goto ", "; ", "\\{", "`",
};

bool has_line(std::string_view text, std::string_view chunk) {
    std::size_t at = text.find(chunk);
    if (at == std::string_view::npos || text.size() <= at + chunk.size() + 1) return false;
    char c = text[at + chunk.size() + 1];
    return text[at + chunk.size()] == ':' && c >= '0' && c <= '9';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string text;
    for (std::size_t i = 0; i < size; ++i) text += kTokens[data[i] % std::size(kTokens)];
    auto out = tavo::script::luau_to_lua(text, "f.luau");
    if (!out) {
        if (!has_line(out.error(), "f.luau")) std::abort();
        return 0;
    }
    lua_State* L = luaL_newstate();
    // Lua's nesting limit is the one failure its parser gives without a line.
    if (luaL_loadbufferx(L, out->data(), out->size(), "=f.luau", "t") != LUA_OK &&
        !has_line(lua_tostring(L, -1), "f.luau") && std::string_view(lua_tostring(L, -1)) != "C stack overflow") {
        std::abort();
    }
    lua_close(L);
    return 0;
}
