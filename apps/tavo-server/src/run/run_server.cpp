/*
 * Brings the game server up, serves events on the caller's thread and takes everything down again.
 * Start-up resolves the address, opens the endpoint on the network strand, then starts the
 * databases, the console and the services, which are wired to each other through small functions.
 * The serve loop hands each event to the console or the services until one of them, or a stop
 * signal, ends it. The services are then stopped and destroyed before the endpoint is closed,
 * because they hold references into the running server.
 */
#include "run/run_server.hpp"

#include <asio/co_spawn.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <functional>
#include <future>
#include <sstream>
#include <system_error>
#include <thread>

#include "check/report.hpp"
#include "client/resolve.hpp"
#include "config/world_text.hpp"
#include "console/commands.hpp"
#include "console/db_line.hpp"
#include "console/host_check.hpp"
#include "console/lines.hpp"
#include "console/reader.hpp"
#include "database/owner/jobs.hpp"
#include "database/service/service.hpp"
#include "fatal.hpp"
#include "log.hpp"
#include "main/listings.hpp"
#include "meet/config.hpp"
#include "meet/host_check.hpp"
#include "resources/powers.hpp"
#include "resources/registry/build.hpp"
#include "resources/thread/thread.hpp"
#include "restart/rollback.hpp"
#include "run/game_server.hpp"
#include "run/heartbeats.hpp"
#include "run/lan_answers.hpp"
#include "run/reach_service.hpp"
#include "run/restart_command.hpp"
#include "run/service.hpp"
#include "run/stop.hpp"
#include "run/stop_signals.hpp"
#include "run/wait.hpp"
#include "site.hpp"
#include "site/client.hpp"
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
    // Members are built in this order, and the thread needs it: the context and its work guard
    // must exist before run is called, or run could return at once for want of work.
    asio::io_context network{1};
    asio::any_io_executor home = asio::make_strand(network);
    asio::executor_work_guard<asio::io_context::executor_type> keep{network.get_executor()};
    std::thread network_thread{[this] { network.run(); }};
    asio::io_context loop;

    void stop_network() {
        // run_server calls this itself and the destructor calls it again; the second call finds no
        // thread to join and returns. On an early exit by exception the destructor's call is the
        // one that counts, since destroying a joinable thread ends the program.
        if (!network_thread.joinable()) return;
        keep.reset();
        // Releasing the guard alone would let run go on until its pending work is done; stop makes
        // it return without that.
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

// What resources stored reaches the disk at the stop.
class StoreFlush final : public Service {
public:
    bool flush_store(norv_net::Clock::duration limit) override {
        return store::flush(std::chrono::duration_cast<std::chrono::milliseconds>(limit));
    }
};

// The resources' databases. The resources thread closes them at its stop.
class DatabaseService final : public Service {
public:
    DatabaseService(const std::filesystem::path& base, const Settings& settings)
        : database_(std::make_shared<db::Database>(base, settings,
                                                   db::daily_jobs(base, settings, norv_net::steady_clock()))) {}

    // What the console's `db` command reaches.
    db::DbHandle handle() const { return database_->handle(); }
    // Shared so that the builder of the resources and their closing function can still reach the
    // database after the service has been handed to the list.
    const std::shared_ptr<db::Database>& database() const { return database_; }

    std::uint64_t unconfirmed_writes() override { return database_->writes()->load(); }

private:
    std::shared_ptr<db::Database> database_;
};

// The resources thread: the lines no command takes, and its stop.
class ResourcesService final : public Service {
public:
    ResourcesService(resources::ResourcesSender sender, const server::ServerHandle& handle)
        : sender_(std::move(sender)), handle_(handle) {}

    std::string request(std::string_view line) const { return resources::request(sender_, std::string(line)); }

    bool stop_resources(norv_net::Clock::duration limit) override {
        // The hook's sender would keep the thread's mailbox open.
        handle_.set_hook(nullptr);
        return resources::stop_all(sender_, limit);
    }

private:
    resources::ResourcesSender sender_;
    const server::ServerHandle& handle_;
};

// Every resource is built from its folder with what the thread lends it and
// the powers of the voice, moderation and chat resources.
resources::BuildResource resource_builder(std::filesystem::path folder, const std::shared_ptr<db::Database>& database,
                                          AdminTag admin_tag) {
    // The folder, the links and the tag are captured by value, so the builder can be called long
    // after this function has returned. The links are made once and every build uses them; the
    // families are made anew for each resource, from the parts that the thread passes in.
    return [folder = std::move(folder), links = db::links_of(*database), admin_tag = std::move(admin_tag)](
               const std::string& name, const resources::ThreadParts& parts) -> Result<resources::Resource> {
        resources::OtherFamilies families;
        families.voice = resources::voice_functions(parts.server.handle);
        families.moderation = resources::moderation_functions(parts.server, parts.caller);
        families.chat = resources::chat_functions(admin_tag);
        // A resource's name is also its folder's name: chat under resources is built from
        // resources/chat.
        return registry::build_resource(folder / name, name,
                                        {parts.server, log_sink(), parts.areas, links, std::move(families)});
    };
}

// The weather cycle's steps.
class WeatherSteps final : public Service {
public:
    WeatherSteps(weather::Weather& weather, const server::ServerHandle& handle) : weather_(weather), handle_(handle) {}

    bool takes(Arm arm) const override { return arm == Arm::tick_15s; }
    bool fired(Arm) override {
        // Nothing is logged when the cycle has no step to report.
        if (auto stepped = weather_.step_cycle(handle_))
            log_line("weather now " + stepped->name + ": " + console::world_status(stepped->world));
        return false;
    }

private:
    weather::Weather& weather_;
    const server::ServerHandle& handle_;
};

// The introducer host check of the running server.
class MeetCheck final : public reach::RunningCheck {
public:
    // The object owns the check, so the check lasts as long as the reach state keeps the
    // RunningCheck it was given.
    explicit MeetCheck(norv_net::meet::HostCheck check) : check_(std::move(check)) {}
    std::uint8_t status() const override { return norv_net::meet::host_status(check_); }

private:
    norv_net::meet::HostCheck check_;
};

// Packs what a host check needs from the running server into a function that the reach state can
// call whenever it wants a check. The parts and the configuration are fixed here; the mapped port
// is given at each call and may be none.
reach::StartCheck host_checks(const RunningServer& running, asio::any_io_executor home) {
    norv_net::meet::HostParts parts{std::move(home), running.socket, running.certificate, running.private_key,
                                    [] { return site::list_fetch_job(site::Site{site::default_site(), {}}); }};
    return [parts, config = norv_net::meet::config()](std::optional<std::uint16_t> mapped_port) {
        return std::make_unique<MeetCheck>(norv_net::meet::start_host_check(parts, config, mapped_port));
    };
}

void start_lines(const RunningServer& running, const norv_net::UdpAddress& requested, const RunLoopInputs& inputs) {
    // Port 0 asks for whichever port is free, so no result can differ from the wish. With 5000
    // asked for and 5001 bound, the line names both.
    if (requested.port() != 0 && running.local.port() != requested.port()) {
        log_line("UDP port " + std::to_string(requested.port()) + " is in use on this PC: using " +
                 std::to_string(running.local.port()) + " instead");
    }
    log_line("tavo-server on " + address_text(running.local) + " (UDP/QUIC); certificate sha256 " +
             running.fingerprint);
    // Shows the clamped build number, which can differ from the one in the inputs.
    log_line("builds: min_build=" + std::to_string(server::clamp_min_build(inputs.min_build)) +
             " old_builds=" + (inputs.old_builds == OldBuilds::refuse ? "refuse" : "warn"));
    log_line("world: " + console::world_status(server::world::world_now(running.handle)));
}

// Takes what the wait gives until a stop signal, the console's close event or
// a service stops the server.
asio::awaitable<void> serve(Wait& wait, Services& services, const console::CommandTable& commands,
                            const ResourcesService& resources_thread) {
    auto untaken = [&resources_thread](std::string_view line) { return resources_thread.request(line); };
    for (bool console_open = true;;) {
        // Asked anew each round because the answer changes: tick_1s, for one, is taken only while
        // a restart countdown runs.
        ArmSet disabled = services.untaken();
        // The services don't answer for the console's arm, so the loop sets it here.
        disabled.set(static_cast<std::size_t>(Arm::console_line), !console_open);
        Event event = co_await wait.next(disabled);
        switch (event.arm) {
        case Arm::ctrl_c:
        case Arm::console_close:
            co_return;
        case Arm::console_line:
            if (!event.line) {
                // An event without a line means that the console's input has ended. Its arm is
                // switched off from here on and the server keeps running without a console.
                console_open = false;
            } else if (auto reply = console_line(commands, *event.line, untaken)) {
                print_reply(*reply);
            }
            break;
        default:
            // The arms left over belong to services, and true from any of them ends the loop in
            // the same way as ctrl-c.
            if (services.fired(event.arm)) co_return;
        }
    }
}

// Runs the server's whole life as one coroutine on the caller's thread. A start-up step that fails
// reports it through fatal and returns a default RunEnd, whose started is false; only the last
// line returns true.
asio::awaitable<RunEnd> run_loop(RunLoopInputs inputs, Runtime& runtime, std::shared_ptr<Wake> wake,
                               std::shared_ptr<const StopRequests> stops) {
    auto requested = norv_net::client::resolve(inputs.bind);
    if (!requested) {
        fatal("--bind: " + requested.error());
        co_return RunEnd{};
    }
    // The starting weather comes at once: the cycle's first draw, or the fixed one.
    auto weather = std::make_shared<weather::Weather>();
    // The drawn weather is written back into the inputs, so start_game_server below receives the
    // same world that the weather object starts with.
    if (inputs.weather_cycle) inputs.world.weather = weather::hash_of(weather->start_cycle(norv_net::steady_clock()));
    weather->start_weather(inputs.world, inputs.world.weather, true);
    auto admins = std::make_shared<server::AdminSet>();
    admins->entries = inputs.admins;
    auto starting = start_game_server(inputs, *requested, admins, wake);
    // The endpoint is started on the network strand, where it will live; this coroutine is
    // suspended meanwhile and resumes on its own loop.
    auto started = co_await asio::co_spawn(runtime.home, std::move(starting), asio::use_awaitable);
    if (!started.server) {
        fatal(started.failure);
        co_return RunEnd{};
    }
    std::shared_ptr<RunningServer> running = std::move(started.server);
    // This build has proven that it starts.
    restart::started();
    start_lines(*running, *requested, inputs);
    std::unique_ptr<DatabaseService> database;
    try {
        database = std::make_unique<DatabaseService>(inputs.settings_path.parent_path() / "data", inputs.database);
    } catch (const std::system_error& e) {
        fatal(std::string("the database workers: ") + e.what());
        co_return RunEnd{};
    }

    // The sending half goes to the console's thread and the receiving half into the wait, so lines
    // reach the loop as events like the ticks do.
    auto [console_sender, console_receiver] = console_channel(wake);
    Wait wait(norv_net::steady_clock(), wake, stops, std::move(console_receiver));
    try {
        std::thread(console_thread, std::move(console_sender), STDIN_FILENO).detach();
    } catch (const std::system_error& e) {
        fatal(std::string("the console's thread: ") + e.what());
        co_return RunEnd{};
    }
    // Declared outside the block because it has to survive the services. The block's end destroys
    // them, along with everything that refers to the server's handle, before the server is closed
    // below.
    std::optional<restart::UpdateOutcome> outcome;
    {
        const server::ServerHandle& handle = running->handle;
        Services services;
        // The order of these calls is the order in which Services later visits them, for ticks as
        // well as for the steps of the stop.
        services.add(std::make_unique<GameServerStop>(*running, runtime.home));
        services.add(std::make_unique<WeatherSteps>(*weather, handle));
        // The reference stays good while more services are added: the list holds pointers, and the
        // objects themselves don't move. The functions below that capture restarts, heartbeats and
        // reach rely on this.
        auto& restarts =
            services.add(std::make_unique<RunLoopRestart>(handle, wait, norv_net::steady_clock(), inputs.resources));
        // Both are taken before the service is moved into the list, since the local pointer is
        // empty afterwards.
        db::DbHandle database_handle = database->handle();
        std::shared_ptr<db::Database> databases = database->database();
        services.add(std::move(database));
        services.add(std::make_unique<StoreFlush>());
        // Built from the port that was really bound, not the one asked for. The LAN answers and
        // the heartbeats get the same listings.
        const std::vector<Listing> listings = split_listings_by_mode(
            inputs.identity, planned_fields(inputs.listing, running->fingerprint, running->local.port()),
            inputs.listing.story_key);
        auto lan_names = start_lan_responder(runtime.network.get_executor(), running->local.address());
        services.add(std::make_unique<LanAnswers>(lan_names, listings, handle, running->local.port()));
        auto& heartbeats = services.add(std::make_unique<Heartbeats>(
            site::Site{inputs.heartbeat_site, {}}, listings, handle, inputs.who,
            [&restarts] { return restarts.scheduled(); }, [](std::string line) { log_line(std::move(line)); }));
        // An optional, so that the sender can be made inside the try and used after it.
        std::optional<resources::ResourcesSender> sender;
        try {
            sender.emplace(resources::start_thread({handle, inputs.resources, admins, weather, log_sink(),
                                                    resource_builder(inputs.resources, databases, inputs.admin_tag),
                                                    [databases](std::promise<void> done) {
                                                        // The closing function holds its own share of the
                                                        // database and passes the promise on, by which the
                                                        // end of the closing can be told.
                                                        databases->close(std::move(done));
                                                    }}));
        } catch (const std::system_error&) {
            fatal("the resources' thread");
            co_return RunEnd{};
        }
        auto& resources_thread = services.add(std::make_unique<ResourcesService>(std::move(*sender), handle));
        std::optional<std::string> public_address;
        if (const auto& given = inputs.public_address) {
            // A host with a colon is an IPv6 address and gets brackets, so that a port after it
            // can be told apart. A host play with port 9000 becomes play:9000; with port 0 nothing
            // is appended.
            public_address = given->host.find(':') == std::string::npos ? given->host : "[" + given->host + "]";
            if (given->port != 0) *public_address += ":" + std::to_string(given->port);
        }
        // Heartbeats and reach need each other. Reach is made second and asks heartbeats for the
        // listed address; follow_mapping then gives heartbeats the way back.
        auto& reach = services.add(std::make_unique<ReachService>(
            reach::make_state(inputs.who, std::move(public_address), inputs.open_port, running->local.port(),
                              running->fingerprint, norv_net::steady_clock(), host_checks(*running, runtime.home)),
            lan_names, wait, wake, [&heartbeats] { return heartbeats.listed_address(); },
            [](std::string line) { log_line(std::move(line)); }));
        // Lets the wait see that a mapping result lies in the inbox, which is what the
        // port_mapping arm stands for.
        wait.mapping_ready = [&reach] { return reach.result_waiting(); };
        heartbeats.follow_mapping({[&reach] { return reach.heartbeats_may_start(); },
                                   [&reach] { return reach.mapped_port(); }});

        // The report reads only its own copies and the disk.
        HostCheck host_check(
            [&reach, local = running->local, asked = requested->port()] {
                check::router_lines(reach.router_view(), local, asked, check::print,
                                    norv_net::steady_clock().wall_now());
            },
            [settings = inputs.settings_path.string(), given = inputs.settings_required, resources = inputs.resources] {
                check::console_report(settings, given, resources);
            });

        // The console's commands act through the handle like the scripts do.
        std::function<std::size_t()> hosts_signed_in;
        // Without an introducer the function stays empty, so whoever uses it has to test it before
        // the call.
        if (running->introducer)
            hosts_signed_in = [introducer = running->introducer] { return introducer->hosts_signed_in(); };
        console::ConsoleContext context{inputs.settings_path, inputs.admins_path, *admins, *weather, hosts_signed_in};
        ConsoleLines lines{inputs.settings_path, inputs.who, {}, &host_check};
        lines.report = [&reach] { return reach.report(); };
        // Both services learn the choice before the ticks fire, so the LAN names and the
        // heartbeats sent at once already follow it. The report that reach returns is dropped
        // here; lines.report fetches it when it is wanted.
        lines.who_changed = [&] {
            heartbeats.who_chosen(*lines.who);
            (void)reach.who_chosen(*lines.who);
            wait.tick_3s.fire_now(norv_net::steady_clock().now());
            wait.tick_30s.fire_now(norv_net::steady_clock().now());
        };
        lines.db = [handle = database_handle](std::string_view rest) {
            return console::db_line(handle, norv_net::steady_clock(), rest);
        };
        // The table is complete before serve starts. The services add theirs last, among them
        // restart and invite.
        console::CommandTable commands;
        console::add_server_commands(commands, handle, context);
        add_loop_commands(commands, lines);
        services.add_commands(commands);

        co_await serve(wait, services, commands, resources_thread);
        co_await stop_server(services, log_sink(), *wake, norv_net::steady_clock());
        // Read after the stop, since drop_restart can empty it until then, and inside the block,
        // since restarts goes with the services.
        outcome = restarts.take_outcome();
    }
    // Closed on the strand that started it, with the last reference held here handed over.
    co_await asio::co_spawn(runtime.home, close_game_server(std::move(running), wake), asio::use_awaitable);
    co_return RunEnd{true, std::move(outcome)};
}

}  // namespace

RunEnd run_server(RunLoopInputs inputs) {
    auto wake = std::make_shared<Wake>();
    auto stops = std::make_shared<StopRequests>();
    // Made before the signals and so destroyed after them, because they listen on its strand.
    Runtime runtime;
    // Listening from the start: a ctrl-c during start-up is taken by the first wait.
    std::optional<StopSignals> signals(std::in_place, runtime.home, stops, wake);
    RunEnd end;
    asio::co_spawn(runtime.loop, run_loop(std::move(inputs), runtime, wake, stops),
                   [&](std::exception_ptr failure, RunEnd result) {
                       // Thrown out of the handler, the failure leaves loop.run below and reaches
                       // the caller.
                       if (failure) std::rethrow_exception(failure);
                       end = std::move(result);
                   });
    // This context has no work guard, so run returns once the coroutine has ended and nothing else
    // is pending.
    runtime.loop.run();
    // The network thread is joined before the signals go, so no handler of theirs can be running
    // while they are destroyed.
    runtime.stop_network();
    signals.reset();
    return end;
}

}  // namespace tavo::main
