#include "server/session/inputs.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>

namespace norv_net::server::session {

struct DatagramQueue::Shared {
    sync::Channel<NetResult<Bytes>> channel{kQueued};
    sync::Wake arrived;
};

namespace {

asio::awaitable<void> read_datagrams(std::shared_ptr<DatagramQueue::Shared> shared, ConnectionHandle connection) {
    for (;;) {
        co_await shared->channel.room();
        auto datagram = co_await connection->read_datagram();
        bool failed = !datagram;
        if (shared->channel.push(std::move(datagram)) == sync::Channel<NetResult<Bytes>>::Pushed::Closed) co_return;
        shared->arrived.notify();
        if (failed) co_return;
    }
}

}  // namespace

DatagramQueue::DatagramQueue(ConnectionHandle connection) : shared_(std::make_shared<Shared>()) {
    auto executor = connection->executor();
    asio::co_spawn(executor, read_datagrams(shared_, std::move(connection)), asio::detached);
}

DatagramQueue::~DatagramQueue() { shared_->channel.discard(); }

std::optional<NetResult<Bytes>> DatagramQueue::try_next() { return shared_->channel.try_next(); }

asio::awaitable<void> DatagramQueue::arrival() { co_await shared_->arrived.wait(); }

asio::awaitable<Input> next_input(proto::MessageQueue<proto::ClientMsg>& reader, DatagramQueue& datagrams,
                                  std::minstd_rand& random) {
    using namespace asio::experimental::awaitable_operators;
    for (;;) {
        bool messages_first = (random() >> 8) & 1;
        for (int look = 0; look < 2; ++look) {
            if ((look == 0) == messages_first) {
                if (auto item = reader.try_next()) co_return Input(std::in_place_index<0>, std::move(*item));
            } else if (auto datagram = datagrams.try_next()) {
                co_return Input(std::in_place_index<1>, std::move(*datagram));
            }
        }
        // Whichever comes first; the other wait is cancelled and leaves its wake.
        auto on_message = reader.arrival();
        auto on_datagram = datagrams.arrival();
        co_await (std::move(on_message) || std::move(on_datagram));
    }
}

}  // namespace norv_net::server::session
