/*
 * Turns a typed move command into one message for the game that has to move, and answers the
 * person who typed it. run_move_command drops expired invitations, then calls run_locked under the
 * state lock, where check_move_pair confirms both players and records their connections and the
 * start of their current lives. "tp" and "goto" queue the move at once. "bring" only stores an
 * invitation with those recorded values, and a later "acceptbring" from the guest must meet the
 * same values before it uses the invitation up.
 */
#include "server/admin_moves/moves.hpp"

#include <charconv>

#include "base/text.hpp"
#include "server/access.hpp"

namespace norv_net::server {

namespace {

using std::chrono::seconds;

constexpr std::string_view kForce = " force";
constexpr std::string_view kCheckNumber =
    "Check the player number. Both players must be alive in main Free Roam with one admin.";

// The cast cuts toward zero, so 29.9 s counts as 29 and an invitation is still fresh, while 30.0 s
// counts as 30 and it is not.
std::int64_t whole_seconds(Instant from, Instant now) {
    return std::chrono::duration_cast<seconds>(now - from).count();
}

// An invitation lives while fewer than 30 whole seconds have passed.
bool invitation_fresh(const Invitation& invitation, Instant now) {
    return whole_seconds(invitation.created, now) <= 29;
}

const Player* find(const PlayerTable& players, std::uint32_t number) {
    auto it = players.find(number);
    return it == players.end() ? nullptr : &it->second;
}

proto::JsonValue pair_or_null(const std::optional<std::pair<std::uint32_t, std::uint32_t>>& pair) {
    if (!pair) return nullptr;
    return proto::JsonValue::Array{pair->first, pair->second};
}

// A decimal that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> read_number(std::string_view text) {
    // from_chars takes no plus sign, so one is removed by hand. "+7" gives 7, while "", "+", "7x"
    // and "4294967296" give nothing, since the whole text must be read and fit.
    if (text.starts_with('+')) text.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

// A refusal goes back to the typist as it is and is not logged. Without one, queued tells whether
// the channel took the message, and an unknown action leaves it false.
struct Outcome {
    std::optional<std::string> refusal;
    bool queued = false;
};

Outcome run_locked(AdminMoves& moves, ServerState& s, const AdminTest& is_admin, const CommandSource& source,
                   std::uint32_t src, std::string_view action, std::uint32_t id, std::string_view text, Instant now) {
    // The guest types "acceptbring" with the admin's number, so the roles swap: player 7 accepting
    // admin 3 has src 7 and id 3, which gives admin 3 and other 7.
    bool accepting = action == "acceptbring";
    std::uint32_t admin = accepting ? id : src;
    std::uint32_t other = accepting ? src : id;
    bool force = action == "tp" && text.ends_with(kForce);
    std::string_view destination = force ? text.substr(0, text.size() - kForce.size()) : text;

    auto pair = check_move_pair(s.players, is_admin, admin, other, force, now);
    if (!pair) {
        // Asking again with force on shows whether the other player being an admin was the only
        // obstacle, so that the reply can name it.
        bool forcible = action == "tp" && admin != other && check_move_pair(s.players, is_admin, admin, other, true, now);
        return {forcible ? "That player is an admin. Add --force to move them." : std::string(kCheckNumber)};
    }
    // The command counts only for the connection and the lives it was typed in. If either player's
    // current life began after it was issued, it is refused rather than applied to the new life.
    const Player* typed = find(s.players, src);
    if (!typed || source.connection != typed->connection_id || !under_2s_old(source.issued, now) ||
        pair->admin_alive_since > source.issued || pair->other_alive_since > source.issued)
        return {"Please try again."};

    const Player& a = s.players.at(admin);
    const Player& o = s.players.at(other);
    if (action == "tp") {
        // The destination may be the admin, but not the player being moved. An unknown number
        // gives a null target, which ready_in_free_roam turns down.
        auto to = read_number(destination);
        const Player* target = to ? find(s.players, *to) : nullptr;
        if (!to || *to == other || !ready_in_free_roam(target, now))
            return {"The player to go to must be alive in main Free Roam."};
        return {std::nullopt, send_move_request(o.state_word, o.outbound, *to, "summon", "", place_of(*target))};
    }
    if (action == "goto") {
        o.outbound.send(proto::ServerMsg{proto::ServerMsg::Notice{"An admin requested to visit you."}});
        return {std::nullopt, send_move_request(a.state_word, a.outbound, other, "goto", "", place_of(o))};
    }
    if (action == "bring") {
        std::string code = std::to_string(moves.codes->fetch_add(1));
        // Invitations are keyed by guest, so a second one overwrites the first and the older code
        // stops matching. Nobody moves yet, and queued reports only on the notice.
        moves.invitations[other] = Invitation{code,
                                              pair->admin_alive_since,
                                              pair->other_alive_since,
                                              pair->admin_connection,
                                              pair->other_connection,
                                              admin,
                                              now};
        std::string invite = "An admin invited you over. Type /acceptbring #" + std::to_string(admin) + " " + code +
                             " to go, or ignore to stay.";
        return {std::nullopt, o.outbound.send(proto::ServerMsg{proto::ServerMsg::Notice{std::move(invite)}})};
    }
    if (accepting) {
        auto invitation = moves.invitations.find(src);
        if (invitation == moves.invitations.end() ||
            !invitation_matches(invitation->second, *pair, source.issued, text, now))
            return {"No matching invitation. Ask for a new one."};
        // The code is moved out before erase destroys it. The invitation is gone before the send,
        // so it works once even if the channel is closed, while a failed match above leaves it in
        // place.
        std::string code = std::move(invitation->second.code);
        moves.invitations.erase(invitation);
        return {std::nullopt, send_move_request(o.state_word, o.outbound, admin, "bring", std::move(code), place_of(a))};
    }
    return {};
}

}  // namespace

std::atomic<std::uint64_t>& invitation_codes() {
    static std::atomic<std::uint64_t> codes{1};
    return codes;
}

bool ready_in_free_roam(const Player* p, Instant now) {
    return p && p->connected() && p->free_roam && p->alive_since && under_2s_old(p->last_state.at, now);
}

proto::JsonValue place_of(const Player& p) {
    proto::JsonValue state = nullptr;
    if (p.seq) state = proto::JsonValue::Array{p.state_word, static_cast<std::uint32_t>(*p.seq)};
    return proto::JsonValue::Array{std::move(state), pair_or_null(p.step_pair_1), pair_or_null(p.step_pair_2)};
}

bool send_move_request(std::uint32_t state_word, const session::OutboundSender& outbound, std::uint32_t to,
                       std::string kind, std::string text, proto::JsonValue place) {
    proto::ServerMsg::Event event{"moderation:move",
                                  {std::move(kind), std::move(text), state_word, to, std::move(place)}};
    return outbound.send(proto::ServerMsg{std::move(event)});
}

std::optional<MovePair> check_move_pair(const PlayerTable& players, const AdminTest& is_admin,
                                        std::uint32_t admin, std::uint32_t other, bool force, Instant now) {
    if (admin == other) return std::nullopt;
    const Player* a = find(players, admin);
    const Player* o = find(players, other);
    // The admin's record is tested before its info is read. The other one may still be null after
    // the force test; the readiness check rejects it, so the dereferences in the return are valid.
    if (!a || !is_admin(a->info().key, a->account)) return std::nullopt;
    if (!force && o && is_admin(o->info().key, o->account)) return std::nullopt;
    if (!ready_in_free_roam(a, now) || !ready_in_free_roam(o, now)) return std::nullopt;
    return MovePair{*a->alive_since, *o->alive_since, a->connection_id, o->connection_id, admin};
}

bool invitation_matches(const Invitation& invitation, const MovePair& pair, Instant issued, std::string_view code,
                        Instant now) {
    // A reconnect or a new life on either side changes one of these values and voids the
    // invitation. The code is compared as text, so "07" does not match "7".
    return invitation.admin == pair.admin && invitation.admin_connection == pair.admin_connection &&
           invitation.guest_connection == pair.other_connection &&
           invitation.admin_alive_since == pair.admin_alive_since &&
           invitation.guest_alive_since == pair.other_alive_since && invitation_fresh(invitation, now) &&
           invitation.created <= issued && invitation.code == code;
}

std::string run_move_command(AdminMoves& moves, const ServerHandle& handle, const AdminTest& is_admin,
                             const CommandSource& source, std::uint32_t src, std::string_view action, std::uint32_t id,
                             std::string_view text) {
    Instant now = handle.clock().now();
    std::erase_if(moves.invitations, [&](const auto& entry) { return !invitation_fresh(entry.second, now); });
    Outcome outcome = with_lock(
        handle, [&](ServerState& s) { return run_locked(moves, s, is_admin, source, src, action, id, text, now); });
    if (outcome.refusal) return std::move(*outcome.refusal);
    handle.log()("#" + std::to_string(src) + " " + text::outside(action, 40) + " #" + std::to_string(id) +
                 ": queued=" + (outcome.queued ? "true" : "false"));
    if (!outcome.queued) return "Request not sent.";
    return action == "tp" ? "Move request sent. Arrival is not confirmed." : "Request sent.";
}

}  // namespace norv_net::server
