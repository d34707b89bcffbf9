#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/bytes.hpp"
#include "base/clock.hpp"
#include "base/result.hpp"
#include "server/records/record_list.hpp"

namespace norv_net::server {

// What of the invitations lives on disk: the command changes a copy, a save
// writes the copy, and only a saved copy replaces the live one.
struct WhitelistState {
    RecordsFile invitations;  // unreadable: nothing in it counts and it is never written
    std::filesystem::path enabled_path;
    std::optional<Bytes> enabled_known;  // whitelist-enabled.json as last read or written
    bool invitations_on = false;
    bool uncertain = false;  // the on/off state could not be settled: the list admits nobody
};

struct Whitelist {
    WhitelistState state;
    RecordsFile refused;  // recent refused attempts, never saved
    std::optional<Clock::time_point> last_refusal;
    std::optional<bool> pending;  // a change being saved, and whether it turns invitations on
};

// A connected player as the game server lists them for the command: only
// players whose connection is open, whose welcome went out and who joined
// before the command arrived, so a number that passed to a newer player is
// not taken for the old one.
struct CurrentPlayer {
    std::uint32_t number = 0;
    std::string key;
    std::string name;
};

namespace whitelist {

// What one command changes: the on/off switch, invitations added, or one removed.
struct Change {
    std::optional<bool> on;
    std::vector<Row> added;
    std::optional<std::uint32_t> removed;
};

// What the command answers; with `change`, the copy to write and the one line
// to show once it is saved, and in `edit` what the copy changed.
struct Reply {
    std::vector<std::string> lines;
    std::optional<WhitelistState> change;
    Change edit;
};

// Loads whitelist.json and whitelist-enabled.json from the ban list's folder.
// Never fails: what cannot be read leaves only admins able to join.
Whitelist load(const std::filesystem::path& ban_list_path);
// The warning for invitations that could not be read, or nothing.
std::optional<std::string> warning(const WhitelistState& state);
// The refusal text for a player with a verified key, or nothing to admit them.
// Notes refused attempts for the command's "add r{number}".
std::optional<std::string> check(Whitelist& whitelist, const RecordsFile& bans, std::string_view key,
                                 std::string_view name, bool is_admin, const Clock& clock);
// The console command; `line` is the text after "whitelist". With a change,
// `pending` is set on the live record until `finish`.
Reply command(Whitelist& whitelist, std::string_view line, std::span<const CurrentPlayer> players, const Clock& clock);
// Writes a changed state, outside the game server's lock; on success the
// state holds what is now on disk.
Result<void> save(WhitelistState& next);
// Back under the lock: ends the pending phase and gives the line to answer
// with. A saved change is applied to the live invitations as that one edit,
// so whatever changed in them meanwhile stays.
std::string finish(Whitelist& whitelist, std::optional<WhitelistState> saved, const Change& edit, std::string reply);

// Whether a player other than a guest holds the key (lower case) now.
bool key_connected(std::span<const CurrentPlayer> players, std::string_view key);
// The player other than a guest with the number, among those the command may name.
std::optional<CurrentPlayer> find_player(std::span<const CurrentPlayer> players, std::uint32_t number);

}  // namespace whitelist
}  // namespace norv_net::server
