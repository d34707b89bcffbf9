/*
 * Keeps one Lua state per resource and is the way C++ runs code in it: chunks, event handlers,
 * commands, timers and database callbacks. Registry slots hold a pointer to the host's C++ parts
 * and the tables of handlers, commands and timers, which the entry points read back. Each entry
 * point works inside protect, so a Lua error comes back as a value, and opens a Turn before script
 * code runs, which sets the deadline. The host pointer and tables must be in the registry before
 * install_api, and install_api before scripts.
 */
#include "script/host.hpp"

#include "base/text.hpp"
#include "fivem/source.hpp"
#include "script/core_api.hpp"
#include "script/gc_metatable.hpp"
#include "script/json.hpp"
#include "script/luau_source.hpp"
#include "script/native.hpp"

#include <lua.hpp>

#include <algorithm>
#include <cstdio>

namespace tavo::script {

namespace {

using norv_net::Err;

// Registry slots: the host, then its tables in the order of HostTable.
const char kHostKey = 0;
// The metatable of the userdata that keeps a registered closure.
const char kClosureMeta = 0;
// Only the addresses matter. The enum's value picks the element, so a sixth HostTable would need a
// longer array.
const char kTableKeys[5] = {};

// Once this many reports wait, later ones are dropped until run_timers empties the list.
constexpr std::size_t kPendingErrors = 64;
constexpr const char* kOutsideTurn = "outside VM turn";

// Strings of the sequence in the table at `index`, up to its first nil; other values are passed over.
std::vector<std::string> strings_of(lua_State* L, int index) {
    std::vector<std::string> out;
    if (lua_type(L, index) != LUA_TTABLE) return out;
    // Callers pass -1, which would name the pushed element instead of the table after the first
    // lua_rawgeti.
    index = lua_absindex(L, index);
    for (lua_Integer i = 1; lua_rawgeti(L, index, i) != LUA_TNIL; ++i) {
        if (lua_type(L, -1) == LUA_TSTRING) out.push_back(std::string(string_at(L, -1)));
        lua_pop(L, 1);
    }
    // Pops the nil that ended the loop.
    lua_pop(L, 1);
    return out;
}

// A command's options table on top of the stack, as the listing reads it back; the stack is left as it was.
CommandInfo read_command_options(lua_State* L, std::string name) {
    CommandInfo info;
    info.name = std::move(name);
    int options = lua_gettop(L);
    if (lua_getfield(L, options, "help") == LUA_TSTRING) info.help = string_at(L, -1);
    lua_pop(L, 1);
    if (lua_getfield(L, options, "usage") == LUA_TSTRING) info.usage = string_at(L, -1);
    lua_pop(L, 1);
    lua_getfield(L, options, "restricted");
    info.restricted = lua_toboolean(L, -1) != 0;
    lua_pop(L, 1);
    lua_getfield(L, options, "details");
    info.details = strings_of(L, -1);
    lua_pop(L, 1);
    if (lua_getfield(L, options, "complete") == LUA_TTABLE) {
        int complete = lua_gettop(L);
        // Each position gives one entry, an empty one when it holds no table, so indexes still
        // line up: {{"a"}, 5, {"b"}} is read as three lists, the second empty.
        for (lua_Integer i = 1; lua_rawgeti(L, complete, i) != LUA_TNIL; ++i) {
            info.complete.push_back(strings_of(L, -1));
            lua_pop(L, 1);
        }
        lua_pop(L, 1);
    }
    lua_pop(L, 1);
    return info;
}

// The namespace table `name` of the API table, made when missing or not a table.
void push_api_table(lua_State* L, std::string_view name) {
    push_host_table(L, HostTable::api);
    int api = lua_gettop(L);
    push_text(L, name);
    // A raw get, because the API table falls back to the globals: a plain get of "string" would
    // find the standard library, and the host's functions would then be written into it.
    if (lua_rawget(L, api) != LUA_TTABLE) {
        lua_pop(L, 1);
        lua_createtable(L, 0, 0);
        push_text(L, name);
        lua_pushvalue(L, -2);
        lua_rawset(L, api);
    }
    lua_remove(L, api);
}

// Upvalue 1 is the time that db_budget measured, in nanoseconds. The deadline can only move
// closer: with 30 ms carried over, a turn with 100 ms left is cut to 30, and one with 10 left
// keeps its 10.
Result<void> apply_budget(lua_State* L) {
    TurnClock& clock = turn_clock(L);
    if (!clock.running()) return Err{kOutsideTurn};
    auto remaining = std::chrono::nanoseconds(lua_tointeger(L, lua_upvalueindex(1)));
    clock.set_deadline(std::min(clock.deadline(), std::chrono::steady_clock::now() + remaining));
    return {};
}

// Returns a function that carries the time left in this turn into a later one. It holds a length
// of time and not a deadline, so the wait between the two turns is not charged.
Result<Pushed> db_budget(lua_State* L) {
    const TurnClock& clock = turn_clock(L);
    if (!clock.running()) return Err{kOutsideTurn};
    // A deadline already passed counts as zero, so the carried time is never negative.
    auto remaining = std::max(clock.deadline() - std::chrono::steady_clock::now(), TurnClock::time_point::duration{});
    lua_pushinteger(L, std::chrono::duration_cast<std::chrono::nanoseconds>(remaining).count());
    lua_pushcclosure(L, native<apply_budget>, 1);
    return Pushed{1};
}

// Runs the destructor only; the memory belongs to the userdata, and Lua frees it.
int drop_closure(lua_State* L) {
    std::destroy_at(static_cast<NativeClosure*>(lua_touserdata(L, 1)));
    return 0;
}

// Runs a registered C++ closure, kept in the userdata at upvalue 1, and turns its failures and
// exceptions into Lua errors. The raise stands outside the block because a Lua error may jump past
// C++ destructors.
int call_closure(lua_State* L) {
    {
        std::string failure;
        auto* closure = static_cast<NativeClosure*>(lua_touserdata(L, lua_upvalueindex(1)));
        try {
            // Zero or more is the number of results on the stack. A negative number means failure,
            // with the reason in `failure`, which is copied to the Lua stack before the string is
            // destroyed.
            int results = (*closure)(L, failure);
            if (results >= 0) return results;
        } catch (const std::bad_alloc&) {
            failure = "not enough memory";
        } catch (const std::exception& e) {
            failure = e.what();
        }
        push_text(L, failure);
    }
    // Every C++ value of the call is gone now.
    raise_native(L, std::string_view(lua_tostring(L, -1), lua_rawlen(L, -1)));
}

}  // namespace

// Timers are set and compared on this scale, which starts at zero when the host is made. Turn
// deadlines use steady_clock instead.
double HostParts::seconds() const { return std::chrono::duration<double>(clock->now() - start).count(); }

void HostParts::report(std::string text) {
    if (pending_errors.size() < kPendingErrors) pending_errors.push_back(std::move(text));
}

// The pointer is used without a check, so this may be called only after make has stored it. The
// stack is left as it was.
HostParts& host_parts(lua_State* L) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kHostKey);
    auto* parts = static_cast<HostParts*>(lua_touserdata(L, -1));
    lua_pop(L, 1);
    return *parts;
}

