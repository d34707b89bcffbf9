/*
 * Pairs passengers with drivers and splits a zone's players into leaders and followers. The map
 * that vehicle_links returns has the form elect_leaders takes as `links`, so pairing comes first,
 * and the election sets linked passengers aside until the leaders are settled. Neither function
 * keeps state: what carries over from an earlier round comes in through `previous`.
 */
#include "server/population.hpp"

#include <algorithm>
#include <bit>

#include "server/state/server_state.hpp"

namespace norv_net::server::population {

std::map<std::uint32_t, std::uint32_t> vehicle_links(const std::vector<VehicleEntry>& entries) {
    std::map<std::uint32_t, std::uint32_t> links;
    for (const VehicleEntry& p : entries) {
        if (p.seat < 0 || p.driver) continue;
        const VehicleEntry* match = nullptr;
        const VehicleEntry* nearest = nullptr;
        float nearest_distance = 0;
        for (const VehicleEntry& q : entries) {
            if (q.number == p.number || !q.driver || q.vehicle != p.vehicle) continue;
            // The first driver with the same `car` wins at any distance; an entry without a `car`
            // can be paired only by distance.
            if (!match && p.car && q.car == p.car) match = &q;
            float d = distance(p.pos, q.pos);
            // Written as a negation so that a NaN distance is skipped too.
            if (!(d <= 40.0f)) continue;
            // In the total order of the float bits, which for these non-negative distances is their order.
            if (!nearest || std::bit_cast<std::int32_t>(d) < std::bit_cast<std::int32_t>(nearest_distance)) {
                nearest = &q;
                nearest_distance = d;
            }
        }
        if (match)
            links[p.number] = match->number;
        else if (nearest)
            links[p.number] = nearest->number;
    }
    return links;
}

Assignment elect_leaders(const Positioned& zone, const std::map<std::uint32_t, std::optional<PopulationSent>>& previous,
                         const std::map<std::uint32_t, std::uint32_t>& links) {
    // Sorted by number, so lower numbers are considered for the lead first. The pointers refer
    // into `zone`.
    std::map<std::uint32_t, const proto::Vec3*> members;
    for (const auto& [number, pos] : zone)
        members[number] = &pos;
    auto linked_in_zone = [&](std::uint32_t n) -> std::optional<std::uint32_t> {
        auto link = links.find(n);
        if (link == links.end() || !members.contains(link->second)) return std::nullopt;
        return link->second;
    };

    Assignment out;
    std::vector<std::uint32_t> leaders;  // in election order
    for (const auto& [c, pos] : members) {
        if (linked_in_zone(c)) continue;
        std::optional<std::uint32_t> follows;
        auto before = previous.find(c);
        if (before != previous.end() && before->second && before->second->leader) {
            std::uint32_t l = *before->second->leader;
            // The search comes first because `at` throws for a number that is not a member. A
            // follower at 450 m keeps its elected leader but would not newly choose it under the
            // 400 m limit below, which avoids flipping near one border.
            if (std::find(leaders.begin(), leaders.end(), l) != leaders.end() && distance(*pos, *members.at(l)) <= 500.0f)
                follows = l;
        }
        if (!follows)
            for (std::uint32_t l : leaders)
                if (distance(*pos, *members.at(l)) <= 400.0f) {
                    follows = l;
                    break;
                }
        if (!follows) leaders.push_back(c);
        out[c] = follows;
    }
    // Needs the finished election: a passenger whose driver follows 3 gets 3, and one whose driver
    // leads gets the driver.
    for (const auto& [n, pos] : members) {
        auto u = linked_in_zone(n);
        if (!u) continue;
        auto leader_of_u = out.find(*u);
        out[n] = leader_of_u != out.end() && leader_of_u->second ? *leader_of_u->second : *u;
    }
    return out;
}

}  // namespace norv_net::server::population
