#pragma once

// Message frames: a 4-byte little-endian body length, then one JSON body.
// Frames follow each other back to back; a stream ends between frames.

#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>

#include <asio/awaitable.hpp>

#include "base/bytes.hpp"
#include "base/error.hpp"
#include "base/log_sink.hpp"
#include "proto/client_msg.hpp"
#include "proto/limits.hpp"
#include "proto/say.hpp"
#include "proto/server_msg.hpp"
#include "proto/stream.hpp"

namespace norv_net::proto {

// What one read gives: a message, nothing at the end of the stream, or the
// error (Protocol for a length over the limit, Message for a body that is not
// a message of the set, Io for a failure of the stream). After an error the
// stream is no longer at a frame boundary: read no further frames from it.
template <class Msg>
using FrameItem = NetResult<std::optional<Msg>>;

// The reader of a stream's message set (read_client_msg, read_server_msg,
// read_say, read_bundle): one frame body to a message, or the JSON reader's
// refusal text.
template <class Msg>
using BodyReader = std::function<Result<Msg>(std::string_view body)>;

// One frame's body. The length is checked against `limit` before any buffer
// is made. A stream that ends before or inside the 4 length bytes has ended
// (nothing); one that ends inside the body has failed.
asio::awaitable<NetResult<std::optional<Bytes>>> read_frame(RecvStream& stream, std::uint32_t limit);

// Wraps a body reader's outcome for one frame.
template <class Msg>
FrameItem<Msg> decode_body(const BodyReader<Msg>& read_body, ByteView body) {
    Result<Msg> msg = read_body(text_of(body));
    if (!msg) return Err{NetError::message(std::move(msg).error())};
    return std::optional<Msg>(std::move(*msg));
}

// One frame read and decoded by the reader of the stream's set.
template <class Msg>
asio::awaitable<FrameItem<Msg>> read_message(RecvStream& stream, std::uint32_t limit,
                                             const BodyReader<Msg>& read_body) {
    auto body = co_await read_frame(stream, limit);
    if (!body) co_return Err{std::move(body).error()};
    if (!*body) co_return std::optional<Msg>();
    co_return decode_body(read_body, **body);
}

// Writes one frame: the length, then the body, each completely. A failure of
// the stream is Io with its text; after one the stream may hold a partial
// frame. The caller holds the stream alone for the call, so frames written to
// one stream never interleave.
asio::awaitable<NetResult<void>> write_frame(SendStream& stream, std::string_view body);

// Encodes the message within FrameLimit::message and writes it as one frame;
// a refused message (Protocol, Message) writes nothing. A message refused for
// its size is also told to the sender's `log` as "refusing {}: {} bytes
// (limit {})", since the sender alone knows what it meant to say.
asio::awaitable<NetResult<void>> write_message(SendStream& stream, const ClientMsg& msg, const LogSink& log);
asio::awaitable<NetResult<void>> write_message(SendStream& stream, const ServerMsg& msg, const LogSink& log);
asio::awaitable<NetResult<void>> write_message(SendStream& stream, const Say& msg, const LogSink& log);
// A bare Bundle record, within FrameLimit::bundle.
asio::awaitable<NetResult<void>> write_bundle(SendStream& stream, const Bundle& bundle, const LogSink& log);

}  // namespace norv_net::proto
