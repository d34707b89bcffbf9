#pragma once

// Resources with the server API over a real server state with players on fake
// connections, and the delivery of what they queue for each other as the
// resources thread makes it: up to 8 rounds a pass.

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "resources/api.hpp"
#include "script/harness.hpp"
#include "server/server_fixture.hpp"
#include "weather/cycle.hpp"

namespace tavo::resources::testing {

using Lines = std::vector<std::string>;

class ApiFixture : public norv_net::test_support::ServerFixture {
protected:
    std::shared_ptr<norv_net::server::AdminSet> admins = std::make_shared<norv_net::server::AdminSet>();
    std::shared_ptr<weather::Weather> weather = std::make_shared<weather::Weather>([] { return std::uint64_t{1}; });
    std::shared_ptr<OutgoingQueue> outgoing = std::make_shared<OutgoingQueue>();
    std::shared_ptr<CommandRegistry> commands = std::make_shared<CommandRegistry>();
    // Running resources by name, as the thread keeps them.
    std::map<std::string, std::unique_ptr<script::testing::Harness>> running;
    // What the thread would log: failures, executed lines and their replies.
    Lines log;
    // Console lines that reached the resources console.
    Lines console;

    ServerParts parts() const { return {handle, admins, weather, outgoing, commands}; }

    script::testing::Harness& start(const std::string& name, ManifestKind kind = ManifestKind::toml,
                                    const OtherFamilies& others = {}) {
        auto h = std::make_unique<script::testing::Harness>(name);
        auto registered = register_server_api(h->host(), parts(), {name, kind, std::make_shared<int>(0)}, others);
        EXPECT_TRUE(registered) << (registered ? "" : registered.error());
        auto& kept = *h;
        running[name] = std::move(h);
        return kept;
    }

    // Runs a chunk in a resource; its error text, or empty.
    std::string run(const std::string& name, const std::string& code) { return running.at(name)->load(code); }
    Lines printed(const std::string& name) { return running.at(name)->take_lines(); }

    // One pass's delivery: up to 8 rounds, each of what was queued before it.
    void deliver() {
        for (int round = 0; round < 8 && !outgoing->empty(); ++round) {
            for (Outgoing& item : outgoing->take()) {
                if (auto* execute = std::get_if<Outgoing::Execute>(&item.item)) {
                    log.push_back("[" + execute->resource + "] execute: " + execute->line);
                    console.push_back(execute->line);
                    continue;
                }
                const std::string* skip = nullptr;
                const std::string* name;
                const std::vector<JsonValue>* args;
                if (auto* others = std::get_if<Outgoing::Others>(&item.item)) {
                    skip = &others->sender;
                    name = &others->name;
                    args = &others->args;
                } else {
                    auto& emit = std::get<Outgoing::Emit>(item.item);
                    name = &emit.name;
                    args = &emit.args;
                }
                for (auto& [resource, h] : running) {
                    if (skip && resource == *skip) continue;
                    for (const std::string& error : h->host().dispatch(*name, *args))
                        log.push_back("[" + resource + "] error: " + error);
                }
            }
        }
    }
};

}  // namespace tavo::resources::testing