void push_host_table(lua_State* L, HostTable table) {
    lua_rawgetp(L, LUA_REGISTRYINDEX, &kTableKeys[static_cast<int>(table)]);
}

// An id with no table changes nothing. Either way the stack ends as it began, with the timers
// table popped.
void remove_timer(lua_State* L, std::int64_t id) {
    push_host_table(L, HostTable::timers);
    int timers = lua_gettop(L);
    if (lua_rawgeti(L, timers, id) == LUA_TTABLE) {
        lua_pushnil(L);
        lua_rawseti(L, timers, id);
        // The queue gets a test that tells live ids from cleared ones: an id is live while the
        // timers table has a table for it. An entry still queued after its table is gone is passed
        // over by run_timers.
        host_parts(L).timers.removed([L, timers](std::int64_t id) {
            bool live = lua_rawgeti(L, timers, id) == LUA_TTABLE;
            lua_pop(L, 1);
            return live;
        });
    }
    lua_settop(L, timers - 1);
}

// Only the outermost Turn sets a deadline. One opened while a turn is running shares the time
// left, so script code that leads back into the host can't gain a fresh budget.
Turn::Turn(TurnClock& clock) : clock_(clock), began_(!clock.running()) {
    if (began_) clock.set_deadline(std::chrono::steady_clock::now() + clock.budget());
}

// A nested Turn leaves the clock alone, for the outer one still needs its deadline.
Turn::~Turn() {
    if (began_) clock_.end_turn();
}

// A host under manifest limits whose log sink drops what it is given.
Result<ScriptHost> ScriptHost::manifest_env() {
    return make("fxmanifest", kManifestLimits, [](std::string) {});
}

