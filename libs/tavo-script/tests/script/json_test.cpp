/*
 * Checks the conversion between Lua values and JSON from both sides: scripts that call json.encode
 * and json.decode, and C++ that converts values on the Lua stack. Script cases pass through
 * line_of, which loads a chunk into a Harness and reads back the text that show() stored in the
 * API table. The cases of one test share a Harness, and line_of empties the Lua stack, so stack
 * values must not be held across it. The last test joins both sides by sending generated trees
 * through the stack and then through the script functions.
 */
#include "script/harness.hpp"

#include "proto/json_read.hpp"
#include "proto/json_write.hpp"
#include "script/json.hpp"

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <limits>
#include <map>
#include <random>
#include <string>
#include <vector>

namespace tavo::script {
namespace {

using testing::Harness;
using Lines = std::vector<std::string>;

// Runs `code`, in which show(...) keeps its values joined by blanks, and
// gives what the last show kept, or the chunk's error.
std::string line_of(Harness& h, const std::string& code) {
    std::string error = h.load(
        "function show(...) local t = table.pack(...) for i = 1, t.n do t[i] = tostring(t[i]) end "
        "shown = table.concat(t, ' ') end " +
        code);
    if (!error.empty()) return "error: " + error;
    lua_State* L = h.host().state();
    push_host_table(L, HostTable::api);
    lua_getfield(L, -1, "shown");
    // lua_type is asked because lua_isstring would also accept a number. The text is copied into a
    // std::string before the stack is cleared, as Lua's pointer is good only while the value is
    // still held.
    std::string shown = lua_type(L, -1) == LUA_TSTRING ? lua_tostring(L, -1) : "nothing shown";
    lua_settop(L, 0);
    return shown;
}

// Each value goes through pcall, so refusals come back as "false " and the message, and one broken
// row does not end the others.
TEST(JsonEncode, Values) {
    Harness h;
    struct Case {
        const char* value;
        const char* json;  // what show(pcall(json.encode, value)) shows after "true " or "false "
    };
    // Rules these rows hold: a table with a sequence part is written as an array and its string
    // keys are dropped; an empty table is {}; object keys come out sorted. Whole numbers print
    // without a fraction as long as they fit 64 signed bits, so -2^63 is written in full while
    // 2^63 goes out as 9.223372036854776e18. NaN and the infinities have no JSON form and become
    // null. Metatables are not asked: the row with __index and __len still gives {}.
    const Case cases[] = {
        {"{}", "true {}"},
        {"{1, 2, 3}", "true [1,2,3]"},
        {"{b = 1, a = 2, [''] = 0}", "true {\"\":0,\"a\":2,\"b\":1}"},
        {"{1, 2, x = 3}", "true [1,2]"},
        {"{1, nil, 3}", "true [1,null,3]"},
        {"{[5] = 1}", "false deserialize error: an object key must be a string, not number"},
        {"{[{}] = 1}", "false deserialize error: an object key must be a string, not table"},
        {"0.5", "true 0.5"},
        {"2^53", "true 9007199254740992"},
        {"1e300", "true 1e300"},
        {"3.0", "true 3"},
        {"-0.0", "true -0.0"},
        {"-2^63", "true -9223372036854775808"},
        {"2^63", "true 9.223372036854776e18"},
        {"0/0", "true null"},
        {"-math.huge", "true null"},
        {"{math.huge, 1}", "true [null,1]"},
        {"nil", "true null"},
        {"true", "true true"},
        {"'a\"b\\\\c\\n\\1 é'", "true \"a\\\"b\\\\c\\n\\u0001 é\""},
        {"'\\255'", "false deserialize error: a string is not valid UTF-8"},
        {"{['\\255'] = 1}", "false deserialize error: an object key is not valid UTF-8"},
        {"print", "false deserialize error: unsupported value type `function`"},
        {"{a = {print}}", "false deserialize error: unsupported value type `function`"},
        {"coroutine.create(print)", "false deserialize error: unsupported value type `thread`"},
        {"buffer.create(1)", "false deserialize error: unsupported value type `buffer`"},
        {"setmetatable({}, {__index = function() return 1 end, __len = function() return 3 end})", "true {}"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(line_of(h, std::string("show(pcall(json.encode, ") + c.value + "))"), c.json);
    }
    // No argument counts as nil here and is not an argument error.
    EXPECT_EQ(line_of(h, "show(json.encode())"), "null");
}

TEST(JsonEncode, Bounds) {
    // Enough time for a million values in a debug build.
    Harness h("res", {256u << 20, std::chrono::seconds(20)});
    // Wraps `inner` in n - 1 tables, so with a table as `inner` there are n tables in all.
    // nest(33, {}) is 32 arrays around an empty object: 32 * 2 + 2 = 66 characters.
    const std::string nest =
        "local function nest(n, inner) local t = inner for i = 1, n - 1 do t = {t} end return t end ";
    struct Case {
        std::string code;
        std::string result;
    };
    // A plain value takes a level of its own: nest(32, {1}) puts the 1 at depth 32 and passes,
    // nest(33, {1}) puts it at 33 and fails. A table that holds itself is ended by the same depth
    // bound. Visits are counted, not distinct tables: 20 doublings make 2^21 - 1 visits out of 21
    // tables. The row with 524,288 table keys makes 1 + 2 * 524,288 = 1,048,577 visits, one too
    // many, and that error comes before the one about key types.
    const Case cases[] = {
        // 33 tables put the innermost at depth 32.
        {"local s = json.encode(nest(33, {})) show(#s, s:sub(1, 3))", "66 [[["},
        {"show(pcall(json.encode, nest(34, {})))", "false nested too deeply to turn into JSON"},
        {"show(pcall(json.encode, nest(33, {1})))", "false nested too deeply to turn into JSON"},
        {"show(pcall(json.encode, nest(32, {1})))", "true " + std::string(32, '[') + "1" + std::string(32, ']')},
        {"local t = {} t[1] = t show(pcall(json.encode, t))", "false nested too deeply to turn into JSON"},
        {"local t = {} t.me = t show(pcall(json.encode, t))", "false nested too deeply to turn into JSON"},
        // The table itself and its values: 1,048,576 visits in all.
        {"local t = table.create(1048575, 0) show(#json.encode(t))", "2097151"},
        {"local t = table.create(1048576, 0) show(pcall(json.encode, t))", "false too much to turn into JSON"},
        // Keys count too.
        {"local t = {} for i = 1, 524288 do t[{}] = i end show(pcall(json.encode, t))",
         "false too much to turn into JSON"},
        {"local t = {} for i = 1, 20 do t = {t, t} end show(pcall(json.encode, t))",
         "false too much to turn into JSON"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(line_of(h, nest + c.code), c.result);
    }
    // Raised where the script called it, with the traceback of a native failure.
    std::string raised = h.load("local t = {} t[1] = t json.encode(t)");
    // Only the first line is compared, because the traceback follows after a line break. Without a
    // line break find gives npos and the whole text is compared.
    EXPECT_EQ(raised.substr(0, raised.find('\n')), "nested too deeply to turn into JSON");
}

TEST(JsonDecode, Values) {
    Harness h;
    struct Case {
        const char* code;
        const char* result;
    };
    // Appending '' tells integers from floats, since an integer 1 gives "1" and a float 1.0 gives
    // "1.0". 9007199254740993 is 2^53 + 1, which a double cannot hold, so it reads as
    // 9007199254740992. A null member leaves no key behind, and of two equal keys the later one
    // wins. The length of [1,null,3] is tested as >= 1 because Lua may take either end of a table
    // with a hole as its border.
    const Case cases[] = {
        {"local t = json.decode('[1,null,3]') show(t[1] .. '', t[2], t[3], #t >= 1)", "1 nil 3 true"},
        {"show(next(json.decode('{\"a\":null}')))", "nil"},
        {"local t = json.decode('{\"b\":[true],\"a\":\"x\"}') show(t.a, t.b[1])", "x true"},
        {"local t = json.decode('{\"a\":1,\"a\":2}') show(t.a)", "2"},
        {"show(json.decode('12345678901234567891') == 12345678901234567891)", "true"},
        {"show(json.decode('9007199254740993') .. '', json.decode('2.0') .. '', json.decode('-0.0') .. '')",
         "9007199254740992 2 -0.0"},
        {"show(json.decode('-9223372036854775808') == -2^63)", "true"},
        {"show(json.decode(5) + 1, json.decode('\"\\\\u00e9\"'))", "6 é"},
        {"show(json.decode('null'))", "nil"},
        {"show(pcall(json.decode, {}))", "false bad argument #1 (string expected, got table)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(line_of(h, c.code), c.result);
    }
    // The reader's own messages, which say where.
    for (const char* text : {"", "[1,", "{\"a\" 1}", "[1] x"}) {
        SCOPED_TRACE(text);
        // The text is pasted between single quotes in Lua source, so a new one must not contain a
        // single quote, a backslash or a line break.
        std::string line = line_of(h, std::string("show(pcall(json.decode, '") + text + "'))");
        // The expected message is taken from the reader itself. Its wording can change without
        // touching this test, which holds that json.decode passes it on unaltered.
        auto read = norv_net::proto::read_json(text);
        ASSERT_FALSE(read);
        EXPECT_EQ(line, "false " + read.error());
    }
    // A million open brackets must end in a message rather than use up the C stack. The refusal
    // comes at column 128, and the next check shows that 127 levels still pass. Reading thus goes
    // deeper than writing, which ends at 32.
    std::string deep = line_of(h, "show(pcall(json.decode, string.rep('[', 1e6)))");
    EXPECT_EQ(deep.substr(0, 6), "false ");
    EXPECT_NE(deep.find("line 1 column 128"), std::string::npos) << deep;
    EXPECT_EQ(line_of(h, "show(#json.decode(string.rep('[', 127) .. string.rep(']', 127)))"), "1");
}

TEST(JsonBridge, ValuesOfANativeCall) {
    Harness h;
    lua_State* L = h.host().state();
    ASSERT_EQ(h.load("args = {1, 'two', {x = 1}} bad = {1, print}"), "");
    // Stack from here on: 1 the API table, 2 args, then 3 to 7 the five values: 1, 'two', nil, {x
    // = 1} and a null light userdata. The negative indices of the pushes shift because each push
    // moves args one further from the top.
    push_host_table(L, HostTable::api);
    lua_getfield(L, -1, "args");
    lua_rawgeti(L, -1, 1);
    lua_rawgeti(L, -2, 2);
    lua_pushnil(L);
    lua_rawgeti(L, -4, 3);
    lua_pushlightuserdata(L, nullptr);
    // With seven slots in use, -5 is slot 3, the first of the five. The null light userdata must
    // come out as JSON null, just like nil.
    auto values = lua_values_to_json(L, -5, 5);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(*values, (std::vector<JsonValue>{JsonValue(std::int64_t{1}), JsonValue("two"), JsonValue(nullptr),
                                               JsonValue(JsonValue::Object{{"x", JsonValue(std::int64_t{1})}}),
                                               JsonValue(nullptr)}));
    // Slot 1 is still the API table, as the conversion left the stack as it was. One value of a
    // bad type deep inside a table refuses the whole call.
    lua_getfield(L, 1, "bad");
    auto refused = lua_values_to_json(L, -1, 1);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "deserialize error: unsupported value type `function`");
    lua_settop(L, 0);
}

// A random tree that survives the way through Lua unchanged: integers within
// 2^53, floats with fractions, no empty arrays (they come back as {}), no
// null as a last element or as a member, object keys unique and sorted.
JsonValue random_tree(std::mt19937_64& rng, int depth) {
    // Gives 0 to n - 1; n must be above zero, since it is the divisor.
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    // Kinds 5 and 6 are the containers. From depth 5 on they are left out, which ends the
    // recursion and keeps the tree far below the encoder's depth bound.
    int kind = pick(depth >= 5 ? 5 : 7);
    switch (kind) {
    case 0:
        return JsonValue(pick(2) == 0);
    case 1:
        // Gives -2^53 to 2^53 - 1, where a double holds each integer exactly.
        return JsonValue(static_cast<std::int64_t>(rng() % (1ull << 54)) - (std::int64_t{1} << 53));
    case 2:
        // The added 0.25, 0.5 or 0.75 keeps the value from being whole, as a whole float would
        // come back as an integer. The smallest result is 0 + 0.25 - 300000 = -299999.75.
        return JsonValue(static_cast<double>(pick(1 << 20)) + 0.25 * (1 + pick(3)) - 3e5);
    case 3: {
        static const char* pieces[] = {"a", "é", "\"", "\\", "\n", "\x01", "😀", " ", "z", "\u2028"};
        std::string s;
        for (int i = pick(6); i > 0; --i)
            s += pieces[pick(10)];
        return JsonValue(std::move(s));
    }
    case 4:
        // One to a thousand times the smallest positive double, to try the number text at the very
        // bottom of the range.
        return JsonValue(std::numeric_limits<double>::denorm_min() * (1 + pick(1000)));
    case 5: {
        JsonValue::Array array;
        int n = 1 + pick(5);
        // Null is allowed before the last place only: a nil at the end of a Lua table would
        // shorten the array. random_tree itself makes no null, so the last element is a real
        // value.
        for (int i = 0; i < n; ++i)
            array.push_back(i + 1 < n && pick(4) == 0 ? JsonValue(nullptr) : random_tree(rng, depth + 1));
        return JsonValue(std::move(array));
    }
    default: {
        // The map gives the sorted, unique names that the encoder will produce. Names run from
        // "ak" to "fk", so two draws may meet and leave fewer members than were drawn; an empty
        // object is fine.
        std::map<std::string, JsonValue> members;
        for (int i = pick(5); i > 0; --i)
            members[std::string(1, static_cast<char>('a' + pick(6))) + "k"] = random_tree(rng, depth + 1);
        return JsonValue(JsonValue::Object(members.begin(), members.end()));
    }
    }
}

TEST(JsonBridge, RoundTripsGeneratedTrees) {
    Harness h;
    lua_State* L = h.host().state();
    // A fixed seed gives the same 500 trees on each run, so a failure can be repeated.
    std::mt19937_64 rng(51);
    for (int i = 0; i < 500; ++i) {
        JsonValue tree = random_tree(rng, 0);
        norv_net::proto::JsonWriter writer;
        writer.value(tree);
        std::string text = std::move(writer).take();
        SCOPED_TRACE(text);
        // json_to_lua runs under protect, so a Lua error raised inside it is reported through
        // `pushed`. On success the one value it left is on top of the stack, where the next step
        // reads it.
        auto pushed = protect(
            L,
            [&](lua_State* L) {
                json_to_lua(L, tree);
                return 1;
            },
            1);
        ASSERT_TRUE(pushed) << pushed.error();
        auto back = lua_value_to_json(L, -1);
        lua_pop(L, 1);
        ASSERT_TRUE(back) << back.error();
        EXPECT_EQ(*back, tree);
        // And the text through json.decode and json.encode.
        ASSERT_TRUE(h.host().set_global_text("input", text));
        // The text goes in as a global and not as part of the source, so its quotes and
        // backslashes need no escaping. Equality also demands that JsonWriter and json.encode
        // agree on number text, escapes and member order.
        EXPECT_EQ(line_of(h, "show(json.encode(json.decode(input)))"), text);
    }
}

}  // namespace
}  // namespace tavo::script
