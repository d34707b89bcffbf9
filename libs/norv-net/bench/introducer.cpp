// The introducer's registry with 4,096 hosts signed in: wants answered a second (each found, its visit queued and
// taken off as a host loop would), registrations a second, and the memory one host's entry takes.

#include <benchmark/benchmark.h>
#include <malloc.h>

#include <string>
#include <vector>

#include "base/hex.hpp"
#include "meet/introducer.hpp"
#include "reach/join_code.hpp"
#include "test_clock.hpp"

namespace norv_net {
namespace {

constexpr std::size_t kHosts = meet::kMostHosts;

std::string fingerprint_of(std::size_t i) { return hex_number(i, 64); }

UdpAddress host_at(std::size_t i) {
    return UdpAddress(asio::ip::address_v4(0xC6120000u + static_cast<std::uint32_t>(i)), 30120);
}

struct Full {
    test_support::TestClock clock;
    meet::Introducer introducer{clock};
    std::vector<std::shared_ptr<meet::VisitQueue>> visits;

    Full() {
        for (std::size_t i = 0; i < kHosts; ++i)
            visits.push_back(introducer.admit(fingerprint_of(i), host_at(i), meet::network_of(host_at(i)))->visits);
    }
};

void BM_Want(benchmark::State& state) {
    Full full;
    const bool by_code = state.range(0) != 0;
    const UdpAddress game(asio::ip::make_address("198.51.0.7"), 5000);
    std::size_t i = 0;
    for (auto _ : state) {
        std::size_t host = i++ % kHosts;
        // A second passes every 8 wants of one host, so its budget never runs out.
        if (host == 0) full.clock.advance(std::chrono::seconds(1));
        std::string wanted = by_code ? meet::join_code(fingerprint_of(host)) : fingerprint_of(host);
        benchmark::DoNotOptimize(full.introducer.find_host(wanted, game));
        (void)full.visits[host]->take();
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Want)->ArgName("by_code")->Arg(0)->Arg(1);

void BM_Registration(benchmark::State& state) {
    Full full;
    std::size_t i = 0;
    for (auto _ : state) {
        std::size_t host = i++ % kHosts;
        auto registered = full.introducer.admit(fingerprint_of(host), host_at(host), meet::network_of(host_at(host)));
        benchmark::DoNotOptimize(registered);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
}
BENCHMARK(BM_Registration);

void BM_MemoryPerHost(benchmark::State& state) {
    for (auto _ : state) {
        std::size_t before = mallinfo2().uordblks;
        {
            Full full;
            state.counters["bytes_per_host"] =
                static_cast<double>(mallinfo2().uordblks - before) / static_cast<double>(kHosts);
        }
    }
}
BENCHMARK(BM_MemoryPerHost)->Iterations(1);

}  // namespace
}  // namespace norv_net
