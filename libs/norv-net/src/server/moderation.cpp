#include "server/moderation.hpp"

namespace norv_net::server::moderation {

std::string save_bans(const ServerHandle& handle, Locked held, std::uint32_t player, std::string reply) {
    RecordsFile copy = held->bans;
    held.unlock();
    if (record_list::save(copy)) {
        handle.with_lock([&](ServerState& s) {
            if (s.bans.changes == copy.changes) s.bans.unsaved = false;
        });
    } else {
        reply += " Not saved: change lasts only until restart.";
    }
    handle.log()("#" + std::to_string(player) + ": " + reply);
    return reply;
}

}  // namespace norv_net::server::moderation

namespace norv_net::server {

std::string actor_label(const Player* player, std::uint32_t number) {
    if (!player) return "console";
    return "#" + std::to_string(number) + " " + player->info.name;
}

}  // namespace norv_net::server
