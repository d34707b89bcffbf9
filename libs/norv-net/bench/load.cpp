// Load through the game server on loopback. This program hosts the server as the program does (the shared
// socket, the endpoint on a strand of one thread and its other workers on threads of their own, the accept
// loop and the sessions), and runs the games in child processes of its own, each one thread with many games, so
// that the server's CPU time is this process's less its main thread's, and the games' is theirs, told apart.
//
//   bench_load relay [--games 256,1024,2048] [--workers 1,2,4,8] [--seconds 10] [--group 8] [--radius 0]
//                    [--procs 0] [--per-proc 128] [--lanes 256] [--client-cpus 8-14] [--warmup 0]
//       games in groups of `group` close to each other (the groups far apart), or with a radius all of them
//       in one crowd within that many metres of one point, each sending 30 states a second and reading what
//       the relay sends it: server CPU per delivered datagram, the share delivered (of what the relay schedule
//       gives each game from where the others stand), relay delay p50 and p99, the time under the state lock
//       and waiting for it, the kernel's drops on the server's socket and the endpoint's own on the way to a
//       busy worker, and the datagrams dropped while they waited for the lock; and
//       to tell whether the games kept up, their CPU (all processes, and the busiest one, which is saturated
//       near 1), the kernel's drops on their sockets and before any socket (the per-core backlog). To tell a
//       starved run from a slow server: how long the server's threads and the games waited runnable for a
//       core, as a share of the time (all of them together, and the one that waited most), and the share of
//       the machine's time its hypervisor took ("stolen"), which no thread sees as waiting. `procs` 0:
//       one process per `per-proc` games; `client-cpus` pins the games' processes to those cores (run the
//       whole under taskset to pin the server to others). Before it, the joins: `lanes` at a time (256 at
//       most), the server's CPU and time under the lock while they came in, and how long each step took as the
//       players grew. `warmup` seconds of play come before the counted ones, which then show the steady state
//       alone: the first second of a crowd is the connections' windows growing from their start.
//   bench_load joins [--workers 1,8] [--count 2048] [--procs 0]
//       joins (handshake, hello, challenge, proof, welcome, then the game leaves) as fast as the games make
//       them, one at a time from each of the games' addresses: joins a second, server CPU per join.
//   bench_load flood [--games 256] [--count 10000] [--workers 8] [--seconds 10]
//       the relay's games play while other processes make the connection attempts from 127.0.1.x: the playing
//       games' delays and how many are still connected at the end, with the waits for a core as above.
//
// Its own main: the figures come from several processes, which Google Benchmark's loop does not model.

#include <arpa/inet.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <asio/executor_work_guard.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <cassert>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <numbers>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "net/socket.hpp"
#include "proto/datagram.hpp"
#include "quic/endpoint.hpp"
#include "quic/socket_link.hpp"
#include "quic_loop.hpp"
#include "server/access.hpp"
#include "server/server.hpp"
#include "bench_process.hpp"
#include "test_game.hpp"

namespace norv_net {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

std::int64_t now_ns() { return Steady::now().time_since_epoch().count(); }

using test_support::cpu_seconds;

// The hosted server's CPU time: the process's less the driver's, which runs on the main thread only.
double server_cpu_seconds() { return cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD); }

// Nanoseconds a thread waited runnable for a core (the second field of the kernel's schedstat): a run whose
// threads waited long was starved by the machine, not slow by itself.
std::uint64_t runnable_wait(const std::filesystem::path& task) {
    std::ifstream in(task / "schedstat");
    std::uint64_t ran = 0, waited = 0;
    return in >> ran >> waited ? waited : 0;
}

// The waits of this process's threads but the calling one, by thread id: the hosted server's.
std::map<std::string, std::uint64_t> server_waits() {
    std::map<std::string, std::uint64_t> out;
    const std::string self = std::to_string(::gettid());
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task"))
        if (task.path().filename() != self) out[task.path().filename()] = runnable_wait(task.path());
    return out;
}

// The server threads' wait since `before` as a share of `wall`: of all of them together (the cores they lacked
// on average) and of the one that waited most.
std::pair<double, double> waited_share(const std::map<std::string, std::uint64_t>& before, double wall) {
    double total = 0, most = 0;
    for (const auto& [tid, waited] : server_waits()) {
        auto was = before.find(tid);
        if (was == before.end()) continue;
        const double share = double(waited - was->second) / 1e9 / wall;
        total += share;
        most = std::max(most, share);
    }
    return {total, most};
}

// The machine's CPU time so far, all of it and the part its hypervisor gave to others ("steal"): a thread of a
// guest whose core was taken that way looks as if it ran, so its wait shows only here.
struct MachineTicks {
    std::uint64_t total = 0, stolen = 0;

    static MachineTicks now() {
        std::ifstream in("/proc/stat");
        std::string cpu;
        in >> cpu;
        MachineTicks out;
        std::uint64_t field = 0;
        for (int i = 0; i < 8 && in >> field; ++i) {
            out.total += field;
            if (i == 7) out.stolen = field;
        }
        return out;
    }
    // The share of the machine's time since `before` that was stolen.
    double stolen_since(const MachineTicks& before) const {
        return total > before.total ? double(stolen - before.stolen) / double(total - before.total) : 0.0;
    }
};

