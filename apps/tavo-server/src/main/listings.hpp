#pragma once

// The server's published listings: one showing every player, or, when story
// mode is listed, a free-roam listing under the server's key and a story-mode
// listing under a key of its own, each showing only the players in its mode.

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "proto/listing.hpp"
#include "proto/records.hpp"
#include "run/inputs.hpp"
#include "security/identity.hpp"
#include "server/handle.hpp"

namespace tavo::main {

enum class ListingMode : std::uint8_t { free_roam = 0, story = 1, all = 2 };

// What the list site's calls take of a listing; shared read-only with the jobs that send it.
struct ListingData {
    norv_net::IdentityKey key;
    norv_net::proto::ListingInfo fields;
};

struct Listing {
    std::shared_ptr<const ListingData> data;
    ListingMode mode = ListingMode::all;
};

// The fields start-up planned, with what only the running server knows: a
// planned port of 0 becomes the port it listens on.
norv_net::proto::ListingInfo planned_fields(const ListingPlan& plan, std::string fingerprint, std::uint16_t port);

// The listing of one mode: "{name} ({mode})", the name cut so that the whole
// stays within 45 characters, and the mode's tag before the others.
norv_net::proto::ListingInfo mode_listing(const norv_net::proto::ListingInfo& configured, std::string_view mode_text,
                                          std::string_view mode_tag);

// One listing of every player without a story key; else free roam, then story mode.
std::vector<Listing> split_listings_by_mode(const norv_net::IdentityKey& key, const norv_net::proto::ListingInfo& fields,
                                            const std::optional<norv_net::IdentityKey>& story_key);

// The names of the players the listing shows, in the order given. Takes the
// state lock once per player in a mode of its own.
std::vector<std::string> players_for_listing(ListingMode mode, const norv_net::server::ServerHandle& handle,
                                             const std::vector<norv_net::proto::PlayerInfo>& players);

// The listing's fields with the players of the moment.
norv_net::proto::ListingInfo with_players(const Listing& listing, const norv_net::server::ServerHandle& handle);

}  // namespace tavo::main
