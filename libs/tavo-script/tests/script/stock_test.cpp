// The library functions written here against Lua 5.4's own, case by case.

#include "run_lua.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace tavo::script {
namespace {

using testing::make_vm;
using testing::run;

// The reference side of the comparison: a plain Lua state with the standard libraries opened. It
// owns L_ and closes it when destroyed, so hand it around by reference.
class Stock {
public:
    Stock() : L_(luaL_newstate()) { luaL_openlibs(L_); }
    ~Stock() { lua_close(L_); }
    // Keeps to the same form as testing::run: the chunk name "=test" makes positions read
    // "test:1:", errors start with "error: " and results go through results_text. Without these
    // the two sides would differ in text alone.
    std::string run(const std::string& code) {
        if (luaL_loadbufferx(L_, code.data(), code.size(), "=test", "t") != LUA_OK) return "error: " + pop_text();
        // The last 0 means no message handler, so the error text has no traceback, and the Vm's
        // text must come without one too.
        if (lua_pcall(L_, 0, LUA_MULTRET, 0) != LUA_OK) return "error: " + pop_text();
        // Base 0 holds because each run leaves the stack empty: results_text clears it and
        // pop_text takes off the one error value.
        return testing::results_text(L_, 0);
    }

private:
    std::string pop_text() {
        // Copied before the pop, since Lua may free the string once it is off the stack. The error
        // must be a string or a number, because lua_tostring gives null for other values.
        std::string text = lua_tostring(L_, -1);
        lua_pop(L_, 1);
        return text;
    }
    lua_State* L_;
};

// A Lua string literal of any bytes.
std::string lua_literal(std::string_view bytes) {
    std::string out = "\"";
    // Digits are escaped like every other byte, so "a1" becomes \97\49 and no digit can run on
    // into the escape before it. That lets short codes go without padding, and a zero byte is
    // simply \0.
    for (unsigned char c : bytes) out += "\\" + std::to_string(c);
    return out + "\"";
}

// Errors are compared like results, so a failing expression must fail with the same words on both
// sides. Both states live through the whole list, so an expression should not leave changed
// globals behind for later ones.
void expect_same(Vm& vm, Stock& stock, const std::vector<std::string>& expressions) {
    for (const std::string& e : expressions) {
        std::string code = "return " + e;
        SCOPED_TRACE(code);
        EXPECT_EQ(run(vm, code), stock.run(code));
    }
}

TEST(Patterns, GiveLua54sResults) {
    // The length 5 keeps the zero bytes inside x\0y\0z; built from the bare literal, the string
    // would end after x.
    const std::string subjects[] = {
        "hello world", "", "aaa", "  trim me  ", "key = value, k2=v2", "(foo(bar))baz", "THE (quick) fox",
        "a.b.c%d", "abcabc", std::string("x\0y\0z", 5), "caf\xc3\xa9 \xc3\xbcn", "\n\t end", "xyxxyy]-^$",
    };
    // Malformed patterns such as "[a" and "%" belong here as well: they have to raise the stock
    // message.
    const std::string patterns[] = {
        "a", "", "^", "$", "^$", "a*", "a+", "a-", "a?", ".", ".-", ".*", "%a+", "%d+", "%s*", "%w+", "%W",
        "%p", "%u%l", "%x+", "%c", "%g+", "[abc]", "[^abc]+", "[a-c]+", "[%a_][%w_]*", "[]]", "[^]]", "[a-]",
        "[-a]", "[%]]", "(a)(b)", "()a()", "(a*(.)%w(%s*))", "%ba)", "%b()", "%bxy", "%f[%w]%w+", "%f[%W]",
        "%f[%a]", "(%w+)%s*=%s*(%w+)", "(h)(e)%2", "(.)%1", "^(%w+)", "(%w+)$", "a$b", "x*$", "^a",
        "^%s*(.-)%s*$", "[%d.]+", "%.", "%%", "[^%s]+", "(()a)", "a.-b", "a.*b", "%z", "[a-z%d]",
        std::string("[\0-\x1f]", 6), "y-x", "[x-y]-", "(x)(y)()", "^(x*)", "]", "-", "*", "+a", "?",
        "%", "[a", "(", ")", "%b", "%f", "(()", "%1", "(a)%2", "[%", "[a-", "((((", "%ba", "(a)%0",
    };
    std::vector<std::string> expressions;
    for (const std::string& s : subjects) {
        for (const std::string& p : patterns) {
            std::string S = lua_literal(s), P = lua_literal(p);
            // The forms cover start positions from both ends, plain search, and each kind of
            // replacement. In the table form b = false keeps the matched text, and the function
            // form returns nothing unless there is a second capture, which keeps it too. '%2' is
            // an error for a match with fewer captures.
            for (const char* form : {"string.find(S, P)", "string.find(S, P, 3)", "string.find(S, P, -2)",
                                     "string.find(S, P, 1, true)", "string.match(S, P)", "string.match(S, P, 2)",
                                     "(function() local r = {} for a, b in string.gmatch(S, P) do "
                                     "r[#r + 1] = tostring(a) .. '|' .. tostring(b) end return table.concat(r, ',') end)()",
                                     "(function() local r = {} for a in string.gmatch(S, P, 4) do "
                                     "r[#r + 1] = tostring(a) end return table.concat(r, ',') end)()",
                                     "string.gsub(S, P, '<%0>')", "string.gsub(S, P, '%1%%')",
                                     "string.gsub(S, P, {a = 'A', b = false, ['hello'] = 1})",
                                     "string.gsub(S, P, function(x, y) if y then return y .. x end end)",
                                     "string.gsub(S, P, 'x', 2)", "string.gsub(S, P, '%2')"}) {
                std::string e = form;
                // For subject "aaa" and pattern "a*" the first form ends up as
                // string.find("\97\97\97", "\97\42"). The loop ends because a literal holds only
                // quotes, backslashes and digits, so inserted text never contains "S," or " P"
                // again.
                for (std::size_t at; (at = e.find("S,")) != std::string::npos;) e.replace(at, 1, S);
                // The search includes the space so that only a standalone P matches; at + 1 then
                // leaves that space in place.
                for (std::size_t at; (at = e.find(" P")) != std::string::npos;) e.replace(at + 1, 1, P);
                expressions.push_back(std::move(e));
            }
        }
    }
    // Depth and capture limits, bad arguments and replacement errors.
    for (const char* e : {"string.match(string.rep('a', 300), string.rep('a?', 199))",
                          "string.match(string.rep('a', 300), string.rep('a?', 200))",
                          "string.match(string.rep('a', 300), string.rep('(a)', 32))",
                          "string.match(string.rep('a', 300), string.rep('(a)', 33))",
                          "string.find(nil, 'x')", "string.find('x')", "string.find('x', 'x', 'y')",
                          "string.find(123, 2)", "string.match(1e15, '%d+')", "string.gsub('abc', 'b')",
                          "string.gsub('abc', 'b', true)", "string.gsub('abc', '%w', '%')",
                          "string.gsub('abc', '%w', '%x')", "string.gsub('abc', '%w', function() return {} end)",
                          "string.gsub('abc', '(%w)', 5)", "string.gsub('abc', '()', '%1')",
                          "string.gsub('abc', '', '-')", "string.gsub('abc', 'b*', '-')",
                          "string.gsub('abc', '^', '>')", "string.gsub('abc', '$', '<')",
                          "string.gsub('abc', '.', '%0%0', 0)", "string.gsub('abc', '.', '%0%0', -1)",
                          "string.gmatch('abc')", "('x'):find('x', 10)", "('abc'):find('', 4)",
                          "('abc'):find('', 5)", "('abc'):match('()', 4)", "('aXb'):gsub('%u', string.lower)"})
        expressions.push_back(e);
    // One state on each side serves the whole list, so every error must leave it fit for the next
    // expression.
    Vm vm = make_vm();
    Stock stock;
    expect_same(vm, stock, expressions);
}

// Covers calls whose running time grows with their input, including metamethods, overlapping moves
// and index limits. table.move({1, 2, 3}, 1, 3, 2) must give 1,1,2,3, which needs copying from the
// top down, while moving 2..3 to 1 gives 2,3,3. Both huge string.rep calls ask for 2147483648
// bytes, one more than a 32-bit int holds.
TEST(LongCalls, SortConcatRepAndMoveGiveLua54sResults) {
    Vm vm = make_vm();
    Stock stock;
    // Sorting {3, 1, 'x'} must fail with the same message, which names the operand types in the
    // order compared. For (i * 7919) % 1009 with i up to 2000, each remainder occurs, so the
    // ascending sort ends with 0 first and 1008 last. For i % 3 up to 500 there are 166 zeros, so
    // positions 165 to 170 read 001111.
    expect_same(vm, stock, {
        "table.concat({1, 2, 3}, ', ')", "table.concat({1, 2.5, 'x'})", "table.concat({}, 'x')",
        "table.concat({1, 2, 3}, '', 2, 3)", "table.concat({1, 2, 3}, '-', 3, 2)", "table.concat({1, {}, 3})",
        "table.concat({1, 2}, ',', 1, 3)", "table.concat({'a', 'b'}, 3)", "table.concat(5)",
        "table.concat(setmetatable({}, {__index = function(t, i) return i * 2 end, __len = function() return 4 end}), '+')",
        "table.concat({1, 2, 3}, ',', 9223372036854775807 - 1, 9223372036854775807)",
        "string.rep('ab', 3, ',')", "string.rep('x', 0)", "string.rep('x', -1)", "string.rep('', 5)",
        "string.rep('', 5, '-')", "string.rep('ab', 1, ',')", "string.rep('x', 2^31)", "string.rep('xx', 2^30)",
        "string.rep('abc', 1000, '--') == string.rep('abc--', 999) .. 'abc'", "#string.rep('xyz', 100000, 'ab')",
        "string.rep()", "string.rep('x', 1.5)", "('ab'):rep(2)",
        "(function() local t = {5, 3, 8, 1, 9, 2, 7} table.sort(t) return table.concat(t, ' ') end)()",
        "(function() local t = {5, 3, 8, 1, 9, 2, 7} table.sort(t, function(a, b) return a > b end) "
        "return table.concat(t, ' ') end)()",
        "(function() local t = {'b', 'a', 'C', 'aa'} table.sort(t) return table.concat(t, ' ') end)()",
        "(function() local t = {3, 1, 'x'} table.sort(t) end)()",
        "(function() local t = {3, 1, 2} table.sort(t, 3) end)()",
        "(function() local t = {3, 1, 2} table.sort(t, function(a, b) error('no') end) end)()",
        "(function() local t = {} for i = 1, 2000 do t[i] = (i * 7919) % 1009 end table.sort(t) "
        "for i = 2, #t do if t[i - 1] > t[i] then return false end end return t[1], t[2000] end)()",
        "(function() local t = {} for i = 1, 2000 do t[i] = (i * 7919) % 1009 end "
        "table.sort(t, function(a, b) return a > b end) return t[1], t[1000], t[2000] end)()",
        "(function() local t = {} for i = 1, 500 do t[i] = i end table.sort(t) return t[1], t[500] end)()",
        "(function() local t = {} for i = 1, 500 do t[i] = 501 - i end table.sort(t) return t[1], t[250], t[500] end)()",
        "(function() local t = {} for i = 1, 500 do t[i] = i % 3 end table.sort(t) return table.concat(t, '', 165, 170) end)()",
        "(function() local backing = {4, 2, 3, 1} local t = setmetatable({}, {__index = backing, "
        "__newindex = backing, __len = function() return #backing end}) table.sort(t) return table.concat(backing, ' ') end)()",
        "table.sort(setmetatable({}, {__len = function() return 9223372036854775807 end}))", "table.sort(nil)",
        "table.concat(table.move({1, 2, 3}, 1, 3, 2), ',')", "table.concat(table.move({1, 2, 3}, 2, 3, 1), ',')",
        "table.concat(table.move({1, 2, 3}, 1, 3, 1, {}), ',')", "table.move({}, 1, 9223372036854775807, 2)",
        "table.move({}, -1, 9223372036854775807, 1)", "table.move({1}, 1, 0, 5)[5]", "table.move({}, 1, 2, 1, 3)",
    });
}

}  // namespace
}  // namespace tavo::script
