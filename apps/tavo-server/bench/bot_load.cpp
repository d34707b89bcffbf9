// Bots as the load: the bot engine, many bots to a process, against a game server hosted here with its endpoint
// on a strand and each of its workers past the first on a thread of its own. The server's CPU time is this
// process's less its main thread's; the bots run in child processes of their own, each with its clients on one
// thread and the bots' passes on another, so that their CPU is told apart from the server's.
//
//   bench_bot_load bots [--bots 256,1024,2048] [--per-proc 128] [--seconds 30] [--workers 8] [--radius 0]
//                       [--ping 0] [--hits] [--one-thread]
//       every bot walks its circle and sends what the bot sends at its periods: states, a chat line every
//       15 s, with --ping S a ping to every player every S seconds, with --hits a hit every 3 s. Placement:
//       groups of 8 close to each other and far apart, or with --radius R every bot within R metres of one
//       point. Figures: join time, server cores and CPU per bot, the players report's delays (with --ping) and
//       the server round trips (p50, p99), and the bots' own cores and bots per core (the busiest process's
//       too, which is saturated near 2: its clients' thread and its passes' thread, or near 1 with
//       --one-thread, which puts both on one thread), the passes each bot made a second (20 when its process
//       kept up), and how many cores the server's threads and the bots' waited for, runnable, on average: a
//       run whose threads waited long was starved by the machine, not slow by itself; and the packets the
//       server's workers dropped for want of room in their queues, while the bots joined and while measured.
//   bench_bot_load path --server ADDR [--watch ADDR] [--bots 64] [--radius 50] [--bundle big] [--runs 3]
//                       [--cut 30]
//       the bots against a running server elsewhere (in another network namespace, behind an emulated path),
//       in one process, and `runs` times a fresh player joining among them through `watch` (another path to the
//       same server): the time of resource `bundle`'s bundle from its fetch to its last byte, and the one-way
//       delay of the bots' states that player heard meanwhile and in the 5 s after, p50 and p99.
//
// Its own main: the figures come from several processes, which Google Benchmark's loop does not model.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>

#include "bench_process.hpp"
#include "bench_server.hpp"
#include "bot/engine.hpp"
#include "client/handle.hpp"
#include "security/identity.hpp"

