#pragma once

// Players ready in main Free Roam, an admin test over a set of keys, and the
// move requests a game received.

#include <set>
#include <string>

#include "server/access.hpp"
#include "server/admin_moves/moves.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {

class MovesFixture : public test_support::ServerFixture {
protected:
    std::set<std::string> admin_keys;
    AdminTest is_admin = [this](std::string_view key, const std::optional<fluxer::Account>&) {
        return admin_keys.contains(std::string(key));
    };
    std::atomic<std::uint64_t> codes{1};
    AdminMoves moves;
    std::map<std::uint32_t, test_support::FakeGame> games;

    MovesFixture() { moves.codes = &codes; }

    // A player alive in main Free Roam since a second ago, on connection 1000 + n.
    void ready(std::uint32_t n, bool admin = false) {
        games[n] = add_player(n, 0);
        with_lock(handle, [&](ServerState& s) {
            Player& p = s.players.at(n);
            p.connection_id = 1000 + n;
            p.free_roam = true;
            p.alive_since = clock.now() - std::chrono::seconds(1);
            p.last_state = LastState{{float(n), 0, 0}, clock.now()};
            p.state_word = 0x500 + n;
            p.seq = -1;
            p.step_pair_1 = std::pair<std::uint32_t, std::uint32_t>{n, 7};
        });
        if (admin) admin_keys.insert(key_of(n));
    }
    // Every player's last sample arrives now, as a running game's would.
    void refresh() {
        with_lock(handle, [&](ServerState& s) {
            for (auto& [n, p] : s.players)
                p.last_state.at = clock.now();
        });
    }
    CommandSource typed_by(std::uint32_t n) const { return CommandSource{1000 + n, clock.now()}; }

    // The move requests among what the player's game received.
    std::vector<proto::ServerMsg::Event> requests(std::uint32_t n) {
        std::vector<proto::ServerMsg::Event> out;
        for (auto& m : queued(games.at(n)))
            if (auto* e = std::get_if<proto::ServerMsg::Event>(&m.value)) out.push_back(*e);
        return out;
    }
};

}  // namespace norv_net::server
