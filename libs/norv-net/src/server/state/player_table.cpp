#include "server/state/player_table.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

namespace norv_net::server {

void PlayerTable::refresh(std::uint32_t number) {
    if (stale_) return;  // the whole roster is copied afresh when next read
    auto it = std::lower_bound(roster_.begin(), roster_.end(), number,
                               [](const Entry& e, std::uint32_t n) { return e.number < n; });
    if (it != roster_.end() && it->number == number) it->fields = *it->player;
}

std::span<const PlayerTable::Entry> PlayerTable::roster() {
    if (stale_) {
        roster_.clear();
        roster_.reserve(map_.size());
        for (auto& [number, p] : map_)
            roster_.push_back({number, p, &p});
        stale_ = false;
    }
#ifndef NDEBUG
    for (const Entry& e : roster_) {
        if (e.fields != static_cast<const RosterFields&>(*e.player)) {
            std::fprintf(stderr, "player table: player %u's roster fields changed without a refresh\n", e.number);
            std::abort();
        }
    }
#endif
    return roster_;
}

}  // namespace norv_net::server
