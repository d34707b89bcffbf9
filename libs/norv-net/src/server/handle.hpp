#pragma once

// The handle through which every actor reaches the one server state: sessions,
// the object registry, the run loop, the console and the resources thread.
// Handle operations take the state lock themselves and must not be called
// while it is held; ServerState's own functions need it held, and only a
// Locked guard reaches them, so code under the lock has no handle to call back
// into.

#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "proto/server_msg.hpp"
#include "server/state/lock.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

class ResourcesHook;

class ServerHandle {
public:
    // The state is made once by the run loop; `clock` must outlive every handle.
    ServerHandle(ServerState state, LogSink log, const Clock& clock = steady_clock());

    // Takes the lock. A state left by a failed section is used as it is.
    Locked lock() const { return Locked(*state_); }

    // Runs `f` on the locked state and returns its result. An exception from `f`
    // never leaves the locked section: the state is marked, the lock released,
    // the failure logged, and the result is a default value (nothing to do).
    template <class F>
    auto with_lock(F&& f) const noexcept -> std::invoke_result_t<F&, ServerState&>;

    const LogSink& log() const { return log_; }
    const Clock& clock() const { return *clock_; }
    bool poisoned() const { return state_->poisoned(); }
    GuardedState::Held lock_held() const { return state_->held(); }

    // A shared reference to the installed hook, taken under the lock and used without it.
    std::shared_ptr<ResourcesHook> hook() const;
    void set_hook(std::shared_ptr<ResourcesHook> hook) const;

    // True when the message was queued on that player's channel; false when no
    // record has the number or its pump has ended.
    bool send_to(std::uint32_t number, const proto::ServerMsg& msg) const;
    // Queues a copy for every player, joined or not, in number order.
    void broadcast(const proto::ServerMsg& msg) const;
    // A notice to one player; false when no player has the number.
    bool notice(std::uint32_t number, std::string text) const;

    // Every joined player in number order, connected or not: one still being
    // welcomed is left out, one whose connection just closed stays until it leaves.
    std::vector<proto::PlayerInfo> player_list() const;
    // The account the player signed in with; none without one or without the player.
    std::optional<fluxer::Account> fluxer_account(std::uint32_t number) const;

    // Stores new join rules and gives their status line.
    std::string set_rules(Rules rules) const;
    std::string welcome_status() const;
    // Forgets the alive tracking of every player holding the key.
    void reset_alive_since(std::string_view key) const;

private:
    std::shared_ptr<GuardedState> state_;
    LogSink log_;
    const Clock* clock_;
};

// The status line of join rules: "welcome: on; name_filter: off (3 words)".
std::string rules_status(const Rules& rules);

template <class F>
auto ServerHandle::with_lock(F&& f) const noexcept -> std::invoke_result_t<F&, ServerState&> {
    using R = std::invoke_result_t<F&, ServerState&>;
    std::string failure;
    try {
        Locked held = lock();
        try {
            return f(*held);
        } catch (const std::exception& e) {
            held.poison();
            failure = e.what();
        } catch (...) {
            held.poison();
            failure = "an unknown exception";
        }
    } catch (...) {
        failure = "an exception while the lock was released";
    }
    try {
        log_("a change of the server state failed and was left as it stood: " + failure);
    } catch (...) {
    }
    if constexpr (!std::is_void_v<R>) return R{};
}

}  // namespace norv_net::server