double load_average() {
    double one = 0;
    if (FILE* f = std::fopen("/proc/loadavg", "r")) {
        if (std::fscanf(f, "%lf", &one) != 1) one = 0;
        std::fclose(f);
    }
    return one;
}

// The kernel's count of datagrams dropped on the IPv4 UDP socket bound to `local`.
std::uint64_t socket_drops(const UdpAddress& local) {
    std::ifstream in("/proc/net/udp");
    std::string line;
    std::getline(in, line);
    char want[32];
    // The kernel prints the address as the number its network-order bytes make on this machine.
    std::snprintf(want, sizeof want, "%08X:%04X", htonl(local.address().to_v4().to_uint()), local.port());
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        std::string slot, bound;
        fields >> slot >> bound;
        if (bound != want) continue;
        std::string last, field;
        while (fields >> field)
            last = field;
        return std::stoull(last);
    }
    return 0;
}

// Datagrams the kernel dropped before any socket saw them: each core's queue of packets coming in from loopback.
std::uint64_t backlog_drops() {
    std::ifstream in("/proc/net/softnet_stat");
    std::uint64_t total = 0;
    for (std::string line; std::getline(in, line);) {
        std::istringstream fields(line);
        std::string processed, dropped;
        if (fields >> processed >> dropped) total += std::stoull(dropped, nullptr, 16);
    }
    return total;
}

// Relay delays in steps of 50 us up to 5 s.
struct Delays {
    static constexpr double kStep = 50e-6;
    std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(100000);

    void add(double seconds) {
        std::size_t at = std::size_t(std::max(0.0, seconds) / kStep);
        ++counts[std::min(at, counts.size() - 1)];
    }
    double quantile(double q) const {
        std::uint64_t total = 0;
        for (auto c : counts)
            total += c;
        if (total == 0) return 0;
        std::uint64_t seen = 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (double(seen) >= q * double(total)) return double(i + 1) * kStep;
        }
        return double(counts.size()) * kStep;
    }
};

// ---------------------------------------------------------------------------------------------- the server

class Host {
public:
    explicit Host(std::size_t workers)
        : io_(std::make_unique<asio::io_context>(1)),
          home_(asio::make_strand(*io_)),
          identity_(*tls::server_config(std::nullopt, false)),
          handle_(server::ServerStart{}, [](std::string) {}),
          server_(handle_, std::make_shared<server::AdminSet>(),
                  server::JoinLimits{server::kOwnBuild, server::OldBuilds::Warn, 100000}) {
        asio::ip::udp::socket socket(home_, UdpAddress(asio::ip::make_address("127.0.0.1"), 0));
        // The transport's lines, such as a receive buffer the kernel capped, are the program's log lines.
        shared_ = *socket::make(std::move(socket), false,
                                [](std::string line) { std::fprintf(stderr, "%s\n", line.c_str()); });
        local_ = *udp_transport::local_address(*shared_->quic);
        endpoint_ = std::make_shared<quic::Endpoint>(home_, steady_clock(), local_,
                                                     quic::send_through(shared_, home_), identity_.config, workers);
        asio::co_spawn(home_, quic::receive_into(shared_, *endpoint_), asio::detached);
        asio::co_spawn(
            home_,
            [this]() -> asio::awaitable<void> {
                co_await server_.accept_loop(*endpoint_, stop_);
                loop_ended_ = true;
            },
            asio::detached);
        thread_ = std::thread([this] { io_->run(); });
    }
    // Stops as the program does: every game closed, the accept loop and the sessions ended, and only then the
    // threads, since tasks still waiting when the io_context goes would be woken from inside its destruction.
    ~Host() {
        asio::post(home_, [this] { stop_.fire(); });
        auto players = [this] { return with_lock(handle_, [](server::ServerState& s) { return s.players.size(); }); };
        for (int i = 0; i < 3000 && (!loop_ended_ || players() > 0); ++i)
            std::this_thread::sleep_for(10ms);
        std::this_thread::sleep_for(200ms);
        asio::post(home_, [this] {
            std::error_code ignored;
            shared_->quic->io.close(ignored);
        });
        std::this_thread::sleep_for(100ms);
        keep_.reset();
        io_->stop();
        thread_.join();
        // The tasks left go with the io_context, before what they point to, and the strand before the io_context.
        endpoint_.reset();
        shared_.reset();
        home_ = {};
        io_.reset();
    }

    const UdpAddress& address() const { return local_; }
    std::uint16_t port() const { return local_.port(); }
    server::GuardedState::Held lock_held() const { return server::lock_held(handle_); }
    std::uint64_t worker_queue_drops() const { return endpoint_->worker_queue_drops(); }

private:
    std::unique_ptr<asio::io_context> io_;
    asio::any_io_executor home_;
    asio::executor_work_guard<asio::io_context::executor_type> keep_{io_->get_executor()};
    tls::ServerIdentity identity_;
    server::ServerHandle handle_;
    server::Server server_;
    server::OneShot stop_;
    std::atomic<bool> loop_ended_{false};
    std::shared_ptr<socket::Shared> shared_;
    UdpAddress local_;
    std::shared_ptr<quic::Endpoint> endpoint_;
    std::thread thread_;
};

// --------------------------------------------------------------------------------------------- the games

// Where each game stands: in groups of `group`, 2 m apart, the groups 1 km apart; or, with a radius, all in one
// crowd spread evenly over the disc of that radius around one point.
struct Layout {
    std::size_t group = 8;
    double radius = 0;

