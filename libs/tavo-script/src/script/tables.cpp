/*
 * Loops in C, where the count hook never runs, so the loops look at the turn's deadline through a
 * TurnSteps. sort, concat and move go through lua_geti and lua_seti, so metamethods take part and
 * check_table admits values that only act like tables; create, find, clear and clone work raw on
 * real tables. sort leaves the table at stack index 1 and the order function at 2, where Sorter
 * reads them while it compares and moves elements on the Lua stack.
 */
#include "script/tables.hpp"

#include "script/lib.hpp"
#include "script/turn_clock.hpp"

#include <lua.hpp>

#include <climits>

namespace tavo::script {

namespace {

constexpr int kRead = 1;
constexpr int kWrite = 2;
constexpr int kLength = 4;

// A table, or a value whose metatable gives what the function needs, as 5.4's table functions accept.
void check_table(lua_State* L, int arg, int what) {
    if (lua_type(L, arg) == LUA_TTABLE) return;
    if (lua_getmetatable(L, arg)) {
        int mt = lua_gettop(L);
        bool usable = (!(what & kRead) || lua_getfield(L, mt, "__index") != LUA_TNIL) &&
                      (!(what & kWrite) || lua_getfield(L, mt, "__newindex") != LUA_TNIL) &&
                      (!(what & kLength) || lua_getfield(L, mt, "__len") != LUA_TNIL);
        // How many lookups pushed a value depends on the flags and on the first nil, so the stack
        // is cut back to below the metatable.
        lua_settop(L, mt - 1);
        if (usable) return;
    }
    luaL_checktype(L, arg, LUA_TTABLE);
}

// Sorting over t[lo..hi] with lua_geti and lua_seti, as 5.4 does, so
// metamethods see the same calls. Quicksort with a median of three, handing
// over to heapsort when partitions keep coming out lopsided, and to insertion
// for short runs; every index is checked, so an order function that
// contradicts itself can't lead outside the range.
class Sorter {
public:
    Sorter(lua_State* L, bool comparator) : L_(L), steps_(L), comparator_(comparator) {}

    void sort(lua_Integer lo, lua_Integer hi) {
        int depth = 0;
        // Two partitions are allowed per halving of the length: 1,000 elements halve nine times
        // before reaching 1, which gives 18 before heapsort takes over.
        for (lua_Integer n = hi - lo + 1; n > 1; n >>= 1) depth += 2;
        quicksort(lo, hi, depth);
    }

private:
    // Whether the value at index a sorts before the one at b (stack indices).
    bool less(int a, int b) {
        steps_.step();
        if (!comparator_) return lua_compare(L_, a, b, LUA_OPLT) != 0;
        lua_pushvalue(L_, 2);
        // Both indices count from the top, so each shifts by what was pushed since: for less(-1,
        // -2) the operands are now at -2 and, one push later, at -4.
        lua_pushvalue(L_, a - 1);
        lua_pushvalue(L_, b - 2);
        lua_call(L_, 2, 1);
        bool r = lua_toboolean(L_, -1) != 0;
        lua_pop(L_, 1);
        return r;
    }
    void get(lua_Integer i) { lua_geti(L_, 1, i); }
    void set(lua_Integer i) { lua_seti(L_, 1, i); }
    void swap(lua_Integer i, lua_Integer j) {
        get(i);
        get(j);
        set(i);
        set(j);
    }
    // Puts t[i] and t[j] in order.
    void order(lua_Integer i, lua_Integer j) {
        get(i);
        get(j);
        if (less(-1, -2)) {
            set(i);
            set(j);
        } else {
            lua_pop(L_, 2);
        }
    }
    [[noreturn]] void invalid() {
        luaL_error(L_, "invalid order function for sorting");
        __builtin_unreachable();
    }

    void quicksort(lua_Integer lo, lua_Integer hi, int depth) {
        while (hi - lo >= 16) {
            if (depth-- == 0) return heapsort(lo, hi);
            lua_Integer mid = lo + (hi - lo) / 2;
            // With a consistent order these three leave t[lo] <= t[mid] <= t[hi], so both ends are
            // already on their side of the pivot and the scans start one place inside them.
            order(lo, mid);
            order(mid, hi);
            order(lo, mid);
            get(mid);  // the pivot, at -1 through the partition
            lua_Integer i = lo, j = hi;
            while (true) {
                while (true) {
                    // A consistent order stops each scan at an element that is not on its side of
                    // the pivot, so leaving the range proves that the order function contradicts
                    // itself.
                    if (++i > hi) invalid();
                    get(i);
                    bool before = less(-1, -2);
                    lua_pop(L_, 1);
                    if (!before) break;
                }
                while (true) {
                    if (--j < lo) invalid();
                    get(j);
                    bool after = less(-2, -1);
                    lua_pop(L_, 1);
                    if (!after) break;
                }
                if (i >= j) break;
                swap(i, j);
            }
            lua_pop(L_, 1);
            // j has stepped down at least once and is not below lo, so neither part is empty and
            // the range shrinks. Recursing into the smaller part and looping on the larger keeps
            // the recursion within the logarithm of the length.
            if (j - lo < hi - j) {
                quicksort(lo, j, depth);
                lo = j + 1;
            } else {
                quicksort(j + 1, hi, depth);
                hi = j;
            }
        }
        insertion(lo, hi);
    }

