// What a script request costs through the database service (queue, worker,
// connection cache, answer) beside run_request alone on the same kind of file:
// a one-row insert and a primary-key select, one request at a time for the
// latency and 64 in flight for the rate, over 1 and 16 databases.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include "database/sqlite/execute.hpp"
#include "database/service/service.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;
using Clock = std::chrono::steady_clock;

// Matches the row count in kSchema, so the wrapped select ids stay on filled rows.
constexpr std::int64_t kRows = 10000;
// IF NOT EXISTS and OR IGNORE let the script run again on a filled file without failing or
// duplicating rows.
constexpr const char* kSchema =
    "CREATE TABLE IF NOT EXISTS t(id INTEGER PRIMARY KEY, name TEXT, score INTEGER);"
    "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 10000) "
    "INSERT OR IGNORE INTO t SELECT x, 'player ' || x, x * 7 FROM c";

// The connection is local, so it is gone by the time the caller opens the file for measuring.
void make_database(const fs::path& base, const std::string& file) {
    auto connection = db::open(base, Settings{}, file);
    (void)db::exec(*connection, kSchema);
}

// The unused number gives both makers the same signature, which the benchmarks' Make template
// parameter requires.
DbStatement insert_statement(std::int64_t) {
    return DbStatement{DbKind::insert, "INSERT INTO t(name, score) VALUES (:name, 1)", {{"name", std::string("new")}}};
}
DbStatement select_statement(std::int64_t i) {
    return DbStatement{DbKind::one, "SELECT name, score FROM t WHERE id = :id", {{"id", i % kRows + 1}}};
}

// p50 and p99 of the measured requests, in microseconds.
void report(benchmark::State& state, std::vector<double>& micros) {
    // Gives requests a second, as each iteration stands for one request.
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations()));
    if (micros.empty()) return;
    // Sorts the caller's vector in place, so the order in which the requests ran is lost.
    std::sort(micros.begin(), micros.end());
    state.counters["p50_us"] = micros[micros.size() / 2];
    // With 200 samples this reads index 198 and the line above index 100; a single sample gives
    // index 0 for both.
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
}

double since(Clock::time_point start) {
    return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// The clock starts before Make runs, so building the statement and request counts towards the
// latency, as it does in the service benchmarks.
template <DbStatement (*Make)(std::int64_t)>
void BM_RunRequestAlone(benchmark::State& state) {
    TempDir folder;
    make_database(folder.path(), "bench.db");
    auto connection = db::open(folder.path(), Settings{}, "bench.db");
    std::vector<double> micros;
    std::int64_t i = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        DbRequest request{"bench", "bench.db", {Make(i++)}, start};
        auto answer = db::run_request(*connection, Settings{}, request);
        micros.push_back(since(start));
        if (!answer) state.SkipWithError(answer.error().text.c_str());
    }
    report(state, micros);
}

// Owns the folder, the database files and the service over them. The folder is declared first and
// so destroyed last, after the service that uses it.
struct Service {
    TempDir folder;
    std::vector<std::string> files;
    std::optional<db::Database> database;

    explicit Service(int databases) {
        for (int d = 0; d < databases; ++d) {
            files.push_back("bench" + std::to_string(d) + ".db");
            make_database(folder.path(), files.back());
        }
        // Started only once the files are filled, so no filling connection overlaps with the
        // service.
        database.emplace(folder.path(), Settings{});
    }
    ~Service() {
        // close reports completion through the promise. Waiting for it keeps the members from
        // being destroyed while the service is still shutting down.
        std::promise<void> done;
        auto confirmed = done.get_future();
        database->close(std::move(done));
        confirmed.wait();
    }
    // Spreads requests by index: with 16 files, request 17 goes to bench1.db. The returned future
    // delivers the answer, so the caller decides when to wait.
    std::future<db::DbResult<DbAnswer>> submit(DbStatement statement, std::int64_t i) {
        auto queued = database->submit(
            DbRequest{"bench", files[static_cast<std::size_t>(i) % files.size()], {std::move(statement)}, Clock::now()});
        return std::move(*queued);
    }
};

// One request at a time: what a lone script waits for an answer.
template <DbStatement (*Make)(std::int64_t)>
void BM_ServiceOneAtATime(benchmark::State& state) {
    Service service(static_cast<int>(state.range(0)));
    std::vector<double> micros;
    std::int64_t i = 0;
    for (auto _ : state) {
        auto start = Clock::now();
        // get blocks until the answer arrives, so the next request is not queued before this one
        // is done.
        auto answer = service.submit(Make(i), i).get();
        ++i;
        micros.push_back(since(start));
        if (!answer) state.SkipWithError(answer.error().text.c_str());
    }
    report(state, micros);
}

// 64 requests in flight, round-robin over the databases: the service's rate,
// and each request's time from queueing to its answer.
template <DbStatement (*Make)(std::int64_t)>
void BM_ServiceInFlight(benchmark::State& state) {
    constexpr std::size_t kWindow = 64;
    Service service(static_cast<int>(state.range(0)));
    std::deque<std::pair<Clock::time_point, std::future<db::DbResult<DbAnswer>>>> flying;
    std::vector<double> micros;
    std::int64_t i = 0;
    // Waits for the oldest request, not for whichever finishes first. One that is answered early
    // is timed when its turn comes, so its figure includes the wait behind older ones.
    auto land = [&] {
        auto answer = flying.front().second.get();
        micros.push_back(since(flying.front().first));
        flying.pop_front();
        if (!answer) state.SkipWithError(answer.error().text.c_str());
    };
    for (auto _ : state) {
        // Makes room before submitting, which keeps the queue at 64 or fewer. The first 64
        // iterations only submit.
        if (flying.size() == kWindow) land();
        flying.emplace_back(Clock::now(), service.submit(Make(i), i));
        ++i;
    }
    while (!flying.empty()) land();
    // Runs after the drain, so the percentiles also cover the requests still in flight when the
    // timed loop ended.
    report(state, micros);
}

BENCHMARK(BM_RunRequestAlone<insert_statement>)->Name("RunRequestAlone/insert")->UseRealTime();
BENCHMARK(BM_RunRequestAlone<select_statement>)->Name("RunRequestAlone/select")->UseRealTime();
// Wall time is needed because the calling thread mostly sleeps in get, which its CPU time would
// not show. The argument is the number of databases.
BENCHMARK(BM_ServiceOneAtATime<insert_statement>)->Name("ServiceOneAtATime/insert")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_ServiceOneAtATime<select_statement>)->Name("ServiceOneAtATime/select")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_ServiceInFlight<insert_statement>)->Name("ServiceInFlight64/insert")->Arg(1)->Arg(16)->UseRealTime();
BENCHMARK(BM_ServiceInFlight<select_statement>)->Name("ServiceInFlight64/select")->Arg(1)->Arg(16)->UseRealTime();

}  // namespace
