#pragma once

// Admin moves: the server checks who may ask and that both players are alive
// in main Free Roam, then asks the game that has to move to do it. It never
// learns whether the move arrived.

#include <atomic>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "proto/json_value.hpp"
#include "server/handle.hpp"
#include "server/moderation.hpp"

namespace norv_net::server {

class PlayerTable;
struct Player;
namespace session {
class OutboundSender;
}

// An open invitation to come over to an admin, bound to both connections and lives.
struct Invitation {
    std::string code;
    Instant admin_alive_since{};
    Instant guest_alive_since{};
    std::uint64_t admin_connection = 0;
    std::uint64_t guest_connection = 0;
    std::uint32_t admin = 0;
    Instant created{};
};

// One player still to be summoned by a group move, in planned order.
struct GroupEntry {
    std::uint64_t connection_id = 0;
    Instant alive_since{};
    std::uint32_t number = 0;
    std::uint64_t order = 0;
};

struct GroupMove {
    std::deque<GroupEntry> queue;
    Instant next_step{};
    std::uint64_t admin_connection = 0;
    std::uint64_t destination_connection = 0;
    std::uint64_t sent = 0;
    std::uint64_t not_sent = 0;
    std::uint32_t admin = 0;
    std::uint32_t destination = 0;
    proto::Vec3 destination_pos{};
    bool force = false;
};

// The invitation codes: "1", "2", ... for the life of the process.
std::atomic<std::uint64_t>& invitation_codes();

// What the script API keeps for the moves: at most one group move, and one
// invitation per invited player.
struct AdminMoves {
    std::optional<GroupMove> group;
    std::map<std::uint32_t, Invitation> invitations;
    std::atomic<std::uint64_t>* codes = &invitation_codes();
};

// Present, connected, in main Free Roam, alive, with a state sample less than 2 s old.
bool ready_in_free_roam(const Player* player, Instant now);

// The place of a player as a move request carries it: [state_word, seq] (or
// null before a sample with a sequence), then both step pairs (or null).
proto::JsonValue place_of(const Player& player);

// Queues the "moderation:move" event on the channel; false when it is closed.
bool send_move_request(std::uint32_t state_word, const session::OutboundSender& outbound, std::uint32_t to,
                       std::string kind, std::string text, proto::JsonValue place);

// Both players of a move as they were when it was checked.
struct MovePair {
    Instant admin_alive_since{};
    Instant other_alive_since{};
    std::uint64_t admin_connection = 0;
    std::uint64_t other_connection = 0;
    std::uint32_t admin = 0;
};
// Nothing unless the numbers differ, the admin is an admin, the other is not
// (or force is on), and both are ready.
std::optional<MovePair> check_move_pair(const PlayerTable& players, const AdminTest& is_admin,
                                        std::uint32_t admin, std::uint32_t other, bool force, Instant now);
// Same admin, same connections and lives, less than 30 s old, made before the
// command, and the code as given.
bool invitation_matches(const Invitation& invitation, const MovePair& pair, Instant issued, std::string_view code,
                        Instant now);

// "tp", "goto", "bring" or "acceptbring" typed by player `src`; the reply is shown to src.
std::string run_move_command(AdminMoves& moves, const ServerHandle& handle, const AdminTest& is_admin,
                             const CommandSource& source, std::uint32_t src, std::string_view action, std::uint32_t id,
                             std::string_view text);

}  // namespace norv_net::server
