// Converting a FiveM folder at the walk's limit: 4,096 files in 64 folders,
// the manifest naming them by patterns. ListFiles is the walk alone;
// Convert adds the manifest's host, the patterns and reading the file entries.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "resources/registry/fivem_convert.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
using namespace tavo;

// 63 folders of 64 files, a 64th with 63, and the manifest: 4,096 in all.
void fill(const fs::path& at) {
    for (int f = 0; f < 64; ++f) {
        fs::path folder = at / ("part" + std::to_string(f));
        fs::create_directories(folder);
        for (int i = 0; i < (f == 63 ? 63 : 64); ++i) {
            std::string name = i % 4 == 0 ? "s" + std::to_string(i) + ".lua" : "d" + std::to_string(i) + ".json";
            std::ofstream(folder / name) << "{\"k\": " << i << "}\n";
        }
    }
    std::ofstream(at / "fxmanifest.lua") << "fx_version 'cerulean'\ngame 'gta5'\nserver_scripts { 'part*/*.lua' }\n"
                                            "client_script 'part0/s0.lua'\nfiles { '**/*.json' }\n";
}

void ListFiles(benchmark::State& state) {
    TempDir dir;
    fill(dir.path());
    for (auto _ : state) {
        auto files = registry::list_files(dir.path());
        if (!files || files->size() != 4096) state.SkipWithError("not the folder's 4,096 files");
        benchmark::DoNotOptimize(files);
    }
}
BENCHMARK(ListFiles)->Unit(benchmark::kMillisecond);

void Convert(benchmark::State& state) {
    TempDir dir;
    fill(dir.path());
    for (auto _ : state) {
        auto converted = registry::convert_fivem(dir.path(), "fxmanifest.lua");
        if (!converted) state.SkipWithError(converted.error().c_str());
        benchmark::DoNotOptimize(converted);
    }
}
BENCHMARK(Convert)->Unit(benchmark::kMillisecond);

}  // namespace
