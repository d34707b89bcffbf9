/*
 * Moves a group of players to one destination in timed batches, at an admin's command.
 * start_group_move checks the command, picks the players and stores the plan in moves.group;
 * run_summon_group must then be called repeatedly, and each call waits, sends a batch or ends the
 * move with a report to the admin. Players are remembered by number, connection and start of life,
 * and looked up again before sending, because they may change between calls. Both functions read
 * moves.group before taking the state lock, so their callers must not run them at the same time.
 */
#include "server/admin_moves/group.hpp"

#include <algorithm>
#include <charconv>
#include <vector>

#include "server/access.hpp"

namespace norv_net::server {

namespace {

using namespace std::chrono_literals;

constexpr std::size_t kMaxGroup = 250;
// Taken whatever their build; after them only games of a recent build are moved.
constexpr std::size_t kTakenAnyBuild = 64;
constexpr std::uint32_t kSpreadBuild = 192;
constexpr int kPerStep = 16;

struct Candidate {
    GroupEntry entry;
    bool marked = false;  // an old build that cannot spread out around the destination
};

const Player* find(const ServerState& s, std::uint32_t number) {
    auto it = s.players.find(number);
    return it == s.players.end() ? nullptr : &it->second;
}

// Marked ones first, each half in number order; after the first 64 the marked are left out.
GroupMove plan(std::vector<Candidate> candidates) {
    // Marked games go first so that they get the places open to any build. With 70 marked and 30
    // others, 64 marked are queued, 6 count as not sent and the 30 follow, giving orders 0 to 93.
    std::stable_partition(candidates.begin(), candidates.end(), [](const Candidate& c) { return c.marked; });
    GroupMove move;
    for (Candidate& c : candidates) {
        if (move.queue.size() >= kTakenAnyBuild && c.marked) {
            ++move.not_sent;
            continue;
        }
        c.entry.order = move.queue.size();
        move.queue.push_back(c.entry);
    }
    return move;
}

// Returns the reply for the admin in every case; stored is written only on success, so a refusal
// leaves no move behind.
std::string start_locked(ServerState& s, const AdminTest& is_admin, const CommandSource& source, std::uint32_t src,
                         std::uint32_t id, bool force, Instant now, std::optional<GroupMove>& stored) {
    const Player* admin = find(s, src);
    if (!admin || source.connection != admin->connection_id || !is_admin(admin->info().key, admin->account))
        return "Admin access required.";
    // alive_since is read only once the ready test has passed. A life that began after the command
    // was issued is refused, so a command from before a respawn does not count.
    if (!ready_in_free_roam(admin, now) || *admin->alive_since > source.issued || !under_2s_old(source.issued, now))
        return "Enter main Free Roam and try again.";
    const Player* destination = find(s, id);
    if (!ready_in_free_roam(destination, now)) return "The destination must be alive in main Free Roam.";

    std::vector<Candidate> candidates;
    for (const auto& [number, p] : s.players) {
        if (number == src || number == id || (!force && is_admin(p.info().key, p.account))) continue;
        if (!ready_in_free_roam(&p, now)) continue;
        // A game that reported no build is treated as old: none or 191 is marked, 192 is not.
        candidates.push_back(
            Candidate{GroupEntry{p.connection_id, *p.alive_since, number, 0}, !p.build || *p.build < kSpreadBuild});
    }
    if (candidates.empty()) return "Nobody else is ready in main Free Roam.";
    if (candidates.size() > kMaxGroup) return "Group is too large; use individual moves.";

    GroupMove move = plan(std::move(candidates));
    move.next_step = now + 1s;
    move.admin_connection = admin->connection_id;
    move.destination_connection = destination->connection_id;
    move.admin = src;
    move.destination = id;
    // Taken once, so every batch gets the same coordinates even if the destination player walks
    // on.
    move.destination_pos = destination->last_state.pos;
    move.force = force;
    stored = std::move(move);
    return "Group move queued; arrival is not confirmed.";
}

std::string step_text(std::uint64_t order, const proto::Vec3& at) {
    return std::to_string(order) + " " + shortest_decimal(at[0]) + " " + shortest_decimal(at[1]) + " " +
           shortest_decimal(at[2]);
}

// Up to 16 of the queue; a player who changed since the plan counts as not sent.
void send_step(GroupMove& move, const ServerState& s, const AdminTest& is_admin, const Player& destination,
               Instant now) {
    // Counts entries taken, not requests sent, so players who are skipped use up the batch as
    // well.
    for (int i = 0; i < kPerStep && !move.queue.empty(); ++i) {
        GroupEntry entry = move.queue.front();
        move.queue.pop_front();
        const Player* p = find(s, entry.number);
        // A reconnect under the same number or a respawn breaks the match. Without force, someone
        // who became an admin since the plan is left out too.
        bool same = ready_in_free_roam(p, now) && p->connection_id == entry.connection_id &&
                    p->alive_since == entry.alive_since && (move.force || !is_admin(p->info().key, p->account));
        bool queued = same && send_move_request(p->state_word, p->outbound, move.destination, "summon_group",
                                                step_text(entry.order, move.destination_pos), place_of(destination));
        ++(queued ? move.sent : move.not_sent);
    }
}

}  // namespace

std::string shortest_decimal(float value) {
    // Without a precision, to_chars gives the fewest digits that read back as the same float, and
    // fixed rules out an exponent: 0.1f gives "0.1". 64 bytes hold the longest finite result.
    char out[64];
    auto [end, ec] = std::to_chars(out, out + sizeof out, value, std::chars_format::fixed);
    return ec == std::errc() ? std::string(out, end) : std::string();
}

// is_admin is called with the state lock held, so it must not take the admin lock itself: that one
// comes first in the lock order.
std::string start_group_move(AdminMoves& moves, const ServerHandle& handle, const AdminTest& is_admin,
                             const CommandSource& source, std::uint32_t src, std::uint32_t id, bool force) {
    if (moves.group) return "A group move is already running.";
    Instant now = handle.clock().now();
    return with_lock(
        handle, [&](ServerState& s) { return start_locked(s, is_admin, source, src, id, force, now, moves.group); });
}

bool run_summon_group(AdminMoves& moves, const ServerHandle& handle, const AdminTest& is_admin, bool moves_allowed) {
    if (!moves.group) return false;
    // Taken out at once, so the move is over unless a path below puts it back; true means it is
    // still running.
    GroupMove move = std::move(*moves.group);
    moves.group.reset();
    Instant now = handle.clock().now();
    return with_lock(handle, [&](ServerState& s) {
        const Player* admin = find(s, move.admin);
        bool admin_here = admin && admin->connection_id == move.admin_connection;
        bool may_go_on = admin_here && admin->connected() && is_admin(admin->info().key, admin->account) && moves_allowed;
        const Player* destination = find(s, move.destination);
        bool destination_holds =
            destination && destination->connected() && destination->connection_id == move.destination_connection;
        if (may_go_on && destination_holds) {
            if (now < move.next_step) {
                moves.group = std::move(move);
                return true;
            }
            send_step(move, s, is_admin, *destination, now);
            // Counted from this call, so late calls delay the rest instead of bunching batches. A
            // queue of 250 needs 16 batches, the last at 8.5 seconds at the earliest.
            move.next_step = now + 500ms;
            if (!move.queue.empty()) {
                moves.group = std::move(move);
                return true;
            }
        }
        std::string stopped = move.queue.empty() ? "" : "Group stopped. ";
        // What is left counts as not sent: if the destination leaves after 16 of 40 were sent, the
        // report says 16 and 24.
        move.not_sent += move.queue.size();
        if (admin_here) {
            std::string report = stopped + "Move requests sent: " + std::to_string(move.sent) +
                                 "; not sent: " + std::to_string(move.not_sent) + ". Arrival is not confirmed.";
            admin->outbound.send(proto::ServerMsg{proto::ServerMsg::Notice{std::move(report)}});
        }
        return false;
    });
}

}  // namespace norv_net::server
