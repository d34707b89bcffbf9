/*
 * Pins down what scripts get from the bit32 and buffer libraries and from the additions to table,
 * string, math and the base functions, then checks the number handling beneath them. Library rows
 * are Lua expressions that run_cases evaluates in a shared Vm and compares as text: results are
 * joined by commas, strings stand in quotes, and failures start with "error: test:1:". The last
 * two tests call push_number and number_text from C++, because the choice between integer and
 * float is easier to see there.
 */
#include "run_lua.hpp"

#include "script/number.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tavo::script {
namespace {

using testing::make_vm;
using testing::run;

// `code` is an expression list and not a statement, because run_cases puts "return " in front of
// it. A row that needs statements wraps them in a function and calls it on the spot. `result`
// covers all the values returned, so one row can check several calls.
struct Case {
    const char* code;
    const char* result;
};

// The Vm comes from the caller and is kept between rows, so a row that changed a global or a
// library table would affect the rows after it.
void run_cases(Vm& vm, std::initializer_list<Case> cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(c.code);
        EXPECT_EQ(run(vm, std::string("return ") + c.code), c.result);
    }
}

// Arguments are reduced modulo 2^32 and results are unsigned: -1 becomes 4294967295, 2^32 + 1
// becomes 1, 4.9 loses its fraction and NaN counts as 0. Without arguments band gives all bits set
// and bor gives 0, the values that change nothing when combined.
TEST(Bit32, LuauFunctions) {
    Vm vm = make_vm();
    // A negative shift goes the other way, and a shift by 32 or more empties the value, except
    // that arshift keeps filling with the top bit: 0x80000000 by 40 gives 4294967295, 0x40000000
    // gives 0. Rotations wrap at 32, so rrotate(1, 33) is rrotate(1, 1), or 2^31. replace(0, 5, 4,
    // 3) puts 5 into three bits from bit 4 on: 5 * 16 = 80. The math.type row holds that scripts
    // do not get this function.
    run_cases(vm, {
                      {"bit32.band()", "4294967295"},
                      {"bit32.band(0xFF0F, 0x0FFF, 0xF0FF)", "15"},
                      {"bit32.band(-1)", "4294967295"},
                      {"bit32.bor()", "0"},
                      {"bit32.bor(1, 2, 4.9)", "7"},
                      {"bit32.bxor(5, 3)", "6"},
                      {"bit32.bxor(2^32 + 1)", "1"},
                      {"bit32.bnot(0)", "4294967295"},
                      {"bit32.bnot(-1)", "0"},
                      {"bit32.btest(1, 2)", "false"},
                      {"bit32.btest(3, 2)", "true"},
                      {"bit32.lshift(1, 31)", "2147483648"},
                      {"bit32.lshift(1, 32)", "0"},
                      {"bit32.lshift(8, -2)", "2"},
                      {"bit32.rshift(0x80000000, 31)", "1"},
                      {"bit32.rshift(1, -3)", "8"},
                      {"bit32.arshift(0x80000000, 4)", "4160749568"},
                      {"bit32.arshift(0x80000000, 40)", "4294967295"},
                      {"bit32.arshift(0x40000000, 40)", "0"},
                      {"bit32.arshift(1, -1)", "2"},
                      {"bit32.lrotate(0x80000001, 1)", "3"},
                      {"bit32.lrotate(1, -1)", "2147483648"},
                      {"bit32.rrotate(3, 1)", "2147483649"},
                      {"bit32.rrotate(1, 33)", "2147483648"},
                      {"bit32.extract(0xF0, 4, 4)", "15"},
                      {"bit32.extract(0x80000000, 31)", "1"},
                      {"bit32.extract(0xFFFFFFFF, 0, 32)", "4294967295"},
                      {"bit32.replace(0, 5, 4, 3)", "80"},
                      {"bit32.replace(0xFFFFFFFF, 0, 0)", "4294967294"},
                      {"bit32.countlz(0)", "32"},
                      {"bit32.countlz(1)", "31"},
                      {"bit32.countrz(0)", "32"},
                      {"bit32.countrz(8)", "3"},
                      {"bit32.byteswap(0x01020304)", "67305985"},
                      {"bit32.band(0/0)", "0"},
                      {"math.type", "nil"},
                  });
    // A field must end within 32 bits: position 30 with width 3 would need bit 32, one past the
    // last. A negative position and a width of zero are argument errors with their own texts.
    run_cases(vm, {
                      {"bit32.extract(1, 30, 3)", "error: test:1: trying to access non-existent bits"},
                      {"bit32.extract(1, -1)", "error: test:1: bad argument #2 to 'extract' (field cannot be negative)"},
                      {"bit32.extract(1, 0, 0)", "error: test:1: bad argument #3 to 'extract' (width must be positive)"},
                      {"bit32.band('x')", "error: test:1: bad argument #1 to 'band' (number expected, got string)"},
                  });
}