    proto::Vec3 at(std::size_t global) const {
        if (radius <= 0) return {float(global / group) * 1000.0f, float(global % group) * 2.0f, 10.0f};
        std::minstd_rand random(std::uint32_t(global) + 1);
        std::uniform_real_distribution<double> unit(0, 1);
        const double r = radius * std::sqrt(unit(random)), angle = 2 * std::numbers::pi * unit(random);
        return {float(r * std::cos(angle)), float(r * std::sin(angle)), 10.0f};
    }
};

// The states a second the relay schedule gives each game of `games` from where the others stand, all of them
// together: its 20 nearest within 60 m every state, the others within 150 m every other one (85 ms apart at
// most, one skipped in a row), within 400 m every third (135 ms, two skipped), and the rest the keyframe alone.
double expected_per_second(const Layout& layout, std::size_t games) {
    std::vector<proto::Vec3> at(games);
    for (std::size_t i = 0; i < games; ++i)
        at[i] = layout.at(i);
    double total = 0;
    std::vector<float> d;
    for (std::size_t i = 0; i < games; ++i) {
        d.clear();
        for (std::size_t j = 0; j < games; ++j)
            if (j != i) d.push_back(server::distance(at[i], at[j]));
        std::sort(d.begin(), d.end());
        for (std::size_t k = 0; k < d.size(); ++k)
            total += d[k] <= 60 && k < 20 ? 30 : d[k] <= 150 ? 15 : d[k] <= 400 ? 10 : 1;
    }
    return total;
}

// The send time a game puts in its states' long_b, read from a relayed player state without decoding the rest:
// at 4 million datagrams a second the games' whole decode cost more than the server's part the run measures.
std::optional<std::int64_t> sent_at(ByteView d) {
    constexpr std::size_t kAt = 65, kBody = 95;
    if (d.size() < kBody || d[0] != std::byte{1}) return std::nullopt;
    std::uint64_t at;
    std::memcpy(&at, d.data() + kAt, sizeof at);
    return std::int64_t(at);
}

struct GamesArgs {
    std::uint16_t port = 0;
    std::size_t games = 0;
    std::size_t first = 0;   // the index of the first game of this process among all
    std::size_t origin = 0;  // its first loopback address: 127.0.0.(10 + origin)
    Layout layout;
    double seconds = 0;     // 0: join, report, close
    std::size_t lanes = 1;  // joins at a time
    double warmup = 0;      // seconds of play before the counted ones
};

