/*
 * Hands a session's loop its next message or datagram, parking one coroutine on one wake for both.
 */
#include "server/session/inputs.hpp"

namespace norv_net::server::session {

void DatagramQueue::wake_with(const proto::MessageQueue<proto::ClientMsg>& reader) {
    // The wake is registered once per queue, however often next_input runs.
    if (waking_reader_) return;
    connection_->wake_on_datagram(reader.arrival_wake());
    waking_reader_ = true;
}

asio::awaitable<Input> next_input(proto::MessageQueue<proto::ClientMsg>& reader, DatagramQueue& datagrams,
                                  std::minstd_rand& random, std::function<void()> before_wait) {
    // One wake for both inputs: a wait is one parked coroutine, not a group of two.
    datagrams.wake_with(reader);
    for (;;) {
        bool messages_first = (random() >> 8) & 1;
        for (int look = 0; look < 2; ++look) {
            // The two looks together try each queue once, in the drawn order.
            if ((look == 0) == messages_first) {
                if (auto item = reader.try_next()) co_return Input(std::in_place_index<0>, std::move(*item));
            } else if (auto datagram = datagrams.try_next()) {
                co_return Input(std::in_place_index<1>, std::move(*datagram));
            }
        }
        if (before_wait) before_wait();
        // The wake does not tell which input came, so the loop looks at both again.
        co_await reader.arrival();
    }
}

}  // namespace norv_net::server::session
