/*
 * Implements bitwise operations for Lua on 32-bit unsigned values. Operands are reduced by
 * arg_bits and amounts by arg_count, the work is done in std::uint32_t, and push hands the result
 * back as a non-negative Lua integer. open_bit32 makes the library table from kFunctions, so a new
 * function needs an entry there.
 */
#include "script/bit32.hpp"

#include <lua.hpp>

#include <bit>
#include <cmath>
#include <cstdint>

namespace tavo::script {

namespace {

// A number as its 32 low bits, truncated toward zero first (-1 is 0xFFFFFFFF).
std::uint32_t arg_bits(lua_State* L, int index) {
    // Integers skip the way through double, which would lose low bits above 2^53.
    if (lua_isinteger(L, index)) return static_cast<std::uint32_t>(lua_tointeger(L, index));
    double value = luaL_checknumber(L, index);
    // The remainder of an infinity is NaN, and converting NaN to an integer is undefined.
    if (!std::isfinite(value)) return 0;
    // std::fmod keeps the sign of its first operand, so negatives need one more turn: -1.5 is cut
    // to -1, then becomes 4294967295.
    double wrapped = std::fmod(std::trunc(value), 4294967296.0);
    if (wrapped < 0) wrapped += 4294967296.0;
    return static_cast<std::uint32_t>(wrapped);
}

// A shift or field amount: a whole number, clamped far past 32 where the result no longer changes.
int arg_count(lua_State* L, int index) {
    double value = std::trunc(luaL_checknumber(L, index));
    // NaN passes both comparisons below unchanged, so it has to be caught before the conversion to
    // int.
    if (std::isnan(value)) return 0;
    if (value > 64) return 64;
    if (value < -64) return -64;
    return static_cast<int>(value);
}

int push(lua_State* L, std::uint32_t value) {
    // lua_Integer is wider than 32 bits, so 0xFFFFFFFF arrives as 4294967295, not -1.
    lua_pushinteger(L, static_cast<lua_Integer>(value));
    return 1;
}

std::uint32_t shift_left(std::uint32_t x, int disp) {
    // C++ leaves shifts by 32 or more undefined, so they are answered here. A negative amount
    // shifts the other way.
    if (disp <= -32 || disp >= 32) return 0;
    return disp >= 0 ? x << disp : x >> -disp;
}

int b_and(lua_State* L) {
    // All bits set is the neutral start for AND, and it is also the result when there are no
    // arguments.
    std::uint32_t r = 0xFFFFFFFFu;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r &= arg_bits(L, i);
    return push(L, r);
}
int b_or(lua_State* L) {
    std::uint32_t r = 0;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r |= arg_bits(L, i);
    return push(L, r);
}
int b_xor(lua_State* L) {
    std::uint32_t r = 0;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r ^= arg_bits(L, i);
    return push(L, r);
}
int b_test(lua_State* L) {
    std::uint32_t r = 0xFFFFFFFFu;
    for (int i = 1, n = lua_gettop(L); i <= n; ++i) r &= arg_bits(L, i);
    lua_pushboolean(L, r != 0);
    return 1;
}
int b_not(lua_State* L) { return push(L, ~arg_bits(L, 1)); }
int b_lshift(lua_State* L) { return push(L, shift_left(arg_bits(L, 1), arg_count(L, 2))); }
int b_rshift(lua_State* L) { return push(L, shift_left(arg_bits(L, 1), -arg_count(L, 2))); }
int b_arshift(lua_State* L) {
    std::uint32_t x = arg_bits(L, 1);
    int disp = arg_count(L, 2);
    // With a left shift or a clear top bit there is no sign to spread, so the plain shift serves.
    if (disp < 0 || !(x & 0x80000000u)) return push(L, shift_left(x, -disp));
    // From 32 on only copies of the sign bit are left. Below that the signed shift fills them in:
    // 0x80000000 by 1 gives 0xC0000000.
    if (disp >= 32) return push(L, 0xFFFFFFFFu);
    return push(L, static_cast<std::uint32_t>(static_cast<std::int32_t>(x) >> disp));
}
int b_lrotate(lua_State* L) {
    // The mask turns a negative amount into the matching left turn: -1 becomes 31.
    return push(L, std::rotl(arg_bits(L, 1), static_cast<int>(static_cast<unsigned>(arg_count(L, 2)) & 31)));
}
int b_rrotate(lua_State* L) {
    return push(L, std::rotr(arg_bits(L, 1), static_cast<int>(static_cast<unsigned>(arg_count(L, 2)) & 31)));
}

// The field of `width` bits from bit `field` up: 0 <= field, 0 < width, field + width <= 32.
void field_args(lua_State* L, int first, int& field, int& width) {
    field = arg_count(L, first);
    width = lua_isnoneornil(L, first + 1) ? 1 : arg_count(L, first + 1);
    luaL_argcheck(L, field >= 0, first, "field cannot be negative");
    luaL_argcheck(L, width > 0, first + 1, "width must be positive");
    // Both amounts are at most 64 here, so the sum cannot overflow.
    if (field + width > 32) luaL_error(L, "trying to access non-existent bits");
}
// A shift of 1u by 32 would be undefined, so the full width is a case of its own. Width 3 gives 7.
std::uint32_t mask(int width) { return width == 32 ? 0xFFFFFFFFu : (1u << width) - 1; }

int b_extract(lua_State* L) {
    std::uint32_t n = arg_bits(L, 1);
    int field = 0, width = 0;
    field_args(L, 2, field, width);
    // For 0xAB with field 4 and width 4, the shift gives 0xA and the mask 0xF keeps it, so the
    // result is 10.
    return push(L, (n >> field) & mask(width));
}
int b_replace(lua_State* L) {
    std::uint32_t n = arg_bits(L, 1);
    std::uint32_t v = arg_bits(L, 2);
    int field = 0, width = 0;
    field_args(L, 3, field, width);
    // Bits of `v` beyond the width are cut off: putting 0x1A into 0xFF at field 4, width 4 uses
    // only 0xA and gives 0xAF.
    std::uint32_t m = mask(width) << field;
    return push(L, (n & ~m) | ((v << field) & m));
}
// Zero has no set bit and counts as 32 from either end.
int b_countlz(lua_State* L) { return push(L, static_cast<std::uint32_t>(std::countl_zero(arg_bits(L, 1)))); }
int b_countrz(lua_State* L) { return push(L, static_cast<std::uint32_t>(std::countr_zero(arg_bits(L, 1)))); }
int b_byteswap(lua_State* L) { return push(L, __builtin_bswap32(arg_bits(L, 1))); }

const luaL_Reg kFunctions[] = {
    {"arshift", b_arshift}, {"band", b_and},         {"bnot", b_not},         {"bor", b_or},
    {"btest", b_test},      {"bxor", b_xor},         {"extract", b_extract},  {"lrotate", b_lrotate},
    {"lshift", b_lshift},   {"replace", b_replace},  {"rrotate", b_rrotate},  {"rshift", b_rshift},
    {"countlz", b_countlz}, {"countrz", b_countrz},  {"byteswap", b_byteswap}, {nullptr, nullptr},
};

}  // namespace

int open_bit32(lua_State* L) {
    luaL_newlib(L, kFunctions);
    return 1;
}

}  // namespace tavo::script