    void insertion(lua_Integer lo, lua_Integer hi) {
        // t[k] waits on the stack while larger elements move up one place, then fills the gap: for
        // 1 3 2, the 3 moves to third place and the 2 takes the second.
        for (lua_Integer k = lo + 1; k <= hi; ++k) {
            get(k);
            lua_Integer j = k - 1;
            while (j >= lo) {
                get(j);
                if (!less(-2, -1)) {
                    lua_pop(L_, 1);
                    break;
                }
                set(j + 1);
                --j;
            }
            set(j + 1);
        }
    }

    void heapsort(lua_Integer lo, lua_Integer hi) {
        lua_Integer n = hi - lo + 1;
        // Heap positions count from 0 at lo, with children at 2r + 1 and 2r + 2. n / 2 - 1 is the
        // last position with a child: for six elements it is 2, whose child is 5.
        for (lua_Integer root = n / 2 - 1; root >= 0; --root) sift(lo, root, n);
        for (lua_Integer end = n - 1; end > 0; --end) {
            swap(lo, lo + end);
            sift(lo, 0, end);
        }
    }
    // Moves heap element `root` down within the first n elements from lo.
    void sift(lua_Integer lo, lua_Integer root, lua_Integer n) {
        while (true) {
            lua_Integer child = 2 * root + 1;
            if (child >= n) return;
            if (child + 1 < n) {
                get(lo + child);
                get(lo + child + 1);
                if (less(-2, -1)) ++child;
                lua_pop(L_, 2);
            }
            get(lo + root);
            get(lo + child);
            if (!less(-2, -1)) {
                lua_pop(L_, 2);
                return;
            }
            set(lo + root);
            set(lo + child);
            root = child;
        }
    }

