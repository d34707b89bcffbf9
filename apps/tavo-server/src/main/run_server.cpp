#include "main/run_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "check/report.hpp"
#include "client/resolve.hpp"
#include "main/console.hpp"
#include "main/console_lines.hpp"
#include "main/game_server.hpp"
#include "main/host_check.hpp"
#include "main/log.hpp"
#include "main/restart_command.hpp"
#include "main/stop.hpp"
#include "main/stop_signals.hpp"
#include "main/wait.hpp"
#include "main/world_text.hpp"
#include "quic/endpoint.hpp"
#include "restart/rollback.hpp"
#include "server/admin/admin.hpp"
#include "server/world.hpp"
#include "store/store.hpp"
#include "weather/cycle.hpp"
#include "weather/hash.hpp"

namespace tavo::main {

namespace server = norv_net::server;
using norv_net::sync::Wake;

namespace {

// The network thread runs the endpoint, the accept loop, the object registry
// and the signal listener on one strand, `home`, so none of them waits while
// the run loop blocks its own thread (the stop does, for seconds). The endpoint
// runs its other workers, with their connections and sessions, on threads of
// its own. The run loop runs on the caller's thread.
struct Runtime {
    asio::io_context network{1};
    asio::any_io_executor home = asio::make_strand(network);
    asio::executor_work_guard<asio::io_context::executor_type> keep{network.get_executor()};
    std::thread network_thread{[this] { network.run(); }};
    asio::io_context loop;

    void stop_network() {
        if (!network_thread.joinable()) return;
        keep.reset();
        network.stop();
        network_thread.join();
    }
    ~Runtime() { stop_network(); }
};

std::string address_text(const norv_net::UdpAddress& address) {
    std::ostringstream out;
    out << address;
    return out.str();
}

// The stop's parts as this build has them. Reachability, listings, the
// resources thread, the database service and restarts come with their own
// services; until then there is nothing of theirs to stop.
class ServerStop final : public StopParts {
public:
    ServerStop(RunningServer& running, asio::any_io_executor network, const RunLoopInputs& inputs,
               std::optional<restart::UpdateOutcome>& restart)
        : running_(running), network_(std::move(network)), inputs_(inputs), restart_(restart) {}

