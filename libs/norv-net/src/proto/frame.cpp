/*
 * Moves message bodies over a stream behind a 4-byte length. Reading fetches the length and then
 * the body through read_exactly, and read_frame judges a short count by where it fell. Writing
 * runs from an encoder through told and write_encoded to write_frame: the first two finish inside
 * the plain write_message and write_bundle functions, the last two are coroutines that run when
 * awaited. So the stream must outlive the awaitable, while the message and the log need to last
 * just for the call.
 */
#include "proto/frame.hpp"

namespace norv_net::proto {

namespace {

// Reads until `into` is full or the stream ends; gives the bytes read.
asio::awaitable<Result<std::size_t>> read_exactly(RecvStream& stream, std::span<std::byte> into) {
    std::size_t got = 0;
    while (got < into.size()) {
        // One read may give fewer bytes than asked, so the remainder is asked for again; a read of
        // 0 bytes is taken as the end of the stream.
        auto n = co_await stream.read_some(into.subspan(got));
        if (!n) co_return Err{std::move(n).error()};
        if (*n == 0) break;
        got += *n;
    }
    co_return got;
}

// Tells the sender of a message refused for its size, before anything waits: the
// coroutine below must not hold on to the sender's sink.
NetResult<std::string> told(NetResult<std::string> body, const LogSink& log) {
    if (!body && body.error().kind == NetError::Kind::Protocol) log(body.error().text);
    return body;
}

// Takes the body by value so that the coroutine owns the text while write_frame sends from a view
// of it.
asio::awaitable<NetResult<void>> write_encoded(SendStream& stream, NetResult<std::string> body) {
    if (!body) co_return Err{std::move(body).error()};
    co_return co_await write_frame(stream, *body);
}

}  // namespace

asio::awaitable<NetResult<std::optional<Bytes>>> read_frame(RecvStream& stream, std::uint32_t limit) {
    std::byte header[4];
    auto got = co_await read_exactly(stream, header);
    if (!got) co_return Err{NetError::io(std::move(got).error())};
    if (*got < sizeof header) co_return std::optional<Bytes>();
    std::uint32_t n = 0;
    // Top byte first: 2C 01 00 00 gives 0, 0, 1 and then 0x12C, which is 300.
    for (int i = 3; i >= 0; --i)
        n = n << 8 | std::to_integer<std::uint32_t>(header[i]);
    if (n > limit) co_return Err{NetError::protocol("a message of " + std::to_string(n) + " bytes")};
    Bytes body(n);
    // With n at 0 nothing is read and an empty body is given, distinct from the nothing of an
    // ended stream.
    got = co_await read_exactly(stream, body);
    if (!got) co_return Err{NetError::io(std::move(got).error())};
    if (*got < n) co_return Err{NetError::io("the stream ended inside a message")};
    co_return std::optional<Bytes>(std::move(body));
}

asio::awaitable<NetResult<void>> write_frame(SendStream& stream, std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    const std::byte header[4] = {std::byte(n), std::byte(n >> 8), std::byte(n >> 16), std::byte(n >> 24)};
    auto wrote = co_await stream.write_all(header);
    if (wrote) wrote = co_await stream.write_all(bytes_of(body));
    if (!wrote) co_return Err{NetError::io(std::move(wrote).error())};
    co_return NetResult<void>{};
}

asio::awaitable<NetResult<void>> write_message(SendStream& stream, const ClientMsg& msg, const LogSink& log) {
    return write_encoded(stream, told(encode_client_msg(msg, FrameLimit::message), log));
}

asio::awaitable<NetResult<void>> write_message(SendStream& stream, const ServerMsg& msg, const LogSink& log) {
    return write_encoded(stream, told(encode_server_msg(msg, FrameLimit::message), log));
}

asio::awaitable<NetResult<void>> write_message(SendStream& stream, const Say& msg, const LogSink& log) {
    return write_encoded(stream, told(encode_say(msg, FrameLimit::message), log));
}

asio::awaitable<NetResult<void>> write_bundle(SendStream& stream, const Bundle& bundle, const LogSink& log) {
    return write_encoded(stream, told(encode_bundle(bundle, FrameLimit::bundle), log));
}

}  // namespace norv_net::proto
