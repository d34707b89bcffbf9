#pragma once

// Moderation from the game and the server window: kicks, bans, the ban list,
// the list an admin kicks from, and the invitations.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "server/admin/admin.hpp"
#include "server/handle.hpp"
#include "server/records/fluxer.hpp"

namespace norv_net::server {

class Locked;
struct Player;

// The command being run, as the resources thread recorded it when it started it.
struct CommandSource {
    std::optional<std::uint64_t> connection;  // the typing player's; none from the console
    Instant issued{};                         // when the server received the command
};

// The admin test on a key and a Fluxer account. It runs under the state lock,
// so one that reads the admin set needs the set's reader lock taken before.
using AdminTest = std::function<bool(std::string_view key, const std::optional<fluxer::Account>& account)>;
// The test of an admin set whose reader lock the caller holds.
AdminTest admin_test(const AdminSet& admins);

// Whether the player is still the one a command received at `issued` meant:
// joined no later than it, joined, and its connection open.
bool meant_by(const Player& player, Instant issued);
// The requester's connection identity (0 for none) and the target's, as 32 lower-case hex digits.
std::string ticket_of(std::uint64_t requester, std::uint64_t target);

// One moderation command of player `src` (0: the console). The reply may be
// empty when the answer went to the admin as notices.
std::string moderate(const ServerHandle& handle, std::uint32_t src, const CommandSource& source,
                     const AdminTest& is_admin, std::string_view action, std::uint32_t id, std::string_view text,
                     std::optional<std::string_view> ticket);

}  // namespace norv_net::server

namespace norv_net::server::moderation {

// The last step after a change of the ban list: copies the list under the held
// lock, releases it, writes the copy, and clears the unsaved mark only when no
// other change came in meanwhile. Logs "#{player}: {reply}" and gives the
// reply, with the sentence that says so when the write failed.
std::string save_bans(const ServerHandle& handle, Locked held, std::uint32_t player, std::string reply);

}  // namespace norv_net::server::moderation

namespace norv_net::server {

// Who acted: "#7 Ann" for a player, "console" without one.
std::string actor_label(const Player* player, std::uint32_t number);

}  // namespace norv_net::server
