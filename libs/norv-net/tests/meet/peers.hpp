#pragma once

// Peers of an introducer for the tests: a host or a game on a loopback address of its own, and an introducer
// that follows a script instead of the protocol.

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <atomic>
#include <functional>
#include <sstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "game_server.hpp"
#include "meet/host_check.hpp"
#include "meet/read_say.hpp"
#include "proto/frame.hpp"
#include "quic/message_stream.hpp"
#include "quic_loop.hpp"
#include "security/tls.hpp"

namespace norv_net::meet_test {

using namespace norv_net;
using namespace norv_net::test_support;
using namespace std::chrono_literals;
using proto::Say;

inline const LogSink kQuiet = [](std::string) {};

// One peer of the introducer on an address of its own, with its connection and one stream.
struct Peer {
    std::unique_ptr<LoopEndpoint> endpoint;
    std::optional<quic::Connection> connection;
    quic::Halves halves;

    UdpAddress at() const { return endpoint->address(); }
};

inline asio::awaitable<Peer> open_peer(asio::io_context& io, GameServer& server, std::string ip) {
    Peer peer;
    peer.endpoint = std::make_unique<LoopEndpoint>(io, std::nullopt, 0.0, steady_clock(), ip.c_str());
    auto config = *tls::meet_client_config(server.fingerprint());
    auto connected = co_await peer.endpoint->endpoint().connect(config, server.udp_address());
    EXPECT_TRUE(connected) << connected.error().to_string();
    peer.connection = std::move(*connected);
    auto stream = co_await peer.connection->open_bi();
    peer.halves = quic::split(std::move(*stream));
    co_return peer;
}

inline asio::awaitable<NetResult<void>> sign_in(Peer& peer, const tls::CertifiedKey& identity, UdpAddress at) {
    co_return co_await meet::register_host(*peer.halves.send, *peer.halves.recv, identity.certificate,
                                           identity.private_key, at, steady_clock().now() + 5s);
}

inline asio::awaitable<std::optional<Say>> ask(Peer& peer, std::string server, UdpAddress at) {
    const Say want{Say::Want{std::move(server), at}};
    auto wrote = co_await proto::write_message(*peer.halves.send, want, kQuiet);
    EXPECT_TRUE(wrote);
    auto answer = co_await meet::read_say(*peer.halves.recv, steady_clock().now() + 5s);
    if (!answer || !*answer) co_return std::nullopt;
    co_return std::move(**answer);
}

// The next message the host is sent, within a second.
inline asio::awaitable<std::optional<Say>> next_for(Peer& host) {
    auto got = co_await meet::read_say(*host.halves.recv, steady_clock().now() + 1s);
    if (!got || !*got) co_return std::nullopt;
    co_return std::move(**got);
}


// An introducer on 127.0.0.1, on a thread of its own, that runs `script` on each connection's first stream. It
// keeps every message it read for the test.
class ScriptedIntroducer {
public:
    // Gives whether the introducer closes the connection then; otherwise it waits for the peer to.
    using Script = std::function<asio::awaitable<bool>(ScriptedIntroducer&, quic::Halves&)>;

    explicit ScriptedIntroducer(Script script)
        : identity_(*tls::server_config(std::nullopt, true)), endpoint_(io_, identity_.config), script_(std::move(script)) {
        asio::co_spawn(io_, accept_loop(), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~ScriptedIntroducer() {
        asio::post(io_, [this] { endpoint_.endpoint().close(0, ""); });
        GameServer::until([this] { return gone_ == started_; });
        io_.stop();
        thread_.join();
    }
    ScriptedIntroducer(const ScriptedIntroducer&) = delete;
    ScriptedIntroducer& operator=(const ScriptedIntroducer&) = delete;

    std::string fingerprint() const { return tls::fingerprint(identity_.certificate); }
    std::string address_text() const {
        std::ostringstream out;
        out << endpoint_.address();
        return out.str();
    }
    int connections() const { return connections_; }
    std::vector<Say> heard() const {
        std::lock_guard hold(lock_);
        return heard_;
    }
    // The next message within the wait, kept.
    asio::awaitable<std::optional<Say>> read(quic::Halves& halves, Clock::duration wait = 5s) {
        auto got = co_await meet::read_say(*halves.recv, steady_clock().now() + wait);
        if (!got || !*got) co_return std::nullopt;
        std::lock_guard hold(lock_);
        heard_.push_back(**got);
        co_return **got;
    }
    static asio::awaitable<void> say(quic::Halves& halves, Say message) {
        (void)co_await proto::write_message(*halves.send, message, kQuiet);
    }

private:
    asio::awaitable<void> accept_loop() {
        for (;;) {
            auto accepted = co_await endpoint_.endpoint().accept();
            if (!accepted) co_return;
            auto where = accepted->executor();
            asio::co_spawn(where, serve(std::move(*accepted)), asio::detached);
        }
    }
    asio::awaitable<void> serve(quic::Connection connection) {
        ++started_;
        co_await serve_one(std::move(connection));
        ++gone_;
    }
    asio::awaitable<void> serve_one(quic::Connection connection) {
        if (!co_await connection.handshake()) co_return;
        ++connections_;
        auto stream = co_await connection.accept_stream();
        if (!stream) co_return;
        quic::Halves halves = quic::split(std::move(*stream));
        if (co_await script_(*this, halves))
            connection.close(0, "");
        else
            (void)co_await connection.closed();
    }

    asio::io_context io_;
    tls::ServerIdentity identity_;
    LoopEndpoint endpoint_;
    std::thread thread_;
    std::atomic<int> started_ = 0;
    std::atomic<int> gone_ = 0;
    Script script_;
    std::atomic<int> connections_ = 0;
    mutable std::mutex lock_;
    std::vector<Say> heard_;
};

}  // namespace norv_net::meet_test
