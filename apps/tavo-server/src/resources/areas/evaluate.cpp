/*
 * Clears out areas tied to departed players and sends the place pages, on a timer kept in the
 * caller's PlacePass. That state also remembers the page each connection accepted, so a connection
 * already served costs no further send.
 */
#include "resources/areas/evaluate.hpp"

#include <chrono>
#include <set>
#include <tuple>

#include "server/resources.hpp"

namespace tavo::areas {

namespace {

namespace server = norv_net::server;

constexpr auto kEvery = std::chrono::milliseconds(500);
constexpr int kSends = 64;

}  // namespace

// Id, zone and connection must match together; an empty sample list therefore drops every
// player-scoped area.
void drop_gone_players(AreaRegistry& registry, const std::vector<server::PlayerPose>& samples) {
    std::set<std::tuple<std::uint32_t, std::uint32_t, Identity>> present;
    for (const server::PlayerPose& pose : samples)
        present.emplace(pose.id, pose.zone, identity_of(pose));
    registry.drop_areas_if([&](const AreaRecord& area) {
        const auto* player = std::get_if<AreaScope::Player>(&area.scope.value);
        return player && !present.contains({player->player, player->zone, player->identity});
    });
}

void evaluate(PlacePass& pass, const server::ServerHandle& handle, AreaRegistry& registry,
              norv_net::Clock::time_point now) {
    if (pass.last_run && now - *pass.last_run < kEvery) return;
    // Set before the work, so a run cut short by the send cap also waits the full interval.
    pass.last_run = now;
    std::vector<server::PlayerPose> samples = server::zone_players(handle);
    drop_gone_players(registry, samples);

    std::set<std::pair<std::uint32_t, Identity>> present;
    for (const server::PlayerPose& pose : samples)
        present.emplace(pose.id, identity_of(pose));
    // Forgetting closed connections makes a returning player get a page again and keeps the map
    // from growing.
    std::erase_if(pass.last_page, [&](const auto& page) { return !present.contains(page.first); });

    int sends = 0;
    for (const server::PlayerPose& pose : samples) {
        if (!server::takes_pages(pose)) continue;
        const std::vector<norv_net::proto::Place> page;
        const auto key = std::make_pair(pose.id, identity_of(pose));
        if (auto last = pass.last_page.find(key); last != pass.last_page.end() && last->second == page) continue;
        if (sends == kSends) return;
        ++sends;
        // A refused page is not recorded, so a later run tries again, though the attempt used up
        // one send.
        if (server::set_places(handle, pose, page)) pass.last_page[key] = page;
    }
}

}  // namespace tavo::areas
