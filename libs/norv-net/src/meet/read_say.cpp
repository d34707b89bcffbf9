#include "meet/read_say.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "proto/frame.hpp"
#include "proto/read_say.hpp"
#include "sync/wake.hpp"

namespace norv_net::meet {

asio::awaitable<NetResult<std::optional<proto::Say>>> read_say(proto::RecvStream& stream, Clock::time_point deadline,
                                                               const Clock& clock) {
    using namespace asio::experimental::awaitable_operators;
    sync::Wake never;
    auto raced = co_await (proto::read_message<proto::Say>(stream, proto::FrameLimit::message, proto::read_say) ||
                           sync::wait_until(never, clock, deadline));
    if (raced.index() == 1) co_return Err{NetError::io(std::string(kNoAnswer))};
    co_return std::get<0>(std::move(raced));
}

}  // namespace norv_net::meet
