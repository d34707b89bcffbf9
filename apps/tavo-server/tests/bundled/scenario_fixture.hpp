#pragma once

// The default resources as a host's server runs them: written from the
// program's table, each built from its folder by the real build and served by
// the real resources thread, over a server state with players on fake
// connections. The test clock is the scripts' clock: `advance` moves it and
// runs the rest of a pass (timers, what the scripts queued).

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "bundled/default_scripts.hpp"
#include "bundled/install.hpp"
#include "bundled/table.hpp"
#include "resources/powers.hpp"
#include "resources/registry/build.hpp"
#include "resources/thread_fixture.hpp"
#include "server/admin/admin.hpp"
#include "store/store.hpp"

namespace tavo::bundled::testing {

// `field`, JsonValue, ServerMsg and Lines come with the scripts' fixture.

// What a player's game got since the last look.
struct Got {
    using Event = std::pair<std::string, std::vector<JsonValue>>;
    Lines notices;
    std::vector<Event> events;
    std::vector<norv_net::proto::World> worlds;

    // The events of that name, their arguments.
    std::vector<std::vector<JsonValue>> named(const std::string& name) const {
        std::vector<std::vector<JsonValue>> out;
        for (const auto& [n, args] : events)
            if (n == name) out.push_back(args);
        return out;
    }
    // The texts of the chat lines.
    Lines chat() const {
        Lines out;
        for (const auto& args : named("chat:add"))
            out.push_back(args.empty() ? std::string() : field(args[0], "text"));
        return out;
    }
    bool empty() const { return notices.empty() && events.empty() && worlds.empty(); }
};

class Scenario : public resources::testing::ThreadFixture {
protected:
    std::map<std::uint32_t, norv_net::test_support::FakeGame> games;
    std::optional<resources::ResourcesThread> thread;

    Scenario() {
        auto installed = install_default_resources(folder, norv_net::server::kOwnBuild, default_files(),
                                                   known_hashes(), true, false);
        EXPECT_TRUE(installed) << installed.error();
    }
    ~Scenario() override {
        thread.reset();
        // What the stores queued is written before the folder goes.
        EXPECT_TRUE(store::flush(std::chrono::seconds(10)));
    }

    // The thread with every autostart resource started, each built as the run loop builds it.
    void start() {
        resources::ThreadSetup s = setup();
        s.build = [this](const std::string& name, const resources::ThreadParts& parts) -> Result<resources::Resource> {
            resources::OtherFamilies families;
            families.voice = resources::voice_functions(parts.server.handle);
            families.moderation = resources::moderation_functions(parts.server, parts.caller);
            families.chat = resources::chat_functions(AdminTag{});
            registry::BuildContext context{parts.server, sink(), parts.areas, std::nullopt, std::move(families)};
            context.clock = &clock;
            return registry::build_resource(folder / name, name, context);
        };
        thread.emplace(std::move(s));
        thread->start_up();
    }

    // Player n named `name`, alive in main Free Roam at (10 n, 0, 0), its state just in.
    void seat(std::uint32_t n, const std::string& name) {
        games[n] = add_player(n, 0);
        locked([&](norv_net::server::ServerState& s) {
            auto& p = s.players.at(n);
            set_name(p, name);
            p.connection_id = connection_of(n);
            p.free_roam = true;
            p.alive_since = clock.now() - std::chrono::seconds(1);
            p.last_state = norv_net::server::LastState{{float(10 * n), 0, 0}, clock.now()};
            p.pos = norv_net::proto::Vec3{float(10 * n), 0, 0};
        });
    }
    static std::uint64_t connection_of(std::uint32_t n) { return 100 + n; }
    void make_admin(std::uint32_t n) { admins->entries.insert(norv_net::server::admin_entry(key_of(n))); }

    // A line player n typed, received now.
    void command(std::uint32_t n, const std::string& line) {
        thread->handle({resources::ResourcesMsg::Command{n, connection_of(n), line, clock.now()}});
    }
    void event(std::uint32_t n, const std::string& name, std::vector<JsonValue> args) {
        thread->handle({resources::ResourcesMsg::Event{n, name, std::move(args)}});
    }
    // A console line that no command of the run loop took, and the thread's reply.
    std::string console(const std::string& line) {
        std::promise<std::string> reply;
        auto answer = reply.get_future();
        thread->handle({resources::ResourcesMsg::Console{line, clock.now(), std::move(reply)}});
        return answer.get();
    }
    // The rest of a pass `by` later: timers and what the scripts queued.
    void advance(std::chrono::milliseconds by) {
        clock.advance(by);
        thread->after_message();
    }

    Got got(std::uint32_t n) {
        Got out;
        for (ServerMsg& m : queued(games.at(n))) {
            if (auto* notice = std::get_if<ServerMsg::Notice>(&m.value)) out.notices.push_back(notice->text);
            if (auto* e = std::get_if<ServerMsg::Event>(&m.value)) out.events.emplace_back(e->name, e->args);
            if (auto* w = std::get_if<ServerMsg::World>(&m.value)) out.worlds.push_back(w->world);
        }
        return out;
    }
    // Everything the players got so far, gone.
    void forget() {
        for (auto& [n, game] : games)
            queued(game);
        logged_ = log.all().size();
    }
    // The log lines since the last look that hold `part`.
    Lines new_lines(const std::string& part) {
        Lines all = log.all();
        Lines found;
        for (std::size_t i = logged_; i < all.size(); ++i)
            if (all[i].find(part) != std::string::npos) found.push_back(all[i]);
        logged_ = all.size();
        return found;
    }

private:
    std::size_t logged_ = 0;
};

}  // namespace tavo::bundled::testing
