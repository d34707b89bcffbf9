// The relay of state datagrams: the rebuild of the relay tables, and one
// player state taken from a game, N games walking in one zone of 1 km², each
// sending 30 states a second (the clock moves 1/30 s per round of all players,
// so every table is rebuilt every 250 ms as in play).

#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <chrono>
#include <cmath>
#include <functional>
#include <random>

#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/handle.hpp"
#include "server/relay/recipients.hpp"
#include "server/relay/schedule.hpp"
#include "server/session/datagrams.hpp"
#include "test_clock.hpp"

namespace norv_net::server {
namespace {

using namespace std::chrono_literals;

struct NullOutbox : outbox::Sink {
    void push(const outbox::OutKey&, outbox::Payload) override {}
};

struct Walkers {
    asio::io_context io;
    test_support::TestClock clock;
    ServerHandle handle{ServerStart{}, [](std::string) {}, clock};
    std::vector<session::JoinedPlayer> who;
    std::vector<session::DatagramSide> sides;
    std::vector<proto::StateFields> states;
    Clock::duration step{};  // between two datagrams: each player sends 30 a second
    std::uint32_t next = 0;

    // Players where `place` puts them (by index), objects anywhere in the square.
    Walkers(std::uint32_t players, std::uint32_t objects, float side,
            const std::function<proto::Vec3(std::uint32_t, std::minstd_rand&)>& place) {
        std::minstd_rand random(7);
        std::uniform_real_distribution<float> coord(0, side);
        auto sink = std::make_shared<NullOutbox>();
        with_lock(handle, [&](ServerState& s) {
            for (std::uint32_t n = 1; n <= players; ++n) {
                auto connection = std::make_shared<test_support::FakeConnection>(io.get_executor());
                Player p;
                p.set_info({n, "", "", std::nullopt});
                p.connection = connection;
                p.connection_id = n;
                p.outbox = sink;
                p.mod_v1 = n % 2 ? 16 : 0;
                p.pos = place(n - 1, random);
                s.players.emplace(n, std::move(p));
                who.push_back({proto::PlayerInfo{n, "p", "k", std::nullopt}, connection, n, false});
                sides.emplace_back(clock.now());
                proto::StateFields f;
                f.pos = *s.players.at(n).pos;
                f.vital = 200;
                states.push_back(f);
            }
            step = std::chrono::nanoseconds(1'000'000'000 / 30) / players;
            for (std::uint32_t id = 1; id <= objects; ++id) {
                proto::NetObject o;
                o.id = id;
                o.owner = id % players + 1;
                o.kind = id % 3 ? proto::PedOrVehicle::Vehicle : proto::PedOrVehicle::Ped;
                o.pos = {coord(random), coord(random), 0};
                s.objects.emplace(id, o);
            }
        });
    }

    // Players and objects anywhere in the square.
    Walkers(std::uint32_t players, std::uint32_t objects, float side)
        : Walkers(players, objects, side, [side](std::uint32_t, std::minstd_rand& random) {
              std::uniform_real_distribution<float> coord(0, side);
              float x = coord(random);
              return proto::Vec3{x, coord(random), 0};
          }) {}

    // The next player's next state, walking.
    void take_one() {
        proto::StateFields& f = states[next];
        f.seq += 1;
        f.pos[0] += 0.05f;
        proto::StateSample sample;
        sample.value = proto::StateSample::Player{f};
        Bytes d = sample.encode();
        clock.advance(step);
        session::take_datagram(handle, who[next], sides[next], d);
        next = (next + 1) % std::uint32_t(who.size());
    }
    // A little over a second of play first, so that every table, keyframe and thinning is as in play.
    void warm_up() {
        for (std::size_t i = 0; i < who.size() * 34; ++i)
            take_one();
    }
};

// Every table rebuilt once: 100 players and 500 objects within 400 m of each other.
void BM_RefreshSchedules(benchmark::State& state) {
    Walkers w(100, 500, 400);
    for (auto _ : state) {
        w.clock.advance(250ms);
        with_lock(w.handle, [&](ServerState& s) { relay::refresh_schedules(s, w.clock.now()); });
    }
    state.SetLabel("100 players, 500 objects, all due");
}
BENCHMARK(BM_RefreshSchedules)->Unit(benchmark::kMicrosecond);

// The rebuilds as in play at the load program's size: players placed as it places its games (groups of 8 along
// a line, 2 m apart within a group, the groups 1 km apart, one zone), objects scattered over the square the
// line spans (most far from everyone), and the tables falling due one at a time, as the states come in. The
// time is per rebuild, all of it under the state lock.
void BM_RebuildsInPlay(benchmark::State& state) {
    auto players = static_cast<std::uint32_t>(state.range(0));
    float side = float(players / 8) * 1000;
    Walkers w(players, static_cast<std::uint32_t>(state.range(1)), side, [](std::uint32_t i, std::minstd_rand&) {
        return proto::Vec3{float(i / 8) * 1000, float(i % 8) * 2, 10};
    });
    const Clock::duration step = Clock::duration(relay::kRebuildEvery) / players;
    with_lock(w.handle, [&](ServerState& s) {
        // Built once, then due in turn: the rebuilds spread over the 250 ms as in play.
        relay::refresh_schedules(s, w.clock.now());
        for (std::uint32_t n = 1; n <= players; ++n) {
            s.players.at(n).relay_at = w.clock.now() + step * n;
            s.players.refresh(n);
        }
    });
    w.clock.advance(relay::kRebuildEvery);
    for (auto _ : state) {
        w.clock.advance(step);
        with_lock(w.handle, [&](ServerState& s) { relay::refresh_schedules(s, w.clock.now()); });
    }
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("one rebuild per pass");
}
BENCHMARK(BM_RebuildsInPlay)->Args({2048, 0})->Args({2048, 2048})->Unit(benchmark::kNanosecond);

// One walking player's state datagram, end to end through the datagram side
// (decode, record, recipients under the lock, one encoding and compression,
// the pushes): players in turn, so each one's 30 Hz and the 250 ms rebuilds
// are as in play. The time per datagram is nearly all under the state lock.
void BM_PlayerStateDatagram(benchmark::State& state) {
    Walkers w(static_cast<std::uint32_t>(state.range(0)), 0, 1000);
    w.warm_up();
    for (auto _ : state)
        w.take_one();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayerStateDatagram)->Arg(64)->Arg(256)->Arg(512)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

// As BM_PlayerStateDatagram, with one player leaving and one coming in (under a new number) before each
// datagram, as players come and go while the others play: the player table's upkeep in the datagram's pass.
void BM_PlayerStateDatagramWhilePlayersComeAndGo(benchmark::State& state) {
    auto players = static_cast<std::uint32_t>(state.range(0));
    Walkers w(players, 0, 1000);
    w.warm_up();
    std::uint32_t next_number = players + 1;
    for (auto _ : state) {
        std::uint32_t k = (w.next + players / 2) % players;  // not the one about to send
        with_lock(w.handle, [&](ServerState& s) {
            auto gone = s.players.find(w.who[k].info.id);
            Player p = std::move(gone->second);
            s.players.erase(gone);
            std::uint32_t n = next_number++;
            p.set_info({n, "", "", std::nullopt});
            p.connection_id = n;
            p.relay = {};
            s.players.emplace(n, std::move(p));
            w.who[k].info.id = n;
            w.who[k].connection_id = n;
        });
        w.take_one();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_PlayerStateDatagramWhilePlayersComeAndGo)->Arg(256)->Arg(2048)->Unit(benchmark::kMicrosecond);

// The locked recipients pass alone, for the players' states in turn.
void run_state_targets(benchmark::State& state, Walkers& w) {
    w.warm_up();
    std::vector<relay::Receiver> out;
    std::size_t receivers = 0;
    for (auto _ : state) {
        w.clock.advance(w.step);
        std::uint32_t i = w.next;
        with_lock(w.handle, [&](ServerState& s) {
            relay::player_state_targets(s, s.players.at(i + 1), i + 1, w.states[i], w.clock.now(), out);
        });
        receivers += out.size();
        out.clear();
        w.next = (i + 1) % std::uint32_t(w.who.size());
    }
    state.counters["receivers"] = double(receivers) / double(state.iterations());
}

// The locked recipients pass alone for one player's state.
void BM_PlayerStateTargets(benchmark::State& state) {
    Walkers w(static_cast<std::uint32_t>(state.range(0)), 0, 1000);
    run_state_targets(state, w);
}
BENCHMARK(BM_PlayerStateTargets)->Arg(64)->Arg(256)->Arg(1024)->Arg(2048)->Unit(benchmark::kMicrosecond);

// Groups of 8 players within 14 m of each other, the groups 1 km apart on a
// square grid, all in one zone: the locked pass of one player's state
// datagram, keyframes included (once a second per player, to every player).
void BM_GroupedStateTargets(benchmark::State& state) {
    auto players = static_cast<std::uint32_t>(state.range(0));
    auto columns = static_cast<std::uint32_t>(std::ceil(std::sqrt(players / 8.0)));
    Walkers w(players, 0, 0, [columns](std::uint32_t i, std::minstd_rand& random) {
        std::uniform_real_distribution<float> offset(0, 9.9f);  // the square's diagonal stays under 14 m
        std::uint32_t group = i / 8;
        return proto::Vec3{float(group % columns) * 1000 + offset(random), float(group / columns) * 1000 + offset(random), 0};
    });
    run_state_targets(state, w);
    state.SetLabel("groups of 8 within 14 m, 1 km apart");
}
// Two seconds of play each, so that every player's keyframes are in.
BENCHMARK(BM_GroupedStateTargets)->Arg(512)->Iterations(512 * 60)->Unit(benchmark::kNanosecond);
BENCHMARK(BM_GroupedStateTargets)->Arg(2048)->Iterations(2048 * 60)->Unit(benchmark::kNanosecond);

// A crowd: every player within 10 m of one point, one zone. Each state goes to the 20 nearest every time and to
// the rest every other time, so a state has hundreds of receivers and the pass per receiver is the figure.
Walkers crowd(std::uint32_t players) {
    return Walkers(players, 0, 0, [](std::uint32_t, std::minstd_rand& random) {
        std::uniform_real_distribution<float> unit(0, 1);
        const float r = 10 * std::sqrt(unit(random)), angle = 6.2831853f * unit(random);
        return proto::Vec3{r * std::cos(angle), r * std::sin(angle), 10};
    });
}

// The locked recipients pass of one player's state in the crowd.
void BM_CrowdStateTargets(benchmark::State& state) {
    Walkers w = crowd(static_cast<std::uint32_t>(state.range(0)));
    run_state_targets(state, w);
    state.SetLabel("within 10 m");
}
BENCHMARK(BM_CrowdStateTargets)->Arg(300)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

// One state datagram in the crowd, end to end through the datagram side, as BM_PlayerStateDatagram.
void BM_CrowdStateDatagram(benchmark::State& state) {
    Walkers w = crowd(static_cast<std::uint32_t>(state.range(0)));
    w.warm_up();
    for (auto _ : state)
        w.take_one();
    state.SetItemsProcessed(state.iterations());
    state.SetLabel("within 10 m");
}
BENCHMARK(BM_CrowdStateDatagram)->Arg(300)->Arg(500)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace norv_net::server
