#pragma once

// A real game server on 127.0.0.1 on a thread of its own, for the client's end-to-end tests and benchmarks: the
// server's own join and session code behind an accept loop that also notes how each connection ended.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.hpp"
#include "quic_loop.hpp"
#include "server/access.hpp"
#include "server/hook.hpp"
#include "server/server.hpp"
#include "meet/introducer.hpp"
#include "server/session/meet.hpp"

namespace norv_net::test_support {

// What the resources would hear: the events and command lines of each player, in order.
class HeardHook final : public server::ResourcesHook {
public:
    struct Heard {
        std::uint32_t player = 0;
        std::string what;  // the event's name or the command line
        std::vector<proto::JsonValue> args;
        bool operator==(const Heard&) const = default;
    };

    void player_joined(const proto::PlayerInfo&) override {}
    void event(std::uint32_t player, std::string name, std::vector<proto::JsonValue> args) override {
        std::lock_guard guard(lock_);
        events_.push_back({player, std::move(name), std::move(args)});
    }
    void command(std::uint32_t player, std::uint64_t, std::string line) override {
        std::lock_guard guard(lock_);
        commands_.push_back({player, std::move(line), {}});
    }
    void impact(std::uint32_t, const proto::Impact&, server::VerdictSender) override {}
    void player_died(const proto::PlayerInfo&, std::optional<std::uint32_t>, std::uint64_t) override {}
    void player_respawned(const proto::PlayerInfo&) override {}
    void player_left(const proto::PlayerInfo&) override {}

    std::vector<Heard> events() const {
        std::lock_guard guard(lock_);
        return events_;
    }
    std::vector<Heard> commands() const {
        std::lock_guard guard(lock_);
        return commands_;
    }

private:
    mutable std::mutex lock_;
    std::vector<Heard> events_;
    std::vector<Heard> commands_;
};

class GameServer {
public:
    // With an introducer, the server introduces too.
    explicit GameServer(std::uint64_t max_players = 64, const Clock& clock = steady_clock(), server::Rules rules = {},
                        std::shared_ptr<meet::Introducer> introducer = nullptr)
        : clock_(clock),
          identity_(*tls::server_config(std::nullopt, introducer != nullptr)),
          handle_(state_with(std::move(rules)), lines_.sink(), clock),
          server_(handle_, std::make_shared<server::AdminSet>(),
                  server::JoinLimits{server::kOwnBuild, server::OldBuilds::Warn, max_players},
                  std::make_shared<server::JoinGate>(), std::move(introducer)) {
        handle_.set_hook(hook_);
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~GameServer() {
        asio::post(io_, [this] { endpoint_.endpoint().close(4, "the server stopped"); });
        until([this] { return on_server([this] { return endpoint_.endpoint().connection_count(); }) == 0; });
        io_.stop();
        thread_.join();
    }
    GameServer(const GameServer&) = delete;
    GameServer& operator=(const GameServer&) = delete;

    std::string address() const {
        std::ostringstream out;
        out << endpoint_.address();
        return out.str();
    }
    std::string fingerprint() const { return tls::fingerprint(identity_.certificate); }
    UdpAddress udp_address() const { return endpoint_.address(); }
    // The server's game socket, for knocks from its port.
    socket::Shared& socket() { return endpoint_.shared(); }
    const server::ServerHandle& handle() const { return handle_; }
    const HeardHook& heard() const { return *hook_; }
    std::vector<std::string> lines() const { return lines_.all(); }
    bool logged(std::string_view part) const {
        for (const std::string& line : lines_.all())
            if (line.find(part) != std::string::npos) return true;
        return false;
    }
    std::size_t players() const { return handle_.player_count(); }

    // How each connection the server took ended, in the order they ended.
    std::vector<quic::CloseInfo> endings() const {
        std::lock_guard guard(lock_);
        return endings_;
    }

    // Closes the player's connection as a kick does.
    bool kick(std::uint32_t number, std::string_view reason) const {
        return with_lock(handle_, [&](server::ServerState& s) {
            auto it = s.players.find(number);
            if (it == s.players.end()) return false;
            it->second.connection->close(3, "kicked: " + std::string(reason));
            return true;
        });
    }

    // Runs f on the server's thread and gives its result.
    template <class F>
    auto on_server(F f) -> decltype(f()) {
        std::promise<decltype(f())> result;
        asio::post(io_, [&] { result.set_value(f()); });
        return result.get_future().get();
    }

    // Waits, in real time, until the condition holds; false after 10 s.
    static bool until(const std::function<bool()>& done) {
        for (int i = 0; i < 10000; ++i) {
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return done();
    }

private:
    static server::ServerStart state_with(server::Rules rules) {
        server::ServerStart start;
        start.rules = std::move(rules);
        return start;
    }

    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accepted = co_await endpoint_.endpoint().accept();
            if (!accepted) co_return;
            server::JoinPermit permit = server_.admit_address(accepted->remote());
            asio::co_spawn(io_, serve(std::move(*accepted), std::move(permit)), asio::detached);
        }
    }

    asio::awaitable<void> serve(quic::Connection connection, server::JoinPermit permit) {
        std::optional<quic::Connection> kept(connection);
        co_await meet::serve_connection(std::move(connection), std::move(permit), server_);
        // A close asked for at the end of the session takes effect on the connection's next turn.
        quic::CloseInfo ended = co_await kept->closed();
        kept.reset();
        std::lock_guard guard(lock_);
        endings_.push_back(std::move(ended));
    }

    const Clock& clock_;
    asio::io_context io_;
    Lines lines_;
    tls::ServerIdentity identity_;
    LoopEndpoint endpoint_{io_, identity_.config, 0.0, clock_};
    std::shared_ptr<HeardHook> hook_ = std::make_shared<HeardHook>();
    server::ServerHandle handle_;
    server::Server server_;
    std::thread thread_;
    mutable std::mutex lock_;
    std::vector<quic::CloseInfo> endings_;
};

}  // namespace norv_net::test_support
