#pragma once

// One running resource, as a successful build makes it.

#include <cstddef>
#include <optional>
#include <string>

#include "database/script/resource_db.hpp"
#include "script/host.hpp"
#include "server/objects.hpp"

namespace tavo::resources {

struct Resource {
    script::ScriptHost host;
    // None for a resource built without the database service.
    std::optional<db::ResourceDb> db;
    std::string version;
    std::string description;
    std::size_t server_scripts = 0;
    std::size_t client_scripts = 0;
    // Its client part was offered to the players.
    bool sent = false;
    // Marks the cars its scripts hold.
    norv_net::server::ScriptToken car_token;
};

}  // namespace tavo::resources
