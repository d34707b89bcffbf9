// The three-second refresh of the LAN answers on a full server: 2,048 players split over a free-roam and a
// story-mode listing, each listing's players asked for and its reply made anew.
#include <benchmark/benchmark.h>

#include "main/listings.hpp"
#include "run/lan_answers.hpp"
#include "server/access.hpp"
#include "server/state/server_state.hpp"

namespace {

namespace server = norv_net::server;

// Fills the server once, splits the listing in two, then times refreshes that all write into the
// same names, as a running server would. The answers are checked only after the loop, outside the
// timing.
void BM_LanRefresh(benchmark::State& state) {
    server::ServerHandle handle(server::ServerStart{}, [](std::string) {});
    const auto players = static_cast<std::uint32_t>(state.range(0));
    norv_net::server::with_lock(handle, [&](server::ServerState& s) {
        for (std::uint32_t number = 1; number <= players; ++number) {
            server::Player p;
            // Sixty letters and four digits make a key of 64 characters; player 2048 ends in 3048.
            // The length holds up to player 8999.
            p.set_info({number, "player" + std::to_string(number), std::string(60, 'a') + std::to_string(1000 + number),
                        std::nullopt});
            p.joined = true;
            // Every third player is in story mode: 682 of 2,048, which leaves 1,366 in free roam.
            p.story_mode = number % 3 == 0;
            // The key is read from the player here, so this must come before the move on the next
            // line.
            s.numbers[p.info().key] = number;
            s.players[number] = std::move(p);
        }
    });
    auto key = norv_net::identity::generate(), story_key = norv_net::identity::generate();
    if (!key || !story_key) {
        state.SkipWithError("no key");
        return;
    }
    norv_net::proto::ListingInfo fields;
    fields.name = "A home server with a long enough name";
    fields.description = "Races every evening";
    fields.tags = {"race", "pvp"};
    fields.max_players = 4096;
    fields.fingerprint = std::string(64, 'f');
    fields.version = 11;
    const auto listings = tavo::main::split_listings_by_mode(*key, fields, *story_key);
    server::NearbyNames names;
    for (auto _ : state)
        tavo::main::refresh_lan_answers(names, listings, handle, 30120);
    // Two answers must remain however many refreshes ran, so this also catches answers that pile
    // up.
    if (names.matches("*").size() != 2) state.SkipWithError("a listing got no answer");
}
BENCHMARK(BM_LanRefresh)->Arg(2048)->Unit(benchmark::kMicrosecond);

}  // namespace
