#pragma once

// A server's listing as the list site's heartbeat and the LAN answers carry
// it, and one entry of the list as the site and a LAN reply give it back.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.hpp"

namespace norv_net::proto {

// The fields of one listing as its publisher gives them.
struct ListingInfo {
    std::string name;
    std::string description;
    std::vector<std::string> tags;
    std::optional<std::string> address;  // host and port joined by a colon
    std::uint16_t port = 0;
    std::vector<std::string> players;
    // A total the publisher knows beyond the names given.
    std::optional<std::uint32_t> player_count;
    std::uint32_t max_players = 0;
    std::string fingerprint;
    std::uint32_t version = 0;

    bool operator==(const ListingInfo&) const = default;
};

// The player count a listing advertises for `names` names: with a known
// total the larger of the names and that total (itself at most
// `max_players`), without one the names; never above `max_players`.
std::uint32_t advertised_count(std::size_t names, std::optional<std::uint32_t> player_count,
                               std::uint32_t max_players);

// An entry carries the listing's fields beside its own keys.
struct Listed : ListingInfo {
    std::string key;
    std::string join;  // what a game joins the server with
    std::uint64_t seen = 0;

    bool operator==(const Listed&) const = default;
};

struct ServerList {
    std::vector<Listed> servers;

    bool operator==(const ServerList&) const = default;
};

// One whole document each; keys neither knows are skipped.
Result<Listed> parse_listed(std::string_view text);
Result<ServerList> parse_server_list(std::string_view text);

}  // namespace norv_net::proto
