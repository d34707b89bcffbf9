// read_client_msg on the frames a session sees most against two general JSON
// parsers on the same bytes. Goal: faster than nlohmann, within 3x of
// simdjson's DOM parse (which only parses, while our reader also checks and
// builds the typed message).

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "proto/read_client_msg.hpp"

namespace {

// About what a game in a busy area sends in a second: items moved, looks,
// hits, pings, script events, paint and looks of vehicles.
const std::vector<std::string>& frames() {
    // Built once on the first call and shared by the three benchmarks, so they all run on the same
    // bytes in the same order. The loops and single pushes give 8*2 + 4*3 + 5 = 33 frames.
    static const std::vector<std::string> all = [] {
        std::vector<std::string> f;
        for (int i = 0; i < 8; ++i) {
            f.push_back(R"({"t":"things","action":{"Drop":{"id":)" + std::to_string(1000 + i) +
                        R"(,"rev":3,"pos":[-1204.25,352.5,31.0625]}}})");
            // The nonce is glued together as text: i = 0 gives 18446744073709551100, i = 7 gives
            // ...107. These lie above the signed 64-bit range but below the unsigned maximum of
            // 18446744073709551615, so the three-digit suffix must not pass 615.
            f.push_back(R"({"t":"ping","to":)" + std::to_string(i) + R"(,"nonce":18446744073709551)" +
                        std::to_string(100 + i) + "}");
        }
        for (int i = 0; i < 4; ++i) {
            f.push_back(R"({"t":"impact","impact":{"target":{"player":)" + std::to_string(i) +
                        R"(},"kind":"bullet","damage":27,"weapon":453432689,"bone":31086,"at":[-1203.5,351.25,30.75],)"
                        R"("impulse":[0.25,-0.5,0.0],"ragdoll":false}})");
            f.push_back(R"({"t":"event","name":"chat:message","args":["hello there, everyone!",)" + std::to_string(i) +
                        R"(,{"color":[255,255,255],"channel":"all","whisper":false}]})");
            f.push_back(R"({"t":"look","items":[0,1,2,3,4,6,7,8,11],"variants":{"model":1885233650,)"
                        R"("pairs":[[0,0],[1,2],[2,4],[3,1],[4,0],[6,3],[7,0],[8,15],[11,5]],"preset":null,)"
                        R"("knocked_off":[]}})");
        }
        f.push_back(R"({"t":"spawn","kind":"vehicle","model":1274868363,"pos":[-1210.5,355.0,31.0],"heading":90.5,)"
                    R"("auto_place":true})");
        f.push_back(R"({"t":"vehicle_paint","object":77,"epoch":12,"model":1274868363,"paint":{"kit":0,)"
                    R"("slots":[12,12,0,156]}})");
        f.push_back(R"({"t":"vehicle_looks","object":77,"looks":{"version":1,"model":1274868363,"kit":2,"preset":0,)"
                    R"("parts":[[0,1],[1,3],[2,0],[11,2],[12,2],[13,2],[15,3],[22,1],[23,14]],"parts_complete":true,)"
                    R"("extras_mask":6,"dirt_level":3}})");
        f.push_back(R"({"t":"died","killer":3,"weapon":453432689})");
        f.push_back(R"({"t":"respawned"})");
        return f;
    }();
    return all;
}

// Size of one full pass over the frames, which is what a single benchmark iteration handles.
// Signed 64-bit to match what SetBytesProcessed takes.
std::int64_t total_bytes() {
    std::int64_t n = 0;
    for (const auto& f : frames())
        n += static_cast<std::int64_t>(f.size());
    return n;
}

void BM_read_client_msg(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& f : frames()) {
            auto msg = norv_net::proto::read_client_msg(f);
            // A rejected frame would end early and make the reader look faster than it is, so the
            // run stops instead. This also means that a change to the message format must be
            // carried into frames().
            if (!msg) std::abort();
            benchmark::DoNotOptimize(msg);
        }
    }
    // Runs after the timed loop, so summing the sizes costs the result nothing.
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_read_client_msg);

void BM_nlohmann_parse(benchmark::State& state) {
    for (auto _ : state) {
        for (const auto& f : frames()) {
            // Throws on malformed input by default, so no separate check is needed here. Building
            // the document tree and freeing it both fall inside the timed loop.
            auto doc = nlohmann::json::parse(f);
            benchmark::DoNotOptimize(doc);
        }
    }
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_nlohmann_parse);

void BM_simdjson_dom_parse(benchmark::State& state) {
    // simdjson may read past the end of its input, so each frame is copied into a padded buffer.
    // The copies are made before the loop and stay out of the timing.
    std::vector<simdjson::padded_string> padded;
    for (const auto& f : frames())
        padded.emplace_back(f);
    // One parser serves all frames, so its buffers are reused rather than allocated for each
    // parse.
    simdjson::dom::parser parser;
    for (auto _ : state) {
        for (const auto& p : padded) {
            // The result points into memory the parser owns and is valid only until the next
            // parse, so it must not be kept across frames.
            auto doc = parser.parse(p);
            if (doc.error()) std::abort();
            benchmark::DoNotOptimize(doc);
        }
    }
    // Counts the JSON text alone, without the padding, so the rate compares directly with the
    // other two.
    state.SetBytesProcessed(state.iterations() * total_bytes());
}
BENCHMARK(BM_simdjson_dom_parse);

}  // namespace
