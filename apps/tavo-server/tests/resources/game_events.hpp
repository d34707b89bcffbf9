#pragma once

// What a game joined to a test's game server heard.

#include <optional>
#include <vector>

#include "client/handle.hpp"
#include "game_server.hpp"

namespace tavo::resources::testing {

// Waits until an event of that kind came, and gives the first.
template <class T>
std::optional<T> wait_for(norv_net::client::ClientHandle& handle, std::vector<norv_net::client::ClientEvent>& seen) {
    std::optional<T> found;
    norv_net::test_support::GameServer::until([&] {
        for (norv_net::client::ClientEvent& e : handle.events())
            seen.push_back(std::move(e));
        for (const norv_net::client::ClientEvent& e : seen)
            if (const auto* t = std::get_if<T>(&e.value); t && !found) found = *t;
        return found.has_value();
    });
    return found;
}

}  // namespace tavo::resources::testing