// One child process, one thread: joins its games, says "joined N" and waits for "go" on standard input, then
// plays for the seconds and reports "sent S received R connected C cpu T drops D wait W" (its own CPU seconds
// while playing, the kernel's drops on its sockets meanwhile, which tell whether it kept up, and the seconds it
// waited runnable for a core, which delayed what it measured) and the delays. Its games read what the server
// sends them from the moment they joined, so none falls behind or times out while the others join.
int games_process(const GamesArgs& a) {
    asio::io_context io;
    std::vector<std::unique_ptr<test_support::LoopEndpoint>> origins;
    for (std::size_t k = 0; k * 16 < a.games; ++k) {
        std::string host = "127.0.0." + std::to_string(10 + a.origin + k);
        origins.push_back(std::make_unique<test_support::LoopEndpoint>(io.get_executor(), std::nullopt, 1, 0.0,
                                                                       steady_clock(), host.c_str()));
    }
    UdpAddress server(asio::ip::make_address("127.0.0.1"), a.port);
    std::vector<std::unique_ptr<test_support::TestGame>> games(a.games);
    std::size_t joined = 0;
    std::atomic<bool> go{false};
    bool playing = false;
    std::uint64_t sent = 0, received = 0, drops0 = 0, drops = 0;
    std::size_t connected = 0;
    double cpu0 = 0, cpu = 0, wait = 0;
    std::uint64_t wait0 = 0;
    Delays delays;
    auto origin_drops = [&] {
        std::uint64_t total = 0;
        for (auto& o : origins)
            total += socket_drops(o->address());
        return total;
    };
    std::thread reader([&] {
        char line[64] = {};
        (void)std::fgets(line, sizeof line, stdin);
        go = true;
    });

    auto play = [&](test_support::TestGame& game) {
        auto executor = io.get_executor();
        // What the server says on the message stream is read and let go.
        asio::co_spawn(
            executor,
            [&game]() -> asio::awaitable<void> {
                for (;;) {
                    auto next = co_await game.next();
                    if (!next || !*next) co_return;
                }
            },
            asio::detached);
        asio::co_spawn(
            executor,
            [&]() -> asio::awaitable<void> {
                auto take = [&](const Bytes& d, std::int64_t now) {
                    if (!playing) return;
                    auto at = sent_at(d);
                    if (!at) return;
                    ++received;
                    delays.add(double(now - *at) / 1e9);
                };
                for (;;) {
                    auto d = co_await game.connection().read_datagram();
                    if (!d) co_return;
                    // What came with it is taken too, without a wait (a coroutine frame) or a clock read for each.
                    const std::int64_t now = now_ns();
                    take(*d, now);
                    while (auto more = game.connection().try_read_datagram()) {
                        if (!*more) co_return;
                        take(**more, now);
                    }
                }
            },
            asio::detached);
    };

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        std::size_t done = 0, next = 0;
        // Several joins at a time, as games from many places would come. The server keeps at most 16 joins
        // waiting from one origin, which each address of 16 games stays within, and 256 in all, the newest
        // pushing out the oldest: the lanes of all the processes together stay within that.
        for (std::size_t lane = 0; lane < a.lanes; ++lane) {
            asio::co_spawn(
                executor,
                [&]() -> asio::awaitable<void> {
                    for (std::size_t i = next++; i < a.games; i = next++, ++done) {
                        const auto t0 = now_ns();
                        auto game = co_await test_support::TestGame::connect(origins[i / 16]->endpoint(), server);
                        if (!game) continue;
                        const auto t1 = now_ns();
                        proto::ClientMsg hello{game->hello("Load" + std::to_string(a.first + i))};
                        if (!co_await game->send(hello)) continue;
                        auto first = co_await game->next();
                        if (!first || !*first) continue;
                        const auto* ch = std::get_if<proto::ServerMsg::Challenge>(&(**first).value);
                        if (!ch) continue;
                        const auto t2 = now_ns();
                        proto::ClientMsg proved{game->proof_for(*ch, test_support::TestGame::Proof::Bound)};
                        if (!co_await game->send(proved)) continue;
                        auto answer = co_await game->next();
                        if (!answer || !*answer || !std::holds_alternative<proto::ServerMsg::Welcome>((**answer).value))
                            continue;
                        ++joined;
                        const auto t3 = now_ns();
                        // When it ended and how long its handshake and the rest took, for the driver's table.
                        std::printf("j %" PRId64 " %" PRId64 " %" PRId64 " %" PRId64 "\n", t3, t1 - t0, t2 - t1, t3 - t2);
                        // Joins alone: the game leaves at once, so the server holds few players at a time.
                        if (a.seconds <= 0) continue;
                        games[i] = std::make_unique<test_support::TestGame>(std::move(*game));
                        play(*games[i]);
                    }
                },
                asio::detached);
        }
        while (done < a.games)
            co_await test_support::sleep_for(1ms);
        std::printf("joined %zu\n", joined);
        std::fflush(stdout);
        while (!go)
            co_await test_support::sleep_for(1ms);
        if (a.seconds <= 0) co_return;

        auto after = [](double seconds) {
            return Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<double>(seconds));
        };
        const auto counted = after(a.warmup), end = after(a.warmup + a.seconds);
        for (std::size_t i = 0; i < a.games; ++i) {
            if (!games[i]) continue;
            auto& game = *games[i];
            const std::size_t global = a.first + i;
            asio::co_spawn(
                executor,
                [&game, &sent, &playing, &a, global, end]() -> asio::awaitable<void> {
                    proto::StateSample sample;
                    proto::StateFields f;
                    f.pos = a.layout.at(global);
                    // Spread over the 33 ms, so the games do not all send at once.
                    auto at = Steady::now() + std::chrono::microseconds(global * 331 % 33333);
                    asio::steady_timer timer(co_await asio::this_coro::executor);
                    while (at < end) {
                        timer.expires_at(at);
                        co_await timer.async_wait(test_support::kNoThrow);
                        ++f.seq;
                        f.long_b = std::uint64_t(now_ns());
                        sample.value = proto::StateSample::Player{f};
                        Bytes d = sample.encode();
                        assert(sent_at(d) == std::int64_t(f.long_b));
                        if (game.connection().send_datagram(d) && playing) ++sent;
                        at += 33333us;
                    }
                },
                asio::detached);
        }
        co_await test_support::sleep_for(counted - Steady::now());
        drops0 = origin_drops();
        cpu0 = cpu_seconds(RUSAGE_SELF);
        wait0 = runnable_wait("/proc/thread-self");
        playing = true;
        co_await test_support::sleep_for(end - Steady::now() + 500ms);
        playing = false;
        cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
        wait = double(runnable_wait("/proc/thread-self") - wait0) / 1e9;
        drops = origin_drops() - drops0;
        // On the games' thread, which owns their connections.
        for (auto& g : games)
            connected += g && !g->connection().close_info();
    }());
    reader.join();
    if (a.seconds <= 0) return 0;
    std::printf("sent %" PRIu64 " received %" PRIu64 " connected %zu cpu %.3f drops %" PRIu64 " wait %.3f\n", sent,
                received, connected, cpu, drops, wait);
    for (std::size_t i = 0; i < delays.counts.size(); ++i)
        if (delays.counts[i]) std::printf("d %zu %" PRIu64 "\n", i, delays.counts[i]);
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}

