/*
 * Checks the translation of Luau source into Lua 5.4 source. One table of inputs and expected
 * texts serves two tests: the first compares the output exactly, the second checks that the line
 * count stays and that the result compiles. Further tests hold that plain Lua passes through
 * untouched and that the backquote pass changes nothing else. The last one runs whole fixture
 * files and compares what they print with the file beside them.
 */
#include "script/luau_source.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "lua.hpp"
#include "script/vm.hpp"

namespace tavo::script {
namespace {

// `in` is translated under the name t.luau, so the text of a refusal starts with "t.luau:" and the
// line of the form that was refused.
struct Case {
    const char* name;
    std::string in;
    // The output, or the refusal's text.
    std::string out;
};

// The helper expected in front of any output that has a generalised for loop. It has no line
// break, so the script's lines keep their numbers, and it holds type, getmetatable and pairs as
// locals, so a script that replaces those globals does not alter it. A table with __iter is
// iterated by that, another table by pairs, and anything else is handed back with its extra
// values. It must stay above kGolden, whose initialiser reads it.
const std::string kIter =
    "local __iter; do local type, getmetatable, pairs = type, getmetatable, pairs; __iter = function(v, ...) if "
    "type(v) == \"table\" then local m = getmetatable(v) if type(m) == \"table\" and m.__iter then return "
    "m.__iter(v) end return pairs(v) end return v, ... end end; ";

// Why the outputs look as they do: continue jumps to a label at the loop's end, and a final return
// is wrapped in do ... end because Lua allows no statement after a return. t[f()] += 1 keeps table
// and key in locals so that f runs once. The branches of an if-expression are boxed in tables,
// since `a and nil or c` would fall through to c: with a true, ({ nil })[1] gives nil as wanted.
// Types are overwritten with blanks, which keeps columns as well as lines.
const Case kGolden[] = {
    {"continue as a name", "local continue = 1\ncontinue(x)\nt.continue = continue\ncontinue = continue",
     "local continue = 1\ncontinue(x)\nt.continue = continue\ncontinue = continue"},
    {"continue goes to the innermost loop", "for i = 1, 2 do\n  while true do continue end\n  continue\nend",
     "for i = 1, 2 do\n  while true do goto __continue_1 ::__continue_1:: end\n  goto __continue_2\n"
     "::__continue_2:: end"},
    {"continue before the loop's return", "for i = 1, 3 do\n  if i == 1 then continue end\n  return i\nend",
     "for i = 1, 3 do\n  if i == 1 then goto __continue_1 end\n  do return i\nend ::__continue_1:: end"},
    {"a 5.4 label and goto are left alone", "for i = 1, 3 do\n  goto continue\n  ::continue::\nend",
     "for i = 1, 3 do\n  goto continue\n  ::continue::\nend"},
    {"continue inside repeat", "repeat\n  continue\nuntil x",
     "t.luau:2: continue inside repeat ... until is not supported here"},
    {"continue outside a loop", "local f = function()\n  continue\nend",
     "t.luau:2: continue outside a loop is not supported here"},
    {"compound on a name", "x += 2", "x = x + ( 2)"},
    {"compound on t[f()] takes f once", "t[f()] += 1", "do local __o, __k = t, f() ; __o[__k] = __o[__k] + ( 1) end"},
    {"compound on a field", "a.b.c ..= \"x\"", "do local __o, __k = a.b, \"c\" ; __o[__k] = __o[__k] .. ( \"x\") end"},
    {"compound value spans its expression", "n //= f(1) + 2 * 3 -- c\nm = 1",
     "n = n // ( f(1) + 2 * 3) -- c\nm = 1"},
    {"interpolation with nested braces, backquotes and a table", "local s = `a{ {1} }b{`c{d}`}\\{x\\}`",
     "local __tostring = tostring; local s = (\"a\" .. __tostring( {1} ) .. \"b\" .. "
     "__tostring((\"c\" .. __tostring(d))) .. \"{x}\")"},
    {"interpolation without braces", "print(`say \"hi\"`)", "print((\"say \\\"hi\\\"\"))"},
    {"interpolation with an unclosed brace", "local s = `a {b`\nprint(s)",
     "t.luau:1: an interpolated string with an unclosed brace is not supported here"},
    {"if-expression with nil and false branches", "x = if a then nil elseif b then false else c",
     "x = ((( a ) and { nil } or (( b ) and { false } or { c}))[1])"},
    {"if-expression nested in else", "x = if a then 1 else if b then 2 else 3",
     "x = ((( a ) and { 1 } or { ((( b ) and { 2 } or { 3})[1])})[1])"},
    {"if statements stay", "if a then b() elseif c then d() else e() end",
     "if a then b() elseif c then d() else e() end"},
    {"annotations with generics, optionals and function types",
     "local function f<T>(a: T?, b: (number) -> ()): ...T return a :: any end",
     "local function f   (a    , b                )       return a        end"},
    {"export type", "export type Pair<K, V> = { key: K, value: V } | nil\nlocal x",
     "                                                   \nlocal x"},
    {"typed locals keep their attribute", "local a: number, b <const>: string = 1, \"b\"",
     "local a        , b <const>         = 1, \"b\""},
    {"generalised iteration over a table and a call", "for _, v in t do end\nfor p in players.all() do end",
     kIter + "for _, v in __iter(t) do end\nfor p in __iter(players.all()) do end"},
    {"iterator factories and next, t stay",
     "for k, v in next, t do end\nfor k in pairs(t) do end\nfor w in s:gmatch(\".\") do end",
     "for k, v in next, t do end\nfor k in pairs(t) do end\nfor w in s:gmatch(\".\") do end"},
    {"forms in strings and comments",
     "local a = \"continue x += 1 `{\" -- if a then continue end\nlocal b = [==[ x += 1 ]==] --[[ type T = n ]]",
     "local a = \"continue x += 1 `{\" -- if a then continue end\nlocal b = [==[ x += 1 ]==] --[[ type T = n ]]"},
    {"numbers", "local n = 0b1010 + 1_000_000 + 0xFF_FF", "local n = 10 + 1000000 + 0xFFFF"},
};

// Tells the two kinds of row apart by a phrase in the expected text. A new refusal must contain
// that phrase, or its message would be compared as if it were translated source.
bool is_refusal(const Case& c) { return c.out.find("is not supported here") != std::string::npos; }

TEST(LuauSource, GoldenTable) {
    for (const Case& c : kGolden) {
        SCOPED_TRACE(c.name);
        auto out = luau_to_lua(c.in, "t.luau");
        if (is_refusal(c)) {
            // An ASSERT leaves the whole test, so the rows after a failing one are not reached. It
            // is needed here because error() may be read only when there is no value.
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.out);
        } else {
            ASSERT_TRUE(out) << out.error();
            EXPECT_EQ(*out, c.out);
        }
    }
}

// The number of lines stays and what comes out compiles as Lua 5.4.
TEST(LuauSource, OutputKeepsItsLinesAndCompiles) {
    auto vm = Vm::make(8 << 20, std::chrono::seconds(1));
    ASSERT_TRUE(vm);
    // The chunks are compiled and not run, so the rows are free to use names that nothing defines,
    // such as players or t.
    for (const Case& c : kGolden) {
        if (is_refusal(c)) continue;
        SCOPED_TRACE(c.name);
        auto out = luau_to_lua(c.in, "t.luau");
        ASSERT_TRUE(out);
        EXPECT_EQ(std::count(out->begin(), out->end(), '\n'), std::count(c.in.begin(), c.in.end(), '\n'));
        // The leading "=" makes Lua use the rest as the chunk's name just as it stands.
        auto loaded = vm->load(*out, "=t.luau");
        EXPECT_TRUE(loaded) << loaded.error();
        // Takes the compiled chunk off the stack, which would otherwise grow by one with each row.
        lua_settop(vm->state(), 0);
    }
}

TEST(LuauSource, PlainLuaComesOutTheSame) {
    // Picks forms that lie close to the Luau ones: `//` and `..` without an `=`, elseif in a
    // statement, a repeat loop, a goto with its label. The comparison is exact, so a helper line
    // put in front without need would show up too.
    std::string_view text = "local t = { a = 1, [\"b\"] = 2 }\nfor k, v in pairs(t) do print(k, v) end\n"
                            "local function f(...) return select(\"#\", ...) end\n"
                            "if f() == 0 then print(#t, 2 ^ 3 // 1, \"x\" .. 1) elseif x then else end\n"
                            "while false do end repeat local z = 1 until z goto e ::e::\n";
    auto out = luau_to_lua(text, "t.luau");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, text);
}

