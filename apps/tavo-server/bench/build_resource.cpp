// What building a resource costs the resources thread: one with 6 MiB of
// client files (read, hashed and checked in its encoded form), and one with a
// page of 512 assets. The folder is written once; each iteration builds it.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>

#include "resources/registry/build.hpp"
#include "temp_dir.hpp"

namespace {

namespace fs = std::filesystem;
namespace server = norv_net::server;

struct Folder {
    TempDir dir;
    server::ServerHandle handle{server::ServerStart{}, [](std::string) {}};
    tavo::registry::BuildContext context{
        tavo::resources::ServerParts{
            handle, std::make_shared<server::AdminSet>(), std::make_shared<tavo::weather::Weather>(),
            std::make_shared<tavo::resources::OutgoingQueue>(), std::make_shared<tavo::resources::CommandRegistry>()},
        [](std::string) {},
        std::make_shared<tavo::areas::AreaRegistry>(),
        std::nullopt,
        {}};

    void write(const std::string& path, const std::string& content) {
        fs::path at = dir.path() / "r" / path;
        fs::create_directories(at.parent_path());
        std::ofstream(at, std::ios::binary) << content;
    }

    void run(benchmark::State& state) {
        for (auto _ : state) {
            auto built = tavo::registry::build_resource(dir.path() / "r", "r", context);
            if (!built) state.SkipWithError(built.error().c_str());
            benchmark::DoNotOptimize(built);
        }
    }
};

void BM_BuildSixMiBOfClientFiles(benchmark::State& state) {
    Folder f;
    constexpr int kFiles = 6;
    std::string list;
    for (int i = 0; i < kFiles; ++i) {
        std::string name = "c" + std::to_string(i) + ".lua";
        list += (i ? ", \"" : "\"") + name + "\"";
        // Lines of script text; the six come to just under the limit with their paths.
        std::string text;
        while (text.size() < (std::size_t{1} << 20) - 64)
            text += "local x = draw(\"a line of client script\", 12, 34)\n";
        f.write(name, text);
    }
    f.write("resource.toml", "client_scripts = [" + list + "]\n");
    f.run(state);
    state.SetBytesProcessed(state.iterations() * kFiles * (std::int64_t{1} << 20));
}
BENCHMARK(BM_BuildSixMiBOfClientFiles)->Unit(benchmark::kMillisecond);

void BM_BuildAPageOf512Assets(benchmark::State& state) {
    Folder f;
    std::string list;
    f.write("ui/index.html", "<html><body>page</body></html>");
    for (int i = 0; i < 511; ++i) {
        std::string name = "ui/a" + std::to_string(i) + (i % 2 ? ".png" : ".css");
        list += (i ? ", \"" : "\"") + name + "\"";
        f.write(name, i % 2 ? std::string(4096, '\xff') : std::string(4096, 'c'));
    }
    f.write("resource.toml", "ui_page = \"ui/index.html\"\nfiles = [" + list + "]\n");
    f.run(state);
}
BENCHMARK(BM_BuildAPageOf512Assets)->Unit(benchmark::kMillisecond);

}  // namespace
