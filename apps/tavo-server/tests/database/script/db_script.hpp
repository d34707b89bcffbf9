#pragma once

// A resource's host with its db table over a database service: the real one,
// or queues that the test empties and answers itself.

#include <gtest/gtest.h>
#include <lua.hpp>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "database/script/call.hpp"
#include "database/script/install.hpp"
#include "script/harness.hpp"

namespace tavo::db::testing {

using Lines = std::vector<std::string>;

// The service's parts with workers that never run: the test takes what they were sent.
struct FakeService {
    std::shared_ptr<Settings> settings = std::make_shared<Settings>();
    std::shared_ptr<std::atomic<bool>> closing = std::make_shared<std::atomic<bool>>(false);
    Counter queued = std::make_shared<std::atomic<std::uint64_t>>(0);
    Counter writes = std::make_shared<std::atomic<std::uint64_t>>(0);
    Counter pending = std::make_shared<std::atomic<std::uint64_t>>(0);
    std::shared_ptr<DbGates> gates = std::make_shared<DbGates>();
    std::array<std::shared_ptr<JobQueue>, Database::kWorkers> workers{
        std::make_shared<JobQueue>(), std::make_shared<JobQueue>(), std::make_shared<JobQueue>(),
        std::make_shared<JobQueue>()};
    std::map<std::string, Counter> counters;

    ServiceLinks links() {
        return {settings, closing, queued, writes, pending, gates, workers, [this](const std::string& resource) {
                    auto& counter = counters[resource];
                    if (!counter) counter = std::make_shared<std::atomic<std::uint64_t>>(0);
                    return counter;
                }};
    }

    // Every request sent so far, in the order sent to each worker.
    std::vector<QueuedRequest> take() {
        std::vector<QueuedRequest> taken;
        for (auto& worker : workers)
            while (auto job = worker->pop(std::chrono::milliseconds(0)))
                if (auto* request = std::get_if<QueuedRequest>(&*job)) taken.push_back(std::move(*request));
        return taken;
    }
};

class DbScript {
public:
    static constexpr auto kFar = std::chrono::hours(1);

    explicit DbScript(const ServiceLinks& links, std::string name = "race",
                      script::ScriptLimits limits = script::testing::kTestLimits)
        : harness_(std::move(name), limits) {
        auto installed = install_api(links, harness_.host());
        if (installed)
            db_.emplace(std::move(*installed));
        else
            install_error_ = installed.error();
    }

    script::ScriptHost& host() { return harness_.host(); }
    ResourceDb& db() { return *db_; }
    const std::string& install_error() const { return install_error_; }
    CallState& state() { return *db_->state(); }

    // Runs `code` as a server script: its error text, or empty.
    std::string load(std::string_view code) { return harness_.load(code); }
    Lines lines() { return harness_.take_lines(); }

    // One delivery pass: the failing callback's text, or empty.
    std::string deliver(std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + kFar) {
        auto done = db_->deliver(harness_.host(), deadline);
        return done ? std::string() : done.error();
    }
    // Delivers until `count` lines were printed, for at most 5 s of the real service.
    Lines lines_after(std::size_t count) {
        Lines seen;
        for (int i = 0; i < 5000 && seen.size() < count; ++i) {
            EXPECT_EQ(deliver(), "");
            for (auto& line : lines()) seen.push_back(std::move(line));
            if (seen.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return seen;
    }

    // `name` in the API table: the raw function, as scripts never see it.
    void expose_raw(const char* name, CallKind kind) {
        lua_State* L = harness_.host().state();
        auto done = script::protect(L, [&](lua_State* L) {
            script::push_host_table(L, script::HostTable::api);
            push_call(L, db_->state(), kind);
            lua_setfield(L, -2, name);
            return 0;
        });
        ASSERT_TRUE(done) << done.error();
    }

private:
    script::testing::Harness harness_;
    std::optional<ResourceDb> db_;
    std::string install_error_;
};

// A resource that has started over `links`, `prelude` run as its first script.
inline std::unique_ptr<DbScript> started(const ServiceLinks& links, std::string_view prelude,
                                         std::string name = "race",
                                         script::ScriptLimits limits = script::testing::kTestLimits) {
    auto script = std::make_unique<DbScript>(links, std::move(name), limits);
    EXPECT_EQ(script->install_error(), "");
    EXPECT_EQ(script->load(prelude), "");
    script->db().drain();
    return script;
}

}  // namespace tavo::db::testing
