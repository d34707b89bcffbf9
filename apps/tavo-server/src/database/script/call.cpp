/*
 * Makes the Lua functions that start database requests and takes their calls. A call sorts its
 * arguments, then tries to be accepted: state and limits are checked, the SQL and parameters are
 * read, the callback is kept in the registry, units are taken, and the request goes to the held
 * list or the worker while a pending entry keeps the future and callback. A failure on that way
 * becomes a text handed to the callback at once. Steps that may raise a Lua error come before
 * units are taken, since their release depends on C++ destructors.
 */
#include "database/script/call.hpp"

#include <lua.hpp>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <utility>

#include "base/text.hpp"
#include "database/script/params.hpp"
#include "script/gc_metatable.hpp"
#include "script/vm.hpp"

namespace tavo::db {

namespace {

using norv_net::Err;

// The content of the userdata that each pushed closure has as its upvalue. It shares the
// CallState, so the state lives at least as long as a function that uses it.
struct Function {
    std::shared_ptr<CallState> state;
    CallKind kind;
};

const char kFunctionMeta = 0;

// Lua frees the userdata's memory but knows nothing of C++ destructors, so the shared state is let
// go here by hand.
int drop_function(lua_State* L) {
    static_cast<Function*>(lua_touserdata(L, 1))->~Function();
    return 0;
}

// Both units sit behind one shared ticket, held by the request and by its pending call, and return
// when the last holder lets go.
struct Units {
    std::shared_ptr<const void> in_flight;
    std::shared_ptr<const void> queued;
};

// Goes by kind and never looks at the SQL, so `query`, `prepare` and `rawExecute` count as writes
// even when they only read.
bool writes(const CallKind& kind) {
    return kind.transaction || (kind.kind != DbKind::scalar && kind.kind != DbKind::one && kind.kind != DbKind::all);
}

Result<std::vector<DbStatement>> statements_of(lua_State* L, const Function& fn, int params) {
    const Settings& settings = *fn.state->settings;
    if (fn.kind.transaction) {
        // 0 stands for the (sql, callback) form, which has no parameter argument.
        if (params != 0 && !lua_isnil(L, params)) return Err{std::string("put parameters in each statement")};
        return read_transaction(L, 1, settings);
    }
    // The type is tested first because lua_tolstring would accept a number and turn it into a
    // string in place.
    if (lua_type(L, 1) != LUA_TSTRING) return Err{std::string("expected SQL string")};
    std::size_t size = 0;
    const char* text = lua_tolstring(L, 1, &size);
    std::string_view sql(text, size);
    if (!norv_net::text::is_utf8(sql)) return Err{std::string("invalid SQL")};
    auto statement = bind_params(fn.kind.kind, sql, L, params, settings);
    if (!statement) return Err{std::move(statement).error()};
    std::vector<DbStatement> statements;
    statements.push_back(std::move(*statement));
    return statements;
}

// Accepts the call or gives the refusal's text; a refusal leaves nothing
// behind: every unit taken is given back before it returns.
Result<void> accept(lua_State* L, const Function& fn, int params, int callback) {
    CallState& state = *fn.state;
    // With `open` at 100 the cap is 64; with `open` at 10 it is 10.
    const std::uint64_t cap = std::min(state.settings->open, kResourceRequests);
    if (*state.closing || !state.started) return Err{std::string("database requires a started resource")};
    // Answers that are in but not yet delivered still count here.
    if (state.answers.size() >= cap) return Err{std::string("database busy")};
    auto statements = statements_of(L, fn, params);
    if (!statements) return Err{std::move(statements).error()};
    for (DbStatement& statement : *statements) statement.mysql = fn.kind.mysql;
    // Checked after the SQL and parameters, so a faulty statement is reported ahead of a missing
    // database.
    if (!state.database) return Err{state.database.error()};
    // The last step that may raise (a memory error), before any unit is taken.
    lua_pushvalue(L, callback);
    LuaRef kept = LuaRef::take(L);

    auto in_flight = take_unit(state.in_flight, cap);
    if (!in_flight) return Err{std::string("database busy")};
    auto queued = take_unit(state.queued, Database::kQueued);
    if (!queued) return Err{std::string("database queue full")};
    CallTicket ticket = std::make_shared<const Units>(Units{std::move(in_flight), std::move(queued)});
    std::shared_ptr<const void> writer;
    // The limit is the largest count there is, so this unit counts writers rather than holding
    // them back.
    if (writes(fn.kind)) writer = take_unit(state.writes, std::numeric_limits<std::uint64_t>::max());

    QueuedRequest request{DbRequest{state.resource, *state.database, std::move(*statements),
                                    std::chrono::steady_clock::now(), fn.kind.transaction},
                          {},
                          ticket,
                          std::move(writer)};
    // The future must be taken before the request is moved away with its promise.
    auto reply = request.reply.get_future();
    // Counted before the request can reach the worker, and taken back if the push fails.
    state.pending->fetch_add(1);
    if (state.held) {
        state.held->push_back(std::move(request));
    } else if (!state.worker->push(std::move(request))) {
        state.pending->fetch_sub(1);
        return Err{std::string("database worker stopped")};
    }
    state.answers.push_back(
        PendingCall{std::move(reply), std::move(kept), fn.kind.transaction, fn.kind.mysql, std::move(ticket)});
    return {};
}

// Hands the refusal to the callback now; its error is the call's.
int refuse(lua_State* L, const Function& fn, int callback, const std::string& text) {
    if (fn.kind.mysql) print_line("\tdatabase " + fn.state->resource + ": " + text);
    luaL_checkstack(L, 3, nullptr);
    lua_pushvalue(L, callback);
    if (fn.kind.transaction)
        lua_pushboolean(L, false);
    else
        lua_pushnil(L);
    lua_pushlstring(L, text.data(), text.size());
    lua_call(L, 2, 0);
    return 0;
}

int call(lua_State* L) {
    const Function& fn = *static_cast<const Function*>(lua_touserdata(L, lua_upvalueindex(1)));
    // Pads missing arguments with nil and drops extra ones, so indexes 1 to 3 can be read below.
    lua_settop(L, 3);
    if (!lua_isnil(L, 3) && !lua_isfunction(L, 3))
        script::raise_native(L, std::string("bad argument #3 (function expected, got ") + luaL_typename(L, 3) + ")");
    int params = 2;
    int callback = 3;
    const bool has_callback = !lua_isnil(L, 3);
    // For f(sql, cb) the callback is argument 2 and there are no parameters. A function there
    // together with a third one is refused as a bad parameter table.
    if (lua_isfunction(L, 2) && !has_callback) {
        params = 0;
        callback = 2;
    } else if (!has_callback) {
        script::raise_native(L, "database callback required");
    } else if (!lua_isnil(L, 2) && !lua_istable(L, 2)) {
        return refuse(L, fn, callback, "expected parameter table");
    }
    std::string refusal;
    // The flag lets the Lua error be raised after the catch block has ended and the exception is
    // released.
    bool out_of_memory = false;
    try {
        auto accepted = accept(L, fn, params, callback);
        if (accepted) return 0;
        refusal = std::move(accepted).error();
    } catch (const std::bad_alloc&) {
        out_of_memory = true;
    }
    if (out_of_memory) script::raise_native(L, "not enough memory");
    return refuse(L, fn, callback, refusal);
}

}  // namespace

void push_call(lua_State* L, std::shared_ptr<CallState> state, CallKind kind) {
    luaL_checkstack(L, 3, nullptr);
    script::push_gc_metatable(L, &kFunctionMeta, drop_function);
    void* memory = lua_newuserdatauv(L, sizeof(Function), 0);
    // The object is built before the metatable is set, so the finalizer can't run on raw memory.
    // The metatable was pushed first because making it may raise, and then no Function would exist
    // yet to be lost.
    new (memory) Function{std::move(state), kind};
    lua_insert(L, -2);
    lua_setmetatable(L, -2);
    lua_pushcclosure(L, call, 1);
}

}  // namespace tavo::db
