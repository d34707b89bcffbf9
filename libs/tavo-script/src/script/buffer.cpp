/*
 * Gives Lua fixed-size blocks of bytes. A buffer is a full userdata whose memory is nothing but
 * its content, so its length is the userdata's own length, and the metatable registered under
 * kName marks it as a buffer. Accesses by offset go through check_buffer for the type and span for
 * the range before memory is touched. open_buffer registers the metatable and so has to run before
 * the first buffer is made.
 */
#include "script/buffer.hpp"

#include "script/number.hpp"

#include <lua.hpp>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstring>

namespace tavo::script {

namespace {

constexpr const char* kName = "buffer";
// Luau's largest buffer.
constexpr std::int64_t kMaxSize = 1 << 30;

struct Bytes {
    unsigned char* data;
    std::int64_t size;
};

// Raises a Lua error for anything but a buffer, so callers need no null check. The pointer stays
// good while the userdata is on the stack as an argument.
Bytes check_buffer(lua_State* L, int index) {
    auto* data = static_cast<unsigned char*>(luaL_checkudata(L, index, kName));
    return {data, static_cast<std::int64_t>(lua_rawlen(L, index))};
}

// Offsets and counts are whole numbers; a fraction is cut toward zero.
std::int64_t arg_whole(lua_State* L, int index) {
    if (lua_isinteger(L, index)) return lua_tointeger(L, index);
    double value = std::trunc(luaL_checknumber(L, index));
    // Converting a double outside the 64-bit range is undefined, so it is pinned to an end of the
    // range. NaN fails both comparisons and becomes INT64_MIN. As offsets, these values fail the
    // check in span.
    if (!(value > -9.0e18 && value < 9.0e18)) return value > 0 ? INT64_MAX : INT64_MIN;
    return static_cast<std::int64_t>(value);
}

// The `count` bytes at `offset`, which must lie inside the buffer.
unsigned char* span(lua_State* L, const Bytes& b, std::int64_t offset, std::int64_t count) {
    // Comparing with `b.size - offset` avoids a sum that could overflow. In a buffer of 8 bytes,
    // offset 6 allows a count of 2 but not 3, and offset 8 allows only a count of 0.
    if (offset < 0 || count < 0 || offset > b.size || count > b.size - offset) luaL_error(L, "buffer access out of bounds");
    return b.data + offset;
}

unsigned char* make(lua_State* L, std::int64_t size) {
    // The check comes before the conversion to std::size_t, where a negative size would turn into
    // a huge one. The error does not return.
    if (size < 0 || size > kMaxSize) luaL_argerror(L, 1, "size out of range");
    auto* data = static_cast<unsigned char*>(lua_newuserdatauv(L, static_cast<std::size_t>(size), 0));
    luaL_setmetatable(L, kName);
    return data;
}

int create(lua_State* L) {
    std::int64_t size = arg_whole(L, 1);
    unsigned char* data = make(L, size);
    // Lua does not clear the memory of a new userdata.
    std::memset(data, 0, static_cast<std::size_t>(size));
    return 1;
}

int fromstring(lua_State* L) {
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, 1, &size);
    unsigned char* data = make(L, static_cast<std::int64_t>(size));
    // Every byte is overwritten, zero bytes of the string included, so no clearing is needed. The
    // string remains argument 1, which keeps it alive if making the buffer runs the garbage
    // collector.
    std::memcpy(data, text, size);
    return 1;
}

int tostring(lua_State* L) {
    Bytes b = check_buffer(L, 1);
    lua_pushlstring(L, reinterpret_cast<const char*>(b.data), static_cast<std::size_t>(b.size));
    return 1;
}

int len(lua_State* L) {
    lua_pushinteger(L, check_buffer(L, 1).size);
    return 1;
}

template <class T>
int read(lua_State* L) {
    Bytes b = check_buffer(L, 1);
    unsigned char* at = span(L, b, arg_whole(L, 2), sizeof(T));
    T value;
    // The offset need not be a multiple of the type's size, so the bytes are copied instead of
    // read through a typed pointer.
    std::memcpy(&value, at, sizeof(T));
    // Bytes are taken in the machine's own order, which is the library's order only on a
    // little-endian machine.
    static_assert(std::endian::native == std::endian::little);
    if constexpr (std::is_floating_point_v<T>)
        push_number(L, static_cast<double>(value));
    else
        lua_pushinteger(L, static_cast<lua_Integer>(value));
    return 1;
}

template <class T>
int write(lua_State* L) {
    Bytes b = check_buffer(L, 1);
    // The range is checked before the value is read, and the bytes change only once both have
    // passed.
    unsigned char* at = span(L, b, arg_whole(L, 2), sizeof(T));
    T value;
    if constexpr (std::is_floating_point_v<T>) {
        double wide = luaL_checknumber(L, 3);
        // Past float's range the value becomes an infinity, as IEEE rounding gives it.
        if (sizeof(T) < sizeof(double) && std::isfinite(wide) && std::fabs(wide) >= 3.4028235677973366e38)
            wide = std::copysign(INFINITY, wide);
        value = static_cast<T>(wide);
    } else {
        // Numbers out of range keep their low bits, as Luau's do.
        std::int64_t whole = arg_whole(L, 3);
        // Going through the unsigned type keeps the low bits: as an unsigned byte, 300 is written
        // as 44 and -1 as 255.
        value = static_cast<T>(static_cast<std::uint64_t>(whole));
    }
    std::memcpy(at, &value, sizeof(T));
    return 0;
}

int readstring(lua_State* L) {
    Bytes b = check_buffer(L, 1);
    std::int64_t count = arg_whole(L, 3);
    // span also refuses a negative count, so the conversion to std::size_t below cannot wrap.
    unsigned char* at = span(L, b, arg_whole(L, 2), count);
    lua_pushlstring(L, reinterpret_cast<const char*>(at), static_cast<std::size_t>(count));
    return 1;
}

int writestring(lua_State* L) {
    Bytes b = check_buffer(L, 1);
    std::int64_t offset = arg_whole(L, 2);
    std::size_t size = 0;
    const char* text = luaL_checklstring(L, 3, &size);
    std::int64_t count = lua_isnoneornil(L, 4) ? static_cast<std::int64_t>(size) : arg_whole(L, 4);
    luaL_argcheck(L, count >= 0, 4, "count");
    // A larger count would read past the string's end. A smaller one writes its beginning: "abc"
    // with a count of 2 writes "ab".
    if (count > static_cast<std::int64_t>(size)) luaL_error(L, "string length overflow");
    std::memcpy(span(L, b, offset, count), text, static_cast<std::size_t>(count));
    return 0;
}

int copy(lua_State* L) {
    Bytes target = check_buffer(L, 1);
    std::int64_t target_offset = arg_whole(L, 2);
    Bytes source = check_buffer(L, 3);
    std::int64_t source_offset = lua_isnoneornil(L, 4) ? 0 : arg_whole(L, 4);
    // An offset past the source's end makes the default negative, which span refuses.
    std::int64_t count = lua_isnoneornil(L, 5) ? source.size - source_offset : arg_whole(L, 5);
    unsigned char* from = span(L, source, source_offset, count);
    // Both ranges are checked before a byte moves, so a refused copy leaves the target as it was.
    unsigned char* to = span(L, target, target_offset, count);
    // Source and target may be the same buffer with overlapping ranges, which std::memcpy does not
    // allow.
    std::memmove(to, from, static_cast<std::size_t>(count));
    return 0;
}

int fill(lua_State* L) {
    Bytes b = check_buffer(L, 1);
    std::int64_t offset = arg_whole(L, 2);
    // Only the low byte is used: 256 fills with 0 and -1 with 255.
    auto value = static_cast<unsigned char>(static_cast<std::uint64_t>(arg_whole(L, 3)));
    std::int64_t count = lua_isnoneornil(L, 4) ? b.size - offset : arg_whole(L, 4);
    std::memset(span(L, b, offset, count), value, static_cast<std::size_t>(count));
    return 0;
}

const luaL_Reg kFunctions[] = {
    {"create", create},
    {"fromstring", fromstring},
    {"tostring", tostring},
    {"len", len},
    {"readi8", read<std::int8_t>},
    {"readu8", read<std::uint8_t>},
    {"readi16", read<std::int16_t>},
    {"readu16", read<std::uint16_t>},
    {"readi32", read<std::int32_t>},
    {"readu32", read<std::uint32_t>},
    {"readf32", read<float>},
    {"readf64", read<double>},
    {"writei8", write<std::int8_t>},
    {"writeu8", write<std::uint8_t>},
    {"writei16", write<std::int16_t>},
    {"writeu16", write<std::uint16_t>},
    {"writei32", write<std::int32_t>},
    {"writeu32", write<std::uint32_t>},
    {"writef32", write<float>},
    {"writef64", write<double>},
    {"readstring", readstring},
    {"writestring", writestring},
    {"copy", copy},
    {"fill", fill},
    {nullptr, nullptr},
};

}  // namespace

int open_buffer(lua_State* L) {
    // When the name is already registered, this pushes the existing metatable, so either way
    // exactly one value is left to pop.
    luaL_newmetatable(L, kName);
    lua_pushliteral(L, "The metatable is locked");
    // getmetatable shows a script this text instead of the table, which keeps the shared metatable
    // out of its reach.
    lua_setfield(L, -2, "__metatable");
    lua_pop(L, 1);
    luaL_newlib(L, kFunctions);
    return 1;
}

// Unlike check_buffer this does not raise, so it can be asked about a value of any type.
bool is_buffer(lua_State* L, int index) { return luaL_testudata(L, index, kName) != nullptr; }

}  // namespace tavo::script
