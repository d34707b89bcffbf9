#pragma once

// The services of the running server, each one entry of the run loop's list:
// started when it is made, once the game server runs; then the console
// commands it answers, the arms of the wait it takes (its timers, the mapping
// results) and its part in each step of the stop.

#include <memory>
#include <vector>

#include "console/command_table.hpp"
#include "run/stop.hpp"
#include "run/wait.hpp"

namespace tavo::main {

class Service : public StopParts {
public:
    // Called once, before the first console line.
    virtual void add_commands(console::CommandTable&) {}
    // Whether the service takes this arm of the wait now; an arm no service takes is off.
    virtual bool takes(Arm) const { return false; }
    // An arm it takes fired. True: the server stops.
    virtual bool fired(Arm) { return false; }
};

// The list, in the order the services started. Each step of the stop asks
// every service in that order.
class Services final : public StopParts {
public:
    template <class S>
    S& add(std::unique_ptr<S> service) {
        S& added = *service;
        services_.push_back(std::move(service));
        return added;
    }

    void add_commands(console::CommandTable& table);
    // The arms of the services that none of them takes now.
    ArmSet untaken() const;
    // True when a service that took the arm stops the server.
    bool fired(Arm arm);

    std::size_t players() override;
    bool listed_publicly() override;
    void start_mapping_release() override;
    void stop_accepting() override;
    bool accept_loop_ended() override;
    void abort_accept_loop() override;
    std::size_t connection_tokens() override;
    bool stop_resources(norv_net::Clock::duration limit) override;
    std::uint64_t unconfirmed_writes() override;
    bool flush_store(norv_net::Clock::duration limit) override;
    bool restart_pending() override;
    void drop_restart() override;
    asio::awaitable<void> send_gone_all() override;
    asio::awaitable<void> mapping_released() override;

private:
    std::vector<std::unique_ptr<Service>> services_;
};

}  // namespace tavo::main
