// The run loop's three-second tick of the reach state while a mapping attempt
// is running: the router never answers during the run, and the tick must not
// wait for it.
#include <benchmark/benchmark.h>

#include <condition_variable>
#include <mutex>

#include "console/reader.hpp"
#include "run/reach_service.hpp"
#include "run/stop_signals.hpp"
#include "run/wait.hpp"
#include "server/nearby_names.hpp"

namespace {

using namespace tavo;

// A router that holds every attempt until it is let go.
struct HeldRouter {
    std::mutex mutex;
    std::condition_variable changed;
    bool let_go = false;
    reach::MapResult map(std::uint16_t) {
        std::unique_lock lock(mutex);
        changed.wait(lock, [this] { return let_go; });
        return reach::MapFailure{};
    }
    void release() {
        {
            std::lock_guard lock(mutex);
            let_go = true;
        }
        changed.notify_all();
    }
};

class Direct final : public reach::RunningCheck {
public:
    std::uint8_t status() const override { return 1; }
};

void BM_ReachTickWhileMapping(benchmark::State& state) {
    auto router = std::make_shared<HeldRouter>();
    auto wake = std::make_shared<norv_net::sync::Wake>();
    auto [sender, receiver] = main::console_channel(wake);
    main::Wait wait(norv_net::steady_clock(), wake, std::make_shared<main::StopRequests>(), std::move(receiver));
    auto names = std::make_shared<norv_net::server::NearbyNames>();
    main::ReachService service(
        reach::make_state(Who::everyone, std::nullopt, true, 30120, std::string(64, 'f'), norv_net::steady_clock(),
                          [](std::optional<std::uint16_t>) { return std::make_unique<Direct>(); }),
        names, wait, wake, [] { return std::optional<std::string>("198.51.100.4:30120"); }, [](std::string) {},
        [router](std::uint16_t port) { return router->map(port); });
    service.fired(main::Arm::tick_3s);  // starts the attempt, which now waits at the router
    for (auto _ : state)
        service.fired(main::Arm::tick_3s);
    router->release();
}
BENCHMARK(BM_ReachTickWhileMapping)->Unit(benchmark::kMicrosecond);

}  // namespace
