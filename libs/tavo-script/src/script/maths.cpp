/*
 * Four numeric functions for scripts, kept in one list that add_math_functions hands to
 * set_functions together with the index of the target table. Each reads its arguments from the Lua
 * stack, where a wrong type raises an error, and leaves one result. The longest part is the noise:
 * perlin hashes the eight corners of the unit cube around a point and blends their gradients.
 */
#include "script/maths.hpp"

#include "script/lib.hpp"
#include "script/number.hpp"

#include <lua.hpp>

#include <cmath>

namespace tavo::script {

namespace {

int clamp(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    double lo = luaL_checknumber(L, 2);
    double hi = luaL_checknumber(L, 3);
    // A NaN bound makes lo <= hi false and raises this error too, while a NaN x fails both
    // comparisons below and is returned as it came.
    luaL_argcheck(L, lo <= hi, 3, "max must be greater than or equal to min");
    push_number(L, x < lo ? lo : (x > hi ? hi : x));
    return 1;
}

int sign(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    // Neither comparison holds for zero, -0.0 or NaN, so all three give 0.
    lua_pushinteger(L, x > 0 ? 1 : (x < 0 ? -1 : 0));
    return 1;
}

// Halves away from zero.
int round(lua_State* L) {
    push_number(L, std::round(luaL_checknumber(L, 1)));
    return 1;
}

// Ken Perlin's improved noise (2002), with his permutation.
const unsigned char kPermutation[256] = {
    151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,  69,  142,
    8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,  94,  252, 219, 203,
    117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136, 171, 168, 68,  175, 74,  165,
    71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122, 60,  211, 133, 230, 220, 105, 92,  41,
    55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161, 1,   216, 80,  73,  209, 76,  132, 187, 208, 89,
    18,  169, 200, 196, 135, 130, 116, 188, 159, 86,  164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250,
    124, 123, 5,   202, 38,  147, 118, 126, 255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189,
    28,  42,  223, 183, 170, 213, 119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,
    129, 22,  39,  253, 19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,
    242, 193, 238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
    181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,  222, 114,
    67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
};

// The mask makes the table repeat, so corner sums that run past its end stay valid indexes:
// perm(256) reads entry 0, which is 151.
int perm(int i) { return kPermutation[i & 255]; }
// Slope and curvature are zero at t = 0 and t = 1, so neighbouring cubes join smoothly.
double fade(double t) { return t * t * t * (t * (t * 6 - 15) + 10); }
double lerp(double t, double a, double b) { return a + t * (b - a); }
// The low four bits of the hash pick the two axes, and bits 0 and 1 their signs: hash 1 gives -x +
// y, hash 12 gives y + x.
double grad(int hash, double x, double y, double z) {
    int h = hash & 15;
    double u = h < 8 ? x : y;
    double v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

double perlin(double x, double y, double z) {
    double fx = std::floor(x), fy = std::floor(y), fz = std::floor(z);
    // Wrapped to the table's period first: a huge coordinate stays a valid index.
    int X = static_cast<int>(std::fmod(fx, 256.0) + 256) & 255;
    // fmod keeps the sign of its input, so 256 is added before the mask: -1 becomes 255, and 300
    // becomes 44.
    int Y = static_cast<int>(std::fmod(fy, 256.0) + 256) & 255;
    int Z = static_cast<int>(std::fmod(fz, 256.0) + 256) & 255;
    x -= fx;
    y -= fy;
    z -= fz;
    double u = fade(x), v = fade(y), w = fade(z);
    // A and B hash the two x sides and the second letter the two y sides; the z side is the + 1 in
    // the blend below.
    int A = perm(X) + Y, AA = perm(A) + Z, AB = perm(A + 1) + Z;
    int B = perm(X + 1) + Y, BA = perm(B) + Z, BB = perm(B + 1) + Z;
    return lerp(w,
                lerp(v, lerp(u, grad(perm(AA), x, y, z), grad(perm(BA), x - 1, y, z)),
                     lerp(u, grad(perm(AB), x, y - 1, z), grad(perm(BB), x - 1, y - 1, z))),
                lerp(v, lerp(u, grad(perm(AA + 1), x, y, z - 1), grad(perm(BA + 1), x - 1, y, z - 1)),
                     lerp(u, grad(perm(AB + 1), x, y - 1, z - 1), grad(perm(BB + 1), x - 1, y - 1, z - 1))));
}

int noise(lua_State* L) {
    double x = luaL_checknumber(L, 1);
    double y = luaL_optnumber(L, 2, 0);
    double z = luaL_optnumber(L, 3, 0);
    // perlin would turn infinity or NaN into a NaN cast to int, which is undefined, so such input
    // ends here with 0.
    if (!std::isfinite(x) || !std::isfinite(y) || !std::isfinite(z)) {
        lua_pushnumber(L, 0);
        return 1;
    }
    push_number(L, perlin(x, y, z));
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"clamp", clamp}, {"sign", sign}, {"round", round}, {"noise", noise}, {nullptr, nullptr},
};

}  // namespace

void add_math_functions(lua_State* L, int math_library) { set_functions(L, math_library, kFunctions); }

}  // namespace tavo::script