namespace tavo::bot {
namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;

using norv_net::test_support::Child;
using norv_net::test_support::cpu_seconds;
using norv_net::test_support::start_child;
using norv_net::test_support::thread_cpu_seconds;

double since(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Milliseconds in steps of 0.1 up to 10 s.
struct Histogram {
    static constexpr double kStep = 0.1;
    std::vector<std::uint64_t> counts = std::vector<std::uint64_t>(100000);

    void add(double ms) { ++counts[std::min(std::size_t(std::max(0.0, ms) / kStep), counts.size() - 1)]; }
    double quantile(double q) const {
        std::uint64_t total = 0, seen = 0;
        for (auto c : counts) total += c;
        if (total == 0) return 0;
        for (std::size_t i = 0; i < counts.size(); ++i) {
            seen += counts[i];
            if (double(seen) >= q * double(total)) return double(i + 1) * kStep;
        }
        return double(counts.size()) * kStep;
    }
    void print(char tag) const {
        for (std::size_t i = 0; i < counts.size(); ++i)
            if (counts[i]) std::printf("%c %zu %llu\n", tag, i, static_cast<unsigned long long>(counts[i]));
    }
};

// Where bot `index` of `bots` walks: in a group of 8 two metres apart, the groups 1 km apart; or, with a radius,
// spread evenly over a disc of that radius (a sunflower's spiral) around one point.
std::array<float, 3> centre_for(std::size_t index, std::size_t bots, float radius) {
    if (radius <= 0) return {float(index / 8) * 1000.0f, float(index % 8) * 2.0f, 10.0f};
    const double r = radius * std::sqrt((double(index) + 0.5) / double(bots));
    const double angle = double(index) * 2.399963229728653;  // the golden angle
    return {float(r * std::cos(angle)), float(r * std::sin(angle)), 10.0f};
}

// The server keeps at most 16 joins waiting from one origin, and every loopback address is one.
constexpr std::size_t kJoinLanes = 16;

struct ProcessArgs {
    std::string server;
    std::size_t bots = 0;    // of this process
    std::size_t first = 0;   // its first bot's index among all
    std::size_t total = 0;   // bots of all processes
    std::size_t lanes = 1;   // joins at a time
    float seconds = 0;
    float radius = 0;
    float ping = 0;
    bool hits = false;
    bool one_thread = false;  // the clients and the passes on one thread
};

Config config_for(const ProcessArgs& a, std::size_t index) {
    Command::Bot o;
    o.server = a.server;
    o.name = "Bot" + std::to_string(index);
    o.walk = true;
    o.ping = a.ping;
    o.chat = "load";
    o.chat_every = 15;
    if (a.hits) {
        // The server numbers players from 1 as they join: the next bot's number, roughly.
        o.hit = std::uint32_t((index + 1) % a.total + 1);
        o.hit_every = 3;
    }
    auto run = main::check_bot(o);
    Config config{o, run ? *run : main::BotRun{}, {}, centre_for(index, a.total, a.radius), 0};
    config.people_model = kDefaultPeopleModel;
    return config;
}

// The delays of a players report, "players: [#1 Bot0 (0.4 ms), #2 Bot1 (-)]; server 0.3 ms", into the histograms.
void read_report(std::string_view line, Histogram& delays, Histogram& server) {
    const auto at = line.find("players: [");
    if (at == std::string_view::npos) return;
    const auto end = line.rfind("]; server ");
    if (end == std::string_view::npos) return;
    for (std::size_t open = line.find(" (", at); open != std::string_view::npos && open < end;
         open = line.find(" (", open + 2)) {
        const char* from = line.data() + open + 2;
        char* stop = nullptr;
        const double ms = std::strtod(from, &stop);
        if (stop != from && std::strncmp(stop, " ms)", 4) == 0) delays.add(ms);
    }
    const char* from = line.data() + end + 10;
    char* stop = nullptr;
    const double ms = std::strtod(from, &stop);
    if (stop != from) server.add(ms);
}

// Seconds the threads of process `pid` ("self" for this one) have waited runnable for a core (the second
// field of each thread's schedstat): a run whose threads waited long was starved by the machine, not slow by
// itself. `except` leaves one thread out.
double waited_seconds(const std::string& pid, pid_t except = 0) {
    double total = 0;
    std::error_code failed;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + pid + "/task", failed)) {
        if (except != 0 && task.path().filename() == std::to_string(except)) continue;
        std::ifstream in(task.path() / "schedstat");
        std::uint64_t ran = 0, waited = 0;
        if (in >> ran >> waited) total += double(waited) / 1e9;
    }
    return total;
}

// Bots of one process: started `lanes` at a time on the clients' executor, a tenth of them passed on each tick,
// so that a tick every 5 ms passes each bot every 50 ms.
class Fleet {
public:
    using Report = std::function<void(std::string_view line)>;

    Fleet(ProcessArgs args, asio::any_io_executor executor, Report report)
        : args_(std::move(args)), executor_(std::move(executor)), report_(std::move(report)), bots_(args_.bots) {}

