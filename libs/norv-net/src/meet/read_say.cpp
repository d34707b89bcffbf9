/*
 * Reads one framed message, racing the read against a deadline.
 */
#include "meet/read_say.hpp"

#include "meet/deadline.hpp"

#include "proto/frame.hpp"
#include "proto/read_say.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

asio::awaitable<NetResult<std::optional<proto::Say>>> read_say(proto::RecvStream& stream, Clock::time_point deadline,
                                                               const Clock& clock) {
    const proto::BodyReader<proto::Say> body = proto::read_say;
    auto read = proto::read_message<proto::Say>(stream, proto::FrameLimit::message, body);
    auto raced = co_await before(std::move(read), clock, deadline);
    // Empty means the deadline won. Otherwise the reader's own result, be it a message, an end or
    // an error, is passed on unchanged.
    if (!raced) co_return Err{NetError::io(std::string(kNoAnswer))};
    co_return std::move(*raced);
}

}  // namespace norv_net::meet
