/*
 * Sets up the one server state and gives the handle's operations their bodies. Copies of a handle
 * share that state through state_, and each operation reaches it inside a callback that run_locked
 * runs under the lock. Messages are wrapped before the hold and replaced values are dropped after
 * it, which keeps the hold down to lookups, queueing and swaps. Results are returned by value, so
 * callers keep nothing that points into the state.
 */
#include "server/handle.hpp"

#include "server/hook.hpp"
#include "server/state/lock.hpp"

namespace norv_net::server {

namespace {

ServerState state_from(ServerStart start) {
    ServerState state;
    state.world = std::move(start.world);
    state.world_base = start.world_base;
    state.rules = std::move(start.rules);
    state.bans = std::move(start.bans);
    state.invitations = std::move(start.invitations);
    state.character_names = std::move(start.character_names);
    state.fluxer = std::move(start.fluxer);
    state.held_items = start.held_items;
    return state;
}

}  // namespace

ServerHandle::ServerHandle(ServerStart start, LogSink log, const Clock& clock)
    : state_(std::make_shared<GuardedState>(state_from(std::move(start)))), log_(std::move(log)), clock_(&clock) {}

// The copied pointer keeps the hook alive for the caller even if set_hook replaces it right after
// the lock is released.
std::shared_ptr<ResourcesHook> ServerHandle::hook() const {
    return run_locked(*state_, log_, [](ServerState& s) { return s.hook; });
}

void ServerHandle::set_hook(std::shared_ptr<ResourcesHook> hook) const {
    // The hook replaced is released after the lock.
    auto old = run_locked(*state_, log_, [&](ServerState& s) { return std::exchange(s.hook, std::move(hook)); });
}

bool ServerHandle::send_to(std::uint32_t number, const proto::ServerMsg& msg) const {
    session::Outgoing item(msg);
    // Declared outside the callback so that it outlives the hold: the pump is woken once the lock
    // is free and does not run straight into it.
    session::PendingWakes wakes;
    return run_locked(*state_, log_, [&](ServerState& s) {
        auto it = s.players.find(number);
        return it != s.players.end() && it->second.outbound.send(item, wakes);
    });
}

void ServerHandle::send_each(std::span<const Addressed> messages) const {
    // Runs parallel to messages: items[i] goes to messages[i].to, so the two must keep the same
    // order and length.
    std::vector<session::Outgoing> items;
    items.reserve(messages.size());
    for (const Addressed& m : messages)
        items.emplace_back(m.msg);
    session::PendingWakes wakes;
    run_locked(*state_, log_, [&](ServerState& s) {
        // A number without a record is skipped and the rest still go out; the caller is not told
        // which ones were dropped.
        for (std::size_t i = 0; i < items.size(); ++i)
            if (auto it = s.players.find(messages[i].to); it != s.players.end())
                it->second.outbound.send(items[i], wakes);
    });
}

void ServerHandle::broadcast(const proto::ServerMsg& msg) const {
    session::Outgoing item(msg);
    run_locked(*state_, log_, [&](ServerState& s) { s.broadcast(item); });
}

std::string rules_status(const Rules& rules) {
    // An empty welcome text counts as off. The word count is given even when the filter is off.
    return std::string("welcome: ") + (rules.welcome.empty() ? "off" : "on") +
           "; name_filter: " + (rules.filter ? "on" : "off") + " (" + std::to_string(rules.words.size()) + " words)";
}

std::string ServerHandle::set_rules(Rules rules) const {
    // Built first, because the exchange below moves the rules into the state and leaves nothing
    // dependable to describe.
    std::string status = rules_status(rules);
    // The old rules go out of the lock and are dropped after it.
    Rules old = run_locked(*state_, log_, [&](ServerState& s) { return std::exchange(s.rules, std::move(rules)); });
    return status;
}

bool ServerHandle::notice(std::uint32_t number, std::string text) const {
    proto::ServerMsg msg{proto::ServerMsg::Notice{std::move(text)}};
    return send_to(number, msg);
}

std::vector<proto::PlayerInfo> ServerHandle::player_list() const {
    return run_locked(*state_, log_, [](ServerState& s) {
        std::vector<proto::PlayerInfo> out;
        // An upper bound: players still being welcomed are counted here but skipped below.
        out.reserve(s.players.size());
        for (const auto& [number, player] : s.players)
            if (player.joined) out.push_back(player.info());
        return out;
    });
}

std::size_t ServerHandle::player_count() const {
    return run_locked(*state_, log_, [](ServerState& s) { return s.players.size(); });
}

std::optional<fluxer::Account> ServerHandle::fluxer_account(std::uint32_t number) const {
    return run_locked(*state_, log_, [&](ServerState& s) -> std::optional<fluxer::Account> {
        auto it = s.players.find(number);
        // A missing player and a player without an account give the same empty result.
        if (it == s.players.end()) return std::nullopt;
        return it->second.account;
    });
}

std::string ServerHandle::welcome_status() const {
    return run_locked(*state_, log_, [](ServerState& s) { return rules_status(s.rules); });
}

void ServerHandle::reset_alive_since(std::string_view key) const {
    run_locked(*state_, log_, [&](ServerState& s) {
        // Runs through all records without stopping at the first match, as more than one may hold
        // the key. The three fields are cleared together so no step outlasts the tracking it
        // belongs to.
        for (auto& [number, player] : s.players) {
            if (player.info().key != key) continue;
            player.alive_since.reset();
            player.step_pair_1.reset();
            player.step_pair_2.reset();
        }
    });
}

}  // namespace norv_net::server
