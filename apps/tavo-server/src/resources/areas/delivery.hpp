#pragma once

// The full area pass: the memberships the players' samples give now, set
// against the previous ones, and each change told to the resource that owns
// the area as an "enter" or an "exit" callback.

#include <cstdint>
#include <functional>
#include <set>
#include <vector>

#include "resources/areas/registry.hpp"
#include "script/host.hpp"
#include "server/handle.hpp"
#include "server/players.hpp"

namespace tavo::areas {

struct AreaChange {
    Membership membership;
    std::uint64_t owner = 0;
    bool enter = false;
};

struct PassChanges {
    // Every exit, in the previous map's order, then every enter, in the new map's.
    std::vector<AreaChange> queue;
    // The owners whose resources stop after the pass.
    std::set<std::uint64_t> failed;
};

// Runs the membership pass, puts its map into the registry and gives the
// changes, at most 128 per owner and 2048 in all: an owner past either cap fails.
PassChanges membership_changes(AreaRegistry& registry, const std::vector<norv_net::server::PlayerPose>& samples);

// The script host of the running resource of a generation; none when it stopped or was replaced.
using HostOf = std::function<script::ScriptHost*(std::uint64_t generation)>;

// Calls the owners' callbacks for the changes: an enter only while its player
// is on the same connection and the area still stands at that revision, an
// exit always. Gives the failed owners: those of the pass and those whose callback failed.
std::set<std::uint64_t> deliver(AreaRegistry& registry, const norv_net::server::ServerHandle& handle,
                                PassChanges changes, const HostOf& host_of);

}  // namespace tavo::areas