    // Starts what the lanes leave room for and passes this tick's tenth; gives the passes made.
    std::size_t tick(std::uint64_t tick) {
        const norv_net::Clock& clock = norv_net::steady_clock();
        while (started_ < args_.bots && started_ - joined_ - failed_ < args_.lanes) {
            const std::size_t index = args_.first + started_;
            auto key = norv_net::identity::generate();
            Config config = config_for(args_, index);
            auto handle = norv_net::client::start_on(executor_, args_.server, config.options.name, std::move(*key),
                                                     norv_net::client::program_hello_options(), clock);
            Running& r = bots_[started_++];
            if (!handle) {
                ++failed_;
                continue;
            }
            r.began = clock.now();
            r.bot = std::make_unique<Bot>(
                std::move(config), std::move(*handle), clock,
                [this, &r](const std::string& line) {
                    if (!r.joined && !r.given_up && line.find("connected as #") != std::string::npos) {
                        r.joined = true;
                        ++joined_;
                    }
                    report_(line);
                },
                r.began);
        }
        std::size_t passes = 0;
        for (std::size_t i = tick % 10; i < started_; i += 10) {
            Running& r = bots_[i];
            if (!r.bot || r.ended != Ending::Running) continue;
            r.ended = r.bot->pass();
            ++passes;
            if (r.ended != Ending::Running && !r.joined && !r.given_up) ++failed_;
        }
        // A join the server pushed out is not tried again: after 30 s without one, the waiting ones count as failed.
        if (joined_ + failed_ != progress_) {
            progress_ = joined_ + failed_;
            progressed_ = Steady::now();
        } else if (!joins_done() && since(progressed_) > 30) {
            for (std::size_t i = 0; i < started_; ++i) {
                Running& r = bots_[i];
                if (r.bot && !r.joined && !r.given_up && r.ended == Ending::Running) {
                    r.given_up = true;
                    ++failed_;
                }
            }
        }
        return passes;
    }

    bool joins_done() const { return started_ == args_.bots && joined_ + failed_ == args_.bots; }
    std::size_t joined() const { return joined_; }
    std::size_t lost() const {
        std::size_t n = 0;
        for (const auto& r : bots_)
            n += r.joined && r.ended != Ending::Running;
        return n;
    }
    // When bot `index` of all began: its states carry their run time from there.
    std::optional<Instant> began(std::size_t index) const {
        if (index < args_.first || index - args_.first >= started_) return std::nullopt;
        const Running& r = bots_[index - args_.first];
        if (!r.bot) return std::nullopt;
        return r.began;
    }
    // Closes every client; their ends need the clients' executor running.
    void close() { bots_.clear(); }

private:
    struct Running {
        std::unique_ptr<Bot> bot;
        Instant began{};
        bool joined = false;
        bool given_up = false;  // its join took too long
        Ending ended = Ending::Running;
    };

    ProcessArgs args_;
    asio::any_io_executor executor_;
    Report report_;
    std::vector<Running> bots_;
    std::size_t started_ = 0, joined_ = 0, failed_ = 0, progress_ = 0;
    Steady::time_point progressed_ = Steady::now();
};

