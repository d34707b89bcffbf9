/*
 * Works out the player count a listing shows, and parses listing texts through the generic record
 * reader.
 */
#include "proto/listing.hpp"

#include <algorithm>

#include "proto/listing_desc.hpp"

namespace norv_net::proto {

std::uint32_t advertised_count(std::size_t names, std::optional<std::uint32_t> player_count,
                               std::uint32_t max_players) {
    // Stays in 64 bits until capped, so the cast loses nothing: 5 names, total 40 and maximum 32
    // give 32.
    std::uint64_t count = names;
    if (player_count) count = std::max<std::uint64_t>(count, std::min(*player_count, max_players));
    return static_cast<std::uint32_t>(std::min<std::uint64_t>(count, max_players));
}

Result<Listed> parse_listed(std::string_view text) { return read_record_text<Listed>(text); }

Result<ServerList> parse_server_list(std::string_view text) { return read_record_text<ServerList>(text); }

}  // namespace norv_net::proto
