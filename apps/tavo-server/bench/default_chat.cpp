// What the default chat's server script costs with 256 players in: one line a
// player says to everyone (cleaning, the rate limit, the log line, the line
// made and queued on 256 players' channels) and /players. The channels are
// emptied outside the timing after each line.
#include <benchmark/benchmark.h>

#include <asio/io_context.hpp>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "bundled/table.hpp"
#include "config/admin_tag.hpp"
#include "resources/api.hpp"
#include "resources/powers.hpp"
#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/state/outbound.hpp"

namespace {

namespace server = norv_net::server;
using tavo::resources::ServerParts;

// Player ids run from 1 to this number, so 0 is never the id of a player here.
constexpr std::uint32_t kPlayers = 256;

// A full chat server without a network. The constructor fills the handle's state with joined
// players, registers the server API on the host and then runs the chat script. The order of the
// fields matters: the fake connections use the executor of io, so io is declared first and
// destroyed last, and host is already built when the constructor's body runs.
struct Bench {
    asio::io_context io;
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    std::vector<server::session::OutboundReceiver> receivers;
    tavo::script::ScriptHost host = make();

    Bench() {
        server::with_lock(handle, [&](server::ServerState& s) {
            for (std::uint32_t id = 1; id <= kPlayers; ++id) {
                auto connection = std::make_shared<norv_net::test_support::FakeConnection>(io.get_executor());
                // The two ends of the channel part here: the sender goes into the player, where
                // the server's code finds it, and the receiver stays in the bench for drain().
                auto outbound = server::session::make_outbound(connection, [](std::string) {});
                receivers.push_back(std::move(outbound.receiver));
                server::Player p;
                // The offset holds the number at eight digits, so every key has 64 characters and
                // differs from the others: id 1 ends in 10000001, id 256 in 10000256.
                std::string key = std::string(56, 'a') + std::to_string(10000000 + id);
                p.set_info({id, "player " + std::to_string(id), key, std::nullopt});
                p.hello_key = key;
                p.joined = true;
                p.connection = connection;
                p.outbound = std::move(outbound.sender);
                p.pos = norv_net::proto::Vec3{12.5f, -3.25f, float(id)};
                // The key leads to the id and the id to the player, so both maps must be filled
                // for the same player.
                s.numbers[key] = id;
                s.players[id] = std::move(p);
            }
        });
        ServerParts parts{handle, std::make_shared<server::AdminSet>(), std::make_shared<tavo::weather::Weather>(),
                          std::make_shared<tavo::resources::OutgoingQueue>(),
                          std::make_shared<tavo::resources::CommandRegistry>()};
        tavo::resources::OtherFamilies others;
        others.chat = tavo::resources::chat_functions(tavo::AdminTag{});
        // The API has to be on the host before the script runs below, as the script can call it
        // from its top level.
        auto registered = tavo::resources::register_server_api(
            host, parts, {"chat", tavo::resources::ManifestKind::toml, std::make_shared<int>(0)}, others);
        if (!registered) throw std::runtime_error(registered.error());
        // No tag is read for a player who is not an admin, so the store is left out.
        for (const auto& file : tavo::bundled::default_files()) {
            if (file.path != "chat/server.luau") continue;
            auto loaded = host.run_chunk(std::string(file.content), "server.luau");
            if (!loaded) throw std::runtime_error(loaded.error());
        }
    }

    static tavo::script::ScriptHost make() {
        auto host = tavo::script::ScriptHost::make("chat", tavo::script::kScriptLimits, [](std::string) {});
        if (!host) throw std::runtime_error(host.error());
        return std::move(host).value();
    }

    // Takes lines from each channel until it gives none. Without this the queues would grow with
    // every iteration and later ones would not measure the same work.
    void drain() {
        for (auto& r : receivers)
            while (r.try_next()) {
            }
    }
};

void BM_ChatLineTo256(benchmark::State& state) {
    Bench b;
    const std::vector<norv_net::proto::JsonValue> line{"hello everyone, this is a chat line of ordinary length"};
    // Zero is only the start: the first line comes from player 1, and after player 256 the sum 256
    // % 256 + 1 gives 1 again.
    std::uint32_t from = 0;
    for (auto _ : state) {
        // Each line from another player, so that no one is held by the rate limit.
        from = from % kPlayers + 1;
        auto errors = b.host.deliver_event("chat:message", from, line);
        if (!errors.empty()) state.SkipWithError(errors.front().c_str());
        state.PauseTiming();
        b.drain();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_ChatLineTo256)->Unit(benchmark::kMicrosecond);

void BM_PlayersWith256(benchmark::State& state) {
    Bench b;
    const std::vector<std::string> none;
    for (auto _ : state) {
        auto outcome = b.host.run_command("players", 1, none, "players");
        // The error ends the measuring, but the rest of this pass still runs, so the timer is
        // resumed as usual.
        if (outcome.status != tavo::script::CommandOutcome::Status::done) state.SkipWithError(outcome.error.c_str());
        state.PauseTiming();
        b.drain();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_PlayersWith256)->Unit(benchmark::kMicrosecond);

}  // namespace