// One child process: its clients on one thread, its bots' passes on this one (or, with `one_thread`, both on
// this one). Joins `lanes` bots at a time, says "joined N S" (joined, seconds the joins took) and waits for "go"
// on standard input, then runs for the seconds and says "cpu C passes P count N waited W bots B lost L" (the
// process's CPU, its passes' CPU and number, its threads' wait for a core), the histograms ("d" delays, "s"
// server round trips) and "end".
int bots_process(const ProcessArgs& a) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread clients;
    if (!a.one_thread) clients = std::thread([&] { io.run(); });

    std::atomic<bool> go{false};
    bool measuring = false;
    Histogram delays, server;
    std::thread reader([&] {
        char line[64] = {};
        (void)std::fgets(line, sizeof line, stdin);
        go = true;
    });
    Fleet fleet(a, io.get_executor(), [&](std::string_view line) {
        if (measuring) read_report(line, delays, server);
    });

    const auto t0 = Steady::now();
    double joins_took = 0, cpu0 = 0, waited0 = 0, pass_cpu = 0;
    std::size_t passes = 0;
    Steady::time_point end{};
    for (std::uint64_t tick = 0;; ++tick) {
        const auto tick_at = Steady::now();
        const double before = thread_cpu_seconds(::pthread_self());
        const std::size_t passed = fleet.tick(tick);
        if (measuring) {
            pass_cpu += thread_cpu_seconds(::pthread_self()) - before;
            passes += passed;
        }
        if (joins_took == 0 && fleet.joins_done()) {
            joins_took = since(t0);
            std::printf("joined %zu %.3f\n", fleet.joined(), joins_took);
            std::fflush(stdout);
        }
        if (joins_took > 0 && !measuring && go) {
            measuring = true;
            cpu0 = cpu_seconds(RUSAGE_SELF);
            waited0 = waited_seconds("self");
            end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<float>(a.seconds));
        }
        if (measuring && Steady::now() >= end) break;
        if (a.one_thread)
            io.run_until(tick_at + 5ms);
        else
            std::this_thread::sleep_until(tick_at + 5ms);
    }
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    const double waited = waited_seconds("self") - waited0;
    const std::size_t lost = fleet.lost();
    if (a.one_thread) clients = std::thread([&] { io.run(); });
    fleet.close();
    work.reset();
    clients.join();
    reader.join();
    std::printf("cpu %.3f passes %.3f count %zu waited %.3f bots %zu lost %zu\n", cpu, pass_cpu, passes, waited,
                fleet.joined(), lost);
    delays.print('d');
    server.print('s');
    std::printf("end\n");
    std::fflush(stdout);
    return 0;
}

// ----------------------------------------------------------------------------------------------- the driver

std::vector<std::size_t> numbers(const std::string& list) {
    std::vector<std::size_t> out;
    for (std::size_t at = 0; at <= list.size();) {
        std::size_t comma = std::min(list.find(',', at), list.size());
        if (comma > at) out.push_back(std::stoul(list.substr(at, comma - at)));
        at = comma + 1;
    }
    return out;
}

