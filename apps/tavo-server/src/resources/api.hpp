#pragma once

// The server API of a resource's scripts: the players, the world, events for
// players and for other resources, console lines and the command list,
// registered into the resource's host in one fixed order. Every function runs
// on the resources thread and borrows what it holds for the length of a call.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/result.hpp"
#include "proto/json_value.hpp"
#include "script/host.hpp"
#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "server/objects.hpp"
#include "weather/cycle.hpp"

namespace tavo::resources {

using norv_net::Result;
using norv_net::proto::JsonValue;

// Work a script sent to other resources or to the console; it runs after the turn that sent it.
struct Outgoing {
    // To the `on` handlers of every running resource, the sender's included.
    struct Emit {
        std::string name;
        std::vector<JsonValue> args;
    };
    // To every running resource but the one named `sender`.
    struct Others {
        std::string sender;
        std::string name;
        std::vector<JsonValue> args;
    };
    // A resources console line, logged with the resource that sent it.
    struct Execute {
        std::string resource;
        std::string line;
    };
    std::variant<Emit, Others, Execute> item;
};

// The queue every resource's functions fill and the resources thread empties.
// What it holds lives outside every script state's memory cap, so it holds at
// most kQueuedBytes of names and converted values in all.
class OutgoingQueue {
public:
    static constexpr std::size_t kQueuedBytes = std::size_t{64} << 20;

    // Refused with "too much queued for other resources" past the bound.
    Result<void> push(Outgoing item);
    // Everything queued, in order; the queue is left empty.
    std::vector<Outgoing> take();
    bool empty() const { return items_.empty(); }
    std::size_t size() const { return items_.size(); }
    // Keeps the first `count` items: what a build that failed had queued goes with it.
    void truncate(std::size_t count);
    std::size_t bytes() const { return bytes_; }

private:
    std::vector<Outgoing> items_;
    std::size_t bytes_ = 0;
};

// What a value costs the queue: its texts and a node's worth for each value.
std::size_t queued_bytes(const JsonValue& value);

// A command of a running resource, as the command registry lists it: resources
// in name order, each one's commands sorted by name.
struct RegisteredCommand {
    std::string resource;
    script::CommandInfo info;
};
using CommandRegistry = std::vector<RegisteredCommand>;

// What the resources thread owns and the functions borrow.
struct ServerParts {
    norv_net::server::ServerHandle handle;
    std::shared_ptr<const norv_net::server::AdminSet> admins;
    std::shared_ptr<weather::Weather> weather;
    std::shared_ptr<OutgoingQueue> outgoing;
    std::shared_ptr<const CommandRegistry> commands;
};

enum class ManifestKind { toml, fivem };

// One build of a resource. The token marks the cars its `spawn_car` makes; the
// lifecycle releases them (server::release_held_cars) when the build ends.
struct ResourceBuild {
    std::string name;
    ManifestKind kind = ManifestKind::toml;
    norv_net::server::ScriptToken car_token;
};

// A family of functions another module registers, at its step of the order.
using Installer = std::function<Result<void>(script::ScriptHost&)>;
// Each is registered only when the resource meets its step's condition; an
// empty one has nothing to register yet.
struct OtherFamilies {
    Installer voice;       // the resource "voice"
    Installer moderation;  // the resource "moderation"
    Installer chat;        // the resource "chat"
    Installer areas;       // resources of a resource.toml
    Installer db;          // every resource
    Installer store;       // every resource
    Installer weapons;     // the resource "weapons": weapon_list
    Installer fivem;       // converted resources, after __fivem.others
};

// Registers the server API in its order; the first failure ends it with its text.
Result<void> register_server_api(script::ScriptHost& host, const ServerParts& parts, const ResourceBuild& build,
                                 const OtherFamilies& others = {});

// A player as scripts see it, or nothing when no player has the number.
std::optional<JsonValue> script_player(const norv_net::server::ServerHandle& handle, std::uint32_t id);

}  // namespace tavo::resources