TEST(Buffer, LuauFunctions) {
    Vm vm = make_vm();
    // Numbers are stored with the low byte first: 0x01020304 lies as 4, 3, 2, 1, so the 16 bits at
    // offset 1 read as 2 * 256 + 3 = 515. Offsets need not be a multiple of the width. Values too
    // large are cut to the width, 300 to 44. The copy row overlaps itself and must act as if the
    // source were read first: "ababcf", where a plain forward loop would give "ababaf". fill
    // without a count runs to the end. A whole f64 comes back as an integer, hence "#3".
    run_cases(vm, {
                      {"type(buffer.create(4)), typeof(buffer.create(4)), typeof({}), typeof(nil)",
                       "\"buffer\", \"buffer\", \"table\", \"nil\""},
                      {"buffer.len(buffer.create(10))", "10"},
                      {"buffer.readu32(buffer.create(8), 4)", "0"},
                      {"buffer.tostring(buffer.fromstring('abc'))", "\"abc\""},
                      {"(function() local b = buffer.create(4) buffer.writeu32(b, 0, 0x01020304) "
                       "return buffer.readu8(b, 0), buffer.readu8(b, 3), buffer.readu16(b, 1) end)()",
                       "4, 1, 515"},
                      {"(function() local b = buffer.create(2) buffer.writei8(b, 0, -1) buffer.writeu8(b, 1, 300) "
                       "return buffer.readi8(b, 0), buffer.readu8(b, 0), buffer.readu8(b, 1) end)()",
                       "-1, 255, 44"},
                      {"(function() local b = buffer.create(4) buffer.writei32(b, 0, -2) "
                       "return buffer.readi32(b, 0), buffer.readu32(b, 0), buffer.readi16(b, 2) end)()",
                       "-2, 4294967294, -1"},
                      {"(function() local b = buffer.create(12) buffer.writef32(b, 0, 0.5) buffer.writef64(b, 4, 0.1) "
                       "return buffer.readf32(b, 0), buffer.readf64(b, 4) end)()",
                       "0.5, 0.1"},
                      {"(function() local b = buffer.create(8) buffer.writef64(b, 0, 3) return '#' .. buffer.readf64(b, 0) end)()",
                       "\"#3\""},
                      {"(function() local b = buffer.create(6) buffer.writestring(b, 1, 'hello', 3) "
                       "return buffer.readstring(b, 1, 4) == 'hel\\0' end)()",
                       "true"},
                      {"(function() local b = buffer.fromstring('abcdef') buffer.copy(b, 2, b, 0, 3) "
                       "return buffer.tostring(b) end)()",
                       "\"ababcf\""},
                      {"(function() local b = buffer.fromstring('abcdef') buffer.fill(b, 4, 65) "
                       "buffer.fill(b, 0, 66, 1) return buffer.tostring(b) end)()",
                       "\"BbcdAA\""},
                  });
    // Offset plus width must stay within the length: a u32 at offset 1 of 4 bytes would end at 5.
    // The count of 2^62 checks that the sum of offset and count cannot slip past the bound. Asking
    // for more bytes than the string has is a separate error from running out of buffer.
    // getmetatable gives a text in place of the table, so scripts cannot reach the shared
    // metatable.
    run_cases(vm, {
                      {"buffer.readu8(buffer.create(4), 4)", "error: test:1: buffer access out of bounds"},
                      {"buffer.readu32(buffer.create(4), 1)", "error: test:1: buffer access out of bounds"},
                      {"buffer.readu8(buffer.create(4), -1)", "error: test:1: buffer access out of bounds"},
                      {"buffer.writestring(buffer.create(4), 2, 'abc')", "error: test:1: buffer access out of bounds"},
                      {"buffer.writestring(buffer.create(4), 0, 'abc', 4)", "error: test:1: string length overflow"},
                      {"buffer.copy(buffer.create(4), 0, buffer.create(2), 1, 2)", "error: test:1: buffer access out of bounds"},
                      {"buffer.readstring(buffer.create(4), 2, 2^62)", "error: test:1: buffer access out of bounds"},
                      {"buffer.create(-1)", "error: test:1: bad argument #1 to 'create' (size out of range)"},
                      {"buffer.create(2^31)", "error: test:1: bad argument #1 to 'create' (size out of range)"},
                      {"buffer.len({})", "error: test:1: bad argument #1 to 'len' (buffer expected, got table)"},
                      {"getmetatable(buffer.create(1))", "\"The metatable is locked\""},
                  });
}

