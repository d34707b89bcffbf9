#include "script/turn_clock.hpp"

#include <lua.hpp>


namespace tavo::script {

namespace {

// Where the stop text waits in the registry, made once, so raising it needs no allocation.
const char kStopTextKey = 0;

}  // namespace

TurnClock::TurnClock(std::chrono::nanoseconds budget, int hook_period)
    : budget_(budget),
      hook_period_(hook_period),
      stop_text_("took longer than " +
                 std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(budget).count()) +
                 " ms: stopped") {}

TurnClock& turn_clock(lua_State* L) { return **static_cast<TurnClock**>(lua_getextraspace(L)); }

void interrupt(lua_State* L, lua_Debug*) {
    const TurnClock& clock = turn_clock(L);
    if (!clock.passed()) {
        // A coroutine that the last stop re-armed looks at the clock only now and then again.
        if (lua_gethookcount(L) != clock.hook_period()) lua_sethook(L, interrupt, LUA_MASKCOUNT, clock.hook_period());
        return;
    }
    stop_turn(L);
}

void stop_turn(lua_State* L) {
    lua_sethook(L, interrupt, LUA_MASKCOUNT, 1);
    lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_MAINTHREAD);
    lua_State* main = lua_tothread(L, -1);
    lua_pop(L, 1);
    if (main != L) lua_sethook(main, interrupt, LUA_MASKCOUNT, 1);
    if (lua_rawgetp(L, LUA_REGISTRYINDEX, &kStopTextKey) != LUA_TSTRING) {
        lua_pop(L, 1);
        lua_pushlstring(L, turn_clock(L).stop_text().data(), turn_clock(L).stop_text().size());
    }
    lua_error(L);
    __builtin_unreachable();
}

void keep_stop_text(lua_State* L) {
    const std::string& text = turn_clock(L).stop_text();
    lua_pushlstring(L, text.data(), text.size());
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kStopTextKey);
}

bool is_stop_text(lua_State* L, int index) {
    index = lua_absindex(L, index);
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kStopTextKey);
    bool same = lua_rawequal(L, index, -1);
    lua_pop(L, 1);
    return same;
}

}  // namespace tavo::script
