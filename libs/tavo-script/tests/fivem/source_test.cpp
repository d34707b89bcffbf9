/*
 * Checks the text step that turns a FiveM script into source for the Lua loader, along with its
 * hash and its search for the end of a long bracket. A golden case goes through prepare_source,
 * then the interpolation of backquoted strings, and is then compiled but not run. The same cases
 * check the words that the step records as called or defined, which come from neighbouring tokens
 * and not from a parse. Line feeds are counted after both steps, since error messages rely on
 * unchanged line numbers.
 */
#include "fivem/source.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <algorithm>
#include <string>
#include <vector>

#include "script/luau_source.hpp"

namespace tavo::fivem {
namespace {

using Names = std::vector<std::string>;

struct Case {
    const char* name;
    std::string in;
    std::string out;
    // Words followed by parentheses, a string or a table, in order and with repeats, unless a dot
    // or colon stands before them. Keywords count too, so `if(x)` records "if".
    Names called;
    // Assigned names, parameters and names after a comma. In `f(x, g(y))` the comma puts g here
    // and not in `called`.
    Names defined;
    // What the interpolation step then makes of `out`; empty when it leaves it as it is.
    std::string luau = {};
    // Only a text that is broken in any Lua fails to compile.
    bool compiles = true;
};

// The interpolation step puts this in front of the text with no line feed, so the first line stays
// the first. Taking tostring into a local keeps the inserted calls working if the script later
// changes the global.
const std::string kToString = "local __tostring = tostring; ";

const Case kGolden[] = {
    {"a backquoted word in a call", "GetHashKey(`adder`)", "GetHashKey((-1216765807))", {"GetHashKey"}, {}},
    {"the same word in capitals", "local h = `ADDER`", "local h = (-1216765807)", {}, {"h"}},
    {"an empty backquoted string", "h = ``", "h = (0)", {}, {"h"}},
    {"backquotes inside a long string", "s = [[ `adder` ]]", "s = [[ `adder` ]]", {}, {"s"}},
    {"backquotes inside strings and comments",
     "s = '`adder`' -- `adder`\nt = \"`x`\"",
     "s = '`adder`' -- `adder`\nt = \"`x`\"",
     {},
     {"s", "t"}},
    {"an interpolated string with a brace",
     "print(`id {n}`)",
     "print(`id {n}`)",
     {"print"},
     {},
     kToString + "print((\"id \" .. __tostring(n)))"},
    {"an interpolated string over two lines", "x = `a\\\nb`", "x = `a\\\nb`", {}, {"x"}, "x = (\"a\\\nb\")"},
    {"an escaped backquote", "x = `a\\`b`", "x = `a\\`b`", {}, {"x"}, "x = (\"a`b\")"},
    // Luau refuses a line feed in a backquoted string too.
    {"a backquoted string broken by a line feed", "x = `a\nb`", "x = `a\nb`", {}, {"x"}, {}, false},
    {"<const> loses its seven bytes, not the blanks", "local x <const> = 5", "local x  = 5", {}, {"x"}},
    {"<close> the same", "local f <close> = h", "local f  = h", {}, {"f"}},
    {"attributes without blanks", "local y<const>=1", "local y=1", {}, {"y"}},
    {"attributes after any token", "local a <const>, b <close> = 1, 2", "local a , b  = 1, 2", {}, {"a", "b"}},
    {"a < that is a comparison", "x = a <b", "x = a <b", {}, {"x"}},
    {"the byte-order mark", "\xEF\xBB\xBFprint('hi')", "print('hi')", {"print"}, {}},
    {"only the mark", "\xEF\xBB\xBF", "", {}, {}},
    {"nested long brackets",
     "--[==[ ]] ]=] `x` ]==] f()\ns = [=[ a ]] b ]=] g()",
     "--[==[ ]] ]=] `x` ]==] f()\ns = [=[ a ]] b ]=] g()",
     {"f", "g"},
     {"s"}},
    {"two dashes in a string, then a comment", "s = 'a -- b' --\"c\nf()", "s = 'a -- b' --\"c\nf()", {"f"}, {"s"}},
    {"a string carried over a line", "x = 'a\\\nb' f()", "x = 'a\\\nb' f()", {"f"}, {"x"}},
    {"a string open at the end of its line", "x = 'open\nf()", "x = 'open\nf()", {"f"}, {"x"}, {}, false},
    {"a method's name and its parameters",
     "function M.tool(a, ...) end",
     "function M.tool(a, ...) end",
     {},
     {"M", "a"}},
    {"a local function",
     "local function helper(p, q) return p end",
     "local function helper(p, q) return p end",
     {},
     {"function", "helper", "p", "q"}},
    {"an anonymous function", "local f = function(a) end", "local f = function(a) end", {"function"}, {"f", "a"}},
    {"assignments, calls and names after commas",
     "local a, b = f(x, g(y))",
     "local a, b = f(x, g(y))",
     {"f"},
     {"a", "b", "g"}},
    {"fields, methods and comparisons record nothing",
     "t.k = 1 obj:Method() if x == y then end MySQL.Async.fetchAll('q', {}) ESX.GetPlayerFromId(src)",
     "t.k = 1 obj:Method() if x == y then end MySQL.Async.fetchAll('q', {}) ESX.GetPlayerFromId(src)",
     {},
     {}},
    {"a call with a string or a table",
     "print 'hi' print\"hi\" f{1}",
     "print 'hi' print\"hi\" f{1}",
     {"print", "print"},
     {}},
    {"keywords are words", "if(x) then end", "if(x) then end", {"if"}, {}},
    {"a name after two dots is free", "s = a..f()", "s = a..f()", {"f"}, {"s"}},
    {"loop variables", "for i, v in pairs(t) do end", "for i, v in pairs(t) do end", {"pairs"}, {"i", "v"}},
    {"numbers are words, never free", "x = 0x1F + 1e5", "x = 0x1F + 1e5", {}, {"x"}},
    {"bytes that are not UTF-8", "s = '\xff'", "s = '\xEF\xBF\xBD'", {}, {"s"}},
};

// The cast is needed because std::count returns a signed number, while the counts are compared as
// sizes.
std::size_t line_feeds(std::string_view text) {
    return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
}

// Loads the text without running it, so no libraries have to be opened and undefined names don't
// matter. Mode "t" refuses precompiled chunks. Closing the state also frees the error message left
// on its stack.
bool compiles(const std::string& text) {
    lua_State* L = luaL_newstate();
    bool ok = luaL_loadbufferx(L, text.data(), text.size(), "=t", "t") == LUA_OK;
    lua_close(L);
    return ok;
}

TEST(FivemSource, Golden) {
    for (const Case& c : kGolden) {
        SCOPED_TRACE(c.name);
        PreparedSource prepared = prepare_source(c.in);
        EXPECT_EQ(prepared.text, c.out);
        EXPECT_EQ(prepared.called, c.called);
        EXPECT_EQ(prepared.defined, c.defined);
        // Works on the prepared text, where plain backquoted words are numbers already; any left
        // over would be turned into strings here.
        auto luau = script::interpolate_backquotes(prepared.text, "t.lua");
        ASSERT_TRUE(luau) << luau.error();
        // An empty `luau` stands for no change, so the result is then compared with `out`.
        EXPECT_EQ(*luau, c.luau.empty() ? c.out : c.luau);
        EXPECT_EQ(line_feeds(prepared.text), line_feeds(c.in));
        EXPECT_EQ(line_feeds(*luau), line_feeds(c.in));
        // Checked for broken cases as well: the steps pass such text on, and the error is left to
        // the Lua loader.
        EXPECT_EQ(compiles(*luau), c.compiles);
    }
}

TEST(FivemSource, HashVectors) {
    // The weather hashes games know, read as signed numbers.
    struct Vector {
        std::string text;
        // The upper half of the 32-bit range reads as negative: 3078201489 for "adder" is
        // -1216765807 here.
        std::int32_t hash;
    } vectors[] = {
        {"", 0},
        {"adder", -1216765807},
        {"ADDER", -1216765807},
        {"clear", 916995460},
        {"Clear", 916995460},
        {"overcast", -1148613331},
        {"hurricane", 839715153},
        // An invalid byte counts as U+FFFD, which is three bytes.
        {"\xff", 136709763},
        {"\xEF\xBF\xBD", 136709763},
    };
    for (const Vector& v : vectors) {
        SCOPED_TRACE(v.text);
        EXPECT_EQ(joaat(v.text), v.hash);
    }
    // The same replacement of bad bytes applies inside a script. The parentheses matter for
    // negative hashes: after `a-`, a bare minus sign would make `--` and start a comment.
    EXPECT_EQ(prepare_source("x = `\xff`").text, "x = (136709763)");
}

TEST(FivemSource, LongBracketEnd) {
    struct Bracket {
        std::string text;
        // The search starts here, past the opening bracket. From 5 in `[[ ]] ]]` the first closing
        // pair is already behind, so the second one ends it at 8.
        std::size_t from;
        // The number of equals signs, which has to match exactly: at level 2 both `]]` and `]=]`
        // are passed over before `]==]` ends at 16.
        std::size_t level;
        // The offset just after the closing bracket, or the length of the text when it isn't
        // closed, as with `[=[ ]=`, which gives 6.
        std::size_t end;
    } brackets[] = {
        {"[[a]]", 2, 0, 5}, {"[==[ ]] ]=] ]==]x", 4, 2, 16}, {"[=[ ]=", 3, 1, 6}, {"]=]]", 0, 0, 4}, {"]==]", 0, 1, 4},
        {"", 0, 0, 0},      {"[[ ]] ]]", 5, 0, 8},
    };
    for (const Bracket& b : brackets) {
        SCOPED_TRACE(b.text);
        EXPECT_EQ(long_bracket_end(b.text, b.from, b.level), b.end);
    }
}

}  // namespace
}  // namespace tavo::fivem
