#pragma once

// A game server on 127.0.0.1 with its accept loop running, for end-to-end tests over real QUIC with the project's
// own games. The QUIC layer runs on real time; the server's own time (join deadlines, holds, rate limits) runs on
// the test clock.

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <vector>

#include "loopback.hpp"
#include "quic_loop.hpp"
#include "server/access.hpp"
#include "server/hook.hpp"
#include "server/server.hpp"
#include "test_clock.hpp"
#include "test_game.hpp"

namespace norv_net::test_support {

using namespace std::chrono_literals;
using server::AdminSet;
using server::JoinLimits;
using server::OldBuilds;
using server::OneShot;
using server::ResourcesHook;
using server::Server;
using server::ServerHandle;
using server::ServerStart;
using server::VerdictSender;

class CountingHook final : public ResourcesHook {
public:
    void player_joined(const proto::PlayerInfo& player) override {
        std::lock_guard guard(lock_);
        joined_.push_back(player.id);
    }
    void event(std::uint32_t, std::string, std::vector<proto::JsonValue>) override {}
    void command(std::uint32_t, std::uint64_t, std::string) override {}
    void impact(std::uint32_t, const proto::Impact&, VerdictSender) override {}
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

inline JoinLimits limits(std::uint64_t max_players = 16, OldBuilds old_builds = OldBuilds::Warn) {
    return JoinLimits{server::kOwnBuild, old_builds, max_players};
}

// A server on 127.0.0.1 with its accept loop running, and an endpoint its games connect from.
struct JoinServer {
    explicit JoinServer(JoinLimits join_limits = limits())
        : handle(ServerStart{}, lines.sink(), clock), server(handle, admins, join_limits) {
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

    std::size_t players() const { return handle.player_count(); }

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
    ServerHandle handle;
    std::shared_ptr<AdminSet> admins = std::make_shared<AdminSet>();
    OneShot shutdown;
    Server server;
    bool loop_ended = false;
};

template <class Variant>
const Variant* as(const proto::FrameItem<proto::ServerMsg>& item) {
    if (!item || !*item) return nullptr;
    return std::get_if<Variant>(&(**item).value);
}

}  // namespace norv_net::test_support
