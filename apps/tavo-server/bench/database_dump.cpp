// What a dump import costs: the dump statement's fast path in bytes a second
// on INSERTs of 1 and 8 MiB (the same rate shows it linear), and whole
// imports of 10 to 200 MB in rows a second with the growth of the process's
// peak RSS, which stays flat as the dump grows.

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>

#include "database/dump/import.hpp"
#include "database/translate/dump.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;

// One INSERT of about `bytes` bytes of rows as exports write them.
std::string insert_of(std::size_t bytes, std::int64_t& id, std::int64_t& rows) {
    std::string sql = "INSERT INTO `items` (`id`, `name`, `price`, `note`) VALUES ";
    sql.reserve(bytes + 128);
    // About 84 bytes and 10 tokens a row: 100k rows in 8 MiB, under the token limit.
    while (sql.size() + 128 < bytes) {
        if (sql.back() == ')') sql += ',';
        ++id;
        ++rows;
        sql += "(" + std::to_string(id) + ",'item_" + std::to_string(id) + "'," + std::to_string(id % 997) +
               ".25,'it\\'s a \"row\" as a shop exports it, with a longer note on it')";
    }
    return sql;
}

void BM_DumpStatement(benchmark::State& state) {
    std::int64_t id = 0, rows = 0;
    const std::string sql = insert_of(static_cast<std::size_t>(state.range(0)) << 20, id, rows);
    for (auto _ : state) {
        auto translated = translate::dump_statement(sql);
        if (!translated) state.SkipWithError(translated.error().c_str());
        benchmark::DoNotOptimize(translated);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * sql.size()));
    state.counters["rows"] = static_cast<double>(rows);
}
BENCHMARK(BM_DumpStatement)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond);

long peak_rss_kb() {
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_ImportDump(benchmark::State& state) {
    const std::size_t megabytes = static_cast<std::size_t>(state.range(0));
    TempDir folder;
    fs::path data = folder.path() / "data";
    fs::create_directories(data / "import");
    std::int64_t id = 0, rows = 0;
    {
        std::ofstream dump(data / "import" / "big.sql", std::ios::binary);
        dump << "CREATE TABLE `items` (`id` int(11) NOT NULL, `name` varchar(50), `price` double, `note` text);\n";
        for (std::size_t written = 0; written < megabytes << 20;) {
            std::string sql = insert_of(1 << 20, id, rows);
            dump << sql << ";\n";
            written += sql.size() + 2;
        }
        dump << "ALTER TABLE `items` ADD PRIMARY KEY (`id`);\n";
    }
    Settings settings;
    settings.file_bytes = std::uint64_t(4) << 30;
    std::atomic<bool> cancel{false};
    const long start_kb = peak_rss_kb();
    for (auto _ : state) {
        state.PauseTiming();
        fs::remove_all(data / "db");
        auto connection = db::open(data, settings, "big.db");
        state.ResumeTiming();
        auto scan = db::prepare_dump(data / "import", "big.sql", cancel);
        if (!scan) state.SkipWithError(scan.error().text.c_str());
        auto ran = scan ? db::import_dump(*scan, *connection, settings, cancel, "big.db") : db::DbResult<std::uint64_t>(0);
        if (!ran) state.SkipWithError(ran.error().text.c_str());
    }
    state.counters["rows_per_s"] =
        benchmark::Counter(static_cast<double>(rows * state.iterations()), benchmark::Counter::kIsRate);
    state.counters["peak_rss_mb"] = static_cast<double>(peak_rss_kb()) / 1024;
    state.counters["peak_growth_mb"] = static_cast<double>(peak_rss_kb() - start_kb) / 1024;
}
BENCHMARK(BM_ImportDump)->Arg(10)->Arg(100)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
