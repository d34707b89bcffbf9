/*
 * Registers C++ lambdas as Lua functions on a Harness host, loads chunks that call them and
 * compares the lines they print. The lambda's parameter types choose how arguments are converted,
 * and its Result type chooses what Lua gets back. Tables of cases go through expect_lines, where
 * pcall turns a refused argument into a printed line instead of a failed load. Each test builds
 * its own Harness, so names registered in one are not seen in another.
 */
#include "script/harness.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace tavo::script {
namespace {

using testing::Harness;
using Lines = std::vector<std::string>;

// arg is Lua source pasted into the call, so it can be an expression such as 2^32 or several
// arguments separated by commas.
struct Case {
    const char* arg;
    const char* line;  // what print(pcall(f, arg)) writes
};

// For fn "id" and arg "7" the chunk is print(pcall(id, 7)) and the line expected is "[res] true
// 7".
void expect_lines(Harness& h, const char* fn, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.arg);
        // load gives an empty string on success and the error text otherwise. A failed ASSERT
        // leaves this helper only, so the rest of the table is skipped while the calling test goes
        // on.
        ASSERT_EQ(h.load(std::string("print(pcall(") + fn + ", " + c.arg + "))"), "");
        EXPECT_EQ(h.take_lines(), Lines{std::string("[res] ") + c.line});
    }
}

