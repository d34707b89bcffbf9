/*
 * Carries out moderation commands from player admins and from the console, which is source number
 * 0. moderate takes the state lock, settles who is asking, and then either answers from the state
 * or changes it. The lock travels by move into the helpers that write files, and they release it
 * before the write and take it again to record the result. Pointers and references to players hold
 * only until that release. Tickets tie a listed entry to the two connections involved, so a choice
 * made from an old list does not hit someone else.
 */
#include "server/moderation.hpp"

#include <cinttypes>
#include <cstdio>
#include <vector>

#include "server/access.hpp"
#include "server/players.hpp"
#include "server/records/bans.hpp"

namespace norv_net::server {

namespace {

constexpr std::string_view kAdminRequired = "Admin access required.";
constexpr std::string_view kLeft = "That player has left.";
constexpr std::string_view kRefused =
    "An admin can only be removed from the server window. For anyone else, refresh the list and try again.";
constexpr std::size_t kListed = 99;
constexpr std::size_t kListedName = 40;

// Printable ASCII only, at most 40 characters.
std::string list_name(std::string_view name) {
    std::string out;
    for (char c : name) {
        // Drops bytes of multi-byte characters too, whether char is signed or not. The length test
        // below therefore counts characters kept, not characters read.
        if (c < 0x20 || c > 0x7e) continue;
        if (out.size() == kListedName) break;
        out += c;
    }
    return out;
}

std::string joined_lines(const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
        if (!out.empty()) out += '\n';
        out += line;
    }
    return out;
}

// The admin's answer: notices to a player admin, the lines to the console.
std::string deliver(const Player* admin, const std::vector<std::string>& lines) {
    // moderate lets a null admin through only for source 0, so the text returned here is for the
    // console; a player admin gets notices and an empty string.
    if (!admin) return joined_lines(lines);
    for (const std::string& line : lines)
        admin->outbound.send(proto::ServerMsg{proto::ServerMsg::Notice{line}});
    return {};
}

void log_reply(const ServerHandle& handle, std::uint32_t src, const std::string& reply) {
    handle.log()("#" + std::to_string(src) + ": " + reply);
}

proto::ServerMsg list_event(const ServerState& s, const Player& admin, Instant issued, const AdminTest& is_admin) {
    proto::JsonValue::Array entries;
    for (const auto& [number, p] : s.players) {
        // Counts listed entries, so players skipped below do not use up any of the 99 places.
        if (entries.size() == kListed) break;
        // Admins are left off the list, in line with moderate, which refuses player admins any
        // action against them.
        if (!meant_by(p, issued) || is_admin(p.info().key, p.account)) continue;
        entries.emplace_back(proto::JsonValue::Object{{"id", number},
                                                      {"name", list_name(p.info().name)},
                                                      {"ticket", ticket_of(admin.connection_id, p.connection_id)}});
    }
    return proto::ServerMsg{proto::ServerMsg::Event{"moderation:list", {proto::JsonValue(std::move(entries))}}};
}

std::vector<CurrentPlayer> current_players(const ServerState& s, Instant issued) {
    std::vector<CurrentPlayer> out;
    for (const auto& [number, p] : s.players)
        if (meant_by(p, issued)) out.push_back(CurrentPlayer{number, p.info().key, p.info().name});
    return out;
}

// The invitation command; a change is written outside the lock and applied after.
std::string invitations(const ServerHandle& handle, Locked held, std::uint32_t src, const Player* admin,
                        const CommandSource& source, std::string_view text) {
    std::vector<CurrentPlayer> players = current_players(*held, source.issued);
    whitelist::Reply reply = whitelist::command(held->invitations, text, players, handle.clock());
    // Nothing to write, so the lock is still held and admin is still valid for the notices.
    if (!reply.change) return deliver(admin, reply.lines);
    // From here on admin may point to a record that is gone. It is only tested for null below, and
    // the player is looked up again by number.
    held.unlock();
    std::optional<WhitelistState> saved = std::move(reply.change);
    // A failed write empties saved, which is how finish learns that there is no new state to
    // apply.
    if (!whitelist::save(*saved)) saved.reset();
    std::string answer = with_lock(handle, [&](ServerState& s) {
        return whitelist::finish(s.invitations, std::move(saved), reply.edit, reply.lines.front());
    });
    log_reply(handle, src, answer);
    // The admin may have gone meanwhile; its channel then drops the notice.
    if (!admin) return answer;
    with_lock(handle, [&](ServerState& s) {
        auto it = s.players.find(src);
        // The number alone is not enough: the answer must not reach a different connection that
        // has the number by now. source.connection is set here, as moderate matched it before it
        // accepted the admin.
        if (it != s.players.end() && it->second.connection_id == *source.connection)
            it->second.outbound.send(proto::ServerMsg{proto::ServerMsg::Notice{answer}});
    });
    return {};
}

}  // namespace

AdminTest admin_test(const AdminSet& admins) {
    // Holds the set by reference, so the set must outlive the returned test, and any lock it needs
    // is the caller's to hold.
    return [&admins](std::string_view key, const std::optional<fluxer::Account>& account) {
        return is_admin(admins, key, account);
    };
}

