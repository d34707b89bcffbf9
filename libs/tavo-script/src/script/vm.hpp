#pragma once

#include "base/result.hpp"
#include "script/alloc.hpp"
#include "script/turn_clock.hpp"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>

struct lua_State;

namespace tavo::script {

using norv_net::Result;

// One sandboxed Lua state with its memory cap and its turn clock. Every call
// into it that can raise runs inside lua_pcall.
class Vm {
public:
    // `memory`: the cap in bytes (256 MiB for resources, 8 MiB for manifests);
    // `budget`: the time a turn may take.
    static Result<Vm> make(std::uint64_t memory, std::chrono::nanoseconds budget, int hook_period = kHookPeriod);

    lua_State* state() const { return parts_->L; }
    std::uint64_t used_memory() const { return parts_->alloc.used_memory(); }
    TurnClock& clock() { return parts_->clock; }

    // Compiles source text under `chunk_name` ("@res/file.lua"); a binary chunk
    // is refused. Leaves the function on the stack, its _ENV the table at
    // `env`, or the state's writable globals when `env` is 0.
    Result<void> load(std::string_view text, const std::string& chunk_name, int env = 0);

    // Calls the function below the top `nargs` values, under the message handler.
    Result<void> call(int nargs, int nresults);

private:
    struct Parts {
        Parts(std::uint64_t memory, std::chrono::nanoseconds budget, int hook_period)
            : alloc(memory), clock(budget, hook_period) {}
        ~Parts();
        CappedAlloc alloc;
        TurnClock clock;
        TurnClock* clock_link = &clock;
        lua_State* L = nullptr;
    };
    explicit Vm(std::unique_ptr<Parts> parts) : parts_(std::move(parts)) {}
    std::unique_ptr<Parts> parts_;
};

// The text of the error value on top of the stack after a call failed with
// `status`: a memory error reads "out of memory ({})", any other its message.
std::string error_text(lua_State* L, int status);

// The message handler of calls into scripts: a failure raised by a native
// gets the script's traceback at the point of the call; a value that is not a
// string becomes its display text ("(error object is a table value)").
int message_handler(lua_State* L);

// Raises `text` as a native's failure (what message_handler gives a traceback).
[[noreturn]] void raise_native(lua_State* L, std::string_view text);

namespace vm_detail {
// protect_status found no room on the stack.
inline constexpr int kNoStack = -1;
int protect_status(lua_State* L, int (*trampoline)(lua_State*), void* f, int nresults);
std::string take_error(lua_State* L, int status);
// The f a trampoline was called with; the stack is left empty.
void* take_protected(lua_State* L);

template <class F>
int trampoline(lua_State* L) {
    return (*static_cast<F*>(take_protected(L)))(L);
}
}  // namespace vm_detail

// Runs f(L) under lua_pcall and message_handler, so that the Lua calls in it
// may raise (a memory error, a script's failure); f returns how many values it
// leaves, and exactly `nresults` of them stay on the stack after a success.
// Nothing is left after a failure.
template <class F>
Result<void> protect(lua_State* L, F&& f, int nresults = 0) {
    using Fn = std::remove_reference_t<F>;
    int status = vm_detail::protect_status(L, &vm_detail::trampoline<Fn>, &f, nresults);
    if (status != 0) return norv_net::Err{vm_detail::take_error(L, status)};
    return {};
}

}  // namespace tavo::script
