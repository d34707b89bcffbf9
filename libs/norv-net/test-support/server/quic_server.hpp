#pragma once

// A game server on 127.0.0.1 over real QUIC with its accept loop running, an
// endpoint its games connect from, and the test clock for the join's deadlines.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "loopback.hpp"
#include "quic_loop.hpp"
#include "server/hook.hpp"
#include "server/server.hpp"
#include "test_clock.hpp"
#include "test_game.hpp"

namespace norv_net::test_support {

using namespace std::chrono_literals;

// A resources hook that notes who joined.
class CountingHook final : public server::ResourcesHook {
public:
    void player_joined(const proto::PlayerInfo& player) override {
        std::lock_guard guard(lock_);
        joined_.push_back(player.id);
    }
    void event(std::uint32_t, std::string, std::vector<proto::JsonValue>) override {}
    void command(std::uint32_t, std::uint64_t, std::string) override {}
    void impact(std::uint32_t, const proto::Impact&, server::VerdictSender) override {}
    void player_died(const proto::PlayerInfo&, std::optional<std::uint32_t>, std::uint64_t) override {}
    void player_respawned(const proto::PlayerInfo&) override {}
    void player_left(const proto::PlayerInfo&) override {}

    std::vector<std::uint32_t> joined() const {
        std::lock_guard guard(lock_);
        return joined_;
    }

private:
    mutable std::mutex lock_;
    std::vector<std::uint32_t> joined_;
};

// A server on 127.0.0.1 with its accept loop running, and an endpoint its games connect from.
struct QuicServer {
    explicit QuicServer(server::JoinLimits join_limits = {server::kOwnBuild, server::OldBuilds::Warn, 16})
        : handle(server::ServerState{}, lines.sink(), clock), server(handle, admins, join_limits) {
        handle.set_hook(hook);
        asio::co_spawn(
            io,
            [this]() -> asio::awaitable<void> {
                co_await server.accept_loop(endpoint.endpoint(), shutdown);
                loop_ended = true;
            },
            asio::detached);
    }

    asio::awaitable<TestGame> game(std::optional<IdentityKey> key = std::nullopt, LoopEndpoint* from = nullptr) {
        auto made = co_await TestGame::connect((from ? *from : games).endpoint(), endpoint.address(), std::move(key));
        if (!made) throw std::runtime_error(made.error().to_string());
        co_return std::move(*made);
    }

    // Lets the posted work of both ends run, in real time.
    asio::awaitable<void> settle(std::chrono::milliseconds d = 30ms) { co_await sleep_for(d); }

    asio::awaitable<void> advance(Clock::duration d) {
        clock.advance(d);
        co_await settle();
    }

    // Waits, in real time, until the condition holds; false after 5 s.
    asio::awaitable<bool> until(std::function<bool()> done) {
        for (int i = 0; i < 5000; ++i) {
            if (done()) co_return true;
            co_await sleep_for(1ms);
        }
        co_return done();
    }

    bool logged(std::string_view part) const {
        for (const std::string& line : lines.all())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }

    std::size_t players() const { return handle.with_lock([](server::ServerState& s) { return s.players.size(); }); }

    // Runs the body, then stops the server and waits until every session has ended, so that nothing is left
    // waiting when the io_context goes.
    bool run(std::function<asio::awaitable<void>()> body) {
        test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
            co_await body();
            shutdown.fire();
            EXPECT_TRUE(co_await until([&] { return loop_ended && players() == 0; }));
            co_await settle();
        }());
        return true;
    }

    asio::io_context io;
    TestClock clock;
    Lines lines;
    tls::ServerIdentity identity = *tls::server_config(std::nullopt, false);
    LoopEndpoint endpoint{io, identity.config};
    LoopEndpoint games{io, std::nullopt};
    std::shared_ptr<CountingHook> hook = std::make_shared<CountingHook>();
    server::ServerHandle handle;
    std::shared_ptr<server::AdminSet> admins = std::make_shared<server::AdminSet>();
    server::OneShot shutdown;
    server::Server server;
    bool loop_ended = false;
};

}  // namespace norv_net::test_support