Result<ScriptHost> ScriptHost::make(std::string name, ScriptLimits limits, norv_net::LogSink log,
                                    const norv_net::Clock& clock) {
    auto vm = Vm::make(limits.memory, limits.budget);
    if (!vm) return Err{std::move(vm).error()};
    auto parts = std::unique_ptr<HostParts>(
        new HostParts{std::move(name), limits, &clock, {}, std::move(log), 1, {}, {}, std::move(vm).value()});
    // The registry keeps this raw pointer. The parts live on the heap, so moving the ScriptHost,
    // as the return below does, leaves their address unchanged.
    HostParts* host = parts.get();
    auto made = protect(host->vm.state(), [host](lua_State* L) {
        lua_pushlightuserdata(L, host);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &kHostKey);
        // The API table reads through to the writable globals.
        lua_createtable(L, 0, 16);
        lua_createtable(L, 0, 1);
        lua_rawgeti(L, LUA_REGISTRYINDEX, LUA_RIDX_GLOBALS);
        lua_setfield(L, -2, "__index");
        lua_setmetatable(L, -2);
        lua_rawsetp(L, LUA_REGISTRYINDEX, &kTableKeys[static_cast<int>(HostTable::api)]);
        for (HostTable table : {HostTable::handlers, HostTable::net_handlers, HostTable::commands, HostTable::timers}) {
            lua_createtable(L, 0, 0);
            lua_rawsetp(L, LUA_REGISTRYINDEX, &kTableKeys[static_cast<int>(table)]);
        }
        // Set before install_api, so that seconds() already counts from a real start when the API
        // is built.
        host->start = host->clock->now();
        install_api(L);
        return 0;
    });
    if (!made) return Err{std::move(made).error()};
    return ScriptHost(std::move(parts));
}

// On success the table stays on top of the state's stack, and the caller has to pop it.
Result<void> ScriptHost::api_table(std::string_view name) {
    return protect(
        state(),
        [name](lua_State* L) {
            push_api_table(L, name);
            return 1;
        },
        1);
}

// Shared by local events, asks and net events. In the protected call, stack index 1 is the host
// table, 2 the event's handler list, and the arguments follow from 3. They are converted once and
// pushed again for each handler, so a table argument is the same table for all, and a change made
// by one handler is seen by the next.
std::vector<std::string> ScriptHost::call_handlers(HostTable table, std::string_view event,
                                                   std::optional<std::uint32_t> player, std::span<const JsonValue> args,
                                                   bool* allowed) {
    std::vector<std::string> errors;
    HostParts& host = *parts_;
    auto done = protect(state(), [&](lua_State* L) {
        push_host_table(L, table);
        push_text(L, event);
        if (lua_rawget(L, 1) != LUA_TTABLE) return 0;
        // The player, when given, goes in front: a player and two arguments make a count of 3, at
        // indexes 3 to 5.
        int count = static_cast<int>(args.size()) + (player ? 1 : 0);
        luaL_checkstack(L, count + 2, "too many arguments");
        int first = lua_gettop(L) + 1;
        if (player) lua_pushinteger(L, *player);
        for (const JsonValue& arg : args)
            json_to_lua(L, arg);
        // One turn covers the whole loop, so the handlers of an event share a single budget.
        Turn turn(host.vm.clock());
        for (lua_Integer i = 1; lua_rawgeti(L, 2, i) != LUA_TNIL; ++i) {
            for (int k = 0; k < count; ++k)
                lua_pushvalue(L, first + k);
            auto called = host.vm.call(count, 1);
            if (!called) {
                // A failed handler is noted and the next still runs. There is no result to pop in
                // this case.
                errors.push_back(std::string(event) + ": " + called.error());
                continue;
            }
            // Only a real false refuses. Nil, no result or another type leaves the answer alone,
            // and a later true does not take a refusal back.
            if (allowed != nullptr && lua_type(L, -1) == LUA_TBOOLEAN && !lua_toboolean(L, -1)) *allowed = false;
            lua_pop(L, 1);
        }
        return 0;
    });
    if (!done) return {std::move(done).error()};
    return errors;
}

std::vector<std::string> ScriptHost::dispatch(std::string_view event, std::span<const JsonValue> args) {
    return call_handlers(HostTable::handlers, event, std::nullopt, args, nullptr);
}

AskResult ScriptHost::dispatch_ask(std::string_view event, std::span<const JsonValue> args) {
    AskResult result;
    result.errors = call_handlers(HostTable::handlers, event, std::nullopt, args, &result.allowed);
    return result;
}

