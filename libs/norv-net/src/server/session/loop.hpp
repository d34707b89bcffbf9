#pragma once

// A joined game's message loop: its stream messages, each held to the rate of
// its kind, and its datagrams, until the game leaves or its connection fails.

#include <asio/awaitable.hpp>
#include <optional>
#include <random>
#include <string>

#include "proto/client_msg.hpp"
#include "proto/reader.hpp"
#include "server/handle.hpp"
#include "server/session/datagrams.hpp"
#include "server/session/joined.hpp"
#include "server/session/rate_bucket.hpp"

namespace norv_net::server::session {

// The events bucket as the state sets it; without a rate, no limit.
BucketSpec events_bucket(const std::optional<EventRate>& rate);

class MessageLoop {
public:
    // The buckets start full now; the events bucket takes its shape from the state.
    MessageLoop(ServerHandle handle, JoinedPlayer who);

    // Runs until the game leaves or its connection fails; gives the end reason.
    asio::awaitable<std::string> run(proto::MessageQueue<proto::ClientMsg>& reader);

    // One message from the stream; the end reason when it ends the session.
    asio::awaitable<std::optional<std::string>> take(const proto::ClientMsg& msg);

    // The end reason of a connection that failed with this text, with the
    // hang note when the game's states stopped well before its datagrams did.
    std::string with_hang_note(std::string text) const;

private:
    using M = proto::ClientMsg;
    std::optional<std::string> on(const M::Things& said);
    std::optional<std::string> on(const M::Hello& said);
    std::optional<std::string> on(const M::Proof& said);
    std::optional<std::string> on(const M::Ping& said);
    std::optional<std::string> on(const M::Pong& said);
    std::optional<std::string> on(const M::Spawn& said) { return object_op(M{said}); }
    std::optional<std::string> on(const M::Share& said) { return object_op(M{said}); }
    std::optional<std::string> on(const M::Take& said) { return object_op(M{said}); }
    std::optional<std::string> on(const M::Remove& said) { return object_op(M{said}); }
    std::optional<std::string> on(const M::Bye& said);
    std::optional<std::string> on(const M::Away& said);
    // What this loop does not take up yet.
    template <class Other>
    std::optional<std::string> on(const Other&) {
        return std::nullopt;
    }

    void ping(std::uint32_t to, std::uint64_t nonce, bool pong);
    std::optional<std::string> object_op(const proto::ClientMsg& msg);

    ServerHandle handle_;
    JoinedPlayer who_;
    RateBucket things_;
    RateBucket pings_;
    RateBucket objects_;
    DatagramSide datagrams_;
    std::minstd_rand random_;
};

}  // namespace norv_net::server::session
