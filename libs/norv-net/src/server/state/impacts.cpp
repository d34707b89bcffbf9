// Whether a hit may land: who it hits, and whether the attacker could have
// reached that far with that kind of hit.

#include <cmath>
#include <cstdio>

#include "proto/read_records.hpp"
#include "server/state/server_state.hpp"

namespace norv_net::server {

namespace {

// How far each kind of hit reaches, in ImpactKind order.
constexpr float kReach[] = {12.0f, 300.0f, 40.0f, 12.0f, 60.0f, 300.0f};

}  // namespace

std::string_view kind_name(proto::ImpactKind kind) { return proto::Names<proto::ImpactKind>::debug[std::size_t(kind)]; }

std::string target_text(const proto::ImpactTarget& target) {
    if (const auto* player = std::get_if<proto::ImpactTarget::Player>(&target.value))
        return "player #" + std::to_string(player->id);
    return "object " + std::to_string(std::get<proto::ImpactTarget::Object>(target.value).id);
}

ImpactCheck ServerState::check_impact(std::uint32_t attacker, const proto::Impact& hit) const {
    std::uint32_t victim = 0;
    std::optional<proto::Vec3> victim_at;
    if (const auto* player = std::get_if<proto::ImpactTarget::Player>(&hit.target.value)) {
        auto record = players.find(player->id);
        // A player admitted and not yet confirmed is not in.
        if (record == players.end() || !record->second.joined) return {std::nullopt, "no " + target_text(hit.target)};
        victim = player->id;
        victim_at = record->second.pos;
    } else {
        auto object = objects.find(std::get<proto::ImpactTarget::Object>(hit.target.value).id);
        if (object == objects.end()) return {std::nullopt, "no " + target_text(hit.target)};
        victim = object->second.owner;
        victim_at = object->second.pos;
    }
    if (victim == attacker || zone_of(victim) != zone_of(attacker)) return {};
    if (!proto::finite(hit.at) || !proto::finite(hit.impulse)) return {std::nullopt, "not a number"};
    auto record = players.find(attacker);
    if (record != players.end() && record->second.pos && victim_at) {
        float d = distance(*record->second.pos, *victim_at);
        if (!(d <= kReach[std::size_t(hit.kind)])) {
            char metres[32];
            std::snprintf(metres, sizeof metres, "%.0f", double(d));
            return {std::nullopt, target_text(hit.target) + " is " + metres + " m away for a " +
                                      std::string(kind_name(hit.kind))};
        }
    }
    return {victim, {}};
}

}  // namespace norv_net::server