TEST(Extras, TableStringMathAndBase) {
    Vm vm = make_vm();
    // table.create with a size alone reserves room but leaves the length 0. split gives one empty
    // piece for an empty text, and single characters for an empty separator. round takes halves
    // away from zero, and sign(NaN) is 0. clone keeps the same metatable, not a copy of it.
    // tostring(6/2) gives "3" while 6/2 .. '' gives "3.0": tostring writes the short form, but
    // concatenation still shows that the value is a float.
    run_cases(vm, {
                      {"#table.create(3, 'x'), table.create(3, 'x')[3], #table.create(5)", "3, \"x\", 0"},
                      {"table.find({'a', 'b', 'c'}, 'b'), table.find({'a', 'b'}, 'z'), table.find({1, 2, 1}, 1, 2)",
                       "2, nil, 3"},
                      {"(function() local t = {1, 2, x = 3} table.clear(t) return next(t) end)()", "nil"},
                      {"(function() local m = {} local t = setmetatable({1, x = 2}, m) local c = table.clone(t) "
                       "return c[1], c.x, getmetatable(c) == m, c ~= t end)()",
                       "1, 2, true, true"},
                      {"table.concat(string.split('a,b,,c'), '|'), #string.split(''), #string.split('abc', '')",
                       "\"a|b||c\", 1, 3"},
                      {"table.concat(('a--b--'):split('--'), '|')", "\"a|b|\""},
                      {"math.clamp(5, 1, 3), math.clamp(-1, 0, 1), math.clamp(0.5, 0, 1)", "3, 0, 0.5"},
                      {"math.sign(-2), math.sign(0), math.sign(3.5), math.sign(0/0)", "-1, 0, 1, 0"},
                      {"math.round(2.5), math.round(-2.5), math.round(0.49)", "3, -3, 0"},
                      {"math.noise(1, 2, 3), math.noise(0.5) == math.noise(0.5), math.abs(math.noise(0.3, 0.7)) < 1",
                       "0, true, true"},
                      {"unpack({1, 2, 3})", "1, 2, 3"},
                      {"typeof(1), typeof('s'), typeof(type), typeof(coroutine.create(type))",
                       "\"number\", \"string\", \"function\", \"thread\""},
                      {"tostring(6/2), 6/2 .. '', tostring(0.1), string.format('%s', 1/3), tostring(2^53)",
                       "\"3\", \"3.0\", \"0.1\", \"0.3333333333333333\", \"9007199254740992\""},
                      {"tostring(1e300), tostring(-0.0), tostring(1/0), tostring(-1/0), tostring(0/0)",
                       "\"1e+300\", \"-0\", \"inf\", \"-inf\", \"nan\""},
                  });
    // The string library's table is refused by clone because its metatable is protected, and a
    // clone would carry that metatable along. find counts from 1, so a start of 0 is out of range.
    // The last row holds that table.freeze is not offered.
    run_cases(vm, {
                      {"math.clamp(1, 3, 2)",
                       "error: test:1: bad argument #3 to 'clamp' (max must be greater than or equal to min)"},
                      {"table.create(-1)", "error: test:1: bad argument #1 to 'create' (size out of range)"},
                      {"table.find({}, 1, 0)", "error: test:1: bad argument #3 to 'find' (index out of range)"},
                      {"table.clone(string)", "error: test:1: table has a protected metatable"},
                      {"table.freeze", "nil"},
                  });
}

