#pragma once

// The state behind a ServerHandle, for the game server's own code (the
// operations, the sessions, the relay) and its tests: the program and the
// scripts go through the operations and never include this.

#include <type_traits>
#include <utility>

#include "server/handle.hpp"
#include "server/state/lock.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

struct HandleAccess {
    static GuardedState& state(const ServerHandle& handle) { return *handle.state_; }
};

// Takes the lock. A state left by a failed section is used as it is.
inline Locked lock(const ServerHandle& handle) { return Locked(HandleAccess::state(handle)); }

// Runs `f` on the locked state and returns its result; see run_locked.
template <class F>
auto with_lock(const ServerHandle& handle, F&& f) noexcept -> std::invoke_result_t<F&, ServerState&> {
    return run_locked(HandleAccess::state(handle), handle.log(), std::forward<F>(f));
}

// Whether a locked section ever ended in an exception.
inline bool poisoned(const ServerHandle& handle) { return HandleAccess::state(handle).poisoned(); }
// How often and how long the lock was held, for the load figures.
inline GuardedState::Held lock_held(const ServerHandle& handle) { return HandleAccess::state(handle).held(); }

}  // namespace norv_net::server
