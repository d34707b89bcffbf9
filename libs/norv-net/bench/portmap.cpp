// From the start of a mapping to its result, against the tests' router on a
// veth pair in a network namespace of its own: the search, the description
// and the SOAP requests of one whole map_port.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "fake_router.hpp"
#include "own_network.hpp"
#include "reach/portmap.hpp"

namespace {

using namespace norv_net;

void BM_MapPortToResult(benchmark::State& state) {
    if (!own_network_possible()) {
        state.SkipWithError("no network namespace");
        return;
    }
    for (auto _ : state) {
        auto said = in_own_network([] {
            if (!test_support::router_link()) return std::string("no link");
            test_support::FakeRouterSettings settings;
            settings.answer_only = "192.168.77.1";
            test_support::FakeRouter router(settings);
            ::setenv("TAVO_ROUTER", router.search_address().c_str(), 1);
            auto start = std::chrono::steady_clock::now();
            auto result = portmap::map_port(30120);
            auto took = std::chrono::steady_clock::now() - start;
            if (!std::holds_alternative<portmap::PortMapping>(result)) return std::string("no mapping");
            return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(took).count());
        });
        if (!said || said->empty() || (*said)[0] < '0' || (*said)[0] > '9') {
            state.SkipWithError(said ? said->c_str() : "no child");
            return;
        }
        state.SetIterationTime(static_cast<double>(std::stoll(*said)) / 1e9);
    }
}
BENCHMARK(BM_MapPortToResult)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

}  // namespace
