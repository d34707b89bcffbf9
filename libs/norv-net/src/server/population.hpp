#pragma once

// Whose game shows the ambient people and traffic to whom: in each zone some
// players lead and the others near them follow a leader's population.

#include <cstdint>
#include <map>
#include <optional>
#include <utility>
#include <vector>

#include "proto/records.hpp"
#include "server/state/player.hpp"

namespace norv_net::server::population {

// A player whose last state named a vehicle less than 2 s ago.
struct VehicleEntry {
    std::uint64_t vehicle = 0;
    std::uint32_t number = 0;
    proto::Vec3 pos{};
    bool driver = false;
    std::int8_t seat = 0;
    std::optional<std::uint32_t> car;
};

// Passenger to the driver it rides with: the driver of the same car object,
// else the nearest driver of the same vehicle within 40 m.
std::map<std::uint32_t, std::uint32_t> vehicle_links(const std::vector<VehicleEntry>& entries);

using Positioned = std::vector<std::pair<std::uint32_t, proto::Vec3>>;  // in number order
using Assignment = std::map<std::uint32_t, std::optional<std::uint32_t>>;  // player to leader; none: leads

// One zone's part of the assignment. A follower keeps its leader within 500 m
// while that leader is elected; otherwise it follows the first leader within
// 400 m or leads. Linked passengers follow their driver's leader.
Assignment elect_leaders(const Positioned& zone, const std::map<std::uint32_t, std::optional<PopulationSent>>& previous,
                         const std::map<std::uint32_t, std::uint32_t>& links);

}  // namespace norv_net::server::population