bool meant_by(const Player& player, Instant issued) {
    // Someone who joined after the command was issued is not meant by it. With a command issued at
    // second 10, a player who joined at second 12 is passed over even if the number matches.
    return player.joined_at <= issued && player.joined && player.connected();
}

std::string ticket_of(std::uint64_t requester, std::uint64_t target) {
    // Two numbers of 16 hex digits and the closing zero. Requester 1 and target 255 give
    // 000000000000000100000000000000ff; the fixed width keeps the halves from running together.
    char out[33];
    std::snprintf(out, sizeof out, "%016" PRIx64 "%016" PRIx64, requester, target);
    return out;
}

std::string moderate(const ServerHandle& handle, std::uint32_t src, const CommandSource& source,
                     const AdminTest& is_admin, std::string_view action, std::uint32_t id, std::string_view text,
                     std::optional<std::string_view> ticket) {
    Locked held = lock(handle);
    ServerState& s = *held;
    const Player* admin = nullptr;
    if (auto it = s.players.find(src); it != s.players.end()) {
        const Player& p = it->second;
        // The command must come from the connection that now holds the record, so one queued by an
        // earlier connection gives no rights. Guest keys are turned away before the admin test.
        if (meant_by(p, source.issued) && source.connection == p.connection_id && !proto::is_guest_key(p.info().key) &&
            is_admin(p.info().key, p.account))
            admin = &p;
    }
    if (src != 0 && !admin) return std::string(kAdminRequired);

    if (action == "bans") return deliver(admin, bans::list(s.bans, id));
    if (action == "list") {
        // The list goes out as an event on the admin's channel; the console gets an empty answer.
        if (admin) admin->outbound.send(list_event(s, *admin, source.issued, is_admin));
        return {};
    }
    if (action == "unban") {
        if (!record_list::remove(s.bans, id)) return "No such ban.";
        // The ban is already out of the list in memory; save_bans takes over the lock to copy the
        // list and write it.
        return moderation::save_bans(handle, std::move(held), src, "Removed ban " + std::to_string(id) + ".");
    }
    if (action == "whitelist") return invitations(handle, std::move(held), src, admin, source, text);

    // The remaining actions need a target, so an absent player is reported before the action's
    // name is looked at.
    auto found = s.players.find(id);
    if (found == s.players.end() || !meant_by(found->second, source.issued)) return std::string(kLeft);
    const Player& target = found->second;
    bool target_admin = is_admin(target.info().key, target.account);
    // The console has no connection, so 0 stands in its half of the ticket.
    std::string expected = ticket_of(admin ? admin->connection_id : 0, target.connection_id);
    // Only the console may act on an admin. A ticket is optional for kick and ban, but one that is
    // given must match both connections; a target that has reconnected since the list was sent no
    // longer fits.
    if ((src != 0 && target_admin) || (ticket && *ticket != expected)) return std::string(kRefused);

    // A confirm without a ticket falls through to the refusal at the end.
    if (action == "kick" || (action == "confirm" && ticket)) {
        // Done before the unlock, because target refers into the state. The log and the answer
        // afterwards use just the id.
        target.connection->close(kKickCode, kick_reason(text));
        held.unlock();
        handle.log()("#" + std::to_string(src) + " kicked #" + std::to_string(id));
        return "Kicked #" + std::to_string(id) + ".";
    }
    if (action == "ban") {
        if (proto::is_guest_key(target.info().key)) return "Guests have no verified key. Use kick instead.";
        auto number = record_list::add(s.bans, target.info().key, target.info().name, actor_label(admin, src), text,
                                       handle.clock().unix_seconds());
        // A ban that could not be added leaves the player connected.
        if (!number) return "Ban not added.";
        target.connection->close(kKickCode, kick_reason("banned from this server. " + std::string(text)));
        return moderation::save_bans(handle, std::move(held), src,
                                     "Banned #" + std::to_string(id) + " (ban " + std::to_string(*number) + ").");
    }
    // Reached by unknown actions and by a confirm without a ticket.
    return std::string(kRefused);
}

}  // namespace norv_net::server

namespace norv_net::server::moderation {

std::string save_bans(const ServerHandle& handle, Locked held, std::uint32_t player, std::string reply) {
    // The file is written from a copy with the lock released, so a slow disk does not hold up the
    // server.
    RecordsFile copy = held->bans;
    held.unlock();
    if (record_list::save(copy)) {
        with_lock(handle, [&](ServerState& s) {
            // Clears the mark only if the list has not changed since the copy. If the copy was
            // taken at change 5 and the list is now at 6, the newer change is not in the file and
            // unsaved stays set.
            if (s.bans.changes == copy.changes) s.bans.unsaved = false;
        });
    } else {
        reply += " Not saved: change lasts only until restart.";
    }
    handle.log()("#" + std::to_string(player) + ": " + reply);
    return reply;
}

}  // namespace norv_net::server::moderation

namespace norv_net::server {

std::string actor_label(const Player* player, std::uint32_t number) {
    // No player record means the console, whatever number is passed.
    if (!player) return "console";
    return "#" + std::to_string(number) + " " + player->info().name;
}

}  // namespace norv_net::server
