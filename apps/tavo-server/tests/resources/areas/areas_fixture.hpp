#pragma once

// An area registry on the test clock over a server state with players on
// fake connections, and the poses the area passes take from it.

#include <memory>
#include <string>

#include "proto/records.hpp"
#include "resources/areas/registry.hpp"
#include "server/players.hpp"
#include "server/server_fixture.hpp"

namespace tavo::areas::testing {

// Players with fresh samples over a fixture of the server state.
template <class Base>
class WithPlayers : public Base {
protected:
    using Base::add_player;
    using Base::clock;
    using Base::locked;

    struct Where {
        norv_net::proto::Vec3 pos{};
        bool driving = false;
        bool on_foot = true;
    };

    // A joined player whose fresh sample puts it there, on connection `connection`.
    norv_net::test_support::FakeGame join(std::uint32_t number, Where where, std::uint64_t connection = 1,
                                          std::uint32_t zone = 0, std::uint32_t mod = 0) {
        auto game = add_player(number, zone);
        locked([&](norv_net::server::ServerState& s) {
            norv_net::server::Player& p = s.players.at(number);
            p.connection_id = connection;
            p.connection_serial = connection;
            p.mod_v1 = mod;
            p.alive = true;
            p.on_foot = where.on_foot;
            if (where.driving) p.driving_at = clock.now();
            p.pos = where.pos;
            p.last_state.at = clock.now();
        });
        return game;
    }

    // A fresh sample there, alive again after a zone change.
    void move_to(std::uint32_t number, norv_net::proto::Vec3 pos) {
        locked([&](norv_net::server::ServerState& s) {
            norv_net::server::Player& p = s.players.at(number);
            p.alive = true;
            p.pos = pos;
            p.last_state.at = clock.now();
        });
    }

    // The player's record goes, as when its session ends.
    void leave(std::uint32_t number) {
        locked([&](norv_net::server::ServerState& s) { s.players.erase(number); });
    }

    // The same player on a new connection.
    void reconnect(std::uint32_t number, std::uint64_t connection) {
        locked([&](norv_net::server::ServerState& s) {
            norv_net::server::Player& p = s.players.at(number);
            p.connection_id = connection;
            p.connection_serial = connection;
        });
    }
};

class AreasFixture : public WithPlayers<norv_net::test_support::ServerFixture> {
protected:
    std::shared_ptr<AreaRegistry> registry = std::make_shared<AreaRegistry>(clock);
};

}  // namespace tavo::areas::testing
