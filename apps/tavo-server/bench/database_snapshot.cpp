// What maintenance copies cost: a backup of a 200 MB database (MB/s), the p99
// latency of one resource's script requests while it runs, on the worker that
// runs it and on another one, and how long the daily snapshot of a database
// taking 100 writes a second takes to finish.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "database/owner/jobs.hpp"
#include "database/service/service.hpp"
#include "database/sqlite/execute.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;
using Clock = std::chrono::steady_clock;

// `megabytes` of 1000-byte rows in data/db/<file>, and a small table of scores.
void make_database(const fs::path& base, const std::string& file, int megabytes) {
    auto connection = db::open(base, Settings{}, file);
    std::string fill = "CREATE TABLE blobs(v BLOB); CREATE TABLE t(id INTEGER PRIMARY KEY, score INTEGER);"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < 1000) "
                       "INSERT INTO t SELECT x, x FROM c;"
                       "WITH RECURSIVE c(x) AS (SELECT 1 UNION ALL SELECT x + 1 FROM c WHERE x < " +
                       std::to_string(megabytes * 1000) + ") INSERT INTO blobs SELECT randomblob(1000) FROM c;"
                       "PRAGMA wal_checkpoint(TRUNCATE)";
    (void)db::exec(*connection, fill.c_str());
}

// A database name other than `than` on the worker `worker`.
std::string name_on(std::size_t worker, const std::string& than) {
    for (int i = 0;; ++i) {
        std::string name = "r" + std::to_string(i) + ".db";
        if (name != than && db::worker_of(name) == worker) return name;
    }
}

// The jobs' own lines kept off the benchmark's output while it lives.
struct Quiet {
    int saved = ::dup(1);
    Quiet() {
        std::fflush(stdout);
        int null = ::open("/dev/null", O_WRONLY);
        ::dup2(null, 1);
        ::close(null);
    }
    ~Quiet() {
        std::fflush(stdout);
        ::dup2(saved, 1);
        ::close(saved);
    }
};

double percentile(std::vector<double> micros, int p) {
    if (micros.empty()) return 0;
    std::sort(micros.begin(), micros.end());
    return micros[std::min(micros.size() - 1, micros.size() * static_cast<std::size_t>(p) / 100)];
}

db::MaintenanceRequest backup_of(const std::string& file, std::shared_ptr<std::atomic<bool>> cancel) {
    return {"backup", "", file, std::move(cancel), nullptr, nullptr};
}

void BM_Snapshot200MB(benchmark::State& state) {
    TempDir folder;
    const fs::path base = folder.path() / "data";
    make_database(base, "big.db", 200);
    norv_net::Clock const& clock = norv_net::steady_clock();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::int64_t bytes = static_cast<std::int64_t>(fs::file_size(base / "db" / "big.db"));
    for (auto _ : state) {
        auto made = [&] {
            Quiet quiet;
            return db::maintain(backup_of("big.db", cancel), base, Settings{}, "big.db", clock);
        }();
        if (!made) state.SkipWithError(made.error().text.c_str());
        state.PauseTiming();
        fs::remove_all(base / "backups");
        state.ResumeTiming();
    }
    state.SetBytesProcessed(bytes * static_cast<std::int64_t>(state.iterations()));
}

// Select requests of one resource every 2 ms while the backup of big.db runs
// on its worker: the database of the resource on the same worker (range 0) or
// on another (range 1).
void BM_RequestsDuringSnapshot(benchmark::State& state) {
    TempDir folder;
    const fs::path base = folder.path() / "data";
    make_database(base, "big.db", 200);
    const std::size_t backup_worker = db::worker_of("big.db");
    const std::string small = name_on(state.range(0) == 0 ? backup_worker : (backup_worker + 1) % 4, "big.db");
    make_database(base, small, 0);
    db::Database database(base, Settings{});
    std::vector<double> micros;
    for (auto _ : state) {
        auto ended = std::make_shared<std::promise<void>>();
        auto backup_done = ended->get_future();
        Quiet quiet;
        database.worker(backup_worker)->push(db::MaintenanceJob([ended, backup_worker](db::WorkerState& worker) {
            db::run_maintenance_job(backup_of("big.db", std::make_shared<std::atomic<bool>>(false)), backup_worker,
                                    worker, norv_net::steady_clock());
            ended->set_value();
        }));
        while (backup_done.wait_for(std::chrono::milliseconds(2)) == std::future_status::timeout) {
            auto start = Clock::now();
            DbRequest request{"bench", small, {DbStatement{DbKind::one, "SELECT score FROM t WHERE id = 7", {}}}, start};
            auto answer = database.submit(std::move(request));
            if (!answer || !answer->get()) state.SkipWithError("request failed");
            micros.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
        }
        state.PauseTiming();
        fs::remove_all(base / "backups");
        state.ResumeTiming();
    }
    state.counters["requests"] = static_cast<double>(micros.size());
    state.counters["p50_us"] = percentile(micros, 50);
    state.counters["p99_us"] = percentile(micros, 99);
    std::promise<void> done;
    auto confirmed = done.get_future();
    database.close(std::move(done));
    confirmed.wait();
}

// The daily snapshot of a 50 MB database (its own read-only connection) while
// its worker writes to it 100 times a second.
void BM_DailyUnderWrites(benchmark::State& state) {
    TempDir folder;
    const fs::path base = folder.path() / "data";
    make_database(base, "busy.db", 50);
    db::Database database(base, Settings{});
    std::atomic<bool> stop = false;
    std::atomic<std::int64_t> writes = 0;
    std::thread writer([&] {
        while (!stop) {
            auto next = Clock::now() + std::chrono::milliseconds(10);
            DbRequest request{"bench", "busy.db", {DbStatement{DbKind::run, "UPDATE t SET score = score + 1 WHERE id = 7", {}}},
                              Clock::now()};
            if (auto answer = database.submit(std::move(request)); answer && answer->get()) ++writes;
            std::this_thread::sleep_until(next);
        }
    });
    // Each round is a new day.
    struct Days final : norv_net::Clock {
        std::int64_t day = 0;
        time_point now() const override { return norv_net::steady_clock().now(); }
        wall_time wall_now() const override {
            return norv_net::steady_clock().wall_now() + std::chrono::hours(24 * day);
        }
        std::unique_ptr<Timer> timer(const asio::any_io_executor& e) const override {
            return norv_net::steady_clock().timer(e);
        }
    } days;
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    std::int64_t failures = 0;
    for (auto _ : state) {
        ++days.day;
        Quiet quiet;
        db::MaintenanceRequest request{"daily", "", "busy.db", cancel, nullptr, nullptr};
        if (!db::maintain(request, base, Settings{}, "busy.db", days)) ++failures;
    }
    stop = true;
    writer.join();
    state.counters["failed"] = static_cast<double>(failures);
    state.counters["writes"] = static_cast<double>(writes);
    std::promise<void> done;
    auto confirmed = done.get_future();
    database.close(std::move(done));
    confirmed.wait();
}

BENCHMARK(BM_Snapshot200MB)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RequestsDuringSnapshot)->ArgName("other_worker")->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)
    ->Iterations(2)->UseRealTime();
BENCHMARK(BM_DailyUnderWrites)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
