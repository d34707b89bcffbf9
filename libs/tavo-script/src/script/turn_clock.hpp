#pragma once

#include <chrono>
#include <string>

struct lua_State;
struct lua_Debug;

namespace tavo::script {

// The deadline of the turn that runs now. The count hook and the long library
// functions reach it through the state's extra space, which Lua copies into
// every coroutine.
class TurnClock {
public:
    using time_point = std::chrono::steady_clock::time_point;

    // `hook_period`: instructions between two looks at the clock.
    TurnClock(std::chrono::nanoseconds budget, int hook_period);

    bool running() const { return deadline_ != kNoTurn; }
    time_point deadline() const { return deadline_; }
    // Begins a turn, or moves the running turn's deadline.
    void set_deadline(time_point deadline) { deadline_ = deadline; }
    void end_turn() { deadline_ = kNoTurn; }

    // One clock read and a compare, and only while a turn runs.
    bool passed() const { return deadline_ != kNoTurn && std::chrono::steady_clock::now() > deadline_; }

    std::chrono::nanoseconds budget() const { return budget_; }
    int hook_period() const { return hook_period_; }
    // What a script past its deadline fails with.
    const std::string& stop_text() const { return stop_text_; }

private:
    static constexpr time_point kNoTurn = time_point::max();
    time_point deadline_ = kNoTurn;
    std::chrono::nanoseconds budget_;
    int hook_period_;
    std::string stop_text_;
};

// Instructions between two looks at the clock, chosen from bench_interrupt.
inline constexpr int kHookPeriod = 1000;

// The state's clock (every state made by Vm has one).
TurnClock& turn_clock(lua_State* L);

// The count hook: nothing while no turn runs or the deadline is ahead, else
// the script fails where it stands.
void interrupt(lua_State* L, lua_Debug* ar);

// Raises the deadline's failure (no position in front) and re-arms the hook
// to look at every instruction, so a script that catches the failure fails
// again at once, until the turn ends.
[[noreturn]] void stop_turn(lua_State* L);

// Made once per state, so that raising the stop needs no allocation.
void keep_stop_text(lua_State* L);
bool is_stop_text(lua_State* L, int index);

// For library functions that loop in C, where the hook never runs: a look at
// the clock every 1,000 steps.
class TurnSteps {
public:
    explicit TurnSteps(lua_State* L) : L_(L), clock_(turn_clock(L)) {}
    void step() {
        if (++count_ < kEvery) return;
        count_ = 0;
        check();
    }
    void check() {
        if (clock_.passed()) stop_turn(L_);
    }

private:
    static constexpr unsigned kEvery = 1000;
    lua_State* L_;
    const TurnClock& clock_;
    unsigned count_ = 0;
};

}  // namespace tavo::script
