#pragma once

// What a game joined to a test's game server heard.

#include <functional>
#include <optional>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"

namespace tavo::resources::testing {

// Waits until an event of that kind that fits came, and gives the first, looking through what the game heard so far.
template <class T>
std::optional<T> wait_for(norv_net::client::ClientHandle& handle, std::vector<norv_net::client::ClientEvent>& seen,
                          const std::function<bool(const T&)>& fits = [](const T&) { return true; }) {
    std::optional<T> found;
    norv_net::test_support::GameServer::until([&] {
        for (norv_net::client::ClientEvent& e : handle.events())
            seen.push_back(std::move(e));
        for (const norv_net::client::ClientEvent& e : seen)
            if (const auto* t = std::get_if<T>(&e.value); t && !found && fits(*t)) found = *t;
        return found.has_value();
    });
    return found;
}

}  // namespace tavo::resources::testing
