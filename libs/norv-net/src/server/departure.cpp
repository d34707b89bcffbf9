/*
 * Takes a player out of the server's state when their connection ends, and tells those left in the
 * zone. take_player does the table work and the sending under the state lock and returns the
 * record, the hook and the log lines. remove_player then calls the hook and writes the lines with
 * the lock released, so slow work there does not hold up the state.
 */
#include "server/departure.hpp"

#include "server/access.hpp"
#include "server/handoff.hpp"
#include "server/hook.hpp"

namespace norv_net::server {

std::optional<Departure> take_player(ServerState& state, const proto::PlayerInfo& player,
                                     const ConnectionHandle& connection, Instant now, session::PendingWakes& wakes) {
    std::uint32_t n = player.id;
    auto it = state.players.find(n);
    // The number may by now belong to a newer connection of the same player. Comparing connections
    // keeps the end of the old one from removing the new record.
    if (it == state.players.end() || it->second.connection != connection) return std::nullopt;
    Departure out{std::move(it->second), nullptr, {}};
    state.players.erase(it);
    const Player& record = out.record;

    // What the player held is let go, and every view told.
    state.release_things(n, now);

    // A guest's number is not kept: it joins under a new key every time.
    if (proto::is_guest_key(player.key)) state.numbers.erase(player.key);

    // The record is already erased here, so the leaving player is no longer in the table when
    // their objects are passed on.
    handoff::reassign(state, n, record.connection_id, record.zone, now);
    handoff::Passed passed = handoff::pass_objects(state, n, record.zone);
    if (record.joined) state.send_to_zone(record.zone, n, proto::ServerMsg{proto::ServerMsg::Left{n}}, wakes);
    for (const proto::NetObject& object : passed.handed)
        state.send_to_zone(record.zone, 0, proto::ServerMsg{proto::ServerMsg::Object{object}}, wakes);
    for (std::uint32_t id : passed.removed)
        state.send_to_zone(record.zone, 0, proto::ServerMsg{proto::ServerMsg::Removed{id}}, wakes);
    if (record.joined) out.hook = state.hook;

    for (const proto::NetObject& object : passed.handed)
        out.lines.push_back("object " + std::to_string(object.id) + " handed to #" + std::to_string(object.owner) +
                            " (#" + std::to_string(n) + " left)");
    for (std::uint32_t id : passed.removed)
        out.lines.push_back("object " + std::to_string(id) + " removed (no one left)");
    return out;
}

bool remove_player(const ServerHandle& handle, const proto::PlayerInfo& player, const ConnectionHandle& connection,
                   const LogSink& log) {
    auto now = handle.clock().now();
    std::optional<Departure> departure;
    {
        // Declared outside the locked call, so it is destroyed only after the lock is released,
        // and before the hook runs.
        session::PendingWakes wakes;
        departure = with_lock(handle, [&](ServerState& s) { return take_player(s, player, connection, now, wakes); });
    }
    if (!departure) return false;
    if (departure->hook) departure->hook->player_left(player);
    for (const std::string& line : departure->lines)
        log(line);
    return true;
}

}  // namespace norv_net::server