TEST(RegisterFn, ConvertsArgumentsByKind) {
    Harness h;
    // The range is 0 to 4294967295, so 2^32 is one too many. Strings that read as numbers are
    // converted before the range check: '7.5' is "out of range", while '\255' is no number at all
    // and gets the type message.
    ASSERT_TRUE(h.host().register_fn("", "id", [](lua_State*, Whole<std::uint32_t> id) -> Result<double> {
        return static_cast<double>(id.value);
    }));
    // 2^63 is 9223372036854775808, one past the largest signed 64-bit value, so it is refused and
    // not wrapped to a negative number.
    ASSERT_TRUE(h.host().register_fn("", "target", [](lua_State*, Whole<std::int64_t> t) -> Result<std::int64_t> {
        return t.value;
    }));
    ASSERT_TRUE(h.host().register_fn("", "text", [](lua_State*, Text t) -> Result<std::string> { return t.value; }));
    // A bool parameter follows Lua's truth rule and refuses nothing: nil and false give false,
    // while 0 and an empty table give true.
    ASSERT_TRUE(h.host().register_fn("", "flag", [](lua_State*, bool on) -> Result<bool> { return on; }));
    expect_lines(h, "id",
                 {
                     {"7", "true 7"},
                     {"'7'", "true 7"},
                     {"7.0", "true 7"},
                     {"7.5", "false bad argument #1 (out of range)"},
                     {"-1", "false bad argument #1 (out of range)"},
                     {"2^32", "false bad argument #1 (out of range)"},
                     {"4294967295", "true 4294967295"},
                     {"' 7 '", "true 7"},
                     {"'0x10'", "true 16"},
                     {"'7.5'", "false bad argument #1 (out of range)"},
                     {"0/0", "false bad argument #1 (out of range)"},
                     {"nil", "false bad argument #1 (unsigned 32-bit number expected, got nil)"},
                     {"true", "false bad argument #1 (unsigned 32-bit number expected, got boolean)"},
                     {"'\\255'", "false bad argument #1 (unsigned 32-bit number expected, got string)"},
                     {"'7\\0'", "false bad argument #1 (unsigned 32-bit number expected, got string)"},
                 });
    expect_lines(h, "target",
                 {
                     {"-1", "true -1"},
                     {"'-5'", "true -5"},
                     {"2^63", "false bad argument #1 (out of range)"},
                     {"{}", "false bad argument #1 (signed 64-bit number expected, got table)"},
                 });
    expect_lines(h, "text",
                 {
                     {"'a'", "true a"},
                     {"7", "true 7"},
                     {"7.5", "true 7.5"},
                     {"nil", "false bad argument #1 (string expected, got nil)"},
                     {"true", "false bad argument #1 (string expected, got boolean)"},
                 });
    expect_lines(h, "flag", {{"nil", "true false"}, {"false", "true false"}, {"0", "true true"}, {"{}", "true true"}});
    // expect_lines puts a comma before the argument, so a call with no argument at all needs its
    // own chunk. It reads as false, like nil.
    ASSERT_EQ(h.load("print(pcall(flag))"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] true false"});
}

TEST(RegisterFn, ValuesGoThroughTheBridge) {
    Harness h;
    // Values takes what follows the first argument and counts a nil among them, so nil, 2, {a = 1}
    // has size 3. A function cannot be converted, and the call fails with the bridge's own
    // message, without an argument number.
    ASSERT_TRUE(h.host().register_fn("", "count", [](lua_State*, Text name, Values values) -> Result<std::string> {
        return name.value + ":" + std::to_string(values.list.size());
    }));
    expect_lines(h, "count",
                 {
                     {"'e'", "true e:0"},
                     {"'e', nil, 2, {a = 1}", "true e:3"},
                     {"'e', print", "false deserialize error: unsupported value type `function`"},
                 });
}

TEST(RegisterFn, ResultShapesAndErrors) {
    Harness h;
    // A Verdict becomes two Lua values, the flag and the message. The default one prints "true
    // nil".
    ASSERT_TRUE(h.host().register_fn("", "verdict", [](lua_State*, bool ok) -> Result<Verdict> {
        if (ok) return Verdict{};
        return Verdict{false, "give a number from 0 to 1"};
    }));
    ASSERT_TRUE(h.host().register_fn("", "fail", [](lua_State*) -> Result<void> {
        return norv_net::Err{std::string("it failed")};
    }));
    // Success with Result<void> returns no values, not a nil: select('#', nothing()) is 0.
    ASSERT_TRUE(h.host().register_fn("", "nothing", [](lua_State*) -> Result<void> { return {}; }));
    ASSERT_EQ(h.load("print(verdict(true)) print(verdict(false)) print(select('#', nothing())) print(pcall(fail))"),
              "");
    EXPECT_EQ(h.take_lines(),
              (Lines{"[res] true nil", "[res] false give a number from 0 to 1", "[res] 0", "[res] false it failed"}));
    // Not caught, the failure ends the chunk with the script's traceback.
    std::string failed = h.load("fail()");
    // rfind from position 0 matches only at the start, so this tests a prefix and leaves the
    // frames of the traceback open.
    EXPECT_EQ(failed.rfind("it failed\nstack traceback:\n", 0), 0u) << failed;
}

TEST(RegisterFn, NamespacesAndReplacement) {
    Harness h;
    // Adding emit must leave the net table's other functions in place, which the type of net.on
    // shows.
    ASSERT_TRUE(h.host().register_fn("net", "emit", [](lua_State*) -> Result<int64_t> { return 1; }));
    ASSERT_TRUE(h.host().register_fn("", "f", [](lua_State*) -> Result<int64_t> { return 1; }));
    // A second registration under the same name wins: f() gives 2.
    ASSERT_TRUE(h.host().register_fn("", "f", [](lua_State*) -> Result<int64_t> { return 2; }));
    ASSERT_EQ(h.load("print(type(net.on), net.emit(), f())"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] function 1 2"});
}

TEST(RegisterFn, TheStateOwnsTheClosure) {
    auto held = std::make_shared<int>(0);
    std::weak_ptr<int> watch = held;
    {
        Harness h;
        ASSERT_TRUE(h.host().register_fn("", "f", [held](lua_State*) -> Result<int64_t> { return *held; }));
        // From here the closure's copy is the only owner of the int, so watch expires just when
        // that closure is destroyed.
        held.reset();
        // Replaced, the first closure goes when the state collects it.
        ASSERT_TRUE(h.host().register_fn("", "f", [](lua_State*) -> Result<int64_t> { return 1; }));
        ASSERT_EQ(h.load("print(f())"), "");
        EXPECT_EQ(h.take_lines(), Lines{"[res] 1"});
    }
    // Checked after the Harness is gone, so it holds whether the closure was collected early or
    // when the state closed.
    EXPECT_TRUE(watch.expired());
}

}  // namespace
}  // namespace tavo::script
