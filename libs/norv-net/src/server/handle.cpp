#include "server/handle.hpp"

#include "server/hook.hpp"

namespace norv_net::server {

ServerHandle::ServerHandle(ServerState state, LogSink log, const Clock& clock)
    : state_(std::make_shared<GuardedState>(std::move(state))), log_(std::move(log)), clock_(&clock) {}

std::shared_ptr<ResourcesHook> ServerHandle::hook() const {
    return with_lock([](ServerState& s) { return s.hook; });
}

void ServerHandle::set_hook(std::shared_ptr<ResourcesHook> hook) const {
    // The hook replaced is released after the lock.
    auto old = with_lock([&](ServerState& s) { return std::exchange(s.hook, std::move(hook)); });
}

bool ServerHandle::send_to(std::uint32_t number, const proto::ServerMsg& msg) const {
    session::Outgoing item(msg);
    return with_lock([&](ServerState& s) {
        auto it = s.players.find(number);
        return it != s.players.end() && it->second.outbound.send(item);
    });
}

void ServerHandle::broadcast(const proto::ServerMsg& msg) const {
    session::Outgoing item(msg);
    with_lock([&](ServerState& s) { s.broadcast(item); });
}

std::string rules_status(const Rules& rules) {
    return std::string("welcome: ") + (rules.welcome.empty() ? "off" : "on") +
           "; name_filter: " + (rules.filter ? "on" : "off") + " (" + std::to_string(rules.words.size()) + " words)";
}

std::string ServerHandle::set_rules(Rules rules) const {
    std::string status = rules_status(rules);
    // The old rules go out of the lock and are dropped after it.
    Rules old = with_lock([&](ServerState& s) { return std::exchange(s.rules, std::move(rules)); });
    return status;
}

bool ServerHandle::notice(std::uint32_t number, std::string text) const {
    proto::ServerMsg msg{proto::ServerMsg::Notice{std::move(text)}};
    return send_to(number, msg);
}

std::vector<proto::PlayerInfo> ServerHandle::player_list() const {
    return with_lock([](ServerState& s) {
        std::vector<proto::PlayerInfo> out;
        out.reserve(s.players.size());
        for (const auto& [number, player] : s.players)
            if (player.joined) out.push_back(player.info());
        return out;
    });
}

std::optional<fluxer::Account> ServerHandle::fluxer_account(std::uint32_t number) const {
    return with_lock([&](ServerState& s) -> std::optional<fluxer::Account> {
        auto it = s.players.find(number);
        if (it == s.players.end()) return std::nullopt;
        return it->second.account;
    });
}

std::string ServerHandle::welcome_status() const {
    return with_lock([](ServerState& s) { return rules_status(s.rules); });
}

void ServerHandle::reset_alive_since(std::string_view key) const {
    with_lock([&](ServerState& s) {
        for (auto& [number, player] : s.players) {
            if (player.info().key != key) continue;
            player.alive_since.reset();
            player.step_pair_1.reset();
            player.step_pair_2.reset();
        }
    });
}

}  // namespace norv_net::server
