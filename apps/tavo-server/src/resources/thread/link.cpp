/*
 * Packs each game event into a message that owns its data and puts it in the resources thread's
 * mailbox. All calls go through one send step, which weighs the message and limits how often a
 * full mailbox is logged.
 */
#include "resources/thread/link.hpp"

namespace tavo::resources {

void ResourcesLink::send(ResourcesMsg msg) {
    // Measured before the move below empties the message.
    std::size_t cost = message_cost(msg);
    // A closed mailbox returns here too, so messages lost after the receiver is gone are not
    // logged.
    if (sender_.send(std::move(msg), cost) != ResourcesMailbox::Sent::full) return;
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    auto last = last_behind_.load();
    auto second = std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::seconds(1)).count();
    // Written as now - second because last starts at the lowest value, and now - last would
    // overflow then.
    if (last > now - second) return;
    // When several threads read the same last time, the exchange succeeds for one of them, and
    // only that one logs.
    if (last_behind_.compare_exchange_strong(last, now)) log_("resources: behind, dropping player messages");
}

void ResourcesLink::player_joined(const PlayerInfo& player) { send({ResourcesMsg::PlayerJoined{player}}); }

void ResourcesLink::event(std::uint32_t player, std::string name, std::vector<JsonValue> args) {
    send({ResourcesMsg::Event{player, std::move(name), std::move(args)}});
}

void ResourcesLink::command(std::uint32_t player, std::uint64_t connection_id, std::string line) {
    // The time is taken before queueing, so the wait in the mailbox counts as part of the
    // command's age.
    send({ResourcesMsg::Command{player, connection_id, std::move(line), std::chrono::steady_clock::now()}});
}

void ResourcesLink::impact(std::uint32_t player, const norv_net::proto::Impact& impact,
                           norv_net::server::VerdictSender reply) {
    // Dropped, the reply goes unanswered and the hit happens.
    send({ResourcesMsg::Impact{player, impact, std::move(reply)}});
}

void ResourcesLink::player_died(const PlayerInfo& player, std::optional<std::uint32_t> killer, std::uint64_t weapon) {
    send({ResourcesMsg::PlayerDied{player, killer, weapon}});
}

void ResourcesLink::player_respawned(const PlayerInfo& player) { send({ResourcesMsg::PlayerRespawned{player}}); }

void ResourcesLink::player_left(const PlayerInfo& player) { send({ResourcesMsg::PlayerLeft{player}}); }

}  // namespace tavo::resources