// One child process of the join flood: says "joined 0", waits for "go", then makes `count` connection attempts
// (handshake, then gone) from 127.0.1.x, 32 at a time, and reports "attempts N handshakes H".
int attempts_process(std::uint16_t port, std::size_t count, std::size_t first_host) {
    // The attackers' own crypto would otherwise take the cores from the playing games' processes, whose delays
    // are the figure: an attacker runs on machines of its own.
    (void)::setpriority(PRIO_PROCESS, 0, 19);
    asio::io_context io;
    std::vector<std::unique_ptr<test_support::LoopEndpoint>> from;
    for (std::size_t k = 0; k < 8; ++k) {
        std::string host = "127.0.1." + std::to_string(1 + (first_host + k) % 250);
        from.push_back(std::make_unique<test_support::LoopEndpoint>(io.get_executor(), std::nullopt, 1, 0.0,
                                                                    steady_clock(), host.c_str()));
    }
    std::printf("joined 0\n");
    std::fflush(stdout);
    char line[64] = {};
    if (!std::fgets(line, sizeof line, stdin)) return 1;
    UdpAddress server(asio::ip::make_address("127.0.0.1"), port);
    std::size_t made = 0, handshakes = 0;
    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        auto executor = co_await asio::this_coro::executor;
        std::size_t done = 0;
        for (std::size_t lane = 0; lane < 32; ++lane) {
            asio::co_spawn(
                executor,
                [&, lane]() -> asio::awaitable<void> {
                    auto config = tls::game_client_config(std::nullopt);
                    while (made < count) {
                        ++made;
                        auto c = co_await from[lane % from.size()]->endpoint().connect(*config, server);
                        if (c) {
                            ++handshakes;
                            c->close(0, "bye");
                        }
                    }
                    ++done;
                },
                asio::detached);
        }
        while (done < 32)
            co_await test_support::sleep_for(1ms);
        co_await test_support::sleep_for(200ms);
    }());
    std::printf("attempts %zu handshakes %zu\nend\n", made, handshakes);
    std::fflush(stdout);
    return 0;
}

// ----------------------------------------------------------------------------------------------- the driver

using test_support::Child;

// The cores the games' processes run on, when given: the server's figures are then its own cores'.
std::optional<cpu_set_t> client_cpus;

// "8-14" or "8,10,12": the cores named.
std::optional<cpu_set_t> cpu_list(const std::string& list) {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');) {
        std::size_t dash = item.find('-');
        int from = std::stoi(item.substr(0, dash));
        int to = dash == std::string::npos ? from : std::stoi(item.substr(dash + 1));
        for (int c = std::max(from, 0); c <= to && c < CPU_SETSIZE; ++c)
            CPU_SET(c, &set);
    }
    if (CPU_COUNT(&set) == 0) return std::nullopt;
    return set;
}

Child start_child(std::vector<std::string> args) {
    return test_support::start_child(std::move(args), client_cpus ? &*client_cpus : nullptr);
}

Child start_games(const std::string& self, const GamesArgs& a) {
    return start_child({self, "games", std::to_string(a.port), std::to_string(a.games), std::to_string(a.first),
                        std::to_string(a.origin), std::to_string(a.layout.group), std::to_string(a.layout.radius),
                        std::to_string(a.seconds), std::to_string(a.lanes), std::to_string(a.warmup)});
}

// The server's bound on joins waiting in all: more at once would push each other out.
constexpr std::size_t kMostPendingJoins = 256;

// `lanes`: the joins at a time of all the processes together.
std::vector<Child> start_all(const std::string& self, std::uint16_t port, std::size_t games, std::size_t procs,
                             const Layout& layout, double seconds, std::size_t lanes, double warmup = 0) {
    lanes = std::min(lanes, kMostPendingJoins);
    std::vector<Child> children;
    std::size_t first = 0, origin = 0;
    for (std::size_t p = 0; p < procs && first < games; ++p) {
        std::size_t n = (games - first + (procs - p) - 1) / (procs - p);
        std::size_t own_lanes = std::max<std::size_t>(1, (lanes + p) / procs);
        children.push_back(start_games(self, {port, n, first, origin, layout, seconds, own_lanes, warmup}));
        first += n;
        origin += (n + 15) / 16;
    }
    return children;
}

struct JoinTimes {
    std::int64_t end = 0, handshake = 0, challenge = 0, welcome = 0;
};

std::size_t wait_joined(std::vector<Child>& children, std::vector<JoinTimes>* times = nullptr) {
    std::size_t joined = 0;
    for (auto& c : children) {
        char line[128];
        std::size_t n = 0;
        while (std::fgets(line, sizeof line, c.out)) {
            JoinTimes t;
            if (std::sscanf(line, "j %" SCNd64 " %" SCNd64 " %" SCNd64 " %" SCNd64, &t.end, &t.handshake, &t.challenge,
                            &t.welcome) == 4) {
                if (times) times->push_back(t);
                continue;
            }
            if (std::sscanf(line, "joined %zu", &n) == 1) joined += n;
            break;
        }
    }
    return joined;
}

// The joins in the order they ended, in eighths: how long each step took as the players grew.
void print_join_times(std::vector<JoinTimes> times, std::int64_t start) {
    if (times.empty()) return;
    std::sort(times.begin(), times.end(), [](const JoinTimes& a, const JoinTimes& b) { return a.end < b.end; });
    std::printf("| players in | at s | joins/s | handshake ms p50/p90 | hello-challenge ms p50/p90 | proof-welcome ms "
                "p50/p90 |\n|---|---|---|---|---|---|\n");
    const std::size_t parts = 8;
    auto ms = [](std::vector<std::int64_t> v, double q) {
        std::sort(v.begin(), v.end());
        return double(v[std::min(v.size() - 1, std::size_t(q * double(v.size())))]) / 1e6;
    };
    for (std::size_t p = 0; p < parts; ++p) {
        std::size_t from = times.size() * p / parts, to = times.size() * (p + 1) / parts;
        if (from >= to) continue;
        std::vector<std::int64_t> h, c, w;
        for (std::size_t i = from; i < to; ++i) {
            h.push_back(times[i].handshake);
            c.push_back(times[i].challenge);
            w.push_back(times[i].welcome);
        }
        double t_from = double(from ? times[from - 1].end - start : 0) / 1e9, t_to = double(times[to - 1].end - start) / 1e9;
        std::printf("| %zu-%zu | %.1f | %.0f | %.1f/%.1f | %.1f/%.1f | %.1f/%.1f |\n", from, to, t_to,
                    double(to - from) / std::max(1e-9, t_to - t_from), ms(h, 0.5), ms(h, 0.9), ms(c, 0.5), ms(c, 0.9),
                    ms(w, 0.5), ms(w, 0.9));
    }
    std::fflush(stdout);
}

