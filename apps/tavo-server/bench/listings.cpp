// The three-second refresh's reading of the players: with a story-mode
// listing each of 2,048 players is looked up for both listings' records.

#include <benchmark/benchmark.h>

#include "main/listings.hpp"
#include "server/access.hpp"

namespace tavo::main {
namespace {

namespace server = norv_net::server;

// Fills the server once and times only the making of the records, one per listing, with nothing
// sent or stored.
void BM_RefreshPlayers(benchmark::State& state) {
    const auto players = static_cast<std::uint32_t>(state.range(0));
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    with_lock(handle, [&](server::ServerState& s) {
        for (std::uint32_t n = 1; n <= players; ++n) {
            server::Player p;
            // All players share one key here; they stay apart by their number, which is the key of
            // the players map.
            p.set_info({n, "player " + std::to_string(n), std::string(64, 'a'), std::nullopt});
            p.joined = true;
            p.story_mode = n % 3 == 0;
            s.players.emplace(n, std::move(p));
        }
    });
    norv_net::proto::ListingInfo fields;
    fields.name = "Home";
    fields.max_players = players;
    auto key = *norv_net::identity::generate();
    // One key serves for both listings, since only the reading of the players is timed.
    const auto listings = split_listings_by_mode(key, fields, key);
    for (auto _ : state) {
        for (const Listing& listing : listings) {
            auto record = with_players(listing, handle);
            benchmark::DoNotOptimize(record);
        }
    }
    // An item is a player, not a lookup: one pass counts 2,048 even though it goes through every
    // listing.
    state.SetItemsProcessed(std::int64_t(state.iterations()) * players);
}
BENCHMARK(BM_RefreshPlayers)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace tavo::main
