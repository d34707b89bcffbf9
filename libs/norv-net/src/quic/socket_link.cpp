#include "quic/socket_link.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <deque>
#include <vector>

namespace norv_net::quic {

namespace {

constexpr std::size_t kMaxWaiting = 1024;
constexpr std::size_t kBuffers = 16;
constexpr std::size_t kBufferSize = 64 << 10;

struct Outgoing {
    UdpAddress to;
    Bytes packet;
};

struct Sender {
    std::shared_ptr<socket::Shared> shared;
    asio::any_io_executor executor;
    std::deque<Outgoing> waiting;
    bool draining = false;
};

bool would_block(const std::error_code& ec) {
    return ec == std::errc::operation_would_block || ec == std::errc::resource_unavailable_try_again;
}

asio::awaitable<void> drain(std::shared_ptr<Sender> sender) {
    while (!sender->waiting.empty()) {
        if (auto ec = co_await udp_transport::wait_writable(*sender->shared->quic); ec) break;
        while (!sender->waiting.empty()) {
            Outgoing& out = sender->waiting.front();
            if (would_block(socket::send(*sender->shared, {out.to, out.packet}))) break;
            sender->waiting.pop_front();
        }
    }
    sender->waiting.clear();
    sender->draining = false;
}

}  // namespace

SendPacket send_through(std::shared_ptr<socket::Shared> shared, asio::any_io_executor executor) {
    auto sender = std::make_shared<Sender>(Sender{std::move(shared), std::move(executor), {}, false});
    return [sender](const UdpAddress& to, ByteView packet) {
        // Order is kept: nothing overtakes packets already waiting.
        if (sender->waiting.empty() && !would_block(socket::send(*sender->shared, {to, packet}))) return;
        if (sender->waiting.size() >= kMaxWaiting) return;
        sender->waiting.push_back({to, Bytes(packet.begin(), packet.end())});
        if (!sender->draining) {
            sender->draining = true;
            asio::co_spawn(sender->executor, drain(sender), asio::detached);
        }
    };
}

asio::awaitable<void> receive_into(std::shared_ptr<socket::Shared> shared, Endpoint& endpoint) {
    std::vector<Bytes> storage(kBuffers, Bytes(kBufferSize));
    std::vector<std::span<std::byte>> buffers(storage.begin(), storage.end());
    std::vector<udp_transport::RecvMeta> metas(kBuffers);
    for (;;) {
        auto got = co_await socket::recv_demux(*shared, buffers, metas);
        if (!got) {
            if (!shared->quic->io.is_open()) co_return;
            continue;
        }
        for (std::size_t i = 0; i < *got; ++i) {
            const udp_transport::RecvMeta& meta = metas[i];
            ByteView filled(storage[i].data(), meta.length);
            std::size_t stride = meta.stride ? meta.stride : meta.length;
            while (!filled.empty()) {
                std::size_t n = std::min(stride, filled.size());
                endpoint.receive(meta.source, filled.first(n));
                filled = filled.subspan(n);
            }
        }
    }
}

}  // namespace norv_net::quic
