/*
 * Decides who may join when only invited keys are let in, and runs the console command that edits
 * the invitations. load settles the switch and the list from two files; check asks the bans, the
 * admin flag, the switch and then the list, and notes refusals in memory. A change takes three
 * steps: command edits a copy and sets pending, save writes that copy, and finish clears pending
 * and replays the edit on the live list. While pending is set, command still shows the status and
 * the refusals but starts no other change.
 */
#include "server/records/whitelist.hpp"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "base/json_file.hpp"
#include "proto/records.hpp"
#include "server/records/bans.hpp"
#include "base/text.hpp"

namespace norv_net::server::whitelist {

namespace fs = std::filesystem;

namespace {

// The bytes read for the setting must equal one of these words exactly. Anything else, even the
// word with a space after it, makes load treat the state as uncertain.
constexpr std::string_view kOn = "true";
constexpr std::string_view kOff = "false";
constexpr std::size_t kKeptRefusals = 10;

bool is(const std::optional<Bytes>& bytes, std::string_view text) { return bytes && text_of(*bytes) == text; }

// The comparison is exact and rows hold lower-case keys, so the caller must lower the key first.
bool holds_key(const RecordsFile& list, std::string_view key) {
    for (const Row& row : list.records.rows) {
        if (row.key == key) return true;
    }
    return false;
}

// Replacing the whole list also drops its path and remembered bytes, so record_list::save will
// refuse it.
void mark_unusable(RecordsFile& list) {
    list = RecordsFile{};
    list.unreadable = true;
}

// A decimal number that fits 32 bits, with an optional leading "+".
std::optional<std::uint32_t> number_of(std::string_view word) {
    // std::from_chars takes no plus sign, so one is removed here. "+5" gives 5, while "+", "-5"
    // and "5x" give nothing; the last fails because the parse must end at the word's end.
    if (word.starts_with('+')) word.remove_prefix(1);
    std::uint32_t value = 0;
    auto [end, ec] = std::from_chars(word.data(), word.data() + word.size(), value);
    if (word.empty() || ec != std::errc() || end != word.data() + word.size()) return std::nullopt;
    return value;
}

// The last element is the word being built, and white space starts a new one only when that word
// is not empty. So "  add   #4 " gives "add" and "#4", and a blank line gives no words once the
// final empty one is dropped.
std::vector<std::string> split(std::string_view line) {
    std::vector<std::string> words(1);
    text::for_each_char(line, [&](char32_t c, std::string_view bytes) {
        if (!text::is_white_space(c)) {
            words.back() += bytes;
        } else if (!words.back().empty()) {
            words.emplace_back();
        }
    });
    if (words.back().empty()) words.pop_back();
    return words;
}

std::vector<std::string> status(const WhitelistState& state) {
    std::vector<std::string> lines{state.invitations_on ? "Whitelist on." : "Whitelist off."};
    if (auto warned = whitelist::warning(state)) lines.push_back(std::move(*warned));
    return lines;
}

// The number is shown with its "r" because target_of takes it back in that form.
std::string refusal_line(const Row& row) {
    std::uint64_t of_day = row.unix % 86400;
    char time[16];
    std::snprintf(time, sizeof time, "%02u:%02u:%02u", static_cast<unsigned>(of_day / 3600),
                  static_cast<unsigned>(of_day / 60 % 60), static_cast<unsigned>(of_day % 60));
    return "r" + std::to_string(row.number) + ": " + row.name + " (" + record_list::date_of(row.unix) + " " + time + " UTC)";
}

// Paging goes by row number, not by position, so a removal between two pages does not shift the
// next one. With rows 1 to 7 and after at 0, it lists 1 to 5 and, on meeting the sixth, adds
// "More: whitelist 5"; with exactly five rows there is no such line.
std::vector<std::string> invitation_page(const RecordsFile& list, std::uint32_t after) {
    std::vector<std::string> lines;
    std::size_t shown = 0;
    std::uint32_t last_shown = 0;
    for (const Row& row : list.records.rows) {
        if (row.number <= after) continue;
        if (shown == 5) {
            lines.push_back("More: whitelist " + std::to_string(last_shown));
            return lines;
        }
        lines.push_back("Invitation " + std::to_string(row.number) + ": " + row.name);
        ++shown;
        last_shown = row.number;
    }
    if (shown == 0) lines.emplace_back("No invitations to show.");
    return lines;
}

// The copy a change works on has its own known bytes, so that a failed save
// leaves the live record's as they were.
WhitelistState copy_of(const WhitelistState& live) {
    WhitelistState copy = live;
    // The plain copy still shares the live pointer, so it is replaced. The new record's written
    // count starts at 0, so record_list::save cannot skip this copy as an old one.
    copy.invitations.known = std::make_shared<KnownBytes>();
    // A save of a list sharing this record works on the bytes under the same lock, so they are
    // copied while holding it.
    std::lock_guard hold(live.invitations.known->lock);
    copy.invitations.known->bytes = live.invitations.known->bytes;
    return copy;
}

struct Target {
    std::string key;
    std::string name;
};

// The three forms cannot be confused, since neither "r" nor "#" is a hex digit. A bare key brings
// no name and becomes "Unnamed"; "r12" is looked up among the refusals still kept, and "#4" among
// the players given.
std::optional<Target> target_of(const Whitelist& whitelist, std::string_view word,
                                std::span<const CurrentPlayer> players) {
    if (std::optional<std::string> key = record_list::lower_key(word)) return Target{std::move(*key), "Unnamed"};
    if (word.starts_with('r')) {
        std::optional<std::uint32_t> number = number_of(word.substr(1));
        if (!number) return std::nullopt;
        for (const Row& row : whitelist.refused.records.rows) {
            if (row.number == *number) return Target{row.key, row.name};
        }
        return std::nullopt;
    }
    if (word.starts_with('#')) {
        std::optional<std::uint32_t> number = number_of(word.substr(1));
        if (!number) return std::nullopt;
        if (std::optional<CurrentPlayer> player = find_player(players, *number)) {
            return Target{text::lower_ascii(player->key), player->name};
        }
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> warning(const WhitelistState& state) {
    // This case comes first because here the list is in force but admits nobody. The second
    // warning is reached only when the switch is known to be off.
    if (state.uncertain || (state.invitations.unreadable && state.invitations_on)) {
        return "WARNING: Cannot read invitations or their setting. Only admins can join. Repair and restart.";
    }
    if (state.invitations.unreadable) return "WARNING: Invitations unreadable. Whitelist off. Repair and restart.";
    return std::nullopt;
}

Whitelist load(const fs::path& ban_list_path) {
    Whitelist whitelist;
    WhitelistState& state = whitelist.state;
    fs::path folder = ban_list_path.parent_path();
    state.enabled_path = folder / "whitelist-enabled.json";
    state.invitations = record_list::load(folder / "whitelist.json");
    // A list loaded from a file keeps its bytes, so a readable list without bytes had no file.
    bool list_missing = !state.invitations.unreadable && !state.invitations.known->bytes;

    auto enabled = json_file::read(state.enabled_path);
    if (enabled && is(*enabled, kOn)) {
        state.invitations_on = true;
        state.enabled_known = *enabled;
        // On without a usable list leaves no way to tell who was invited. Marking it unreadable
        // keeps it from passing for an empty list that a command could edit and save.
        if (list_missing || state.invitations.unreadable) mark_unusable(state.invitations);
    } else if (enabled && is(*enabled, kOff)) {
        // Off is accepted even beside an unreadable list: joining stays open, but command will
        // then change nothing.
        state.enabled_known = *enabled;
    } else if (enabled && !*enabled && list_missing) {
        // Neither file: invitations were never switched on.
    } else {
        // Missing beside a list, unreadable, or anything but the two words.
        state.invitations_on = true;
        // This makes check pass over the list even when it was read well, and makes command answer
        // without starting a change.
        state.uncertain = true;
        if (list_missing) mark_unusable(state.invitations);
    }
    return whitelist;
}

std::optional<std::string> check(Whitelist& whitelist, const RecordsFile& bans, std::string_view key,
                                 std::string_view name, bool is_admin, const Clock& clock) {
    // Bans come before the admin flag, so a banned admin is refused too.
    if (auto banned = bans::check(bans, key)) return banned;
    if (is_admin) return std::nullopt;
    const WhitelistState& state = whitelist.state;
    // A pending switch to on already counts, so nobody uninvited gets in while it is being saved.
    // A pending switch to off does not open the server early, because invitations_on stays true
    // until finish.
    if (!state.invitations_on && whitelist.pending != true) return std::nullopt;
    std::string lowered = text::lower_ascii(key);
    if (!state.uncertain && !state.invitations.unreadable && holds_key(state.invitations, lowered)) {
        return std::nullopt;
    }
    using std::chrono::seconds;
    const Clock::time_point now = clock.now();
    // The three seconds are shared by all players, so a burst of attempts cannot push out the kept
    // refusals at once. The time moves only when a row was added, so an attempt with a key already
    // noted does not delay the next.
    if (!whitelist.last_refusal || now - *whitelist.last_refusal >= seconds(3)) {
        if (record_list::add(whitelist.refused, lowered, name, "", "refused", clock.unix_seconds())) {
            whitelist.last_refusal = now;
            auto& rows = whitelist.refused.records.rows;
            // Rows arrive one at a time, so dropping the oldest is enough to stay at the limit. A
            // key dropped here can be noted again under a new number.
            if (rows.size() > kKeptRefusals) rows.erase(rows.begin());
        }
    }
    return "This server is for invited players only.";
}

Reply command(Whitelist& whitelist, std::string_view line, std::span<const CurrentPlayer> players, const Clock& clock) {
    const WhitelistState& live = whitelist.state;
    std::vector<std::string> words = split(line);
    Reply reply{status(live), std::nullopt, {}};

    // Answered before the checks below, so refusals can be listed even when the invitations are
    // unreadable or a save is under way.
    if (words.size() == 1 && words[0] == "refused") {
        const auto& rows = whitelist.refused.records.rows;
        for (auto it = rows.rbegin(); it != rows.rend(); ++it)
            reply.lines.push_back(refusal_line(*it));
        if (rows.empty()) reply.lines.emplace_back("No recent refusals.");
        return reply;
    }
    // Only one change may be in flight, since finish clears pending without knowing which change
    // it belonged to.
    if (live.uncertain || live.invitations.unreadable || whitelist.pending) return reply;
    if (words.empty() || (words.size() == 1 && number_of(words[0]))) {
        std::uint32_t after = words.empty() ? 0 : *number_of(words[0]);
        auto page = invitation_page(live.invitations, after);
        reply.lines.insert(reply.lines.end(), page.begin(), page.end());
        return reply;
    }

    // Answers without the status lines and without a change: pending stays unset and the edited
    // copy is dropped, so the live list is untouched.
    auto only = [](std::string text) { return Reply{{std::move(text)}, std::nullopt, {}}; };
    WhitelistState copy = copy_of(live);
    Change edit;
    std::string answer;
    const std::string& verb = words[0];
    if (words.size() == 1 && verb == "on") {
        if (live.invitations_on) return reply;
        std::size_t added = 0;
        for (const CurrentPlayer& player : players) {
            std::string key = text::lower_ascii(player.key);
            // Looking in the growing copy, not the live list, means two connected players with the
            // same key are added once.
            if (proto::is_guest_key(key) || holds_key(copy.invitations, key)) continue;
            if (!record_list::add(copy.invitations, key, player.name, "", "invited", clock.unix_seconds()))
                return only("No more invitation numbers.");
            ++added;
        }
        // Set even when nobody was added, so that save writes the list file. Without it, a first
        // "on" with no players would leave "true" beside no list, which load marks unusable.
        copy.invitations.unsaved = true;
        copy.invitations_on = true;
        edit.on = true;
        // New numbers start after the live last, which picks out the added rows: if it was 7 and
        // two players were added, these are 8 and 9.
        for (const Row& row : copy.invitations.records.rows)
            if (row.number > live.invitations.records.last) edit.added.push_back(row);
        answer = "Whitelist on. Added " + std::to_string(added) + " current players.";
    } else if (words.size() == 1 && verb == "off") {
        if (!live.invitations_on) return reply;
        copy.invitations_on = false;
        edit.on = false;
        answer = "Whitelist off.";
    } else if (words.size() == 2 && verb == "remove") {
        // No row has number 0, so a word that is not a number ends in "No such invitation."
        std::uint32_t number = number_of(words[1]).value_or(0);
        std::string key;
        for (const Row& row : copy.invitations.records.rows) {
            // The key is copied before the removal, because key_connected needs it after the row
            // is gone.
            if (row.number == number) key = row.key;
        }
        if (!record_list::remove(copy.invitations, number)) return only("No such invitation.");
        edit.removed = number;
        answer = "Removed invitation " + std::to_string(number) + ".";
        if (key_connected(players, key)) answer += " They stay until they leave.";
    } else if (words.size() >= 2 && verb == "add") {
        std::optional<Target> target = target_of(whitelist, words[1], players);
        if (!target) return only("Check the player, refusal number or key.");
        // Further words replace the name found with the target, joined by single spaces: "add r3
        // blue   team" stores "blue team".
        if (words.size() > 2) {
            target->name.clear();
            for (std::size_t i = 2; i < words.size(); ++i)
                target->name += (i > 2 ? " " : "") + words[i];
        }
        std::optional<std::uint32_t> number =
            record_list::add(copy.invitations, target->key, target->name, "", "invited", clock.unix_seconds());
        if (!number) return only("Already invited or list full.");
        // add has just appended this row, so the edit carries the number and the cleaned name
        // exactly as the copy holds them.
        edit.added.push_back(copy.invitations.records.rows.back());
        answer = "Added invitation " + std::to_string(*number) + ".";
    } else {
        return only("Use whitelist [on|off|add #id/key/rnumber [name]|remove number|refused].");
    }
    // Holds the switch's coming value, which check reads, and not merely that a save is under way.
    // finish must follow even when the save fails, or later changes stay blocked.
    whitelist.pending = copy.invitations_on;
    return Reply{{std::move(answer)}, std::move(copy), std::move(edit)};
}

Result<void> save(WhitelistState& next) {
    std::string_view content = next.invitations_on ? kOn : kOff;
    auto current = json_file::read(next.enabled_path);
    if (!current) return Err{std::move(current).error()};
    // Compared before the first write, so a setting changed from outside leaves both files as they
    // were.
    if (*current != next.enabled_known) {
        return Err{next.enabled_path.string() + ": changed by somebody else since it was read"};
    }
    if (!*current) {
        // The list must never be on disk without a setting beside it that keeps it off.
        if (auto written = json_file::save(next.enabled_path, next.enabled_known, bytes_of(kOff)); !written) {
            return written;
        }
    }
    // The list goes before the switch, so if this write fails when turning on, the setting on disk
    // is not yet "true".
    if (next.invitations.unsaved) {
        if (auto written = record_list::save(next.invitations); !written) return written;
        next.invitations.unsaved = false;
    }
    // Adding or removing an invitation leaves the switch alone, so the setting is not rewritten
    // for it.
    if (!is(next.enabled_known, content)) {
        if (auto written = json_file::save(next.enabled_path, next.enabled_known, bytes_of(content)); !written) {
            return written;
        }
    }
    return {};
}

std::string finish(Whitelist& whitelist, std::optional<WhitelistState> saved, const Change& edit, std::string reply) {
    // Cleared before the result is looked at, so a failed save does not block the next command.
    whitelist.pending.reset();
    if (!saved) return "Could not save invitations. Previous rules still apply here. Check storage and restart.";
    WhitelistState& live = whitelist.state;
    RecordsFile& list = live.invitations;
    if (edit.on) live.invitations_on = *edit.on;
    for (const Row& row : edit.added) {
        // A second row with the same key or number would make the saved file fail the checks at
        // its next load, so such a row is skipped.
        bool taken = std::any_of(list.records.rows.begin(), list.records.rows.end(),
                                 [&](const Row& r) { return r.key == row.key || r.number == row.number; });
        if (!taken) list.records.rows.push_back(row);
    }
    if (edit.removed) std::erase_if(list.records.rows, [&](const Row& row) { return row.number == *edit.removed; });
    // The files now hold what the copy held; the live list is unsaved only when
    // it differs from that.
    list.records.last = std::max(list.records.last, saved->invitations.records.last);
    // Taking the larger count keeps it from going back when the live list changed during the save.
    list.changes = std::max(list.changes, saved->invitations.changes);
    list.unsaved = list.records != saved->invitations.records;
    // Taking over the copy's record brings its remembered bytes and written count, so the next
    // save compares the file with what this one wrote.
    list.known = saved->invitations.known;
    live.enabled_known = std::move(saved->enabled_known);
    return reply;
}

// Each player's key is lowered but the argument is not, so an upper-case one would find nobody.
// The early return keeps an empty key from matching a player without one.
bool key_connected(std::span<const CurrentPlayer> players, std::string_view key) {
    if (key.empty() || proto::is_guest_key(key)) return false;
    for (const CurrentPlayer& player : players) {
        if (!proto::is_guest_key(player.key) && text::lower_ascii(player.key) == key) return true;
    }
    return false;
}

// A guest with the number is passed over and the search goes on. The player is returned as a copy,
// so it does not depend on the span afterwards.
std::optional<CurrentPlayer> find_player(std::span<const CurrentPlayer> players, std::uint32_t number) {
    for (const CurrentPlayer& player : players) {
        if (player.number == number && !proto::is_guest_key(player.key)) return player;
    }
    return std::nullopt;
}

}  // namespace norv_net::server::whitelist
