/*
 * Checks what a script can reach in a Vm: names that must be absent, libraries and metatables that
 * must refuse changes, and globals that must stay within their own state or environment. Snippets
 * go through run, which gives results or an error as text, while the tests for binary chunks and
 * for a given environment call load on the Vm themselves. Plain Lua states appear beside the Vm
 * where a test needs the stock library, either to make a binary chunk or to see which math
 * functions it carries.
 */
#include "run_lua.hpp"

#include <gtest/gtest.h>

namespace tavo::script {
namespace {

using testing::make_vm;
using testing::run;

TEST(Sandbox, RemovedNamesReadNil) {
    Vm vm = make_vm();
    const char* names[] = {"require", "loadstring", "getfenv", "setfenv", "collectgarbage", "gcinfo", "debug", "load",
                           "dofile", "loadfile", "warn", "print", "io", "package", "os.execute", "os.exit",
                           "os.getenv", "os.remove", "os.rename", "os.tmpname", "string.dump", "math.ult",
                           "math.tointeger", "math.type", "math.maxinteger", "_G.load", "_G.require"};
    // A dotted name such as os.execute is a field read, so it gives nil only while the os table
    // itself exists; without the table the result would be an error text.
    for (const char* name : names) {
        SCOPED_TRACE(name);
        EXPECT_EQ(run(vm, std::string("return ") + name), "nil");
    }
    // What stays.
    EXPECT_EQ(run(vm, "return type(os.clock), type(os.date), type(os.difftime), type(os.time)"),
              "\"function\", \"function\", \"function\", \"function\"");
    EXPECT_EQ(run(vm, "return type(pcall), type(coroutine.close), type(utf8.char), type(string.pack)"),
              "\"function\", \"function\", \"function\", \"function\"");
}

// One Vm takes all the attempts in turn, so a write that got through would still show in the
// checks after the loop. The rawset cases matter because rawset passes by __newindex, so a
// metatable alone would not stop them.
TEST(Sandbox, LibrariesAndMetatablesAreReadOnly) {
    Vm vm = make_vm();
    struct Case {
        const char* code;
        const char* error;
    };
    const Case cases[] = {
        {"string.x = 1", "test:1: attempt to modify a readonly table"},
        {"string.upper = nil", "test:1: attempt to modify a readonly table"},
        {"math.pi = 3", "test:1: attempt to modify a readonly table"},
        {"rawset(string, 'x', 1)", "test:1: attempt to modify a readonly table"},
        {"rawset(table, 'insert', print)", "test:1: attempt to modify a readonly table"},
        {"setmetatable(string, {})", "test:1: cannot change a protected metatable"},
        {"getmetatable('').__index.x = 1", "test:1: attempt to modify a readonly table"},
        {"getmetatable('').__index = {}", "test:1: attempt to modify a readonly table"},
        {"getmetatable(1).__tostring = nil", "test:1: attempt to modify a readonly table"},
        {"getmetatable(_G).__index.string = {}", "test:1: attempt to index a nil value (field '__index')"},
        {"table.insert(string, 1)", "attempt to modify a readonly table"},
        {"setmetatable({}, {__gc = function() end})", "test:1: __gc is not supported"},
        {"setmetatable(buffer.create(1), {})", "test:1: bad argument #1 to 'setmetatable' (table expected, got buffer)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(vm, c.code), std::string("error: ") + c.error);
    }
    // The libraries are whole after the attempts, and still walk and count.
    EXPECT_EQ(run(vm, "return string.upper('a'), math.pi > 3.14, string.x"), "\"A\", true, nil");
    // pairs and # must still work on a read-only library: bit32 walks to 15 entries and string has
    // length 0.
    EXPECT_EQ(run(vm, "local n = 0 for k, v in pairs(bit32) do n = n + 1 end return n, #string, ('x'):rep(3)"),
              "15, 0, \"xxx\"");
    // Globals a script sets land in its own table; the string metatable keeps 5.4's arithmetic.
    EXPECT_EQ(run(vm, "string = 5 return string, '10' + 1, rawget(_G, 'string')"), "5, 11, 5");
}

TEST(Sandbox, BinaryChunksAreRefused) {
    lua_State* plain = luaL_newstate();
    // Leaves the compiled function on top of the stack, where lua_dump takes it from.
    luaL_loadstring(plain, "return 1");
    std::string binary;
    lua_dump(
        plain,
        [](lua_State*, const void* p, std::size_t size, void* out) {
            // lua_dump hands over the bytes in pieces, so they are appended; returning 0 tells it
            // to go on.
            static_cast<std::string*>(out)->append(static_cast<const char*>(p), size);
            return 0;
        },
        &binary, 1);
    lua_close(plain);
    Vm vm = make_vm();
    auto loaded = vm.load(binary, "=bin");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error(), "attempt to load a binary chunk (mode is 't')");
}

TEST(Sandbox, StatesAreApart) {
    Vm a = make_vm();
    Vm b = make_vm();
    // The last read shows that a global outlives its chunk within one state, so the nil from b
    // comes from separation and not from a reset between runs.
    EXPECT_EQ(run(a, "x = 1 return x"), "1");
    EXPECT_EQ(run(b, "return x"), "nil");
    EXPECT_EQ(run(a, "return x"), "1");
}

TEST(Sandbox, ChunkRunsWithTheEnvironmentGiven) {
    Vm vm = make_vm();
    lua_State* L = vm.state();
    lua_createtable(L, 0, 1);
    lua_pushinteger(L, 7);
    lua_setfield(L, -2, "seven");
    // The -1 names the environment table just pushed. It stays on the stack below the result, so y
    // can be read from it once the result is popped.
    ASSERT_TRUE(vm.load("y = seven return seven", "=env", -1));
    ASSERT_TRUE(vm.call(0, 1));
    EXPECT_EQ(lua_tointeger(L, -1), 7);
    lua_pop(L, 1);
    lua_getfield(L, -1, "y");
    EXPECT_EQ(lua_tointeger(L, -1), 7);
    lua_settop(L, 0);
    // Neither the name read from the given table nor the one written to it may show up in the
    // default environment.
    EXPECT_EQ(run(vm, "return y, seven"), "nil, nil");
}

// What Debian's build carries with LUA_COMPAT_MATHLIB, which scripts see as Luau's.
TEST(DebianLua, CarriesTheCompatibilityMathFunctions) {
    lua_State* plain = luaL_newstate();
    luaL_openlibs(plain);
    // The four type names stay on the stack, and results_text with base 0 reads them from the
    // bottom.
    ASSERT_EQ(luaL_dostring(plain, "return type(math.pow), type(math.cosh), type(math.atan2), type(math.ldexp)"), LUA_OK);
    EXPECT_EQ(testing::results_text(plain, 0), "\"function\", \"function\", \"function\", \"function\"");
    lua_close(plain);
    Vm vm = make_vm();
    // atan2(1, 1) is a quarter of pi, so four times that compares equal to math.pi.
    EXPECT_EQ(run(vm, "return math.pow(2, 10), math.cosh(0), math.atan2(1, 1) * 4 == math.pi, math.log10(100)"),
              "1024, 1, true, 2");
}

}  // namespace
}  // namespace tavo::script
