/*
 * Wraps four small C++ functions with native<>, sets them as Lua globals and compares the text
 * that snippets give with fixed strings. Control goes from run through the Lua call into the
 * wrapped function, and its Result, or an exception it throws, comes back as values or as a Lua
 * error. The counter alive is shared between those functions and the check after each case. A
 * second table runs under a small memory limit and looks at the text for each kind of error.
 */
#include "run_lua.hpp"

#include "script/native.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace tavo::script {
namespace {

using testing::make_vm;
using testing::run;

// Counts the C++ values a call made and let go, so a test sees them gone after a raise.
int alive = 0;
struct Tracked {
    Tracked() { ++alive; }
    ~Tracked() { --alive; }
};

Result<std::string> greet(lua_State*, std::string name, std::optional<std::int64_t> times) {
    Tracked tracked;
    if (name.find(' ') != std::string::npos) return norv_net::Err{std::string("a name is one word")};
    std::string out;
    // Without a count the loop runs once; with 2, 'bo' gives "hi bohi bo" with no separator. Zero
    // or a negative count gives an empty string.
    for (std::int64_t i = 0; i < times.value_or(1); ++i) out += "hi " + name;
    return out;
}

Result<double> half(lua_State*, double x) { return x / 2; }

// The exception leaves while tracked is alive, so its destructor has to run before Lua sees the
// error, and the exception's text becomes the message.
Result<void> throws(lua_State*) {
    Tracked tracked;
    throw std::runtime_error("thrown inside");
}

// Pushed{2} hands over the two values on top of the stack in push order, so two('x') gives "x",
// then true.
Result<Pushed> two(lua_State* L, Arg first) {
    lua_pushvalue(L, first.index);
    lua_pushboolean(L, true);
    return Pushed{2};
}

void install(Vm& vm) {
    lua_State* L = vm.state();
    lua_pushcfunction(L, native<greet>);
    lua_setglobal(L, "greet");
    lua_pushcfunction(L, native<half>);
    lua_setglobal(L, "half");
    lua_pushcfunction(L, native<throws>);
    lua_setglobal(L, "throws");
    lua_pushcfunction(L, native<two>);
    lua_setglobal(L, "two");
}

TEST(Native, ConvertsCallsAndRaisesWithTheTraceback) {
    Vm vm = make_vm();
    install(vm);
    struct Case {
        const char* code;
        const char* result;  // a prefix for errors, which carry a traceback
    };
    // half(6) is the double 3, yet joining it must write "#3", where stock Lua 5.4 writes "#3.0".
    const Case cases[] = {
        {"return greet('ann')", "\"hi ann\""},
        {"return greet('bo', 2)", "\"hi bohi bo\""},
        {"return half(3), '#' .. half(6)", "1.5, \"#3\""},
        {"return two('x')", "\"x\", true"},
        {"return pcall(greet, 'a b')", "false, \"a name is one word\""},
        {"return pcall(greet, 5)", "false, \"bad argument #1 (string expected, got number)\""},
        {"return pcall(greet, 'x', 1.5)", "false, \"bad argument #2 (integer expected, got number)\""},
        {"return pcall(throws)", "false, \"thrown inside\""},
        {"greet('a b')", "error: a name is one word\nstack traceback:\n\t[C]: in global 'greet'\n\ttest:1: in main chunk"},
        {"local function f() half() end f()",
         "error: bad argument #1 (number expected, got no value)\nstack traceback:\n\t[C]: in global 'half'\n\ttest:1: in "},
        // A script's own error keeps its plain text, even after a native's failure was caught.
        {"pcall(greet, 'a b') error('mine')", "error: test:1: mine"},
        {"error('a name is one word', 0)", "error: a name is one word"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        std::string result = run(vm, c.code);
        // Only as many characters as the case lists are compared, which leaves the rest of a
        // traceback open.
        EXPECT_EQ(result.substr(0, std::string(c.result).size()), c.result) << result;
        EXPECT_EQ(alive, 0);
    }
}

TEST(ErrorText, ByKindOfError) {
    // 8u << 20 is 8388608 bytes, little enough for the table-filling loop to run out of memory.
    Vm vm = make_vm(8u << 20);
    install(vm);
    struct Case {
        const char* code;
        const char* text;
    };
    const Case cases[] = {
        {"local x = = 1", "error: test:1: unexpected symbol near '='"},
        {"error('plain')", "error: test:1: plain"},
        {"local t = nil; return t.x", "error: test:1: attempt to index a nil value (local 't')"},
        {"local t = {} for i = 1, 1e9 do t[i] = i end", "error: out of memory (not enough memory)"},
        {"error({})", "error: (error object is a table value)"},
        {"error(42)", "error: 42"},
        {"error(2.5)", "error: 2.5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(vm, c.code), c.text);
    }
    // The same state has been through the out-of-memory case and must still run a chunk.
    EXPECT_EQ(run(vm, "return 'still usable'"), "\"still usable\"");
}

}  // namespace
}  // namespace tavo::script
