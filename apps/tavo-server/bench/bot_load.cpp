// Bots as the load: the bot engine, many bots to a process, against a game server hosted here. The server's CPU
// time is this process's less its main thread's; the bots run in child processes of their own, each with its
// clients on one thread and the bots' passes on another, so that their CPU is told apart from the server's.
//
//   bench_bot_load bots [--bots 256,1024,2048] [--per-proc 128] [--seconds 30] [--workers 8] [--radius 0]
//                       [--ping 0] [--hits]
//       every bot walks its circle and sends what the bot sends at its periods: states, a chat line every
//       15 s, with --ping S a ping to every player every S seconds, with --hits a hit every 3 s. Placement:
//       groups of 8 close to each other and far apart, or with --radius R every bot within R metres of one
//       point. Figures: join time, server cores and CPU per bot, the players report's delays (with --ping) and
//       the server round trips (p50, p99), and the bots' own cores and bots per core (the busiest process's
//       too, which is saturated near 2: its clients' thread and its passes' thread).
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
#include <cstring>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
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

// One child process: its clients on one thread, its bots' passes on this one. Joins `lanes` bots at a time,
// says "joined N S" (joined, seconds the joins took) and waits for "go" on standard input, then runs for the
// seconds and says "cpu C bots B lost L", the histograms ("d" delays, "s" server round trips) and "end".
int bots_process(const ProcessArgs& a) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread clients([&] { io.run(); });
    const norv_net::Clock& clock = norv_net::steady_clock();

    struct Running {
        std::unique_ptr<Bot> bot;
        bool joined = false;
        bool given_up = false;  // its join took too long
        Ending ended = Ending::Running;
    };
    std::vector<Running> bots(a.bots);
    std::atomic<bool> go{false};
    bool measuring = false;
    Histogram delays, server;
    std::thread reader([&] {
        char line[64] = {};
        (void)std::fgets(line, sizeof line, stdin);
        go = true;
    });

    std::size_t started = 0, joined = 0, failed = 0, progress = 0;
    const auto t0 = Steady::now();
    auto progressed = t0;
    double joins_took = 0, cpu0 = 0, passes0 = 0;
    Steady::time_point end{};
    // Passes every 50 ms, a tenth of the bots every 5 ms.
    for (std::uint64_t tick = 0;; ++tick) {
        const auto tick_at = Steady::now();
        while (started < a.bots && started - joined - failed < a.lanes) {
            const std::size_t index = a.first + started;
            auto key = norv_net::identity::generate();
            Config config = config_for(a, index);
            auto handle = norv_net::client::start_on(io.get_executor(), a.server, config.options.name, std::move(*key),
                                                     norv_net::client::program_hello_options(), clock);
            if (!handle) {
                ++started;
                ++failed;
                continue;
            }
            Running& r = bots[started++];
            r.bot = std::make_unique<Bot>(
                std::move(config), std::move(*handle), clock,
                [&, &r = r](const std::string& line) {
                    if (!r.joined && !r.given_up && line.find("connected as #") != std::string::npos) {
                        r.joined = true;
                        ++joined;
                    }
                    if (measuring) read_report(line, delays, server);
                },
                clock.now());
        }
        for (std::size_t i = tick % 10; i < started; i += 10) {
            Running& r = bots[i];
            if (!r.bot || r.ended != Ending::Running) continue;
            r.ended = r.bot->pass();
            if (r.ended != Ending::Running && !r.joined && !r.given_up) ++failed;
        }
        // A join the server pushed out is not tried again: after 30 s without one, the waiting ones count as failed.
        if (joined + failed != progress) {
            progress = joined + failed;
            progressed = Steady::now();
        } else if (joins_took == 0 && since(progressed) > 30) {
            for (std::size_t i = 0; i < started; ++i) {
                Running& r = bots[i];
                if (r.bot && !r.joined && !r.given_up && r.ended == Ending::Running) {
                    r.given_up = true;
                    ++failed;
                }
            }
        }
        if (joins_took == 0 && started == a.bots && joined + failed == a.bots) {
            joins_took = since(t0);
            std::printf("joined %zu %.3f\n", joined, joins_took);
            std::fflush(stdout);
        }
        if (joins_took > 0 && !measuring && go) {
            measuring = true;
            cpu0 = cpu_seconds(RUSAGE_SELF);
            passes0 = cpu_seconds(RUSAGE_THREAD);
            end = Steady::now() + std::chrono::duration_cast<Steady::duration>(std::chrono::duration<float>(a.seconds));
        }
        if (measuring && Steady::now() >= end) break;
        std::this_thread::sleep_until(tick_at + 5ms);
    }
    const double cpu = cpu_seconds(RUSAGE_SELF) - cpu0;
    const double passes = cpu_seconds(RUSAGE_THREAD) - passes0;
    std::size_t lost = 0;
    for (auto& r : bots) lost += r.joined && r.ended != Ending::Running;
    bots.clear();  // each closes its client, whose end the clients' thread runs
    work.reset();
    clients.join();
    reader.join();
    std::printf("cpu %.3f passes %.3f bots %zu lost %zu\n", cpu, passes, joined, lost);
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