void go(std::vector<Child>& children) {
    for (auto& c : children) {
        std::fputs("go\n", c.in);
        std::fflush(c.in);
    }
}

void reap(std::vector<Child>& children) {
    for (auto& c : children) {
        if (c.in) std::fclose(c.in);
        if (c.out) std::fclose(c.out);
        int status = 0;
        ::waitpid(c.pid, &status, 0);
    }
}

Child start_attempts(const std::string& self, std::uint16_t port, std::size_t count, std::size_t first_host) {
    return start_child({self, "attempts", std::to_string(port), std::to_string(count), std::to_string(first_host)});
}

std::vector<std::size_t> numbers(const std::string& list) {
    std::vector<std::size_t> out;
    std::istringstream in(list);
    for (std::string item; std::getline(in, item, ',');)
        out.push_back(std::stoul(item));
    return out;
}

Layout layout_of(std::map<std::string, std::string>& opt) {
    return {std::stoul(opt["group"]), std::stod(opt["radius"])};
}

// The games processes for `games`: `procs` of them, or with 0 as many as hold `per_proc` games each.
std::size_t processes_for(std::size_t games, std::map<std::string, std::string>& opt) {
    std::size_t procs = std::stoul(opt["procs"]);
    if (procs > 0) return procs;
    std::size_t per_proc = std::max<std::size_t>(1, std::stoul(opt["per-proc"]));
    return std::max<std::size_t>(2, (games + per_proc - 1) / per_proc);
}

// What the games processes said of their play.
struct Played {
    std::uint64_t sent = 0, received = 0, connected = 0, drops = 0;
    double cpu = 0;      // CPU seconds of all of them while they played
    double busiest = 0;  // and of the busiest one
    double waited = 0;   // seconds all of them waited runnable for a core
    double most_waited = 0;
    Delays delays;
};

Played read_played(std::vector<Child>& children) {
    Played out;
    for (auto& c : children) {
        char line[256];
        while (std::fgets(line, sizeof line, c.out)) {
            std::uint64_t s = 0, r = 0, k = 0, d = 0;
            double cpu = 0, waited = 0;
            std::size_t bucket = 0;
            if (std::sscanf(line,
                            "sent %" SCNu64 " received %" SCNu64 " connected %" SCNu64 " cpu %lf drops %" SCNu64
                            " wait %lf",
                            &s, &r, &k, &cpu, &d, &waited) == 6) {
                out.waited += waited;
                out.most_waited = std::max(out.most_waited, waited);
                out.sent += s;
                out.received += r;
                out.connected += k;
                out.drops += d;
                out.cpu += cpu;
                out.busiest = std::max(out.busiest, cpu);
            } else if (std::sscanf(line, "d %zu %" SCNu64, &bucket, &r) == 2 && bucket < out.delays.counts.size()) {
                out.delays.counts[bucket] += r;
            } else if (std::strncmp(line, "end", 3) == 0) {
                break;
            }
        }
    }
    return out;
}

// The attempts processes' count of attempts and of completed handshakes.
std::pair<std::size_t, std::size_t> read_attempts(std::vector<Child>& children) {
    std::size_t made = 0, handshakes = 0;
    for (auto& c : children) {
        char line[256];
        while (std::fgets(line, sizeof line, c.out)) {
            std::size_t m = 0, h = 0;
            if (std::sscanf(line, "attempts %zu handshakes %zu", &m, &h) == 2) {
                made += m;
                handshakes += h;
            } else if (std::strncmp(line, "end", 3) == 0) {
                break;
            }
        }
    }
    return {made, handshakes};
}

std::vector<Child> start_attempts_all(const std::string& self, std::uint16_t port, std::size_t count) {
    std::vector<Child> children;
    for (std::size_t p = 0; p < 8; ++p)
        children.push_back(start_attempts(self, port, count / 8, p * 8));
    return children;
}