TEST(PushNumber, WholeValuesUpTo2To53BecomeIntegers) {
    Vm vm = make_vm();
    lua_State* L = vm.state();
    // `concatenated` is what "#" .. value gives, which makes the difference between integer and
    // float visible to a script. It is null for NaN, whose text can differ between platforms.
    struct Number {
        double value;
        bool integer;
        const char* concatenated;
    };
    // Both ends, 2^53 and -2^53, still become integers. The next double above, 9007199254740994,
    // stays a float and so is shown with Lua's 14 digits. -0.0 stays a float as well, since an
    // integer zero has no sign.
    const Number numbers[] = {
        {3.0, true, "#3"},
        {9007199254740992.0, true, "#9007199254740992"},
        {-9007199254740992.0, true, "#-9007199254740992"},
        {9007199254740994.0, false, "#9.007199254741e+15"},
        {-0.0, false, "#-0.0"},
        {0.0, true, "#0"},
        {0.5, false, "#0.5"},
        {std::numeric_limits<double>::quiet_NaN(), false, nullptr},
        {std::numeric_limits<double>::infinity(), false, "#inf"},
    };
    for (const Number& n : numbers) {
        SCOPED_TRACE(n.value);
        push_number(L, n.value);
        // Has to come before the concatenation below, which replaces the number with a string.
        EXPECT_EQ(lua_isinteger(L, -1) != 0, n.integer);
        if (n.concatenated != nullptr) {
            lua_pushliteral(L, "#");
            // Moves the "#" beneath the number, as lua_concat joins from the lower slot upwards.
            // It takes both and leaves one string, so each branch ends with a single value for the
            // lua_pop.
            lua_insert(L, -2);
            lua_concat(L, 2);
            EXPECT_STREQ(lua_tostring(L, -1), n.concatenated);
        } else {
            // NaN is unequal to itself, so it cannot be checked by comparison.
            EXPECT_TRUE(std::isnan(lua_tonumber(L, -1)));
        }
        lua_pop(L, 1);
    }
}

TEST(NumberText, ShortestTextThatReadsBack) {
    struct Text {
        double value;
        const char* text;
    };
    // Enough digits to read back as the same double and no more: 1/3 needs 16 of them, 0.1 needs
    // one. The exponent form is taken where it is shorter, so 1e16 prints as 1e+16 while
    // 9007199254740994 is written out. Exponents have at least two digits, as in 2e-07. Negative
    // zero is "-0" here, not the "-0.0" that Lua's own concatenation gives.
    const Text texts[] = {{3, "3"},          {-0.0, "-0"},          {0.1, "0.1"},      {1.0 / 3, "0.3333333333333333"},
                          {1e300, "1e+300"}, {2e-7, "2e-07"},       {123.456, "123.456"}, {9007199254740994.0, "9007199254740994"},
                          {1e16, "1e+16"},   {-2.5, "-2.5"},        {5e-324, "5e-324"}};
    for (const Text& t : texts) {
        SCOPED_TRACE(t.text);
        EXPECT_EQ(number_text(t.value), t.text);
    }
}

}  // namespace
}  // namespace tavo::script