TEST(LuauSource, OnlyBackquotesForTheFiveMPass) {
    // `x += 1` must come out as it went in, even though Lua 5.4 cannot compile it: this pass
    // rewrites the backquoted string and adds the __tostring local.
    auto out = interpolate_backquotes("x += 1 local s = `{x}`", "t.lua");
    ASSERT_TRUE(out);
    EXPECT_EQ(*out, "local __tostring = tostring; x += 1 local s = (__tostring(x))");
}

// Binary mode keeps line ends as they are in the file. A file that cannot be opened reads as an
// empty text, so a fixture without its .out file fails as soon as it prints something.
std::string read_file(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Stands in for print. Its first upvalue is a bare pointer to a std::string owned by the test,
// which has to outlive each call made through the closure. Like print, it puts tabs between the
// values and a line break at the end.
int capture_print(lua_State* L) {
    auto* out = static_cast<std::string*>(lua_touserdata(L, lua_upvalueindex(1)));
    int n = lua_gettop(L);
    for (int i = 1; i <= n; ++i) {
        if (i > 1) *out += '\t';
        *out += luaL_tolstring(L, i, nullptr);
        // luaL_tolstring pushes the text it returns, so it is taken off again after it has been
        // appended.
        lua_pop(L, 1);
    }
    *out += '\n';
    return 0;
}

// Each fixture, run in a profile state, prints what is written beside it.
TEST(LuauSource, FixturesRunInAProfileState) {
    const std::filesystem::path folder = std::filesystem::path(TAVO_TEST_DATA) / "luau";
    // Counts the fixtures found. Without the check at the end, an empty folder would let the test
    // pass with nothing run.
    int seen = 0;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().extension() != ".luau") continue;
        ++seen;
        SCOPED_TRACE(entry.path().filename().string());
        std::string text = read_file(entry.path());
        auto out = luau_to_lua(text, entry.path().filename().string());
        ASSERT_TRUE(out) << out.error();
        // Each fixture gets a Vm of its own, as the order of a directory listing is not fixed and
        // globals must not leak from one file to the next.
        auto vm = Vm::make(64 << 20, std::chrono::seconds(5));
        ASSERT_TRUE(vm);
        std::string printed;
        lua_State* L = vm->state();
        lua_pushlightuserdata(L, &printed);
        // Takes the pointer off the stack as upvalue 1. The global is replaced before the chunk
        // runs, so its calls to print land in `printed`.
        lua_pushcclosure(L, capture_print, 1);
        lua_setglobal(L, "print");
        auto loaded = vm->load(*out, "=" + entry.path().filename().string());
        ASSERT_TRUE(loaded) << loaded.error();
        auto ran = vm->call(0, 0);
        ASSERT_TRUE(ran) << ran.error();
        // A copy, because replace_extension changes the path in place and the entry's own path is
        // const.
        auto expected_path = entry.path();
        EXPECT_EQ(printed, read_file(expected_path.replace_extension(".out")));
    }
    EXPECT_GE(seen, 4);
}

}  // namespace
}  // namespace tavo::script