std::vector<std::string> ScriptHost::deliver_event(std::string_view event, std::optional<std::uint32_t> player,
                                                   std::span<const JsonValue> args) {
    return call_handlers(HostTable::net_handlers, event, player, args, nullptr);
}

bool ScriptHost::listens(std::string_view event) { return has_handlers(HostTable::handlers, event); }

bool ScriptHost::listens_net(std::string_view event) { return has_handlers(HostTable::net_handlers, event); }

// A failure inside protect, such as running out of memory, reads as no handlers.
bool ScriptHost::has_handlers(HostTable table, std::string_view event) {
    bool found = false;
    (void)protect(state(), [&](lua_State* L) {
        push_host_table(L, table);
        push_text(L, event);
        found = lua_rawget(L, 1) == LUA_TTABLE;
        return 0;
    });
    return found;
}

// `key` is a slot in the registry. An empty slot is a success with nothing called, while a value
// that isn't a function is an error.
Result<void> ScriptHost::call_area(int key, std::span<const JsonValue> args) {
    Result<void> called;
    HostParts& host = *parts_;
    auto done = protect(state(), [&](lua_State* L) {
        int type = lua_rawgeti(L, LUA_REGISTRYINDEX, key);
        if (type == LUA_TNIL) return 0;
        if (type != LUA_TFUNCTION) {
            called = Err{"the area callback is not a function"};
            return 0;
        }
        luaL_checkstack(L, static_cast<int>(args.size()) + 2, "too many arguments");
        for (const JsonValue& arg : args)
            json_to_lua(L, arg);
        Turn turn(host.vm.clock());
        called = host.vm.call(static_cast<int>(args.size()), 0);
        return 0;
    });
    // `done` tells of failures while preparing the call, `called` of those in the callback itself.
    if (!done) return done;
    return called;
}

// The command's function gets three arguments: the source, a table of the words counted from 1,
// and the whole line. An unknown name returns the outcome with its initial status.
CommandOutcome ScriptHost::run_command(std::string_view name, std::uint32_t source, std::span<const std::string> words,
                                       std::string_view line) {
    CommandOutcome outcome;
    HostParts& host = *parts_;
    auto done = protect(state(), [&](lua_State* L) {
        push_host_table(L, HostTable::commands);
        push_text(L, name);
        if (lua_rawget(L, 1) != LUA_TTABLE) return 0;
        // Set before the call, and replaced below if the call fails.
        outcome.status = CommandOutcome::Status::done;
        Turn turn(host.vm.clock());
        lua_getfield(L, 2, "fn");
        lua_pushinteger(L, source);
        lua_createtable(L, static_cast<int>(words.size()), 0);
        lua_Integer i = 0;
        for (const std::string& word : words) {
            push_text(L, word);
            lua_rawseti(L, -2, ++i);
        }
        push_text(L, line);
        if (auto called = host.vm.call(3, 0); !called) {
            outcome.status = CommandOutcome::Status::failed;
            outcome.error = std::move(called).error();
        }
        return 0;
    });
    if (!done) return {CommandOutcome::Status::failed, std::move(done).error()};
    return outcome;
}

std::vector<CommandInfo> ScriptHost::commands() {
    std::vector<CommandInfo> list;
    (void)protect(state(), [&](lua_State* L) {
        push_host_table(L, HostTable::commands);
        lua_pushnil(L);
        while (lua_next(L, 1) != 0) {
            // Types are tested before the key is read, since turning a number key into a string in
            // place would confuse lua_next. The value is popped after each step and the key stays
            // for the next.
            if (lua_type(L, -2) == LUA_TSTRING && lua_type(L, -1) == LUA_TTABLE)
                list.push_back(read_command_options(L, std::string(string_at(L, -2))));
            lua_pop(L, 1);
        }
        return 0;
    });
    // lua_next gives no fixed order, so sorting by name keeps the listing stable.
    std::sort(list.begin(), list.end(), [](const CommandInfo& a, const CommandInfo& b) { return a.name < b.name; });
    return list;
}

// Builds and sorts the full list on each call, then takes the one entry.
std::optional<CommandInfo> ScriptHost::command_info(std::string_view name) {
    for (CommandInfo& info : commands())
        if (info.name == name) return std::move(info);
    return std::nullopt;
}

