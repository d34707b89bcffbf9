#pragma once

// The resources thread over a real server state with players on fake
// connections, and resources built from a folder of `main.lua` files with the
// server API and the areas API, as a build would leave them, without the
// database service.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "resources/areas/api.hpp"
#include "resources/thread/thread.hpp"
#include "script/harness.hpp"
#include "server/resources.hpp"
#include "server/server_fixture.hpp"
#include "temp_dir.hpp"
#include "weather/cycle.hpp"

namespace tavo::resources::testing {

using Lines = std::vector<std::string>;

// What a built resource looks like, beside its `main.lua`.
struct Looks {
    std::string version = "1";
    std::string description;
    // Offered to players with this client script; empty: no client part.
    std::string client;
    // The build fails with this text.
    std::string fails;
    script::ScriptLimits limits = script::testing::kTestLimits;
    // How often main.lua runs, each time as a chunk of its own.
    int runs = 1;
};

class ThreadFixture : public norv_net::test_support::ServerFixture {
protected:
    ::TempDir dir;
    std::filesystem::path folder = dir.path() / "resources";
    std::shared_ptr<norv_net::server::AdminSet> admins = std::make_shared<norv_net::server::AdminSet>();
    std::shared_ptr<weather::Weather> weather = std::make_shared<weather::Weather>([] { return std::uint64_t{1}; });
    std::map<std::string, Looks> looks;
    norv_net::test_support::Lines log;
    int builds = 0;
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);

    ThreadFixture() { std::filesystem::create_directories(folder); }

    // A folder with a resource.toml and the server script.
    void write(const std::string& name, const std::string& main_lua, const std::string& toml = "") {
        std::filesystem::create_directories(folder / name);
        ::write_text(folder / name / "resource.toml", toml);
        ::write_text(folder / name / "main.lua", main_lua);
    }

    BuildResource builder() {
        return [this](const std::string& name, const ThreadParts& parts) -> Result<Resource> {
            ++builds;
            const Looks& look = looks[name];
            if (!look.fails.empty()) return norv_net::Err{look.fails};
            auto host = script::ScriptHost::make(name, look.limits, sink());
            if (!host) return norv_net::Err{host.error()};
            norv_net::server::ScriptToken token = std::make_shared<int>(0);
            auto generation = parts.areas->add_instance(name);
            if (!generation) return norv_net::Err{generation.error()};
            areas::InstanceHandle instance(parts.areas, *generation);
            OtherFamilies families;
            families.areas = [&](script::ScriptHost& h) {
                return areas::register_api(h, parts.areas, *generation, handle);
            };
            if (auto api = register_server_api(*host, parts.server, {name, ManifestKind::toml, token}, families); !api)
                return norv_net::Err{api.error()};
            std::string source = ::read_text(folder / name / "main.lua");
            for (int run = 0; run < look.runs; ++run)
                if (auto ran = host->run_chunk(source, "main.lua"); !ran) return norv_net::Err{"main.lua: " + ran.error()};
            registry::Manifest manifest;
            manifest.version = look.version;
            manifest.description = look.description;
            manifest.server_scripts = {"main.lua"};
            bool sent = !look.client.empty();
            if (sent) {
                manifest.client_scripts = {"client.lua"};
                norv_net::server::set_bundle(
                    handle, norv_net::proto::Bundle::make(name, {"client.lua"}, {{"client.lua", look.client}}));
            }
            return Resource{name, std::move(manifest), std::move(*host), std::nullopt, std::move(instance), handle,
                            token,           sent};
        };
    }

    // What the thread writes through; every copy is gone once a started thread ended.
    norv_net::LogSink sink() {
        return [this, alive = alive_](std::string line) { log.sink()(std::move(line)); };
    }

    ThreadSetup setup() {
        return {handle, folder, admins, weather, sink(), builder(), [](std::promise<void> done) { done.set_value(); }};
    }

    // Waits for a thread from start_thread to end, once its hook was taken out.
    void wait_for_the_thread_to_end() {
        handle.set_hook(nullptr);
        if (!alive_) return;
        std::weak_ptr<int> watch = alive_;
        alive_.reset();
        while (!watch.expired())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }

    // The log lines that hold `part`.
    Lines logged(const std::string& part) const {
        Lines found;
        for (const std::string& line : log.all())
            if (line.find(part) != std::string::npos) found.push_back(line);
        return found;
    }

    // What the resource printed, in order.
    Lines printed(const std::string& resource) const { return logged("[" + resource + "] "); }
};

}  // namespace tavo::resources::testing