int bots(const std::string& self, std::map<std::string, std::string>& opt) {
    const std::size_t workers = std::stoul(opt["workers"]);
    const std::size_t per_proc = std::max<std::size_t>(1, std::stoul(opt["per-proc"]));
    const double seconds = std::stod(opt["seconds"]);
    std::printf("| bots | procs | radius m | joined | join s | server cores | server CPU ms per bot-second | delay p50 "
                "ms | delay p99 ms | server rtt p50 ms | p99 ms | bot cores (their passes) | bots per core | busiest "
                "process's cores | passes per bot-second | cores waited for: server, bots | server worker queue drops: "
                "joins, measured | lost |\n"
                "|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t total : numbers(opt["bots"])) {
        norv_net::test_support::BenchServer server(workers);
        const std::size_t procs = (total + per_proc - 1) / per_proc;
        std::vector<Child> children;
        for (std::size_t p = 0, first = 0; p < procs; ++p) {
            const std::size_t n = std::min(per_proc, total - first);
            const std::size_t lanes = std::max<std::size_t>(1, kJoinLanes / procs);
            std::ostringstream address;
            address << server.address();
            children.push_back(start_child({self, "process", address.str(), std::to_string(n), std::to_string(first),
                                            std::to_string(total), std::to_string(lanes), opt["seconds"],
                                            opt["radius"], opt["ping"], opt.count("hits") ? "1" : "0",
                                            opt.count("one-thread") ? "1" : "0"}));
            first += n;
        }
        std::size_t joined = 0;
        double join_s = 0;
        for (auto& c : children) {
            char line[128];
            std::size_t n = 0;
            double took = 0;
            while (std::fgets(line, sizeof line, c.out))
                if (std::sscanf(line, "joined %zu %lf", &n, &took) == 2) break;
            joined += n;
            join_s = std::max(join_s, took);
        }
        const std::uint64_t join_drops = server.worker_queue_drops();
        const double cpu0 = cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD);
        const double server_waited0 = waited_seconds("self", ::gettid());
        const auto t0 = Steady::now();
        for (auto& c : children) {
            std::fputs("go\n", c.in);
            std::fflush(c.in);
        }
        Histogram delays, rtt;
        double bot_cpu = 0, pass_cpu = 0, busiest = 0, bots_waited = 0, server_waited = 0;
        std::size_t lost = 0, passes = 0;
        double wall = 0, server_cpu = 0;
        std::uint64_t measured_drops = 0;
        for (auto& c : children) {
            char line[128];
            while (std::fgets(line, sizeof line, c.out)) {
                double cpu = 0;
                std::size_t n = 0, l = 0;
                unsigned long long tally = 0;
                std::size_t bucket = 0;
                double pass = 0, waited = 0;
                std::size_t count = 0;
                if (std::sscanf(line, "cpu %lf passes %lf count %zu waited %lf bots %zu lost %zu", &cpu, &pass, &count,
                                &waited, &n, &l) == 6) {
                    // The first report ends the measured span for the server too.
                    if (wall == 0) {
                        wall = since(t0);
                        server_cpu = cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD) - cpu0;
                        server_waited = waited_seconds("self", ::gettid()) - server_waited0;
                        measured_drops = server.worker_queue_drops() - join_drops;
                    }
                    bot_cpu += cpu;
                    pass_cpu += pass;
                    passes += count;
                    bots_waited += waited;
                    busiest = std::max(busiest, cpu);
                    lost += l;
                } else if (std::sscanf(line, "d %zu %llu", &bucket, &tally) == 2) {
                    delays.counts[bucket] += tally;
                } else if (std::sscanf(line, "s %zu %llu", &bucket, &tally) == 2) {
                    rtt.counts[bucket] += tally;
                } else if (std::strncmp(line, "end", 3) == 0) {
                    break;
                }
            }
            std::fclose(c.in);
            std::fclose(c.out);
            int status = 0;
            ::waitpid(c.pid, &status, 0);
        }
        std::printf("| %zu | %zu | %s | %zu | %.1f | %.2f | %.3f | %.1f | %.1f | %.1f | %.1f | %.2f (%.2f) | %.0f | "
                    "%.2f | %.1f | %.2f, %.2f | %llu, %llu | %zu |\n",
                    total, procs, opt["radius"].c_str(), joined, join_s, server_cpu / wall,
                    joined ? server_cpu / wall / double(joined) * 1e3 : 0.0, delays.quantile(0.5),
                    delays.quantile(0.99), rtt.quantile(0.5), rtt.quantile(0.99), bot_cpu / seconds, pass_cpu / seconds,
                    bot_cpu > 0 ? double(joined) / (bot_cpu / seconds) : 0.0, busiest / seconds,
                    joined ? double(passes) / double(joined) / seconds : 0.0, server_waited / wall,
                    bots_waited / seconds, static_cast<unsigned long long>(join_drops),
                    static_cast<unsigned long long>(measured_drops), lost);
        std::fflush(stdout);
    }
    return 0;
}

// ------------------------------------------------------------------------------------- a player over a path

// One player joining beside the bots, as a game does: it walks among them, fetches a resource's bundle and
// hears their states. Each bot's state carries its run time in milliseconds and every bot of the fleet began on
// this process's clock, so a state's one-way time from its bot through the server is the instant it was heard
// less the instant it was made (late by up to 1 ms, the time field's step).
class Watcher {
public:
    Watcher(norv_net::client::ClientHandle handle, std::string bundle, std::array<float, 3> centre)
        : handle_(std::move(handle)), bundle_(std::move(bundle)), centre_(centre), began_(Steady::now()) {}

