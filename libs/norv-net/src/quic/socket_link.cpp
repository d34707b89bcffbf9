/*
 * Carries packets between the shared UDP socket and the endpoint. Outgoing packets are sent
 * straight from the calling thread; when the socket would block they are copied into a bounded
 * queue, which a single coroutine empties as the socket becomes writable again. Incoming buffers
 * are read in batches, cut into single datagrams and handed to the endpoint, with a pause every
 * few batches for other tasks.
 */
#include "quic/socket_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <deque>
#include <mutex>
#include <vector>

namespace norv_net::quic {

namespace {

// Counts queued send calls, each of which may hold several packets.
constexpr std::size_t kMaxWaiting = 1024;
constexpr std::size_t kBuffers = 32;
constexpr std::size_t kBufferSize = 64 << 10;
constexpr std::size_t kBatchesPerTurn = 8;

struct Outgoing {
    UdpAddress to;
    Bytes packets;
    std::size_t segment;
};

// Shared by every worker of the endpoint.
struct Sender {
    std::shared_ptr<socket::Shared> shared;
    asio::any_io_executor executor;
    std::mutex lock;
    std::deque<Outgoing> waiting;  // under lock
    std::atomic<bool> backed_up{false};  // something waits, or the drain runs
};

// Only these two errors make a packet wait. With any other the callers treat it as done with, so
// one that cannot be sent does not hold up the queue.
bool would_block(const std::error_code& ec) {
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

std::error_code send_one(socket::Shared& shared, const UdpAddress& to, ByteView packets, std::size_t segment) {
    return socket::send(shared, {to, packets, segment});
}

// At most one drain runs per Sender, started by the send that turns backed_up true. The lock lasts
// for one round of the loop and is released before the next wait, so no sender is blocked while
// the socket is full.
asio::awaitable<void> drain(std::shared_ptr<Sender> sender) {
    for (;;) {
        if (auto ec = co_await udp_transport::wait_writable(*sender->shared->quic); ec) break;
        std::lock_guard guard(sender->lock);
        while (!sender->waiting.empty()) {
            Outgoing& out = sender->waiting.front();
            if (would_block(send_one(*sender->shared, out.to, out.packets, out.segment))) break;
            sender->waiting.pop_front();
        }
        if (sender->waiting.empty()) {
            sender->backed_up = false;
            co_return;
        }
    }
    // The wait failed: the queue is dropped, and with backed_up false the next send tries the
    // socket again.
    std::lock_guard guard(sender->lock);
    sender->waiting.clear();
    sender->backed_up = false;
}

}  // namespace

SendPacket send_through(std::shared_ptr<socket::Shared> shared, asio::any_io_executor executor) {
    auto sender = std::make_shared<Sender>();
    sender->shared = std::move(shared);
    sender->executor = std::move(executor);
    return [sender](const UdpAddress& to, ByteView packets, std::size_t segment) {
        if (!sender->backed_up && !would_block(send_one(*sender->shared, to, packets, segment))) return;
        // The drain may have ended while this thread waited for the lock, so backed_up is read
        // again and the socket tried once more before anything is queued.
        std::lock_guard guard(sender->lock);
        // Order is kept: nothing overtakes packets already waiting.
        if (!sender->backed_up) {
            if (!would_block(send_one(*sender->shared, to, packets, segment))) return;
        }
        if (sender->waiting.size() >= kMaxWaiting) return;
        sender->waiting.push_back({to, Bytes(packets.begin(), packets.end()), segment});
        if (!sender->backed_up.exchange(true)) asio::co_spawn(sender->executor, drain(sender), asio::detached);
    };
}

asio::awaitable<void> receive_into(std::shared_ptr<socket::Shared> shared, Endpoint& endpoint) {
    std::vector<Bytes> storage(kBuffers, Bytes(kBufferSize));
    std::vector<std::span<std::byte>> buffers(storage.begin(), storage.end());
    std::vector<udp_transport::RecvMeta> metas(kBuffers);
    std::vector<Received> received;
    for (std::size_t batches = 0;;) {
        auto got = co_await socket::recv_demux(*shared, buffers, metas);
        if (!got) {
            // An error on a socket that is still open does not end the loop; only closing the
            // socket does.
            if (!shared->quic->io.is_open()) co_return;
            continue;
        }
        received.clear();
        for (std::size_t i = 0; i < *got; ++i) {
            const udp_transport::RecvMeta& meta = metas[i];
            ByteView filled(storage[i].data(), meta.length);
            // One buffer may hold several datagrams of `stride` bytes, the last possibly shorter:
            // a length of 3000 with a stride of 1200 gives 1200, 1200 and 600. A stride of 0 means
            // a single datagram.
            std::size_t stride = meta.stride ? meta.stride : meta.length;
            while (!filled.empty()) {
                std::size_t n = std::min(stride, filled.size());
                received.push_back({meta.source, filled.first(n)});
                filled = filled.subspan(n);
            }
        }
        endpoint.receive(received);
        // A receive that finds datagrams waiting completes at once, so on a busy socket the loop would never
        // give the connections and sessions that share its thread a turn.
        if (++batches == kBatchesPerTurn) {
            batches = 0;
            co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
        }
    }
}

}  // namespace norv_net::quic