// Handshakes alone (the attempts of the flood) and whole joins (handshake, hello, challenge, the proof checked,
// welcome), as fast as the games make them. The server's CPU per one is the server alone: with one worker the
// server is the limit (its core busy); with more the games' processes may be, and the figure per server
// CPU-second times the workers is what the server alone would take.
int joins(const std::string& self, std::map<std::string, std::string>& opt) {
    std::size_t count = std::stoul(opt["count"]);
    std::printf(
        "| workers | what | done | wall s | per second | server cores | server CPU ms each | per server "
        "CPU-second | client cores | load avg |\n|---|---|---|---|---|---|---|---|---|---|\n");
    auto row = [](std::size_t workers, const char* what, std::size_t done, double wall, double cpu, double clients,
                  double load) {
        std::printf("| %zu | %s | %zu | %.2f | %.0f | %.2f | %.3f | %.0f | %.2f | %.1f |\n", workers, what, done, wall,
                    double(done) / wall, cpu / wall, done ? cpu / double(done) * 1e3 : 0.0,
                    cpu > 0 ? double(done) / cpu : 0.0, clients / wall, load);
        std::fflush(stdout);
    };
    for (std::size_t workers : numbers(opt["workers"])) {
        {
            Host host(workers);
            auto children = start_attempts_all(self, host.port(), count);
            (void)wait_joined(children);
            double load = load_average();
            double cpu0 = server_cpu_seconds(), clients0 = cpu_seconds(RUSAGE_CHILDREN);
            auto t0 = Steady::now();
            go(children);
            auto [made, handshakes] = read_attempts(children);
            double wall = std::chrono::duration<double>(Steady::now() - t0).count();
            double cpu = server_cpu_seconds() - cpu0;
            reap(children);
            row(workers, "handshake", handshakes, wall, cpu, cpu_seconds(RUSAGE_CHILDREN) - clients0, load);
        }
        Host host(workers);
        double load = load_average();
        double cpu0 = server_cpu_seconds(), clients0 = cpu_seconds(RUSAGE_CHILDREN);
        auto t0 = Steady::now();
        auto children = start_all(self, host.port(), count, processes_for(count, opt), {}, 0, std::stoul(opt["lanes"]));
        std::size_t joined = wait_joined(children);
        double wall = std::chrono::duration<double>(Steady::now() - t0).count();
        double cpu = server_cpu_seconds() - cpu0;
        go(children);
        reap(children);
        row(workers, "join with proof", joined, wall, cpu, cpu_seconds(RUSAGE_CHILDREN) - clients0, load);
    }
    return 0;
}

int relay(const std::string& self, std::map<std::string, std::string>& opt) {
    double seconds = std::stod(opt["seconds"]);
    const double warmup = std::stod(opt["warmup"]);
    const Layout layout = layout_of(opt);
    std::printf(
        "| games | workers | sent/s | delivered/s | expected/s | share | server CPU us per delivered | server cores "
        "| p50 ms | p99 ms | lock share | lock wait (threads waiting for it) | server threads waiting for a core "
        "(most one) | receive drops | worker queue drops | lock queue drops | client cores (busiest process) | clients "
        "waiting for a core (most one) | client drops | backlog drops | join s | load avg | stolen |\n"
        "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t games : numbers(opt["games"])) {
        for (std::size_t workers : numbers(opt["workers"])) {
            Host host(workers);
            auto t_join = Steady::now();
            auto join_held0 = host.lock_held();
            double join_cpu0 = server_cpu_seconds();
            std::uint64_t join_drops0 = socket_drops(host.address()), join_queue_drops0 = host.worker_queue_drops();
            auto children = start_all(self, host.port(), games, processes_for(games, opt), layout, seconds,
                                      std::stoul(opt["lanes"]), warmup);
            std::vector<JoinTimes> join_times;
            std::size_t joined = wait_joined(children, &join_times);
            double join_wall = std::chrono::duration<double>(Steady::now() - t_join).count();
            std::printf("joins: %zu in %.1f s, server cores %.2f, lock share %.3f, receive drops %" PRIu64
                        ", worker queue drops %" PRIu64 ", load avg %.1f\n",
                        joined, join_wall, (server_cpu_seconds() - join_cpu0) / join_wall,
                        std::chrono::duration<double>(host.lock_held().total - join_held0.total).count() / join_wall,
                        socket_drops(host.address()) - join_drops0, host.worker_queue_drops() - join_queue_drops0,
                        load_average());
            print_join_times(std::move(join_times), t_join.time_since_epoch().count());
            go(children);
            std::this_thread::sleep_for(std::chrono::duration<double>(warmup));
            auto held0 = host.lock_held();
            std::uint64_t drops0 = socket_drops(host.address()), backlog0 = backlog_drops();
            std::uint64_t queue_drops0 = host.worker_queue_drops();
            double cpu0 = server_cpu_seconds();
            auto waits0 = server_waits();
            const MachineTicks ticks0 = MachineTicks::now();
            auto t0 = Steady::now();
            double load = load_average();
            Played played = read_played(children);
            double wall = std::chrono::duration<double>(Steady::now() - t0).count();
            double cpu = server_cpu_seconds() - cpu0;
            auto [waited, most_waited] = waited_share(waits0, wall);
            const double stolen = MachineTicks::now().stolen_since(ticks0);
            auto held1 = host.lock_held();
            std::uint64_t drops = socket_drops(host.address()) - drops0, backlog = backlog_drops() - backlog0;
            std::uint64_t queue_drops = host.worker_queue_drops() - queue_drops0;
            reap(children);
            double expected = expected_per_second(layout, joined);
            double lock_share = std::chrono::duration<double>(held1.total - held0.total).count() / wall;
            // The time the takers waited, as threads waiting on average; datagrams never wait for it there.
            double lock_wait = std::chrono::duration<double>(held1.waited - held0.waited).count() / wall;
            double received = double(played.received);
            std::printf("| %zu | %zu | %.0f | %.0f | %.0f | %.3f | %.2f | %.2f | %.2f | %.2f | %.3f | %.2f | "
                        "%.2f (%.2f) | %" PRIu64 " | %" PRIu64 " | %" PRIu64 " | %.2f (%.2f) | %.2f (%.2f) | %" PRIu64
                        " | %" PRIu64 " | %.0f | %.1f | %.2f |\n",
                        joined, workers, double(played.sent) / seconds, received / seconds, expected,
                        received / seconds / expected, received > 0 ? cpu / received * 1e6 : 0.0, cpu / wall,
                        played.delays.quantile(0.5) * 1e3, played.delays.quantile(0.99) * 1e3, lock_share, lock_wait,
                        waited, most_waited, drops, queue_drops, held1.dropped - held0.dropped, played.cpu / seconds,
                        played.busiest / seconds,
                        played.waited / seconds, played.most_waited / seconds, played.drops, backlog, join_wall, load,
                        stolen);
            std::fflush(stdout);
        }
    }
    return 0;
}

