#pragma once

// A scripted game for end-to-end tests: the project's own QUIC client and frame writers, one message stream,
// and the join as a real game makes it (hello, then the proof for the server's challenge).

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/hex.hpp"
#include "security/identity.hpp"
#include "security/join_proof.hpp"
#include "base/little_endian.hpp"
#include "proto/client_msg.hpp"
#include "proto/frame.hpp"
#include "proto/read_server_msg.hpp"
#include "proto/server_msg.hpp"
#include "quic/endpoint.hpp"
#include "quic/message_stream.hpp"
#include "security/tls.hpp"

namespace norv_net::test_support {

class TestGame {
public:
    // A game tells nobody of what it could not send.
    static inline const LogSink kQuiet = [](std::string) {};

    // How the game answers the challenge.
    enum class Proof { Bound, KeyOnly, BadSignature };

    // Connects; nothing is sent yet. Without a key the game makes one of its own.
    static asio::awaitable<NetResult<TestGame>> connect(quic::Endpoint& client, const UdpAddress& server,
                                                        std::optional<IdentityKey> key = std::nullopt) {
        auto config = tls::game_client_config(std::nullopt);
        if (!config) co_return Err{config.error()};
        auto connection = co_await client.connect(*config, server);
        if (!connection) co_return Err{std::move(connection).error()};
        if (!key) {
            auto made = identity::generate();
            if (!made) co_return Err{std::move(made).error()};
            key = std::move(*made);
        }
        co_return TestGame(std::move(*connection), std::move(*key));
    }

    TestGame(quic::Connection connection, IdentityKey key) : connection_(std::move(connection)), key_(std::move(key)) {}

    std::string key() const { return identity::public_hex(key_); }
    const IdentityKey& identity() const { return key_; }
    quic::Connection& connection() { return connection_; }

    // A hello as this build of the game sends it.
    proto::ClientMsg::Hello hello(std::string name) const {
        proto::ClientMsg::Hello h;
        h.name = std::move(name);
        h.key = key();
        h.version = 11;
        h.build = 192;
        return h;
    }

    asio::awaitable<NetResult<void>> open() {
        if (send_) co_return NetResult<void>{};
        auto stream = co_await connection_.open_bi();
        if (!stream) co_return Err{std::move(stream).error()};
        quic::Halves halves = quic::split(std::move(*stream));
        recv_ = std::move(halves.recv);
        send_ = std::move(halves.send);
        co_return NetResult<void>{};
    }

    asio::awaitable<NetResult<void>> send(const proto::ClientMsg& msg) {
        if (auto opened = co_await open(); !opened) co_return opened;
        co_return co_await proto::write_message(*send_, msg, kQuiet);
    }

    // One frame with this body as it stands, for sizes and texts no writer would make.
    asio::awaitable<NetResult<void>> send_body(std::string_view body) {
        if (auto opened = co_await open(); !opened) co_return opened;
        co_return co_await proto::write_frame(*send_, body);
    }

    // Bytes as they stand, such as part of a frame.
    asio::awaitable<NetResult<void>> send_bytes(ByteView bytes) {
        if (auto opened = co_await open(); !opened) co_return opened;
        auto written = co_await send_->write_all(bytes);
        if (!written) co_return Err{NetError::io(written.error())};
        co_return NetResult<void>{};
    }

    // The next message from the server; nothing at the end of the stream.
    asio::awaitable<proto::FrameItem<proto::ServerMsg>> next() {
        if (!recv_) co_return Err{NetError::io("no stream")};
        co_return co_await proto::read_message<proto::ServerMsg>(*recv_, proto::FrameLimit::bundle,
                                                                 proto::read_server_msg);
    }

    // The proof for a challenge, signed as `proof` says.
    proto::ClientMsg::Proof proof_for(const proto::ServerMsg::Challenge& challenge, Proof proof) const {
        auto nonce = unhex(challenge.nonce);
        proto::ClientMsg::Proof p;
        if (!nonce) return p;
        p.signature = identity::sign_hex(key_, *nonce);
        if (proof == Proof::BadSignature) p.signature = identity::sign_hex(key_, bytes_of("something else"));
        if (proof == Proof::Bound) {
            auto message = identity::connection_message(connection_, *nonce);
            if (message) p.connection_signature = identity::sign_hex(key_, *message);
        }
        return p;
    }

    // Sends the hello, answers the challenge and gives the server's next message after the proof (a welcome or
    // a refusal), or the first message that was not a challenge.
    asio::awaitable<proto::FrameItem<proto::ServerMsg>> join(proto::ClientMsg::Hello hello, Proof proof = Proof::Bound,
                                                             std::optional<proto::Pass> pass = std::nullopt) {
        proto::ClientMsg said{std::move(hello)};
        if (auto sent = co_await send(said); !sent) co_return Err{std::move(sent).error()};
        auto first = co_await next();
        if (!first || !*first) co_return first;
        const auto* challenge = std::get_if<proto::ServerMsg::Challenge>(&(*first)->value);
        if (!challenge) co_return first;
        challenge_ = *challenge;
        proto::ClientMsg::Proof answer = proof_for(*challenge, proof);
        answer.fluxer = std::move(pass);
        proto::ClientMsg proved{std::move(answer)};
        if (auto sent = co_await send(proved); !sent) co_return Err{std::move(sent).error()};
        co_return co_await next();
    }

    const std::optional<proto::ServerMsg::Challenge>& challenge() const { return challenge_; }

private:
    quic::Connection connection_;
    IdentityKey key_;
    std::unique_ptr<quic::RecvHalf> recv_;
    std::unique_ptr<quic::SendHalf> send_;
    std::optional<proto::ServerMsg::Challenge> challenge_;
};

}  // namespace norv_net::test_support