// The server keeps at most 16 joins waiting from one origin, and every loopback address is one.
constexpr std::size_t kJoinLanes = 16;

int bots(const std::string& self, std::map<std::string, std::string>& opt) {
    ::setenv("TAVO_QUIC_WORKERS", opt["workers"].c_str(), 1);
    const std::size_t per_proc = std::max<std::size_t>(1, std::stoul(opt["per-proc"]));
    const double seconds = std::stod(opt["seconds"]);
    std::printf("| bots | procs | radius m | joined | join s | server cores | server CPU ms per bot-second | delay p50 "
                "ms | delay p99 ms | server rtt p50 ms | p99 ms | bot cores (their passes) | bots per core | busiest "
                "process's cores | lost |\n|---|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n");
    for (std::size_t total : numbers(opt["bots"])) {
        norv_net::test_support::BenchServer server;
        const std::size_t procs = (total + per_proc - 1) / per_proc;
        std::vector<Child> children;
        for (std::size_t p = 0, first = 0; p < procs; ++p) {
            const std::size_t n = std::min(per_proc, total - first);
            const std::size_t lanes = std::max<std::size_t>(1, kJoinLanes / procs);
            std::ostringstream address;
            address << server.address();
            children.push_back(start_child({self, "process", address.str(), std::to_string(n), std::to_string(first),
                                            std::to_string(total), std::to_string(lanes), opt["seconds"],
                                            opt["radius"], opt["ping"], opt.count("hits") ? "1" : "0"}));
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
        const double cpu0 = cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD);
        const auto t0 = Steady::now();
        for (auto& c : children) {
            std::fputs("go\n", c.in);
            std::fflush(c.in);
        }
        Histogram delays, rtt;
        double bot_cpu = 0, pass_cpu = 0, busiest = 0;
        std::size_t lost = 0;
        double wall = 0, server_cpu = 0;
        for (auto& c : children) {
            char line[128];
            while (std::fgets(line, sizeof line, c.out)) {
                double cpu = 0;
                std::size_t n = 0, l = 0;
                unsigned long long count = 0;
                std::size_t bucket = 0;
                double passes = 0;
                if (std::sscanf(line, "cpu %lf passes %lf bots %zu lost %zu", &cpu, &passes, &n, &l) == 4) {
                    // The first report ends the measured span for the server too.
                    if (wall == 0) {
                        wall = since(t0);
                        server_cpu = cpu_seconds(RUSAGE_SELF) - cpu_seconds(RUSAGE_THREAD) - cpu0;
                    }
                    bot_cpu += cpu;
                    pass_cpu += passes;
                    busiest = std::max(busiest, cpu);
                    lost += l;
                } else if (std::sscanf(line, "d %zu %llu", &bucket, &count) == 2) {
                    delays.counts[bucket] += count;
                } else if (std::sscanf(line, "s %zu %llu", &bucket, &count) == 2) {
                    rtt.counts[bucket] += count;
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
                    "%.2f | %zu |\n",
                    total, procs, opt["radius"].c_str(), joined, join_s, server_cpu / wall,
                    joined ? server_cpu / wall / double(joined) * 1e3 : 0.0, delays.quantile(0.5),
                    delays.quantile(0.99), rtt.quantile(0.5), rtt.quantile(0.99), bot_cpu / seconds, pass_cpu / seconds,
                    bot_cpu > 0 ? double(joined) / (bot_cpu / seconds) : 0.0, busiest / seconds, lost);
        std::fflush(stdout);
    }
    return 0;
}

}  // namespace
}  // namespace tavo::bot

int main(int argc, char** argv) {
    using namespace tavo::bot;
    const std::string self = argv[0];
    const std::string mode = argc > 1 ? argv[1] : "bots";
    if (mode == "process" && argc == 11) {
        return bots_process({argv[2], std::stoul(argv[3]), std::stoul(argv[4]), std::stoul(argv[5]),
                             std::stoul(argv[6]), std::stof(argv[7]), std::stof(argv[8]), std::stof(argv[9]),
                             std::string(argv[10]) == "1"});
    }
    std::map<std::string, std::string> opt = {{"bots", "256,1024,2048"}, {"per-proc", "128"}, {"seconds", "30"},
                                              {"workers", "8"},           {"radius", "0"},      {"ping", "0"}};
    for (int i = 2; i < argc; ++i) {
        std::string key = argv[i];
        if (key == "--hits") {
            opt["hits"] = "1";
        } else if (key.starts_with("--") && i + 1 < argc && opt.count(key.substr(2))) {
            opt[key.substr(2)] = argv[++i];
        } else {
            std::fprintf(stderr,
                         "usage: %s bots [--bots L] [--per-proc N] [--seconds S] [--workers W] [--radius R] "
                         "[--ping S] [--hits]\n",
                         argv[0]);
            return 2;
        }
    }
    if (mode == "bots") return bots(self, opt);
    std::fprintf(stderr, "%s: unknown mode %s\n", argv[0], mode.c_str());
    return 2;
}
