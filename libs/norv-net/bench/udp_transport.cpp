// Datagrams per second through the transport on loopback, 200 bytes each,
// sent and received in batches of 32: the tuned path (one GSO send, GRO and
// recvmmsg receives) against the plain path (one system call per datagram).

#include <benchmark/benchmark.h>
#include <poll.h>

#include <asio/io_context.hpp>
#include <string>
#include <vector>

#include "net/udp_transport.hpp"

namespace ut = norv_net::udp_transport;
using asio::ip::udp;

namespace {

constexpr std::size_t kDatagram = 200;
constexpr std::size_t kBatch = 32;

std::unique_ptr<ut::Transport> open(asio::io_context& io, bool tuned) {
    udp::socket socket(io, udp::endpoint(asio::ip::address_v4::loopback(), 0));
    socket.set_option(asio::socket_base::receive_buffer_size(4 << 20));
    auto made = ut::make(std::move(socket), !tuned, [](std::string) {});
    return made.ok() ? std::move(made->transport) : nullptr;
}

void LoopbackDatagrams(benchmark::State& state) {
    const bool tuned = state.range(0) != 0;
    asio::io_context io;
    auto sender = open(io, tuned);
    auto receiver = open(io, tuned);
    if (!sender || !receiver || (tuned && (!sender->tuned || !receiver->tuned))) {
        state.SkipWithError("the tuned layer can't be set up here");
        return;
    }
    auto to = ut::local_address(*receiver);
    std::vector<std::byte> contents(kDatagram * kBatch, std::byte{0x42});
    ut::Transmit transmit{*to, contents, kDatagram};
    std::vector<std::vector<std::byte>> storage(kBatch, std::vector<std::byte>(65536));
    std::vector<std::span<std::byte>> buffers(storage.begin(), storage.end());
    std::vector<ut::RecvMeta> metas(kBatch);

    std::size_t lost = 0;
    for (auto _ : state) {
        if (ut::try_send(*sender, transmit)) {
            state.SkipWithError("send failed");
            return;
        }
        std::size_t got = 0;
        while (got < kBatch) {
            auto count = ut::try_recv(*receiver, buffers, metas);
            if (!count) {
                pollfd ready{receiver->io.native_handle(), POLLIN, 0};
                if (::poll(&ready, 1, 100) <= 0) break;
                continue;
            }
            for (std::size_t i = 0; i < *count; ++i) {
                if (metas[i].length > 0) got += (metas[i].length + metas[i].stride - 1) / metas[i].stride;
            }
        }
        lost += kBatch - std::min(got, kBatch);
    }
    state.counters["datagrams"] =
        benchmark::Counter(static_cast<double>(kBatch), benchmark::Counter::kIsIterationInvariantRate);
    state.counters["lost"] = static_cast<double>(lost);
}

}  // namespace

BENCHMARK(LoopbackDatagrams)->ArgName("tuned")->Arg(0)->Arg(1)->UseRealTime();
