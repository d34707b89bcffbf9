#pragma once

// The reach state's share of the run loop: on the three-second tick the known
// addresses into the LAN names, the host check's news and a due mapping
// attempt, which runs on a thread of its own so the loop never waits for the
// router; each mapping result; `invite`; and the mapping's release at the stop.

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "check/report.hpp"
#include "reach/state.hpp"
#include "run/service.hpp"
#include "server/nearby_names.hpp"
#include "sync/wake.hpp"

namespace tavo::main {

// Asks the router for the port; blocks.
using MapPort = std::function<reach::MapResult(std::uint16_t port)>;

class ReachService final : public Service {
public:
    // `wait` and `listed` (the address the server list last gave) are the run loop's and outlive the service.
    ReachService(reach::ReachState state, std::shared_ptr<norv_net::server::NearbyNames> names, Wait& wait,
                 std::shared_ptr<norv_net::sync::Wake> wake, std::function<std::optional<std::string>()> listed,
                 norv_net::LogSink log, MapPort map = norv_net::portmap::map_port);

    bool takes(Arm arm) const override { return arm == Arm::tick_3s || arm == Arm::port_mapping; }
    bool fired(Arm arm) override;
    void add_commands(console::CommandTable& table) override;
    void start_mapping_release() override;
    asio::awaitable<void> mapping_released() override;

    // A result of a mapping attempt is waiting.
    bool result_waiting() const;
    // A who choice from the console: the new report.
    std::string who_chosen(Who who);
    std::string report() const { return reach::report(state_); }
    check::RouterView router_view() const;
    // No heartbeat goes before the router's first answer, when one is asked for.
    bool heartbeats_may_start() const;
    // The router's port, for the heartbeats.
    std::optional<std::uint16_t> mapped_port() const;

private:
    struct Inbox {
        std::mutex mutex;
        std::optional<reach::MapResult> result;
    };
    void tick();
    void start_attempt();
    void take_result();
    void say(std::optional<std::string> text) const;

    reach::ReachState state_;
    std::shared_ptr<norv_net::server::NearbyNames> names_;
    Wait& wait_;
    std::shared_ptr<norv_net::sync::Wake> wake_;
    std::function<std::optional<std::string>()> listed_;
    norv_net::LogSink log_;
    MapPort map_;
    std::shared_ptr<Inbox> inbox_ = std::make_shared<Inbox>();
    bool answered_ = false;  // a mapping result has come since the start
    std::optional<reach::Deletion> release_;
};

}  // namespace tavo::main
