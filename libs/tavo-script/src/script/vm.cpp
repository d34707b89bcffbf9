/*
 * Builds a Lua state and runs code in it so that Lua errors come back as a Result. Vm::make
 * prepares the state and runs set_up through Vm::call; load leaves a compiled function on the
 * stack for call to run. raise_native and message_handler share a registry slot, by which the
 * handler knows a native's failure and adds a traceback. The vm_detail functions give protect the
 * same handling for C++ callables.
 */
#include "script/vm.hpp"

#include "script/lib.hpp"
#include "script/number.hpp"

#include <lua.hpp>

namespace tavo::script {

namespace {

// The registry slot holding the failure a native raised last, until the message handler has seen it.
const char kNativeErrorKey = 0;

int set_up(lua_State* L) {
    keep_stop_text(L);
    // False, unlike nil, keeps the key in the registry, so later writes to the slot need no new
    // entry.
    lua_pushboolean(L, false);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kNativeErrorKey);
    open_library_set(L);
    return 0;
}

}  // namespace

Vm::Parts::~Parts() {
    // Runs before the members are destroyed, so the allocator is still there while Lua frees its
    // memory.
    if (L != nullptr) lua_close(L);
}

Result<Vm> Vm::make(std::uint64_t memory, std::chrono::nanoseconds budget, int hook_period) {
    auto parts = std::make_unique<Parts>(memory, budget, hook_period);
    lua_State* L = lua_newstate(&CappedAlloc::allocate, &parts->alloc);
    if (L == nullptr) return norv_net::Err{std::string("out of memory (not enough memory)")};
    // Stored at once, so that every later return closes the state through Parts.
    parts->L = L;
    *static_cast<TurnClock**>(lua_getextraspace(L)) = parts->clock_link;
    // The hook and set_up both reach the clock through the extra space, so the link above has to
    // be in place first.
    lua_sethook(L, interrupt, LUA_MASKCOUNT, hook_period);
    Vm vm(std::move(parts));
    lua_pushcfunction(L, set_up);
    if (auto done = vm.call(0, 0); !done) return norv_net::Err{std::move(done).error()};
    return vm;
}

Result<void> Vm::load(std::string_view text, const std::string& chunk_name, int env) {
    lua_State* L = state();
    if (env != 0) env = lua_absindex(L, env);
    if (!lua_checkstack(L, 2)) return norv_net::Err{std::string("out of memory (stack overflow)")};
    int status = luaL_loadbufferx(L, text.data(), text.size(), chunk_name.c_str(), "t");
    if (status != LUA_OK) {
        std::string text_of_error = error_text(L, status);
        lua_pop(L, 1);
        return norv_net::Err{std::move(text_of_error)};
    }
    if (env != 0) {
        lua_pushvalue(L, env);
        // The first upvalue of a compiled chunk is its _ENV. lua_setupvalue pops the table only on
        // success, hence the pop here.
        if (lua_setupvalue(L, -2, 1) == nullptr) lua_pop(L, 1);
    }
    return {};
}

Result<void> Vm::call(int nargs, int nresults) {
    lua_State* L = state();
    if (!lua_checkstack(L, 1)) {
        // Drops the function and its arguments, so this failure leaves nothing behind either.
        lua_pop(L, nargs + 1);
        return norv_net::Err{std::string("out of memory (stack overflow)")};
    }
    // The function's own index, which the handler takes over: with two arguments and a top of 3,
    // base is 1 and the function moves to 2.
    int base = lua_gettop(L) - nargs;
    lua_pushcfunction(L, message_handler);
    lua_insert(L, base);
    int status = lua_pcall(L, nargs, nresults, base);
    if (status != LUA_OK) {
        std::string text = error_text(L, status);
        lua_pop(L, 1);
        lua_remove(L, base);
        return norv_net::Err{std::move(text)};
    }
    lua_remove(L, base);
    return {};
}

std::string error_text(lua_State* L, int status) {
    std::string message;
    if (lua_type(L, -1) == LUA_TSTRING) {
        std::size_t size = 0;
        const char* text = lua_tolstring(L, -1, &size);
        message.assign(text, size);
    } else {
        message = std::string("(error object is a ") + luaL_typename(L, -1) + " value)";
    }
    // Lua does not run the message handler for a memory error, so the message here is Lua's own.
    if (status == LUA_ERRMEM) return "out of memory (" + message + ")";
    return message;
}

int message_handler(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kNativeErrorKey);
    bool from_native = lua_type(L, 1) == LUA_TSTRING && lua_rawequal(L, 1, -1);
    lua_pop(L, 1);
    if (from_native) {
        lua_pushboolean(L, false);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &kNativeErrorKey);
        // Level 1 leaves this handler out of the traceback.
        luaL_traceback(L, L, lua_tostring(L, 1), 1);
        return 1;
    }
    if (lua_type(L, 1) == LUA_TSTRING) return 1;
    // No __tostring: a handler runs where the error was raised, and after a
    // stop raised by the hook, the hook can't stop a loop there.
    if (lua_type(L, 1) == LUA_TNUMBER) {
        std::string text = number_text(L, 1);
        lua_pushlstring(L, text.data(), text.size());
        return 1;
    }
    lua_pushfstring(L, "(error object is a %s value)", luaL_typename(L, 1));
    return 1;
}

namespace vm_detail {

int protect_status(lua_State* L, int (*trampoline)(lua_State*), void* f, int nresults) {
    if (!lua_checkstack(L, 3)) return kNoStack;
    int base = lua_gettop(L) + 1;
    lua_pushcfunction(L, message_handler);
    lua_pushcfunction(L, trampoline);
    lua_pushlightuserdata(L, f);
    int status = lua_pcall(L, 1, nresults, base);
    lua_remove(L, base);
    return status;
}

std::string take_error(lua_State* L, int status) {
    // Nothing was pushed in this case, so there is no error value to read or pop.
    if (status == kNoStack) return "out of memory (stack overflow)";
    std::string text = error_text(L, status);
    lua_pop(L, 1);
    return text;
}

void* take_protected(lua_State* L) {
    void* f = lua_touserdata(L, 1);
    lua_settop(L, 0);
    return f;
}

}  // namespace vm_detail

void raise_native(lua_State* L, std::string_view text) {
    lua_pushlstring(L, text.data(), text.size());
    // lua_rawsetp pops one copy into the slot; the other is the error value that message_handler
    // compares with it.
    lua_pushvalue(L, -1);
    lua_rawsetp(L, LUA_REGISTRYINDEX, &kNativeErrorKey);
    lua_error(L);
    __builtin_unreachable();
}

}  // namespace tavo::script