    lua_State* L_;
    TurnSteps steps_;
    bool comparator_;
};

int sort(lua_State* L) {
    check_table(L, 1, kRead | kWrite | kLength);
    lua_Integer n = luaL_len(L, 1);
    if (n > 1) {
        luaL_argcheck(L, n < INT_MAX, 1, "array too big");
        bool comparator = !lua_isnoneornil(L, 2);
        if (comparator) luaL_checktype(L, 2, LUA_TFUNCTION);
        lua_settop(L, 2);
        // Sorter holds at most five values: the pivot, an element, the order function and its two
        // arguments. The pivot is popped before recursing, so nesting adds none.
        luaL_checkstack(L, 8, "table too big");
        Sorter(L, comparator).sort(1, n);
    }
    return 0;
}

void add_field(lua_State* L, luaL_Buffer& out, lua_Integer i) {
    lua_geti(L, 1, i);
    if (!lua_isstring(L, -1))
        luaL_error(L, "invalid value (%s) at index %I in table for 'concat'", luaL_typename(L, -1), static_cast<LUAI_UACINT>(i));
    luaL_addvalue(&out);
}

int concat(lua_State* L) {
    check_table(L, 1, kRead | kLength);
    std::size_t sep_size = 0;
    const char* sep = luaL_optlstring(L, 2, "", &sep_size);
    lua_Integer i = luaL_optinteger(L, 3, 1);
    lua_Integer last = lua_isnoneornil(L, 4) ? luaL_len(L, 1) : luaL_checkinteger(L, 4);
    TurnSteps steps(L);
    luaL_Buffer out;
    luaL_buffinit(L, &out);
    // Stopping before last leaves the final element without a separator and keeps ++i from
    // overflowing when last is the largest integer. An empty range skips both this loop and the
    // line after it, giving "".
    for (; i < last; ++i) {
        steps.step();
        add_field(L, out, i);
        luaL_addlstring(&out, sep, sep_size);
    }
    if (i == last) add_field(L, out, i);
    luaL_pushresult(&out);
    return 1;
}

int move(lua_State* L) {
    lua_Integer from = luaL_checkinteger(L, 2);
    lua_Integer end = luaL_checkinteger(L, 3);
    lua_Integer to = luaL_checkinteger(L, 4);
    int target = lua_isnoneornil(L, 5) ? 1 : 5;
    check_table(L, 1, kRead);
    check_table(L, target, kWrite);
    if (end >= from) {
        // Keeps end - from within range when from is zero or negative. The n below is the last
        // offset, not the count: moving 1 to 3 gives n = 2.
        luaL_argcheck(L, from > 0 || end < LUA_MAXINTEGER + from, 3, "too many elements to move");
        lua_Integer n = end - from;
        luaL_argcheck(L, to <= LUA_MAXINTEGER - n, 4, "destination wrap around");
        TurnSteps steps(L);
        // Backward only when the destination starts inside the source range of the same table.
        // Moving 1..3 to 2 must write t[4], t[3], then t[2]; going forward would spread t[1] over
        // all of them.
        bool forward = to > end || to <= from || (target != 1 && !lua_compare(L, 1, target, LUA_OPEQ));
        for (lua_Integer k = 0; k <= n; ++k) {
            steps.step();
            lua_Integer i = forward ? k : n - k;
            lua_geti(L, 1, from + i);
            lua_seti(L, target, to + i);
        }
    }
    lua_pushvalue(L, target);
    return 1;
}

// Luau's table.create(n, value): n copies of value, room for n entries when value is nil.
int create(lua_State* L) {
    lua_Integer n = luaL_checkinteger(L, 1);
    luaL_argcheck(L, n >= 0 && n <= INT_MAX, 1, "size out of range");
    bool fill = !lua_isnoneornil(L, 2);
    lua_createtable(L, static_cast<int>(n), 0);
    TurnSteps steps(L);
    if (fill) {
        for (lua_Integer i = 1; i <= n; ++i) {
            steps.step();
            lua_pushvalue(L, 2);
            lua_rawseti(L, -2, i);
        }
    }
    return 1;
}

// Luau's table.find(t, value, init): the first index from init on whose value is value (raw equality).
int find(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    luaL_checkany(L, 2);
    lua_Integer init = luaL_optinteger(L, 3, 1);
    luaL_argcheck(L, init >= 1, 3, "index out of range");
    TurnSteps steps(L);
    for (lua_Integer i = init;; ++i) {
        steps.step();
        // The first nil ends the search, so a value behind a hole is not found, and searching for
        // nil itself gives nil.
        if (lua_rawgeti(L, 1, i) == LUA_TNIL) break;
        bool same = lua_rawequal(L, -1, 2);
        lua_pop(L, 1);
        if (same) {
            lua_pushinteger(L, i);
            return 1;
        }
        if (i == LUA_MAXINTEGER) break;
    }
    lua_pushnil(L);
    return 1;
}

int clear(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    TurnSteps steps(L);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        steps.step();
        lua_pop(L, 1);
        // lua_rawset pops its key, so it gets a copy and the original stays for lua_next. Setting
        // an existing field to nil is allowed during a traversal; adding a new one is not.
        lua_pushvalue(L, -1);
        lua_pushnil(L);
        lua_rawset(L, 1);
    }
    return 0;
}

int clone(lua_State* L) {
    luaL_checktype(L, 1, LUA_TTABLE);
    if (luaL_getmetafield(L, 1, "__metatable") != LUA_TNIL) luaL_error(L, "table has a protected metatable");
    // The length is only a size hint, so one too large for an int falls back to 0.
    lua_createtable(L, static_cast<int>(lua_rawlen(L, 1) < INT_MAX ? lua_rawlen(L, 1) : 0), 0);
    int copy = lua_gettop(L);
    TurnSteps steps(L);
    lua_pushnil(L);
    while (lua_next(L, 1)) {
        steps.step();
        // Turns key, value into key, key, value: lua_rawset takes the upper two and the lower key
        // drives the next lua_next.
        lua_pushvalue(L, -2);
        lua_insert(L, -2);
        lua_rawset(L, copy);
    }
    if (lua_getmetatable(L, 1)) lua_setmetatable(L, copy);
    return 1;
}

const luaL_Reg kFunctions[] = {
    {"sort", sort},   {"concat", concat}, {"move", move},   {"create", create},
    {"find", find},   {"clear", clear},   {"clone", clone}, {nullptr, nullptr},
};

}  // namespace

void add_table_functions(lua_State* L, int table_library) { set_functions(L, table_library, kFunctions); }

}  // namespace tavo::script
