/*
 * Looks keys up in the ban list and prints the list in pages of five. Both functions only read the
 * RecordsFile they are given.
 */
#include "server/records/bans.hpp"

#include "base/text.hpp"

namespace norv_net::server::bans {

namespace fs = std::filesystem;

using record_list::date_of;

fs::path path_for(const fs::path& settings_path) { return settings_path.parent_path() / "bans.json"; }

std::optional<std::string> check(const RecordsFile& list, std::string_view key) {
    // Only the argument is lowered, so rows must hold their keys in lower case to match.
    std::string lowered = text::lower_ascii(key);
    for (const Row& row : list.records.rows) {
        if (row.key == lowered) return "Banned: " + row.reason;
    }
    return std::nullopt;
}

std::vector<std::string> list(const RecordsFile& list, std::uint32_t after) {
    std::vector<std::string> lines;
    if (list.unreadable) {
        lines.emplace_back(kUnreadable);
    } else if (list.unsaved) {
        lines.emplace_back("WARNING: Unsaved changes last only until restart.");
    }
    std::size_t shown = 0;
    std::uint32_t last_shown = 0;
    for (const Row& row : list.records.rows) {
        if (row.number <= after) continue;
        // Reached only when a sixth row exists. With bans 1 to 7 and `after` 0, the page shows 1
        // to 5 and ends with "bans 5"; passing 5 then shows 6 and 7. This relies on rows standing
        // in ascending number order.
        if (shown == 5) {
            lines.push_back("There are more: bans " + std::to_string(last_shown));
            return lines;
        }
        lines.push_back("Ban " + std::to_string(row.number) + ": " + row.name + ", on " + date_of(row.unix) + " by " +
                        row.by + ": " + row.reason);
        ++shown;
        last_shown = row.number;
    }
    if (shown == 0) lines.emplace_back(after == 0 ? "Nobody is banned." : "No more bans.");
    return lines;
}

}  // namespace norv_net::server::bans
