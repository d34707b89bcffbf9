#pragma once

// What the resources thread, the scripts and the run loop read of the players
// and how they reach them. Each operation takes the lock once; a missing or
// unsuitable player is reported in the result.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "proto/json_value.hpp"
#include "proto/records.hpp"
#include "server/handle.hpp"
#include "server/records/fluxer.hpp"

namespace norv_net::server {

struct Player;

// One player as the area code of the resources thread sees it.
struct PlayerPose {
    bool has_position = false;  // live, with a position within 100000 on every axis
    proto::Vec3 pos{};
    std::uint64_t connection_id = 0;
    std::uint64_t connection_serial = 0;  // with connection_id, tells a reconnect from the same connection
    std::uint64_t zone_epoch = 0;
    std::uint32_t id = 0;
    std::uint32_t zone = 0;
    std::uint32_t mod_v1 = 0;
    bool driving = false;
    bool on_foot = false;
    bool operator==(const PlayerPose&) const = default;
};

// The capability bit of a game that shows area pages on its map.
inline constexpr std::uint32_t kAreaPages = 0x1;
inline bool takes_pages(const PlayerPose& pose) { return (pose.mod_v1 & kAreaPages) != 0; }

struct PlayerDetails {
    proto::PlayerInfo info;
    std::optional<proto::Vec3> pos;  // as stored, however old
};

struct PlayerIdentity {
    std::string key;
    std::optional<fluxer::Account> account;
};

// Where a player is: gone, not in a vehicle, or in one (driving it less than 2 s ago).
struct NotPresent {
    bool operator==(const NotPresent&) const = default;
};
struct NoVehicle {
    bool operator==(const NoVehicle&) const = default;
};
struct InVehicle {
    std::uint32_t object = 0;
    bool driver = false;
    bool operator==(const InVehicle&) const = default;
};
using PlayerState = std::variant<NotPresent, NoVehicle, InVehicle>;

// The pose of a record as it stands at `now`.
PlayerPose pose_of(const Player& player, Instant now);

// With a connection identity, none also when the player is on another connection or it is closed.
std::optional<PlayerIdentity> player_identity(const ServerHandle& handle, std::uint32_t number,
                                              std::optional<std::uint64_t> connection_id = std::nullopt);
std::optional<PlayerDetails> player_details(const ServerHandle& handle, std::uint32_t number);
PlayerState player_state(const ServerHandle& handle, std::uint32_t number);
// The mode the player's game last reported: 1 story mode, 0 anything else; none without the player.
std::optional<std::uint32_t> player_mode(const ServerHandle& handle, std::uint32_t number);
// Present, joined, connected and on that connection.
bool player_connected(const ServerHandle& handle, std::uint32_t number, std::uint64_t connection_id);
// None unless the player is present, joined and connected.
std::optional<PlayerPose> player_pose(const ServerHandle& handle, std::uint32_t number);
// Every joined and connected player in number order, each with its zone.
std::vector<PlayerPose> zone_players(const ServerHandle& handle);

// The account's global name unless it is blank, else its username, as stored.
std::string display_name_or_default(const fluxer::Account& account);

// An event for one player (a failure is dropped), or for every player without a target.
void emit(const ServerHandle& handle, std::optional<std::uint32_t> target, std::string name,
          std::vector<proto::JsonValue> args);

// The application close code of a kick, and its reason: "kicked: {reason}".
inline constexpr std::uint64_t kKickCode = 3;
std::string kick_reason(std::string_view reason);
// Closes the player's connection with code 3 and logs "#{} kicked: {}"; false
// (and nothing logged) when no player has the number. The record stays until
// its session ends.
bool kick(const ServerHandle& handle, std::uint32_t number, std::string_view reason);

// The own-peds switch: players near each other keep their own people.
void set_option_byte(const ServerHandle& handle, bool own_peds);

}  // namespace norv_net::server