    // Every 50 ms: its state, the fetch once joined, the states heard, the bundle's arrival. False once it lost
    // its connection.
    bool pass(const Fleet& fleet) {
        bool joined = false;
        handle_.read_world([&](const norv_net::client::ClientWorld& w) {
            joined = w.me.has_value();
            for (const auto& [player, history] : w.player_state_history) {
                auto info = w.players.find(player);
                if (info == w.players.end() || !info->second.name.starts_with("Bot")) continue;
                const auto began = fleet.began(std::strtoul(info->second.name.c_str() + 3, nullptr, 10));
                if (!began) continue;
                auto [last, fresh] = last_seq_.try_emplace(player, 0);
                for (const auto& heard : history) {
                    if (!fresh && !norv_net::client::is_newer(heard.state.seq, last->second)) continue;
                    last->second = heard.state.seq;
                    fresh = false;
                    const auto made = *began + std::chrono::milliseconds(heard.state.word_b);
                    const double ms = std::chrono::duration<double, std::milli>(heard.at - made).count();
                    (came_ ? after_ : during_).add(ms);
                    if (!came_ && fetched_) ++heard_during_;
                }
            }
        });
        for (auto& e : handle_.events()) {
            if (std::holds_alternative<norv_net::client::ClientEvent::BundleCame>(e.value) && fetched_ && !came_)
                came_ = Steady::now();
            if (std::holds_alternative<norv_net::client::ClientEvent::Disconnected>(e.value)) return false;
        }
        if (!joined) return true;
        if (!fetched_) {
            handle_.fetch(bundle_);
            fetched_ = Steady::now();
            during_ = {};
            heard_during_ = 0;
        }
        auto state = walking_state(centre_, float(since(began_)));
        state.seq = ++states_;
        state.word_b = static_cast<std::uint32_t>(since(began_) * 1000);
        handle_.send_state(state);
        return true;
    }

    double age() const { return since(began_); }
    std::optional<Steady::time_point> fetched() const { return fetched_; }
    std::optional<Steady::time_point> came() const { return came_; }
    const Histogram& during() const { return during_; }
    const Histogram& after() const { return after_; }
    std::size_t heard_during() const { return heard_during_; }
    void close() { handle_.close(); }

private:
    norv_net::client::ClientHandle handle_;
    std::string bundle_;
    std::array<float, 3> centre_;
    Steady::time_point began_;
    std::uint32_t states_ = 0;
    std::optional<Steady::time_point> fetched_, came_;
    std::map<std::uint32_t, std::uint32_t> last_seq_;
    Histogram during_, after_;
    std::size_t heard_during_ = 0;
};