// Returns the errors reported since the last pass, followed by those of the callbacks run now.
std::vector<std::string> ScriptHost::run_timers() {
    HostParts& host = *parts_;
    std::vector<std::string> out = std::move(host.pending_errors);
    host.pending_errors.clear();
    // Read once, so all timers of the pass share one time. A repeating timer counts from here and
    // not from when it was due: due at 5.0 with an interval of 1, run at 5.3, it is next due at
    // 6.3.
    double pass = host.seconds();
    // Taken out before any runs, so a timer made in the pass waits for the next.
    std::vector<TimerQueue::Entry> due = host.timers.take_due(pass);
    if (due.empty()) return out;
    // How many due entries need no return to the queue if the protected call breaks off.
    std::size_t settled = 0;
    auto done = protect(state(), [&](lua_State* L) {
        push_host_table(L, HostTable::timers);
        // The due timers' tables, held so that one cleared by an earlier callback still runs.
        lua_createtable(L, static_cast<int>(due.size()), 0);
        for (std::size_t i = 0; i < due.size(); ++i) {
            if (lua_rawgeti(L, 1, due[i].id) == LUA_TTABLE)
                lua_rawseti(L, 2, static_cast<lua_Integer>(i) + 1);
            else
                lua_pop(L, 1);
        }
        for (std::size_t i = 0; i < due.size(); ++i) {
            std::int64_t id = due[i].id;
            // The timer's table was already gone when the pass began, so there is nothing to run.
            if (lua_rawgeti(L, 2, static_cast<lua_Integer>(i) + 1) != LUA_TTABLE) {
                lua_pop(L, 1);
                settled = i + 1;
                continue;
            }
            lua_getfield(L, -1, "every");
            double every = lua_type(L, -1) == LUA_TNUMBER ? lua_tonumber(L, -1) : 0;
            lua_pop(L, 1);
            // A repeating timer is queued again before its callback runs, so an error in the
            // callback doesn't end it.
            if (every > 0) {
                double next = pass + every;
                lua_pushnumber(L, next);
                lua_setfield(L, -2, "at");
                // An earlier callback of this pass may have cleared the timer. It still runs this
                // once but is not queued again.
                bool cleared = lua_rawgeti(L, 1, id) != LUA_TTABLE;
                lua_pop(L, 1);
                if (!cleared) host.timers.push({next, id});
            } else {
                // A single timer is removed before its callback, so it is gone even if the
                // callback fails.
                remove_timer(L, id);
            }
            // Counted before the call, so a timer whose callback has started is never put back.
            // With three due and a break during the second, this is 2 and only the third returns
            // to the queue.
            settled = i + 1;
            // Opened inside the loop, so each timer gets its own budget unless an outer turn is
            // already running.
            Turn turn(host.vm.clock());
            lua_getfield(L, -1, "fn");
            if (auto called = host.vm.call(0, 0); !called) out.push_back(std::move(called).error());
            lua_pop(L, 1);
        }
        return 0;
    });
    if (!done) {
        // The timers not yet run are due again at the next pass.
        for (std::size_t i = settled; i < due.size(); ++i)
            host.timers.push(due[i]);
        out.push_back(std::move(done).error());
    }
    return out;
}

// The translator is given the chunk name without its leading '@', so file main.lua of resource
// cars is named cars/main.lua there.
Result<void> ScriptHost::run_chunk(std::string_view source, std::string_view file) {
    std::string chunk = chunk_name(parts_->name, file);
    auto text = luau_to_lua(source, std::string_view(chunk).substr(1));
    if (!text) return Err{std::move(text).error()};
    return run_lua(*text, chunk);
}

// The source goes through prepare_source first, and the backquote step works on its result.
Result<void> ScriptHost::run_fivem_script(std::string_view source, std::string_view file) {
    std::string chunk = chunk_name(parts_->name, file);
    auto text = interpolate_backquotes(fivem::prepare_source(source).text, std::string_view(chunk).substr(1));
    if (!text) return Err{std::move(text).error()};
    return run_lua(*text, chunk);
}

Result<void> ScriptHost::run_lua(std::string_view text, const std::string& chunk) {
    Result<void> ran;
    HostParts& host = *parts_;
    auto done = protect(state(), [&](lua_State* L) {
        push_host_table(L, HostTable::api);
        ran = host.vm.load(text, chunk, 1);
        if (!ran) return 0;
        // Opened after the load, so compiling the text is not charged to the script's budget.
        Turn turn(host.vm.clock());
        ran = host.vm.call(0, 0);
        return 0;
    });
    if (!done) return done;
    return ran;
}

