/*
 * Runs scripts through run_fivem_script without the prelude, and checks which names missing_names
 * finds nowhere. The first test follows a source from its raw bytes to its printed result or
 * error, whose line must match the source as written. The other two look names up in a live host,
 * whose globals come from registered functions, loaded chunks or an __index.
 */
#include "fivem/missing.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "script/harness.hpp"

namespace tavo::fivem {
namespace {

using script::testing::Harness;
using Lines = std::vector<std::string>;
using Names = std::vector<std::string>;

TEST(FivemScripts, RunAsPreparedWithLinesKept) {
    Harness h;
    // One source goes through several steps: the byte-order mark and `<const>` are dropped, the
    // plain words become hashes, equal in either case, and `n={n}` is filled in with 0x10 | 1 =
    // 17.
    auto ran = h.host().run_fivem_script(
        "\xEF\xBB\xBFlocal x <const> = 5\nlocal n = 0x10 | 1\nprint(x, `adder`, `ADDER`, `n={n}`)", "server.lua");
    ASSERT_TRUE(ran) << ran.error();
    EXPECT_EQ(h.take_lines(), Lines{"[res] 5 -1216765807 -1216765807 n=17"});
    struct Failure {
        std::string source;
        std::string error;
    } failures[] = {
        {"-- one\nlocal f <close> = nil\n\nerror('four')", "res/s.lua:4: four"},
        {"local s = `a\nb`", "res/s.lua:1: unexpected symbol near '`'"},
        {"local s = `{a`", "res/s.lua:1: an interpolated string with an unclosed brace is not supported here"},
        // The other Luau forms are not FiveM's.
        {"local n = 1\nn += 1", "res/s.lua:2: syntax error near '+'"},
    };
    for (const Failure& f : failures) {
        SCOPED_TRACE(f.source);
        auto failed = h.host().run_fivem_script(f.source, "s.lua");
        ASSERT_FALSE(failed);
        EXPECT_EQ(failed.error(), f.error);
    }
}

TEST(FivemScripts, MissingNames) {
    Harness h;
    ASSERT_TRUE(h.host().register_fn("", "Native", [](lua_State*) -> norv_net::Result<void> { return {}; }));
    ASSERT_EQ(h.load("FromChunk = function() end"), "");
    // Definitions count across all sources, even in code that doesn't run: `Later` is called in
    // the first and assigned under `if false` in the second. Names behind a dot, such as the ESX
    // call, are not looked up.
    std::vector<std::string> sources = {
        "local function helper() end\nhelper()\nTriggerServerEvent('x')\nprint('a')\nNative()\nFromChunk()\n"
        "ESX.GetPlayerFromId(1)\nMySQL.Async.fetchAll('q', {})\nif (x) then end\nwhile (x) do end\n"
        "string.format('x')\ntostring(1)\nLater()\nZeta 'q'\nAlpha()\nAlpha()",
        "if false then Later = 1 end\nlocal t = {}\nt.Field = 1\nt.Field()",
    };
    // Alpha is called twice but listed once, and the result is sorted by name, not by place.
    EXPECT_EQ(missing_names(h.host(), sources), (Names{"Alpha", "TriggerServerEvent", "Zeta"}));
    EXPECT_EQ(h.take_lines(), Lines{});
    EXPECT_EQ(missing_names(h.host(), {}), Names{});
}

TEST(FivemScripts, AFailingLookupCountsAsPresent) {
    struct Case {
        const char* name;
        std::string index;
        Lines lines;
    } cases[] = {
        {"a raising __index", "if k == 'Odd' then error('no ' .. k, 0) end", {"[res] looking up `Odd`: no Odd"}},
        {"a looping __index",
         "if k == 'Odd' then while true do end end",
         {"[res] looking up `Odd`: took longer than 50 ms: stopped"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh host for each case, because the metatable stays on the environment.
        Harness h;
        ASSERT_EQ(h.load("local error = error setmetatable(_ENV, {__index = function(_, k) " + c.index + " end})"), "");
        std::vector<std::string> sources = {"Absent()\nOdd()"};
        // The __index returns nil for Absent, which is therefore missing. For Odd it gives no
        // answer, so the name isn't listed and the failure is printed instead.
        EXPECT_EQ(missing_names(h.host(), sources), Names{"Absent"});
        EXPECT_EQ(h.take_lines(), c.lines);
        // The host goes on.
        EXPECT_EQ(h.load("print('after')"), "");
        EXPECT_EQ(h.take_lines(), Lines{"[res] after"});
    }
}

}  // namespace
}  // namespace tavo::fivem
