// What a script's database call costs from db.one to its callback over the
// real service, with 1 and 8 resources keeping 8 requests each in flight; the
// resources thread's share (delivery) per answer; and what a second resource
// waits while another keeps 64 requests in the service, on its worker or on
// another.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "database/script/install.hpp"
#include "database/sqlite/connection.hpp"
#include "database/service/service.hpp"
#include "proto/json_value.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;
using Clock = std::chrono::steady_clock;
using norv_net::proto::JsonValue;

// Drives script database calls through the real service and polls for their answers on the
// benchmark's own thread. The fixture seeds one database file per resource, opens the service over
// the folder, and gives each script host its database API. A benchmark dispatches an event that
// makes a call, then delivers answers until the callbacks have run. One benchmark keeps a bounded
// number of calls in flight over all resources; the other times single calls while a neighbour's
// callbacks keep asking again.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
    "INSERT OR IGNORE INTO t SELECT x, 'player ' || x FROM c";

// `ask` makes one call; a callback that is `again` asks once more, so the
// resource keeps what it has in flight.
constexpr const char* kScript = R"(
local function done() end
local function again() db.one('SELECT name FROM t WHERE id = 1', again) end
on('ask', function(i) db.one('SELECT name FROM t WHERE id = ?', {i}, done) end)
on('keep', function(n) for i = 1, n do db.one('SELECT name FROM t WHERE id = 1', again) end end)
)";

// The host is moved in here first, and the API is then installed on it in its final place, which
// is why db starts empty.
struct Resource {
    script::ScriptHost host;
    std::optional<db::ResourceDb> db;

    // Calls whose callbacks have not run yet.
    std::size_t waiting() const { return db->state()->answers.size(); }
    // Delivers what is in; how many answers that was.
    std::size_t deliver() {
        // Counts by the drop in waiting(), so an answer whose callback asks again adds nothing to
        // the result. The benchmark that uses the count sends just 'ask', whose callback makes no
        // further call.
        std::size_t before = waiting();
        (void)db->deliver(host, Clock::now() + std::chrono::seconds(1));
        return before - waiting();
    }
};

struct Scripts {
    TempDir folder;
    std::optional<db::Database> database;
    // Held by pointer so that a resource keeps its address when the vector grows.
    std::vector<std::unique_ptr<Resource>> resources;

    explicit Scripts(const std::vector<std::string>& names) {
        for (const std::string& name : names) {
            // Seeds ids 1 to 1000 before the service opens the folder. The connection closes at
            // the end of each pass.
            auto connection = db::open(folder.path(), Settings{}, name + ".db");
            (void)db::exec(*connection, kSchema);
        }
        database.emplace(folder.path(), Settings{});
        for (const std::string& name : names) {
            auto host = script::ScriptHost::make(name, script::kScriptLimits, [](std::string) {});
            auto resource = std::make_unique<Resource>(Resource{std::move(*host), std::nullopt});
            auto installed = db::install_api(db::links_of(*database), resource->host);
            resource->db.emplace(std::move(*installed));
            (void)resource->host.run_chunk(kScript, "main.lua");
            resource->db->drain();
            resources.push_back(std::move(resource));
        }
    }
    ~Scripts() {
        // Resources hold links into the service, so they go before it closes. The wait then holds
        // back the folder's removal until the service confirms.
        resources.clear();
        std::promise<void> done;
        auto confirmed = done.get_future();
        database->close(std::move(done));
        confirmed.wait();
    }
};

std::vector<std::string> names(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back("r" + std::to_string(i));
    return out;
}

void BM_CallToCallback(benchmark::State& state) {
    constexpr std::size_t kEach = 8;
    Scripts scripts(names(static_cast<std::size_t>(state.range(0))));
    auto& resources = scripts.resources;
    // Calls made and not yet delivered, over all resources; the final loop runs until it is zero.
    std::size_t flying = 0;
    std::size_t answers = 0;
    double deliver_us = 0;
    auto pump = [&] {
        for (auto& r : resources) {
            auto start = Clock::now();
            std::size_t delivered = r->deliver();
            // Passes that deliver nothing are left out, so polling while the workers are busy does
            // not count as delivery time.
            if (delivered > 0) deliver_us += std::chrono::duration<double, std::micro>(Clock::now() - start).count();
            answers += delivered;
            flying -= delivered;
        }
    };
    std::int64_t i = 0;
    for (auto _ : state) {
        // Takes the resources in turn: with 8 of them, call 9 goes to index 1. A resource that
        // already has 8 calls waiting is pumped before it gets another.
        Resource& r = *resources[static_cast<std::size_t>(i) % resources.size()];
        while (r.waiting() >= kEach) pump();
        // Keeps the id within the seeded rows: 999 gives 1000, and 1000 gives 1 again.
        std::vector<JsonValue> args{JsonValue(i % 1000 + 1)};
        r.host.dispatch("ask", args);
        ++flying;
        ++i;
    }
    while (flying > 0) pump();
    state.SetItemsProcessed(state.iterations());
    if (answers > 0) state.counters["deliver_us_per_answer"] = deliver_us / static_cast<double>(answers);
}

// Two resource names whose databases share a worker, or don't.
std::vector<std::string> pair(bool same_worker) {
    for (int i = 1;; ++i) {
        std::string other = "b" + std::to_string(i);
        // Tries b1, b2 and so on until one fits. The names are compared with the .db ending, as
        // the files are named.
        if ((db::worker_of("a.db") == db::worker_of(other + ".db")) == same_worker) return {"a", other};
    }
}

void BM_SecondResourceBesideA64(benchmark::State& state) {
    Scripts scripts(pair(state.range(0) == 1));
    Resource& a = *scripts.resources[0];
    Resource& b = *scripts.resources[1];
    std::vector<JsonValue> keep{JsonValue(std::int64_t{64})};
    // Starts 64 calls whose callbacks each ask again, so the load renews itself as long as a's
    // answers are delivered.
    a.host.dispatch("keep", keep);
    std::vector<double> micros;
    std::int64_t i = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        std::vector<JsonValue> args{JsonValue(++i % 1000 + 1)};
        b.host.dispatch("ask", args);
        while (b.waiting() > 0) {
            // a's callbacks run on this thread too; without this its 64 calls would finish once
            // and not be renewed.
            a.deliver();
            b.deliver();
        }
        micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    state.SetItemsProcessed(state.iterations());
    std::sort(micros.begin(), micros.end());
    if (micros.empty()) return;
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
    // Shows that the load was still there at the end: 64 when every callback has asked again.
    state.counters["a_waiting"] = static_cast<double>(a.waiting());
}

BENCHMARK(BM_CallToCallback)->Name("CallToCallback/select")->Arg(1)->Arg(8)->UseRealTime();
// The argument is the same_worker choice given to pair: 0 for different workers, 1 for a shared
// one.
BENCHMARK(BM_SecondResourceBesideA64)->Name("SecondResourceBesideA64/other_worker")->Arg(0)->UseRealTime();
BENCHMARK(BM_SecondResourceBesideA64)->Name("SecondResourceBesideA64/same_worker")->Arg(1)->UseRealTime();

}  // namespace