Result<void> ScriptHost::register_closure(std::string_view space, std::string_view name, NativeClosure closure) {
    return protect(state(), [&](lua_State* L) {
        // An empty space puts the function straight into the API table; otherwise it goes into
        // that namespace, made if needed.
        if (space.empty())
            push_host_table(L, HostTable::api);
        else
            push_api_table(L, space);
        int table = lua_gettop(L);
        push_gc_metatable(L, &kClosureMeta, drop_closure);
        int meta = lua_gettop(L);
        // Made before the closure moves in, and given its __gc only after: a
        // memory error on the way leaves nothing half made.
        void* place = lua_newuserdatauv(L, sizeof(NativeClosure), 0);
        new (place) NativeClosure(std::move(closure));
        lua_pushvalue(L, meta);
        lua_setmetatable(L, -2);
        // The userdata becomes upvalue 1, where call_closure finds it. It lives as long as the Lua
        // function, and its __gc then destroys the closure.
        lua_pushcclosure(L, call_closure, 1);
        push_text(L, name);
        // Puts the name below the function, the key and value order lua_rawset expects.
        lua_insert(L, -2);
        lua_rawset(L, table);
        return 0;
    });
}

// Written raw into the API table and not into the globals behind it, so it hides a global of the
// same name.
Result<void> ScriptHost::set_global_text(std::string_view name, std::string_view text) {
    return protect(state(), [&](lua_State* L) {
        push_host_table(L, HostTable::api);
        push_text(L, name);
        push_text(L, text);
        lua_rawset(L, 1);
        return 0;
    });
}

Result<void> ScriptHost::set_global_bool(std::string_view name, bool value) {
    return protect(state(), [&](lua_State* L) {
        push_host_table(L, HostTable::api);
        push_text(L, name);
        lua_pushboolean(L, value);
        lua_rawset(L, 1);
        return 0;
    });
}

void ScriptHost::report(std::string text) { parts_->report(std::move(text)); }

std::string chunk_name(std::string_view resource, std::string_view file) {
    std::string name = "@";
    name += resource;
    name += '/';
    name += file;
    return name;
}

// Adds to the db namespace if it exists, so functions registered there earlier stay.
Result<void> register_db_budget(ScriptHost& host) {
    return protect(host.state(), [](lua_State* L) {
        push_api_table(L, "db");
        lua_pushcfunction(L, native<db_budget>);
        lua_setfield(L, -2, "_budget");
        return 0;
    });
}

// Calls the callback with two values: the answer and nil, or false or nil and an error text. The
// registry slot is only read here, not released.
Result<void> bind_db_answer(ScriptHost& host, int callback, const DbDelivery& answer) {
    Result<void> called;
    HostParts& parts = host_parts(host.state());
    auto done = protect(host.state(), [&](lua_State* L) {
        lua_rawgeti(L, LUA_REGISTRYINDEX, callback);
        auto push_failure = [&](std::string_view text) {
            if (answer.false_on_failure)
                lua_pushboolean(L, false);
            else
                lua_pushnil(L);
            push_text(L, text);
        };
        auto push_value = [&](lua_State* L) {
            answer.push(L);
            return 1;
        };
        if (!answer.push) {
            push_failure(answer.error);
        } else if (protect(L, push_value, 1)) {
            lua_pushnil(L);
        } else {
            if (answer.shape) std::fprintf(stderr, "database %s: answer exceeds VM memory\n", parts.name.c_str());
            push_failure("answer exceeds VM memory");
        }
        // Opened after the conversion, so the time spent building the answer isn't charged to the
        // callback.
        Turn turn(parts.vm.clock());
        called = parts.vm.call(2, 0);
        return 0;
    });
    if (!done) return done;
    return called;
}

// The length limit applies to the message and to each traceback line separately, so a long message
// can't push the traceback out.
std::string log_text(std::string_view text) {
    std::string out;
    std::size_t traceback = text.find("\nstack traceback:\n");
    norv_net::text::append_outside(out, text.substr(0, traceback), kLogTextChars);
    if (traceback == std::string_view::npos) return out;
    // Skips only the newline, so the "stack traceback:" heading is handled as the first line.
    std::string_view rest = text.substr(traceback + 1);
    while (!rest.empty()) {
        std::size_t end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        // Lua indents its traceback lines with a tab. It is taken off here because one is added to
        // each line below, the heading included.
        if (!line.empty() && line.front() == '\t') line.remove_prefix(1);
        out += "\n\t";
        norv_net::text::append_outside(out, line, kLogTextChars);
        rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    return out;
}

}  // namespace tavo::script