// Games play (as in relay) while 8 processes make the attempts; the playing games' figures and how many of them
// are still connected at the end.
int flood(const std::string& self, std::map<std::string, std::string>& opt) {
    const std::size_t games = std::stoul(opt["games"]);
    const std::size_t attempts = std::stoul(opt["count"]);
    const std::size_t workers = std::stoul(opt["workers"]);
    const double seconds = std::stod(opt["seconds"]);
    const Layout layout = layout_of(opt);
    Host host(workers);
    auto players =
        start_all(self, host.port(), games, processes_for(games, opt), layout, seconds, std::stoul(opt["lanes"]));
    std::size_t joined = wait_joined(players);
    auto flooders = start_attempts_all(self, host.port(), attempts);
    (void)wait_joined(flooders);
    double cpu0 = server_cpu_seconds();
    auto waits0 = server_waits();
    const MachineTicks ticks0 = MachineTicks::now();
    auto t0 = Steady::now();
    go(players);
    go(flooders);
    double load = load_average();
    Played played = read_played(players);
    auto [made, handshakes] = read_attempts(flooders);
    double wall = std::chrono::duration<double>(Steady::now() - t0).count();
    double cpu = server_cpu_seconds() - cpu0;
    auto [waited, most_waited] = waited_share(waits0, wall);
    const double stolen = MachineTicks::now().stolen_since(ticks0);
    reap(players);
    reap(flooders);
    std::printf(
        "| playing | workers | attempts | handshakes | wall s | delivered/s | p50 ms | p99 ms | still connected "
        "| server cores | server threads waiting for a core (most one) | players waiting for a core (most one) | load "
        "avg | stolen |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n"
        "| %zu | %zu | %zu | %zu | %.1f | %.0f | %.2f | %.2f | %" PRIu64
        " | %.2f | %.2f (%.2f) | %.2f (%.2f) | %.1f | %.2f |\n",
        joined, workers, made, handshakes, wall, double(played.received) / seconds, played.delays.quantile(0.5) * 1e3,
        played.delays.quantile(0.99) * 1e3, played.connected, cpu / wall, waited, most_waited,
        played.waited / seconds, played.most_waited / seconds, load, stolen);
    return 0;
}

}  // namespace
}  // namespace norv_net

int main(int argc, char** argv) {
    using namespace norv_net;
    ::signal(SIGPIPE, SIG_IGN);
    std::string self = "/proc/self/exe";
    char path[4096];
    if (ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1); n > 0) self.assign(path, std::size_t(n));
    std::string mode = argc > 1 ? argv[1] : "relay";
    if (mode == "games" && argc == 11) {
        return games_process({static_cast<std::uint16_t>(std::stoul(argv[2])), std::stoul(argv[3]), std::stoul(argv[4]),
                              std::stoul(argv[5]), {std::stoul(argv[6]), std::stod(argv[7])}, std::stod(argv[8]),
                              std::stoul(argv[9]), std::stod(argv[10])});
    }
    std::map<std::string, std::string> opt{
        {"games", "256,1024,2048"}, {"workers", "1,2,4,8"}, {"seconds", "10"}, {"group", "8"}, {"radius", "0"},
        {"procs", "0"},             {"per-proc", "128"},    {"count", "2048"},   {"lanes", "256"}, {"warmup", "0"}};
    if (mode == "attempts" && argc == 5)
        return attempts_process(static_cast<std::uint16_t>(std::stoul(argv[2])), std::stoul(argv[3]),
                                std::stoul(argv[4]));
    if (mode == "joins") opt["workers"] = "1,8";
    if (mode == "flood") {
        opt["games"] = "256";
        opt["count"] = "10000";
        opt["workers"] = "8";
    }
    for (int i = 2; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key.starts_with("--")) opt[key.substr(2)] = argv[i + 1];
    }
    if (opt.contains("client-cpus")) client_cpus = cpu_list(opt["client-cpus"]);
    if (mode == "joins") return joins(self, opt);
    if (mode == "relay") return relay(self, opt);
    if (mode == "flood") return flood(self, opt);
    std::fprintf(stderr,
                 "usage: %s relay|joins|flood [--games L] [--workers L] [--seconds S] [--group G] [--radius R] "
                 "[--procs P] [--per-proc G] [--lanes J] [--count N] [--client-cpus C] [--warmup S]\n",
                 argv[0]);
    return 2;
}
