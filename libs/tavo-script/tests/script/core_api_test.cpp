/*
 * Runs small Lua chunks through a harness host and checks the basic script functions: print,
 * register_command, on, net.on, the timer calls and now. Most tests walk a table of cases against
 * one shared host: load() runs the code and returns an empty string on success, and take_lines()
 * hands over the printed lines and empties the buffer, so each case sees its own output alone.
 * State in the host builds up from case to case, which the timer ids and the final command count
 * rely on. The last test calls log_text directly, without a host.
 */
#include "script/harness.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

namespace tavo::script {
namespace {

using namespace std::chrono_literals;
using testing::Harness;
using Lines = std::vector<std::string>;

// Each print call must give exactly one log line, whatever the values hold. A __tostring that
// raises or returns a non-string does not fail the call: the error text takes that value's place,
// and the remaining arguments still follow it.
TEST(Print, WritesOneEscapedLine) {
    Harness h("r");
    struct Case {
        const char* code;
        std::string line;
    };
    const Case cases[] = {
        {"print('a', nil, 3)", "[r] a nil 3"},
        {"print()", "[r] "},
        {"print(3.0, 0.1, 2^53, true)", "[r] 3 0.1 9007199254740992 true"},
        {"print(setmetatable({}, {__tostring = function() return 'custom' end}))", "[r] custom"},
        {"print(setmetatable({}, {__tostring = function() error('bad tostring', 0) end}), 'next')",
         "[r] bad tostring next"},
        {"print(setmetatable({}, {__tostring = function() return {} end}))", "[r] '__tostring' must return a string"},
        {"print('a\\nCRASH forged', '\\27[31mred')", "[r] a\\nCRASH forged \\u{1b}[31mred"},
        {"print('tab\\there', '\\255')", "[r] tab\\there \\x{ff}"},
        {"print(string.rep('x', 20000))", "[r] " + std::string(16384, 'x') + "\u2026"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(h.load(c.code), "");
        EXPECT_EQ(h.take_lines(), Lines{c.line});
    }
}

// The name column holds Lua source that is spliced into the call, so 5 arrives as a number and is
// registered as "5". All leading slashes go first: '///go' becomes "go", while '//' leaves nothing
// and is refused. Whitespace is refused anywhere in a name, the Unicode kinds U+00A0, U+3000 and
// U+2028 included.
TEST(RegisterCommand, Names) {
    Harness h;
    struct Case {
        const char* name;
        const char* registered;  // empty when it fails
    };
    const Case cases[] = {
        {"'/kick'", "kick"},  {"'///go'", "go"},     {"5", "5"},      {"'//'", ""},
        {"''", ""},           {"'a b'", ""},         {"'a\\tb'", ""}, {"'a\\u{a0}b'", ""},
        {"'a\\u{3000}'", ""}, {"'/x\\u{2028}'", ""}, {"'é'", "é"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(h.load(std::string("print(pcall(register_command, ") + c.name + ", function() end))"), "");
        // A successful call returns no values, so pcall adds nothing after true. The refusal
        // carries no file position.
        std::string expect = *c.registered ? "[res] true" : "[res] false a command's name is one word";
        EXPECT_EQ(h.take_lines(), Lines{expect});
        if (*c.registered) {
            EXPECT_TRUE(h.host().command_info(c.registered));
        }
    }
    // Just kick, go, 5 and é got through, so a refused name leaves no entry behind.
    EXPECT_EQ(h.host().commands().size(), 4u);
}

// Oversized or mistyped options never make register_command fail here: they are cut, skipped or
// left at their defaults. A third argument that is not a table at all does raise an error, as the
// end of the test shows.
TEST(RegisterCommand, OptionsAreTrimmed) {
    Harness h;
    ASSERT_EQ(h.load(R"(
        local details, lists, many = {}, {}, {}
        for i = 1, 20 do details[i] = 'detail ' .. i end
        details[2] = {}
        details[3] = string.rep('d', 200)
        for i = 1, 10 do lists[i] = {'p' .. i} end
        for i = 1, 200 do many[i] = 'w' .. i end
        register_command('long', function() end, {
            help = string.rep('h', 300), usage = string.rep('é', 200), restricted = 'yes', details = details,
            complete = lists })
        register_command('words', function() end, {
            complete = {'a b', 'ok', '', 5, string.rep('z', 33), string.rep('y', 32), 'é\u{a0}' } })
        register_command('many', function() end, { complete = {many}, details = 'not a table', usage = 7 })
        register_command('two', function() end, { complete = {{'on', 'off'}, 'not a list', {'x'}} })
        register_command('plain', function() end, { complete = 'x', help = true })
        register_command('plain', function() end)
    )"),
              "");
    auto info = h.host().command_info("long");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->help, std::string(300, 'h'));
    std::string usage;
    // The cut counts characters, not bytes: 120 of the 200 é remain, which is 240 bytes in UTF-8.
    for (int i = 0; i < 120; ++i)
        usage += "é";
    EXPECT_EQ(info->usage, usage);
    EXPECT_TRUE(info->restricted);
    // Entry 2 is a table, so it is skipped and takes no place among the twelve. What stays is
    // detail 1, the third entry cut from 200 to 160 characters, and details 4 to 13: 1 + 1 + 10 =
    // 12.
    ASSERT_EQ(info->details.size(), 12u);
    EXPECT_EQ(info->details[0], "detail 1");
    EXPECT_EQ(info->details[1], std::string(160, 'd'));
    EXPECT_EQ(info->details[11], "detail 13");
    ASSERT_EQ(info->complete.size(), 8u);
    EXPECT_EQ(info->complete[7], Lines{"p8"});

    // A flat list counts as the words for one argument. Words with whitespace, empty words,
    // numbers and words over 32 characters are dropped rather than cut, so the 33 z's vanish and
    // the 32 y's stay.
    EXPECT_EQ(h.host().command_info("words")->complete, (std::vector<Lines>{{"ok", std::string(32, 'y')}}));
    auto many = h.host().command_info("many");
    ASSERT_EQ(many->complete.size(), 1u);
    ASSERT_EQ(many->complete[0].size(), 128u);
    EXPECT_EQ(many->complete[0].back(), "w128");
    EXPECT_EQ(many->details, Lines{});
    EXPECT_EQ(many->usage, "7");
    // The entry that is not a list becomes an empty one, so that {'x'} still belongs to the third
    // argument.
    EXPECT_EQ(h.host().command_info("two")->complete, (std::vector<Lines>{{"on", "off"}, {}, {"x"}}));
    // Registering a name again replaces the whole entry: nothing of the first call's options
    // survives.
    EXPECT_EQ(h.host().command_info("plain"), (CommandInfo{"plain", "", "", false, {}, {}}));

    ASSERT_EQ(h.load("print(pcall(register_command, 'x', function() end, 5))"), "");
    EXPECT_EQ(h.take_lines(), Lines{"[res] false bad argument #3 (table expected, got number)"});
    EXPECT_FALSE(h.host().command_info("x"));
}

// The cases depend on their order. The failed set_timeout and set_interval calls use up no id, so
// the first good timer gets 1, and after clear_timer(3) the next one gets 4, because a freed id is
// not handed out again. Clearing an unknown id such as 99 is no error.
TEST(CoreApi, ArgumentsAndTimerIds) {
    Harness h;
    struct Case {
        const char* code;
        const char* line;
    };
    const Case cases[] = {
        {"print(pcall(on))", "[res] false bad argument #1 (string expected, got no value)"},
        {"print(pcall(on, 'x'))", "[res] false bad argument #2 (function expected, got no value)"},
        {"print(pcall(net.on, {}, print))", "[res] false bad argument #1 (string expected, got table)"},
        {"print(pcall(register_command, 'x', 'y'))", "[res] false bad argument #2 (function expected, got string)"},
        {"print(pcall(set_timeout, 'soon', print))", "[res] false bad argument #1 (number expected, got string)"},
        {"print(pcall(set_interval, 10))", "[res] false bad argument #2 (function expected, got no value)"},
        {"print(pcall(clear_timer, 1.5))", "[res] false bad argument #1 (out of range)"},
        {"print(pcall(clear_timer, 2^63))", "[res] false bad argument #1 (out of range)"},
        {"print(pcall(clear_timer, 'one'))", "[res] false bad argument #1 (integer expected, got string)"},
        {"print(pcall(clear_timer, 99))", "[res] true"},
        {"on(5, print) net.on(6.0, print) print('numbers as text')", "[res] numbers as text"},
        {"print(set_timeout(10, print), set_interval(10, print), set_timeout(0, print))", "[res] 1 2 3"},
        {"clear_timer(3) print(set_timeout(0, print))", "[res] 4"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        ASSERT_EQ(h.load(c.code), "");
        EXPECT_EQ(h.take_lines(), Lines{c.line});
    }
    // Event names may be given as numbers: 5 is stored as "5", and 6.0 as "6" without the
    // fraction.
    EXPECT_TRUE(h.host().listens("5"));
    EXPECT_TRUE(h.host().listens_net("6"));
}

// now() gives seconds and starts at 0 for a new host. It moves only when the test advances the
// harness clock, so 1500 ms and then 250 ms more must print exactly 1.5 and 1.75.
TEST(CoreApi, NowCountsOnTheHandedClock) {
    Harness h;
    ASSERT_EQ(h.load("print(now())"), "");
    h.clock().advance(1500ms);
    ASSERT_EQ(h.load("print(now(), resource)"), "");
    h.clock().advance(250ms);
    ASSERT_EQ(h.load("print(now())"), "");
    EXPECT_EQ(h.take_lines(), (Lines{"[res] 0", "[res] 1.5 res", "[res] 1.75"}));
}

TEST(LogText, EscapesTheMessageAndKeepsTheTraceback) {
    struct Case {
        std::string text;
        std::string logged;
    };
    // A newline in the message is escaped, but from a "stack traceback:" line onwards newlines and
    // tabs stay, and that heading gains a tab so it reads as a continuation of the message. Other
    // control characters are escaped in the traceback too, as the \x07 case shows.
    const Case cases[] = {
        {"plain", "plain"},
        {"two\nlines\x1b[0m", "two\\nlines\\u{1b}[0m"},
        {"a command's name is one word\nstack traceback:\n\t[C]: in global 'x'\n\tres/a.lua:1: in main chunk",
         "a command's name is one word\n\tstack traceback:\n\t[C]: in global 'x'\n\tres/a.lua:1: in main chunk"},
        {"m\nstack traceback:\n\tCRASH\x07", "m\n\tstack traceback:\n\tCRASH\\u{7}"},
        {std::string(17000, 'e'), std::string(16384, 'e') + "\u2026"},
    };
    for (const Case& c : cases) {
        // Shortened because the last case alone is 17000 characters long.
        SCOPED_TRACE(c.text.substr(0, 40));
        EXPECT_EQ(log_text(c.text), c.logged);
    }
}

}  // namespace
}  // namespace tavo::script
