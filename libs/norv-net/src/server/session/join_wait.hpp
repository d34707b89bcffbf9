#pragma once

// The waits of a join that has not finished: each races its own operation against the permit's displacement
// and the join deadline. Being pushed out and running out of time are one outcome: the join did not finish in
// time.

#include <asio/awaitable.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <optional>
#include <utility>
#include <variant>

#include "base/clock.hpp"
#include "base/log_sink.hpp"
#include "proto/client_msg.hpp"
#include "proto/frame.hpp"
#include "proto/server_msg.hpp"
#include "proto/stream.hpp"
#include "server/join_gate.hpp"
#include "server/state/connection.hpp"

namespace norv_net::server::session {

// Returns once the clock has reached `at`.
asio::awaitable<void> sleep_until(const Clock& clock, Clock::time_point at);

// The operation's result, or nothing when the join was displaced or its deadline passed first. The
// displacement is looked at first, then the operation, then the deadline: an operation that is done wins
// over a deadline that passed at the same time.
template <class T>
asio::awaitable<std::optional<T>> pending(const JoinPermit& permit, const Clock& clock, asio::awaitable<T> op) {
    using namespace asio::experimental::awaitable_operators;
    if (permit.displaced()) co_return std::nullopt;
    // Built outside the co_await: g++ 12 mishandles temporaries made from temporaries inside one.
    auto displaced = permit.signal().wait();
    auto deadline = sleep_until(clock, permit.deadline());
    auto race = std::move(displaced) || std::move(op) || std::move(deadline);
    auto first = co_await std::move(race);
    if (permit.displaced() || first.index() != 1) co_return std::nullopt;
    co_return std::get<1>(std::move(first));
}

// The game's message stream, or the connection's failure.
asio::awaitable<std::optional<NetResult<MessageStream>>> open_stream(GameConnection& connection,
                                                                     const JoinPermit& permit, const Clock& clock);

// One message of at most `limit` bytes: the message, nothing at the end of the stream, or the read error.
asio::awaitable<std::optional<proto::FrameItem<proto::ClientMsg>>> next_message(proto::RecvStream& stream,
                                                                                std::uint32_t limit,
                                                                                const JoinPermit& permit,
                                                                                const Clock& clock);

// Writes one message frame; the write that finishes wins over a deadline that passed meanwhile.
asio::awaitable<std::optional<NetResult<void>>> write_before_deadline(const proto::ServerMsg& msg,
                                                                     proto::SendStream& stream,
                                                                     const JoinPermit& permit, const Clock& clock,
                                                                     const LogSink& log);

}  // namespace norv_net::server::session
