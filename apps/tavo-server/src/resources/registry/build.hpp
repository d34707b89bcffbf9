#pragma once

// Building a resource: its folder turned into a running resource with its
// script host, its database side and its client bundle. Runs on the
// resources thread; nothing of the resource is seen by players or other
// resources unless every step succeeds.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "base/result.hpp"
#include "database/script/resource_db.hpp"
#include "resources/api.hpp"
#include "resources/areas/registry.hpp"
#include "resources/registry/manifest.hpp"
#include "script/host.hpp"
#include "server/handle.hpp"
#include "server/objects.hpp"

namespace tavo::registry {

// What the resources thread lends every build.
struct BuildContext {
    resources::ServerParts parts;
    norv_net::LogSink log;
    // Gives each built instance its generation and keeps its areas.
    std::shared_ptr<areas::AreaRegistry> areas = std::make_shared<areas::AreaRegistry>();
    // The database service; none gives no `db` table.
    std::optional<db::ServiceLinks> database;
    // The families of the voice, moderation and chat resources; the build
    // fills those that depend on the folder (areas, db, store, weapons).
    resources::OtherFamilies families;
    // Must outlive every host built with it.
    const norv_net::Clock* clock = &norv_net::steady_clock();
};

// A resource that every step of its build passed.
struct Resource {
    std::string name;
    Manifest manifest;
    script::ScriptHost host;
    std::optional<db::ResourceDb> db;
    // Its entry in the area registry, forgotten when the resource goes.
    areas::InstanceHandle instance;
    norv_net::server::ServerHandle server;
    // The cars its scripts spawn are held under it; the lifecycle releases them
    // (server::release_held_cars) when the resource ends.
    norv_net::server::ScriptToken car_token;
    // Whether its bundle went to the game server.
    bool sent = false;
};

// The folder's resource, or the first step's failure as one text; a failure
// takes back what the build had made (queued items, held cars, waiting database requests).
Result<Resource> build_resource(const std::filesystem::path& folder, const std::string& name,
                                const BuildContext& context);

}  // namespace tavo::registry
