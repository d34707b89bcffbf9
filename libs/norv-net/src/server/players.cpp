/*
 * Looks players up by number in the shared server state and copies out what other threads need,
 * and also sends them events or closes their connections. The lookups run inside with_lock and
 * hand back values, so no pointer into the player map outlives the lock. pose_of takes no lock
 * itself; player_pose and zone_players call it while they hold it. Sending, logging and closing
 * happen outside the locked sections of this code.
 */
#include "server/players.hpp"

#include <cmath>

#include "base/text.hpp"
#include "server/access.hpp"

namespace norv_net::server {

namespace {

constexpr float kPoseLimit = 100'000.0f;

// The bound itself passes, so 100000 on an axis is accepted, while an infinite coordinate fails.
bool within_limit(const proto::Vec3& pos) {
    // Written so that NaN fails.
    return std::fabs(pos[0]) <= kPoseLimit && std::fabs(pos[1]) <= kPoseLimit && std::fabs(pos[2]) <= kPoseLimit;
}

// The pointer aims into the map, so use it only under the lock that guards the state.
const Player* find(const ServerState& s, std::uint32_t number) {
    auto it = s.players.find(number);
    return it == s.players.end() ? nullptr : &it->second;
}

}  // namespace

// A dead player, or one whose last state is too old, keeps its identity, zone and last stored
// position, but has_position, driving and on_foot all turn false. Check has_position before using
// pos, which is copied even when stale or out of range.
PlayerPose pose_of(const Player& p, Instant now) {
    bool live = p.alive && within_2s(p.last_state.at, now);
    PlayerPose pose;
    pose.has_position = live && p.pos && within_limit(*p.pos);
    if (p.pos) pose.pos = *p.pos;
    pose.connection_id = p.connection_id;
    pose.connection_serial = p.connection_serial;
    pose.zone_epoch = p.zone_epoch;
    pose.id = p.info().id;
    pose.zone = p.zone;
    pose.mod_v1 = p.mod_v1;
    pose.driving = live && p.driving_at.has_value();
    pose.on_foot = live && p.on_foot;
    return pose;
}

std::optional<PlayerIdentity> player_identity(const ServerHandle& handle, std::uint32_t number,
                                              std::optional<std::uint64_t> connection_id) {
    return with_lock(handle, [&](ServerState& s) -> std::optional<PlayerIdentity> {
        const Player* p = find(s, number);
        if (!p) return std::nullopt;
        // Numbers alone cannot tell one connection from the next, so a caller holding an id gets
        // nothing once the record is on another connection or its own has closed. Without an id, a
        // disconnected record still answers.
        if (connection_id && (*connection_id != p->connection_id || !p->connected())) return std::nullopt;
        return PlayerIdentity{p->info().key, p->account};
    });
}

std::optional<PlayerDetails> player_details(const ServerHandle& handle, std::uint32_t number) {
    return with_lock(handle, [&](ServerState& s) -> std::optional<PlayerDetails> {
        const Player* p = find(s, number);
        if (!p) return std::nullopt;
        return PlayerDetails{p->info(), p->pos};
    });
}

std::optional<std::uint32_t> player_mode(const ServerHandle& handle, std::uint32_t number) {
    return with_lock(handle, [&](ServerState& s) -> std::optional<std::uint32_t> {
        const Player* p = find(s, number);
        if (!p) return std::nullopt;
        return p->story_mode ? 1 : 0;
    });
}

PlayerState player_state(const ServerHandle& handle, std::uint32_t number) {
    Instant now = handle.clock().now();
    // Filled in under the lock rather than returned through it: g++ 12 takes the variant that `with_lock` gives
    // back on a failure for one that may be read uninitialized.
    PlayerState state = NotPresent{};
    with_lock(handle, [&](ServerState& s) {
        const Player* p = find(s, number);
        if (p && !p->car) state = NoVehicle{};
        // The driver flag depends on a recent driving_at: a player in car 7 who last drove 3 s ago
        // gives InVehicle{7, false}.
        if (p && p->car) state = InVehicle{*p->car, under_2s_old(p->driving_at, now)};
    });
    return state;
}

bool player_connected(const ServerHandle& handle, std::uint32_t number, std::uint64_t connection_id) {
    return with_lock(handle, [&](ServerState& s) {
        const Player* p = find(s, number);
        return p && p->joined && p->connection_id == connection_id && p->connected();
    });
}

std::optional<PlayerPose> player_pose(const ServerHandle& handle, std::uint32_t number) {
    Instant now = handle.clock().now();
    return with_lock(handle, [&](ServerState& s) -> std::optional<PlayerPose> {
        const Player* p = find(s, number);
        if (!p || !p->joined || !p->connected()) return std::nullopt;
        return pose_of(*p, now);
    });
}

std::vector<PlayerPose> zone_players(const ServerHandle& handle) {
    // One instant serves the whole list, so every player's age is judged against the same time.
    Instant now = handle.clock().now();
    return with_lock(handle, [&](ServerState& s) {
        std::vector<PlayerPose> out;
        for (const auto& [number, p] : s.players)
            if (p.joined && p.connected()) out.push_back(pose_of(p, now));
        return out;
    });
}

std::string display_name_or_default(const fluxer::Account& account) {
    // Trimming only decides whether the name is blank; the name is returned with its surrounding
    // spaces.
    if (account.global_name && !text::trim_white_space(*account.global_name).empty()) return *account.global_name;
    return account.username;
}

void emit(const ServerHandle& handle, std::optional<std::uint32_t> target, std::string name,
          std::vector<proto::JsonValue> args) {
    proto::ServerMsg msg{proto::ServerMsg::Event{std::move(name), std::move(args)}};
    if (target)
        handle.send_to(*target, msg);
    else
        handle.broadcast(msg);
}

std::string kick_reason(std::string_view reason) { return "kicked: " + std::string(reason); }

bool kick(const ServerHandle& handle, std::uint32_t number, std::string_view reason) {
    // Two layers of absence: the outer optional is empty when no player has the number, while the
    // handle inside may itself be null. The handle is copied out so that logging and closing run
    // after the lock is released.
    auto connection = with_lock(handle, [&](ServerState& s) -> std::optional<ConnectionHandle> {
        const Player* p = find(s, number);
        if (!p) return std::nullopt;
        return p->connection;
    });
    if (!connection) return false;
    handle.log()("#" + std::to_string(number) + " kicked: " + text::outside(reason));
    // A player without a connection is still logged and reported as kicked; there is just nothing
    // to close.
    if (*connection) (*connection)->close(kKickCode, kick_reason(reason));
    return true;
}

// Only stores the switch; nothing is sent to the players from here.
void set_option_byte(const ServerHandle& handle, bool own_peds) {
    with_lock(handle, [&](ServerState& s) { s.own_peds = own_peds; });
}

}  // namespace norv_net::server