    std::size_t players() override { return running_.handle.player_count(); }
    bool listed_publicly() override { return inputs_.who == Who::everyone; }
    void start_mapping_release() override {}
    void stop_accepting() override { running_.stop->fire(); }
    bool accept_loop_ended() override { return *running_.accept_loop_ended; }
    void abort_accept_loop() override {
        asio::post(network_, [&running = running_] { running.abort_accept_loop.emit(asio::cancellation_type::all); });
    }
    std::size_t connection_tokens() override { return static_cast<std::size_t>(running_.connection_token.use_count()); }
    bool stop_resources(norv_net::Clock::duration) override { return true; }
    std::uint64_t unconfirmed_writes() override { return 0; }
    bool flush_store(norv_net::Clock::duration limit) override {
        return store::flush(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
    bool restart_pending() override { return restart_.has_value(); }
    void drop_restart() override {
        if (restart_ && restart_->build) restart_->build->discard();
        restart_.reset();
    }
    asio::awaitable<void> send_gone_all() override { co_return; }
    asio::awaitable<void> mapping_released() override { co_return; }

private:
    RunningServer& running_;
    asio::any_io_executor network_;
    const RunLoopInputs& inputs_;
    std::optional<restart::UpdateOutcome>& restart_;
};

void start_lines(const RunningServer& running, const norv_net::UdpAddress& requested, const RunLoopInputs& inputs) {
    if (requested.port() != 0 && running.local.port() != requested.port()) {
        log_line("UDP port " + std::to_string(requested.port()) + " is in use on this PC: using " +
                 std::to_string(running.local.port()) + " instead");
    }
    log_line("tavo-server on " + address_text(running.local) + " (UDP/QUIC); certificate sha256 " +
             running.fingerprint);
    log_line("builds: min_build=" + std::to_string(server::clamp_min_build(inputs.min_build)) +
             " old_builds=" + (inputs.old_builds == OldBuilds::refuse ? "refuse" : "warn"));
    log_line("world: " + console::world_status(server::world::world_now(running.handle)));
}

asio::awaitable<RunEnd> run_loop(RunLoopInputs inputs, Runtime& runtime, std::shared_ptr<Wake> wake,
                               std::shared_ptr<const StopRequests> stops) {
    auto requested = norv_net::client::resolve(inputs.bind);
    if (!requested) {
        fatal("--bind: " + requested.error());
        co_return RunEnd{};
    }
    // The starting weather comes at once: the cycle's first draw, or the fixed one.
    weather::Weather weather;
    if (inputs.weather_cycle) inputs.world.weather = weather::hash_of(weather.start_cycle(norv_net::steady_clock()));
    weather.start_weather(inputs.world, inputs.world.weather, true);
    auto admins = std::make_shared<server::AdminSet>();
    admins->entries = inputs.admins;
    auto starting = start_game_server(inputs, *requested, admins, wake);
    auto started = co_await asio::co_spawn(runtime.home, std::move(starting), asio::use_awaitable);
    if (!started.server) {
        fatal(started.failure);
        co_return RunEnd{};
    }
    std::shared_ptr<RunningServer> running = std::move(started.server);
    // This build has proven that it starts.
    restart::started();
    start_lines(*running, *requested, inputs);
    // Then the database service, the resources thread, the reach state and its
    // report, the introducer's line, the listings and the LAN responder start
    // here, each with its own service.

    auto [console_sender, console_receiver] = console_channel(wake);
    Wait wait(norv_net::steady_clock(), wake, stops, std::move(console_receiver));
    try {
        std::thread(console_thread, std::move(console_sender), STDIN_FILENO).detach();
    } catch (const std::system_error& e) {
        fatal(std::string("the console's thread: ") + e.what());
        co_return RunEnd{};
    }
    bool console_open = true;
    // The console's commands act through the handle like the scripts do; nothing
    // introduces here yet, and a who change has no LAN answers or heartbeat to refresh.
    console::ConsoleContext commands{inputs.admins_path, *admins, weather, [] { return std::size_t{0}; }};
    RunLoopRestart restarts(running->handle, wait, norv_net::steady_clock());
    std::optional<restart::UpdateOutcome> restart_result;
    ConsoleLines lines{inputs.settings_path, commands, [] {}, inputs.resources,
                       [&](restart::RestartDelay delay) { return restarts.command(delay); }};
    // With no reachability service yet, the router lines know no mapping and no
    // route from outside. The report reads only its own copies and the disk.
    HostCheck host_check(
        [local = running->local, asked = requested->port()] { check::router_lines(check::RouterView{}, local, asked); },
        [settings = inputs.settings_path.string(), given = inputs.settings_required, resources = inputs.resources] {
            check::console_report(settings, given, resources);
        });
    lines.host_check = &host_check;
    // Heartbeats go out when everyone may join; with port mapping on and no
    // public address, only after the first mapping result, which needs the
    // reachability service.
    const bool heartbeats = inputs.who == Who::everyone && (!inputs.open_port || inputs.public_address);

    for (bool stopping = false; !stopping;) {
        ArmSet disabled;
        disabled.set(static_cast<std::size_t>(Arm::tick_1s), !restarts.scheduled());
        disabled.set(static_cast<std::size_t>(Arm::tick_30s), !heartbeats);
        disabled.set(static_cast<std::size_t>(Arm::console_line), !console_open);
        Event event = co_await wait.next(disabled);
        switch (event.arm) {
        case Arm::ctrl_c:
        case Arm::console_close:
            stopping = true;
            break;
        case Arm::tick_1s:
            restart_result = restarts.tick();
            stopping = restart_result.has_value();
            break;
        case Arm::console_line:
            if (!event.line) {
                console_open = false;
            } else if (auto reply = console_line(running->handle, lines, *event.line)) {
                print_reply(*reply);
            }
            break;
        case Arm::tick_15s:
            if (auto stepped = weather.step_cycle(running->handle))
                log_line("weather now " + stepped->name + ": " + console::world_status(stepped->world));
            break;
        // The LAN answers and the reach state's news (3 s), the heartbeats (30 s) and the mapping results
        // come with their services.
        default:
            break;
        }
    }

    // A countdown still running is called off unawaited.
    restarts.drop();
    ServerStop parts(*running, runtime.home, inputs, restart_result);
    const norv_net::LogSink log = log_sink();
    co_await stop_server(parts, log, *wake, norv_net::steady_clock());

    // The registry stops when the accept loop ends (stopped here too, should the
    // loop not have ended), and ends before the runtime that runs it goes. So
    // do the endpoint and the sessions: closing the socket ends the receive
    // loop, and with it and the accept loop goes the endpoint, which ends every
    // connection and lets its own threads run until their sessions have ended;
    // the sessions on `home` end once it runs again.
    auto close = [running = std::move(running), wake]() mutable -> asio::awaitable<void> {
        const norv_net::Clock& clock = norv_net::steady_clock();
        running->stop_registry->emit(asio::cancellation_type::all);
        auto deadline = clock.now() + std::chrono::seconds(1);
        while (!*running->registry_ended && co_await norv_net::sync::wait_until(*wake, clock, deadline)) {
        }
        std::weak_ptr<const norv_net::quic::Endpoint> endpoint = running->endpoint;
        std::weak_ptr<const void> sessions = running->connection_token;
        running.reset();
        deadline = clock.now() + std::chrono::seconds(1);
        while ((!endpoint.expired() || !sessions.expired()) && clock.now() < deadline)
            co_await norv_net::sync::sleep_for(clock, std::chrono::milliseconds(5));
    };
    co_await asio::co_spawn(runtime.home, std::move(close), asio::use_awaitable);
    co_return RunEnd{true, std::move(restart_result)};
}

}  // namespace

RunEnd run_server(RunLoopInputs inputs) {
    auto wake = std::make_shared<Wake>();
    auto stops = std::make_shared<StopRequests>();
    Runtime runtime;
    // Listening from the start: a ctrl-c during start-up is taken by the first wait.
    std::optional<StopSignals> signals(std::in_place, runtime.home, stops, wake);
    RunEnd end;
    asio::co_spawn(runtime.loop, run_loop(std::move(inputs), runtime, wake, stops),
                   [&](std::exception_ptr failure, RunEnd result) {
                       if (failure) std::rethrow_exception(failure);
                       end = std::move(result);
                   });
    runtime.loop.run();
    runtime.stop_network();
    signals.reset();
    return end;
}

}  // namespace tavo::main
