// The fight rig on the real clock: one 60 s echo fight against a game played by the project's client, through a
// game server hosted here. The rig runs in a child process of its own (this program again, with `rig`), so that
// its CPU time is its alone.
//
//   bench_fight_rig [--lag 0] [--swing-every 100]
//       the game sends its state every 10 ms and swings every --swing-every ms, alternately at the rig and at
//       nothing. Figures: how late the echoed swings fell due (the throw's time less the swing's receipt and the
//       delay, from the rig's own lines, in whole milliseconds: p50, p99, max) and the rig's cores over the run.
//
// Its own main: the figures come from a child process, which Google Benchmark's loop does not model.

#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "bench_process.hpp"
#include "client/handle.hpp"
#include "fight_rig/run.hpp"
#include "game_server.hpp"
#include "security/identity.hpp"

namespace {

using namespace std::chrono_literals;
using Steady = std::chrono::steady_clock;
using norv_net::test_support::GameServer;

int rig_process(const std::string& server, std::uint16_t lag) {
    tavo::FightOptions options;
    options.isolated_fight = true;
    options.echo_fight = true;
    options.lag = lag;
    return tavo::fight_rig::run(options, server);
}

double percentile(std::vector<std::int64_t> v, double p) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return double(v[std::min(v.size() - 1, std::size_t(p * double(v.size())))]);
}

int fight(const std::string& self, std::uint16_t lag, int swing_every_ms) {
    GameServer server;
    auto key = *norv_net::identity::generate();
    ::setenv("TAVO_FIGHT_PEER", norv_net::identity::public_hex(key).c_str(), 1);
    auto started = norv_net::client::start(server.address(), "game", std::move(key));
    if (!started) {
        std::fprintf(stderr, "game: %s\n", started.error().c_str());
        return 1;
    }
    norv_net::client::ClientHandle& game = *started;
    if (!GameServer::until([&] { return game.world().me.has_value(); })) return 1;

    norv_net::test_support::Child rig =
        norv_net::test_support::start_child({self, "rig", server.address(), std::to_string(lag)});
    std::mutex lock;
    std::vector<std::string> lines;
    std::thread reader([&] {
        char line[256];
        while (std::fgets(line, sizeof line, rig.out)) {
            std::lock_guard guard(lock);
            lines.emplace_back(line);
        }
    });
    std::optional<std::uint32_t> rig_number;
    if (!GameServer::until([&] {
            for (const auto& [id, player] : game.world().players)
                if (player.name == "sparring") rig_number = id;
            return rig_number.has_value();
        })) {
        std::fprintf(stderr, "the rig did not join\n");
        return 1;
    }

    norv_net::proto::StateFields state;
    state.pos = {0, 0, 1};
    state.vital = 200;
    const auto t0 = Steady::now();
    auto next_swing = t0;
    bool at_rig = false;
    int status = -1;
    rusage usage{};
    for (auto tick = t0;; tick += 10ms) {
        std::this_thread::sleep_until(tick);
        ++state.seq;
        game.send_state(state);
        if (Steady::now() >= next_swing) {
            next_swing += std::chrono::milliseconds(swing_every_ms);
            game.melee(at_rig ? rig_number : std::nullopt);
            at_rig = !at_rig;
        }
        int wstatus = 0;
        if (::wait4(rig.pid, &wstatus, WNOHANG, &usage) == rig.pid) {
            status = WIFEXITED(wstatus) ? WEXITSTATUS(wstatus) : -1;
            break;
        }
    }
    const double run_s = std::chrono::duration<double>(Steady::now() - t0).count();
    reader.join();
    game.close();

    // Each swing received is thrown once, in order, after the delay.
    const std::int64_t delay = lag + 150;
    std::deque<std::int64_t> received;
    std::vector<std::int64_t> late;
    std::size_t others = 0;
    const std::regex fight_line("FIGHT ([0-9]+) (received|throw) .*\n");
    for (const std::string& line : lines) {
        std::smatch m;
        if (!std::regex_match(line, m, fight_line)) {
            ++others;
            continue;
        }
        const std::int64_t ms = std::stoll(m[1]);
        if (m[2] == "received") {
            received.push_back(ms);
        } else if (!received.empty()) {
            late.push_back(ms - received.front() - delay);
            received.pop_front();
        }
    }
    const double cpu = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                       double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
    std::printf(
        "echo fight, lag %u ms, a swing every %d ms: rig exit %d after %.1f s, %zu swings echoed (%zu other "
        "lines)\n",
        unsigned(lag), swing_every_ms, status, run_s, late.size(), others);
    std::printf("lateness of due actions: p50 %.0f ms, p99 %.0f ms, max %.0f ms\n", percentile(late, 0.5),
                percentile(late, 0.99), late.empty() ? 0.0 : double(*std::max_element(late.begin(), late.end())));
    std::printf("rig CPU: %.2f s user+system, %.3f cores\n", cpu, cpu / run_s);
    return status == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    const std::string self = argv[0];
    if (argc == 4 && std::string(argv[1]) == "rig") {
        return rig_process(argv[2], static_cast<std::uint16_t>(std::stoul(argv[3])));
    }
    std::uint16_t lag = 0;
    int swing_every = 100;
    for (int i = 1; i + 1 < argc; i += 2) {
        std::string key = argv[i];
        if (key == "--lag") {
            lag = static_cast<std::uint16_t>(std::min(1000ul, std::stoul(argv[i + 1])));
        } else if (key == "--swing-every") {
            swing_every = std::max(34, std::stoi(argv[i + 1]));
        } else {
            std::fprintf(stderr, "usage: %s [--lag 0] [--swing-every 100]\n", argv[0]);
            return 2;
        }
    }
    return fight(self, lag, swing_every);
}
