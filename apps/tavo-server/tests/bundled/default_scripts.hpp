#pragma once

// The default resources' server scripts over the real server API, players on
// fake connections, and the harness's clock for their timers and waits.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "resources/api_fixture.hpp"
#include "resources/powers.hpp"
#include "resources/registry/manifest.hpp"
#include "resources/registry/store.hpp"
#include "server/access.hpp"
#include "temp_dir.hpp"

namespace tavo::bundled::testing {

using norv_net::proto::JsonValue;
using norv_net::proto::ServerMsg;
using norv_net::server::ServerState;
using resources::testing::Lines;

inline const std::filesystem::path kResources = std::filesystem::path(TAVO_SOURCE_DIR) / "data/default-resources";

inline std::string field(const JsonValue& value, const std::string& key) {
    if (const auto* object = std::get_if<JsonValue::Object>(&value.value))
        for (const auto& [k, v] : *object)
            if (k == key) {
                if (const auto* s = std::get_if<std::string>(&v.value)) return *s;
            }
    return {};
}

class DefaultScripts : public resources::testing::ApiFixture {
protected:
    TempDir dir;
    // A store of the test's own, so that nothing is left queued for the process's store.
    store::Store stores;
    std::shared_ptr<resources::CommandCaller> caller = std::make_shared<resources::CommandCaller>();
    std::map<std::uint32_t, norv_net::test_support::FakeGame> games;

    // Player n named `name`, alive in main Free Roam at (10 n, 0, 0).
    void seat(std::uint32_t n, const std::string& name, std::uint32_t zone = 0) {
        games[n] = add_player(n, zone);
        locked([&](ServerState& s) {
            auto& p = s.players.at(n);
            set_name(p, name);
            p.connection_id = 100 + n;
            p.free_roam = true;
            p.alive_since = clock.now() - std::chrono::seconds(1);
            p.last_state = norv_net::server::LastState{{float(10 * n), 0, 0}, clock.now()};
            p.pos = norv_net::proto::Vec3{float(10 * n), 0, 0};
        });
    }

    // Every server script of the manifest in its order; `edit` changes server.luau's text first, as a host would
    // edit its settings.
    script::testing::Harness& load(const std::string& name,
                                   const std::function<std::string(std::string)>& edit = nullptr) {
        resources::OtherFamilies others;
        others.chat = resources::chat_functions(AdminTag{});
        others.voice = resources::voice_functions(handle);
        others.moderation = resources::moderation_functions(parts(), caller);
        std::filesystem::path store = dir.path() / (name + ".json");
        others.store = [this, store](script::ScriptHost& h) { return registry::register_store(h, store, stores); };
        if (name == "weapons") others.weapons = resources::weapon_list(read_text(kResources / name / "weapons.txt"));
        auto& h = start(name, resources::ManifestKind::toml, others);
        auto manifest = registry::Manifest::parse(read_text(kResources / name / "resource.toml"));
        EXPECT_TRUE(manifest) << (manifest ? "" : manifest.error());
        if (!manifest) return h;
        for (const std::string& file : manifest->server_scripts) {
            std::string source = read_text(kResources / name / file);
            if (edit && file == "server.luau") source = edit(source);
            EXPECT_EQ(h.load(source, file), "") << file;
        }
        return h;
    }

    void event(const std::string& resource, const std::string& name, std::uint32_t from, std::vector<JsonValue> args) {
        for (const std::string& error : running.at(resource)->host().deliver_event(name, from, args))
            ADD_FAILURE() << error;
    }
    void command(const std::string& resource, const std::string& line, std::uint32_t from) {
        auto outcome = running.at(resource)->command(line, from);
        EXPECT_EQ(outcome.status, script::CommandOutcome::Status::done) << line << ": " << outcome.error;
    }

    // The events player n received, taken out: name and the first argument.
    std::vector<std::pair<std::string, JsonValue>> received(std::uint32_t n) {
        std::vector<std::pair<std::string, JsonValue>> out;
        for (auto& m : queued(games.at(n)))
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value))
                out.emplace_back(e->name, e->args.empty() ? JsonValue() : e->args[0]);
        return out;
    }
    // The texts of the chat lines player n received, taken out.
    Lines chat_texts(std::uint32_t n) {
        Lines out;
        for (const auto& [name, line] : received(n))
            if (name == "chat:add") out.push_back(field(line, "text"));
        return out;
    }
    // Notices and events of player n together, taken out.
    struct Taken {
        Lines notices;
        std::vector<std::pair<std::string, JsonValue>> events;
    };
    Taken take(std::uint32_t n) {
        Taken out;
        for (auto& m : queued(games.at(n))) {
            if (auto* notice = std::get_if<ServerMsg::Notice>(&m.value)) out.notices.push_back(notice->text);
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value))
                out.events.emplace_back(e->name, e->args.empty() ? JsonValue() : e->args[0]);
        }
        return out;
    }
    Lines notices(std::uint32_t n) {
        Lines out;
        for (auto& m : queued(games.at(n)))
            if (auto* notice = std::get_if<ServerMsg::Notice>(&m.value)) out.push_back(notice->text);
        return out;
    }
};

}  // namespace tavo::bundled::testing
