// Writing the server's largest routine message and its most frequent one:
// a welcome for a full server, and a script event of about 200 bytes.

#include <benchmark/benchmark.h>

#include "proto/server_msg.hpp"

namespace norv_net::proto {
namespace {

ServerMsg::Welcome full_welcome() {
    ServerMsg::Welcome w;
    w.id = 7;
    // Player ids run from 1 to 64. The long text of each is 64 copies of one letter from a to f,
    // and each third player, starting with the first, has the optional name: 22 of the 64.
    for (std::uint32_t i = 0; i < 64; ++i)
        w.players.push_back({i + 1, "Player " + std::to_string(i), std::string(64, 'a' + i % 6),
                             i % 3 ? std::nullopt : std::optional<std::string>("fluxer" + std::to_string(i))});
    w.world = {13, 37, 12, 2000, 669657108, true, WeatherSegment{1, 2, 3, 4, 5, 6, 7}, 0.5, 0.25};
    // The owner wraps over the 64 ids given out above, so i = 64 belongs to player 1 again. Odd
    // objects carry paint and looks and even ones leave them out, so 100 of the 200 are written in
    // the longer form.
    for (std::uint32_t i = 0; i < 200; ++i) {
        NetObject o;
        o.id = 1000 + i;
        o.owner = i % 64 + 1;
        o.model = 0x3d5e2c1bu + i;
        o.pos = {-1234.5678f + static_cast<float>(i), 987.125f, 30.3f};
        o.heading = 271.75f;
        o.tag = i;
        o.owner_epoch = 3;
        if (i % 2) {
            o.paint_epoch = 2;
            o.paint = VehiclePaint{1, {12, 34, 56, 78}};
            o.looks = VehicleLooks{1, o.model, 0, 2, {{1, 2}, {3, 4}, {5, 6}}, true, 0x5, 3};
        }
        w.objects.push_back(std::move(o));
    }
    for (int i = 0; i < 12; ++i)
        w.resources.push_back({"resource-" + std::to_string(i), std::string(64, '0' + i % 10)});
    w.street_session = 99;
    w.vehicle_looks = true;
    w.mod_v1 = 1;
    w.things = true;
    return w;
}

ServerMsg::Event event_of_200_bytes() {
    return {"chat:message",
            {JsonValue(12u), JsonValue("Player 12"),
             JsonValue("meet at the pier after the race, bring the red car and the spare wheels too"),
             JsonValue(JsonValue::Object{{"color", JsonValue::Array{255u, 80u, 80u}}, {"team", "blue"}, {"rank", 3u}}),
             JsonValue(0.75), JsonValue(true)}};
}

void run(benchmark::State& state, const ServerMsg& msg) {
    std::size_t bytes = 0;
    // The message is built before the loop, so the time is that of encoding alone. DoNotOptimize
    // keeps the compiler from dropping a text that is otherwise just measured for its size.
    for (auto _ : state) {
        auto text = encode_server_msg(msg, 1 << 20);
        benchmark::DoNotOptimize(text);
        bytes += text->size();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    // The same message is encoded in each iteration, so the integer division is exact and gives
    // the size of one text.
    state.counters["message_bytes"] = static_cast<double>(bytes / state.iterations());
}

void WelcomeOf64PlayersAnd200Objects(benchmark::State& state) { run(state, full_welcome()); }
void EventOf200Bytes(benchmark::State& state) { run(state, event_of_200_bytes()); }

BENCHMARK(WelcomeOf64PlayersAnd200Objects);
BENCHMARK(EventOf200Bytes);

}  // namespace
}  // namespace norv_net::proto
