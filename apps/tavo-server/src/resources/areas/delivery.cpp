/*
 * Compares the new membership map with the previous one and tells the owning scripts what changed.
 * The registry already holds the new map when the callbacks run, and each change is checked again
 * just before its call, since an earlier callback may have altered the areas.
 */
#include "resources/areas/delivery.hpp"

#include <map>
#include <string>
#include <utility>

#include "proto/json_value.hpp"
#include "resources/areas/cells.hpp"

namespace tavo::areas {

namespace {

namespace server = norv_net::server;
using norv_net::proto::JsonValue;

constexpr std::uint32_t kPerOwner = 128;
constexpr std::size_t kPerPass = 2048;

}  // namespace

PassChanges membership_changes(AreaRegistry& registry, const std::vector<server::PlayerPose>& samples) {
    CellsPass now = cells(registry, samples);
    // Passes a copy, because the loops below still read the new map.
    Memberships before = registry.swap_memberships(now.memberships);
    PassChanges changes{{}, std::move(now.failed)};
    std::map<std::uint64_t, std::uint32_t> per_owner;
    auto queue = [&](const Membership& m, std::uint64_t owner, bool enter) {
        std::uint32_t& count = per_owner[owner];
        if (count > kPerOwner - 1 || changes.queue.size() > kPerPass - 1) {
            changes.failed.insert(owner);
            return;
        }
        ++count;
        changes.queue.push_back({m, owner, enter});
    };
    // A moved area has a new revision, so a player inside throughout gets an exit for the old key
    // and an enter for the new one.
    for (const auto& [m, owner] : before)
        if (!now.memberships.contains(m)) queue(m, owner, false);
    for (const auto& [m, owner] : now.memberships)
        if (!before.contains(m)) queue(m, owner, true);
    return changes;
}

std::set<std::uint64_t> deliver(AreaRegistry& registry, const server::ServerHandle& handle, PassChanges changes,
                                const HostOf& host_of) {
    std::set<std::uint64_t>& failed = changes.failed;
    for (const AreaChange& change : changes.queue) {
        // After one failed callback the owner's remaining changes are skipped.
        if (failed.contains(change.owner)) continue;
        script::ScriptHost* host = host_of(change.owner);
        const InstanceEntry* entry = registry.instance(change.owner);
        if (!host || !entry) continue;
        const Membership& m = change.membership;
        auto pose = server::player_pose(handle, m.player);
        // The same player id on a new connection counts as absent.
        const bool present = pose && identity_of(*pose) == m.identity;
        std::vector<JsonValue> args{JsonValue(m.handle), JsonValue(m.player)};
        if (change.enter) {
            auto own = registry.find_own(change.owner, m.handle);
            if (!present || !own || own->revision != m.revision) continue;
        } else {
            // The first reason also covers an area that was moved or removed while its player
            // stayed connected.
            args.emplace_back(present ? "outside_or_changed" : "view_invalidated");
        }
        if (!host->call_area(change.enter ? entry->enter : entry->exit, args)) failed.insert(change.owner);
    }
    // The name is a reference, so without the move the set would be copied.
    return std::move(failed);
}

}  // namespace tavo::areas
