#pragma once

// One resource's script state and what the server keeps beside it: the API
// table every chunk runs in, the handlers, commands and timers the core API
// registers, and the entries through which the server calls into the scripts.
// No entry raises: every script failure comes back as text.

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "base/result.hpp"
#include "proto/json_value.hpp"
#include "script/native.hpp"
#include "script/timer_queue.hpp"
#include "script/vm.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

struct lua_State;

namespace tavo::script {

using norv_net::proto::JsonValue;

struct ScriptLimits {
    std::uint64_t memory;
    std::chrono::nanoseconds budget;
};

// What every resource gets.
inline constexpr ScriptLimits kScriptLimits{268435456, std::chrono::milliseconds(500)};
// What a FiveM manifest is run with: it only lists files.
inline constexpr ScriptLimits kManifestLimits{8388608, std::chrono::milliseconds(200)};

// A command as its resource registered it.
struct CommandInfo {
    std::string name;
    std::string help;
    std::string usage;
    bool restricted = false;
    std::vector<std::string> details;
    std::vector<std::vector<std::string>> complete;

    bool operator==(const CommandInfo&) const = default;
};

struct AskResult {
    bool allowed = true;
    std::vector<std::string> errors;
};

struct CommandOutcome {
    enum class Status { not_found, done, failed };
    Status status = Status::not_found;
    std::string error;  // when failed
};

// A database answer on its way to the callback that asked for it.
struct DbDelivery {
    // Leaves the answer's value on the stack; it may raise the VM's memory
    // error. Empty when the answer is the failure `error`.
    std::function<void(lua_State*)> push;
    std::string error;
    // The answer's shape flag: also whether an answer too large for the VM is
    // reported on standard error.
    bool shape = false;
    // What stands first beside a failure: false, else nil.
    bool false_on_failure = false;
};

// What the API functions of a host reach through its state.
struct HostParts {
    std::string name;
    ScriptLimits limits;
    const norv_net::Clock* clock;
    norv_net::Clock::time_point start;
    norv_net::LogSink log;
    std::uint64_t next_timer_id = 1;
    TimerQueue timers;
    std::vector<std::string> pending_errors;
    Vm vm;

    // Seconds since the host was made: `now` and the timers.
    double seconds() const;
    // Keeps a failure for the next run_timers; the 65th and later unreported ones are dropped.
    void report(std::string text);
};

// The host of the state the running native was called in.
HostParts& host_parts(lua_State* L);

// The tables a host keeps in its state's registry.
enum class HostTable { api, handlers, net_handlers, commands, timers };
void push_host_table(lua_State* L, HostTable table);

// Takes the timer `id` out of the timers table, when it is there.
void remove_timer(lua_State* L, std::int64_t id);

class ScriptHost {
public:
    // `clock` must outlive the host; `now` and the timers read it, the turns'
    // deadlines are on the steady clock.
    static Result<ScriptHost> make(std::string name, ScriptLimits limits, norv_net::LogSink log,
                                   const norv_net::Clock& clock = norv_net::steady_clock());

    // A host made as make makes one, named "fxmanifest", with kManifestLimits;
    // its log goes nowhere, since a manifest reaches no API function.
    static Result<ScriptHost> manifest_env();

    const std::string& name() const { return parts_->name; }
    lua_State* state() const { return parts_->vm.state(); }
    TurnClock& clock() { return parts_->vm.clock(); }
    std::uint64_t used_memory() const { return parts_->vm.used_memory(); }

    // Leaves on the stack the table stored in the API table under `name`,
    // made there empty when that entry is missing or is not a table.
    Result<void> api_table(std::string_view name);

    // One turn for all handlers of `on`; each failing handler gives "{event}: {error}".
    std::vector<std::string> dispatch(std::string_view event, std::span<const JsonValue> args);
    // As dispatch; a handler whose first result is false (not nil) disallows.
    AskResult dispatch_ask(std::string_view event, std::span<const JsonValue> args);
    // The handlers of `net.on`, with the player's number first when there is one.
    std::vector<std::string> deliver_event(std::string_view event, std::optional<std::uint32_t> player,
                                           std::span<const JsonValue> args);
    bool listens(std::string_view event);
    bool listens_net(std::string_view event);
    // Calls the function in the registry under `key` (a luaL_ref); none there runs nothing.
    Result<void> call_area(int key, std::span<const JsonValue> args);

    CommandOutcome run_command(std::string_view name, std::uint32_t source, std::span<const std::string> words,
                               std::string_view line);
    // Sorted by name, byte by byte.
    std::vector<CommandInfo> commands();
    std::optional<CommandInfo> command_info(std::string_view name);

    // The reported errors, then the due timers' failures, each timer in a turn of its own.
    std::vector<std::string> run_timers();
    // Compiles `source` (Luau, never a binary chunk) as "@{name}/{file}" and runs it in the API table.
    Result<void> run_chunk(std::string_view source, std::string_view file);
    // As run_chunk for a FiveM script: the FiveM forms rewritten first
    // (fivem::prepare_source), then only its backquoted strings read as Luau reads them.
    Result<void> run_fivem_script(std::string_view source, std::string_view file);
    // Stores `fn` as a script function in the API table (`space` empty) or in
    // the namespace table `space`; a later one under the same name replaces
    // it. The function keeps fn until the state collects it. fn is as
    // native_closure takes it.
    template <class F>
    Result<void> register_fn(std::string_view space, std::string_view name, F fn) {
        return register_closure(space, name, native_closure(std::move(fn)));
    }
    Result<void> register_closure(std::string_view space, std::string_view name, NativeClosure closure);
    Result<void> set_global_text(std::string_view name, std::string_view text);
    Result<void> set_global_bool(std::string_view name, bool value);

    // Keeps a failure for the next run_timers; the 65th and later unreported ones are dropped.
    void report(std::string text);

private:
    explicit ScriptHost(std::unique_ptr<HostParts> parts) : parts_(std::move(parts)) {}
    std::vector<std::string> call_handlers(HostTable table, std::string_view event, std::optional<std::uint32_t> player,
                                           std::span<const JsonValue> args, bool* allowed);
    bool has_handlers(HostTable table, std::string_view event);
    // Runs Lua 5.4 text as the chunk `chunk` in the API table.
    Result<void> run_lua(std::string_view text, const std::string& chunk);
    std::unique_ptr<HostParts> parts_;
};

// "@{resource}/{file}".
std::string chunk_name(std::string_view resource, std::string_view file);

// Puts `db._budget` into the API table: called in a turn, it gives a function
// that caps a later turn at what was left of this one.
Result<void> register_db_budget(ScriptHost& host);

// Calls the registry function `callback` with the answer's value and nil, or
// the failure value and the failure's text, in a turn.
Result<void> bind_db_answer(ScriptHost& host, int callback, const DbDelivery& answer);

// A turn: begun on construction when none runs, ended with the object. An
// entry reached from running script code runs in the turn already running.
class Turn {
public:
    explicit Turn(TurnClock& clock);
    ~Turn();
    Turn(const Turn&) = delete;
    Turn& operator=(const Turn&) = delete;

private:
    TurnClock& clock_;
    bool began_;
};

// How much of a script's text a log line keeps, in characters.
inline constexpr std::size_t kLogTextChars = 16384;

// Script text as it may stand in a log line: control characters escaped and
// cut at 16 KiB; a traceback the host appended stays as lines that begin with a tab.
std::string log_text(std::string_view text);

}  // namespace tavo::script
