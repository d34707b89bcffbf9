/*
 * Decides who is an admin and words the notice for outdated games. Entries are compared in the
 * form admin_entry gives, so whatever fills the set must pass through it too. Guest keys are
 * turned away before any lookup, so neither a listed guest key nor a linked account helps them.
 */
#include "server/admin/admin.hpp"

#include <algorithm>

#include "base/text.hpp"
#include "proto/records.hpp"
#include "server/records/bans.hpp"

namespace norv_net::server {

std::string admin_entry(std::string_view text) { return text::lower_ascii(text::trim_white_space(text)); }

std::string admin_key_of_fluxer(std::string_view account_id) {
    return "fluxer:" + std::string(text::trim_white_space(account_id));
}

bool is_admin(const AdminSet& admins, std::string_view key, const std::optional<fluxer::Account>& account) {
    if (proto::is_guest_key(key)) return false;
    if (admins.entries.contains(admin_entry(key))) return true;
    return account && admins.entries.contains(admin_entry(admin_key_of_fluxer(account->id)));
}

std::uint32_t clamp_min_build(std::uint32_t min_build) { return std::min(min_build, kOwnBuild); }

std::optional<std::string> build_age_notice(std::uint32_t min_build, std::optional<std::uint32_t> build) {
    std::uint32_t minimum = clamp_min_build(min_build);
    // With min_build 200 the minimum becomes 192, so a game of build 192 gets no notice; an
    // unknown build does.
    if (min_build == 0 || (build && *build >= minimum)) return std::nullopt;
    std::string which = build ? " (build " + std::to_string(*build) + ")" : "";
    return "Your Tavo" + which + " is older than build " + std::to_string(minimum) +
           ". Leave the server to let it update, or type `update now` in F9, then restart the game.";
}

}  // namespace norv_net::server
