// Installing the default resources: the check every start-up after an upgrade
// makes when every file is already current (each file read and hashed), and a
// first install into an empty folder (each file written, flushed and renamed).
// The table is made up: 70 files of about 5.4 KiB, the size of the shipped set.
#include <benchmark/benchmark.h>


#include <filesystem>
#include <string>
#include <vector>

#include "bundled/install.hpp"
#include "bundled/text_hash.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using tavo::bundled::BundledFile;

struct Table {
    std::vector<std::string> paths, contents;
    std::vector<BundledFile> files;
    std::string known;

    Table() {
        for (int i = 0; i < 70; ++i) {
            paths.push_back("resource" + std::to_string(i / 4) + "/file" + std::to_string(i % 4) + ".luau");
            std::string text;
            while (text.size() < 5400)
                text += "local value_" + std::to_string(text.size()) + " = server.players()\r\n";
            contents.push_back(std::move(text));
        }
        for (std::size_t i = 0; i < paths.size(); ++i) {
            files.push_back({paths[i], contents[i]});
            known += paths[i] + " " + tavo::bundled::text_hash(contents[i]) + "\r\n";
        }
    }
};

void BM_InstallAllSame(benchmark::State& state) {
    Table table;
    TempDir dir;
    const fs::path res = dir.path() / "resources";
    if (!tavo::bundled::install_default_resources(res, 191, table.files, table.known, true, false)) {
        state.SkipWithError("no first install");
        return;
    }
    // Build 192 finds build 191's record: every file is read, hashed and found the same.
    for (auto _ : state) {
        auto report = tavo::bundled::install_default_resources(res, 192, table.files, table.known, false, false);
        if (!report || !report->added.empty()) state.SkipWithError("files were written");
    }
}
BENCHMARK(BM_InstallAllSame)->Unit(benchmark::kMillisecond);

void BM_InstallFirst(benchmark::State& state) {
    Table table;
    TempDir dir;
    int n = 0;
    for (auto _ : state) {
        const fs::path res = dir.path() / std::to_string(n++);
        auto report = tavo::bundled::install_default_resources(res, 192, table.files, table.known, true, false);
        if (!report || report->added.size() != table.files.size()) state.SkipWithError("not every file was added");
    }
}
BENCHMARK(BM_InstallFirst)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
