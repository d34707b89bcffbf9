#pragma once

// A server state with players on fake connections, the test clock, and what
// each player's channel holds.

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <memory>
#include <string>
#include <vector>

#include "loopback.hpp"
#include "proto/read_server_msg.hpp"
#include "server/access.hpp"
#include "server/fake_connection.hpp"
#include "server/handle.hpp"
#include "server/hook.hpp"
#include "server/state/outbound.hpp"
#include "test_clock.hpp"

namespace norv_net::test_support {

// A resources hook that notes what it hears. A hit is answered at once with
// `answer`; without one its reply is kept and never given.
struct RecordingHook : server::ResourcesHook {
    std::vector<std::uint32_t> left;
    std::vector<std::string> events;
    std::vector<std::string> commands;
    std::vector<proto::Impact> impacts;
    std::optional<bool> answer;
    std::vector<server::VerdictSender> unanswered;
    std::vector<std::optional<std::uint32_t>> deaths;  // the killer of each
    int respawns = 0;

    void player_joined(const proto::PlayerInfo&) override {}
    void event(std::uint32_t, std::string name, std::vector<proto::JsonValue>) override { events.push_back(name); }
    void command(std::uint32_t, std::uint64_t, std::string line) override { commands.push_back(line); }
    void impact(std::uint32_t, const proto::Impact& impact, server::VerdictSender reply) override {
        impacts.push_back(impact);
        if (answer)
            reply.send(*answer);
        else
            unanswered.push_back(std::move(reply));
    }
    void player_died(const proto::PlayerInfo&, std::optional<std::uint32_t> killer, std::uint64_t) override {
        deaths.push_back(killer);
    }
    void player_respawned(const proto::PlayerInfo&) override { ++respawns; }
    void player_left(const proto::PlayerInfo& player) override { left.push_back(player.id); }
};

struct FakeGame {
    std::shared_ptr<FakeConnection> connection;
    std::optional<server::session::OutboundReceiver> receiver;
};

class ServerFixture : public ::testing::Test {
protected:
    asio::io_context io;
    TestClock clock;
    Lines lines;
    server::ServerHandle handle{server::ServerStart{}, lines.sink(), clock};

    // Runs `f` on the locked state.
    template <class F>
    auto locked(F&& f) {
        return with_lock(handle, std::forward<F>(f));
    }

    // Runs what is ready; an io_context that ran out of work stops, so it is restarted first.
    void poll() {
        io.restart();
        io.poll();
    }

    // A key of its own for each player number.
    static std::string key_of(std::uint32_t number) {
        std::string digits = std::to_string(number);
        return std::string(64 - digits.size(), 'a') + digits;
    }

    // Another key or name than admission gave the record.
    static void set_key(server::Player& p, std::string key) {
        proto::PlayerInfo info = p.info();
        info.key = std::move(key);
        p.set_info(info);
    }
    static void set_name(server::Player& p, std::string name) {
        proto::PlayerInfo info = p.info();
        info.name = std::move(name);
        p.set_info(info);
    }

    // A player record as admission would leave it, with a channel the test reads.
    FakeGame add_player(std::uint32_t number, std::uint32_t zone, bool joined = true, bool street = false) {
        FakeGame game;
        game.connection = std::make_shared<FakeConnection>(io.get_executor(), static_cast<std::uint16_t>(40000 + number));
        auto outbound = server::session::make_outbound(game.connection, lines.sink());
        game.receiver.emplace(std::move(outbound.receiver));
        server::Player p;
        p.set_info({number, "p" + std::to_string(number), key_of(number), std::nullopt});
        p.hello_key = p.info().key;
        p.zone = zone;
        p.joined = joined;
        p.street = street;
        p.connection = game.connection;
        p.outbound = std::move(outbound.sender);
        p.joined_at = clock.now();
        with_lock(handle, [&](server::ServerState& s) {
            s.numbers[p.info().key] = number;
            s.players[number] = std::move(p);
        });
        return game;
    }

    // The tags of messages, in order.
    static std::vector<std::string> tags(const std::vector<proto::ServerMsg>& msgs) {
        std::vector<std::string> out;
        for (const auto& m : msgs)
            out.emplace_back(proto::server_msg_tags[m.value.index()]);
        return out;
    }

    // What waits in the player's channel, taken out.
    static std::vector<proto::ServerMsg> queued(FakeGame& game) {
        std::vector<proto::ServerMsg> out;
        while (auto item = game.receiver->try_next()) {
            auto body = item->body();
            EXPECT_TRUE(body.ok());
            if (!body) continue;
            auto msg = proto::read_server_msg(**body);
            EXPECT_TRUE(msg.ok());
            if (msg) out.push_back(std::move(*msg));
        }
        return out;
    }
};

}  // namespace norv_net::test_support