// The bots against a server elsewhere (another network namespace, behind an emulated path), and `runs` times a
// fresh player joining beside them through `watch`: the bundle's time from the fetch to its last byte (cut at
// `cut` seconds), the one-way delay of the bots' states it heard meanwhile and in the 5 s after, p50/p99.
int path(std::map<std::string, std::string>& opt) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread clients([&] { io.run(); });
    const std::size_t count = std::stoul(opt["bots"]);
    const float radius = std::stof(opt["radius"]);
    const std::string watch = opt["watch"].empty() ? opt["server"] : opt["watch"];
    const double cut = std::stod(opt["cut"]);
    Histogram delays, server;
    ProcessArgs args{opt["server"], count, 0, count, kJoinLanes, 0, radius, 0, false};
    Fleet fleet(args, io.get_executor(), [&](std::string_view line) { read_report(line, delays, server); });

    const auto t0 = Steady::now();
    double joins_took = 0;
    std::optional<Watcher> watcher;
    int run = 0;
    const int runs = std::stoi(opt["runs"]);
    std::printf("| run | bots joined | their joins s | bundle s | delay p50 ms | p99 ms | states heard a second | after it: "
                "p50 ms | p99 ms |\n|---|---|---|---|---|---|---|---|---|\n");
    std::fflush(stdout);
    Steady::time_point next_watcher{};
    for (std::uint64_t tick = 0;; ++tick) {
        const auto tick_at = Steady::now();
        fleet.tick(tick);
        if (!fleet.joins_done()) {
            if (since(t0) > 600) break;
        } else if (joins_took == 0) {
            joins_took = since(t0);
        } else if (!watcher && run < runs && tick_at >= next_watcher) {
            auto key = norv_net::identity::generate();
            auto handle = norv_net::client::start_on(io.get_executor(), watch, "Watch" + std::to_string(run),
                                                     std::move(*key), norv_net::client::program_hello_options());
            if (!handle) {
                std::fprintf(stderr, "%s: %s\n", watch.c_str(), handle.error().c_str());
                break;
            }
            watcher.emplace(std::move(*handle), opt["bundle"], std::array<float, 3>{0, 0, 10});
        }
        if (watcher && tick % 10 == 0) {
            const bool alive = watcher->pass(fleet);
            const auto fetched = watcher->fetched();
            const auto came = watcher->came();
            // A player that never joined is cut too.
            const bool cut_off = !came && (fetched ? since(*fetched) : watcher->age()) > cut;
            if (!alive || cut_off || (came && since(*came) > 5)) {
                const double bundle_s = came ? std::chrono::duration<double>(*came - *fetched).count()
                                             : (fetched ? since(*fetched) : 0.0);
                std::printf("| %d | %zu | %.1f | %.1f%s | %.1f | %.1f | %.0f | %.1f | %.1f |\n", run + 1,
                            fleet.joined(), joins_took, bundle_s, came ? "" : " (cut)", watcher->during().quantile(0.5),
                            watcher->during().quantile(0.99), bundle_s > 0 ? double(watcher->heard_during()) / bundle_s : 0,
                            watcher->after().quantile(0.5), watcher->after().quantile(0.99));
                std::fflush(stdout);
                watcher->close();
                watcher.reset();
                ++run;
                next_watcher = Steady::now() + 2s;
            }
        }
        if (run == runs) break;
        std::this_thread::sleep_until(tick_at + 5ms);
    }
    std::printf("bots: %zu joined, %zu lost; their server round trips p50 %.1f ms, p99 %.1f ms\n", fleet.joined(),
                fleet.lost(), server.quantile(0.5), server.quantile(0.99));
    fleet.close();
    work.reset();
    clients.join();
    return 0;
}

}  // namespace
}  // namespace tavo::bot

int main(int argc, char** argv) {
    using namespace tavo::bot;
    const std::string self = argv[0];
    const std::string mode = argc > 1 ? argv[1] : "bots";
    if (mode == "process" && argc == 12) {
        return bots_process({argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]),
                             std::stoul(argv[6]), std::stof(argv[7]), std::stof(argv[8]), std::stof(argv[9]),
                             std::string(argv[10]) == "1", std::string(argv[11]) == "1"});
    }
    std::map<std::string, std::string> opt;
    if (mode == "path")
        opt = {{"server", ""}, {"watch", ""}, {"bots", "64"}, {"radius", "50"}, {"bundle", "big"}, {"runs", "3"},
               {"cut", "30"}};
    else
        opt = {{"bots", "256,1024,2048"}, {"per-proc", "128"}, {"seconds", "30"},
               {"workers", "8"},           {"radius", "0"},      {"ping", "0"}};
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (mode == "bots" && (key == "--hits" || key == "--one-thread")) {
            opt[key.substr(2)] = "1";
        } else if (key.starts_with("--") && i + 1 < argc && opt.count(key.substr(2))) {
            opt[key.substr(2)] = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s bots [--bots L] [--per-proc N] [--seconds S] [--workers W] [--radius R] "
                         "[--ping S] [--hits] [--one-thread]\n"
                         "       %s path --server ADDR [--watch ADDR] [--bots N] [--radius R] [--bundle NAME] "
                         "[--runs N] [--cut S]\n",
                         argv[0], argv[0]);
            return 2;
        }
    }
    if (mode == "path" && opt["server"].empty()) {
        std::fprintf(stderr, "%s path: give --server\n", argv[0]);
        return 2;
    }
    if (mode == "bots") return bots(self, opt);
    if (mode == "path") return path(opt);
    std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
    return 2;
}
