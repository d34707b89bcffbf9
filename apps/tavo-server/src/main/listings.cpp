/*
 * Builds the listings that tell players about the server. `planned_fields` makes the base fields
 * once the port is known, `split_listings_by_mode` turns them into one listing or two, and
 * `with_players` fills in the names when a listing is wanted. The shared data is const, so the
 * player names go into a copy.
 */
#include "main/listings.hpp"

#include <algorithm>
#include <limits>

#include "base/text.hpp"
#include "server/players.hpp"

namespace tavo::main {

namespace proto = norv_net::proto;

namespace {

constexpr std::size_t kListedNameChars = 45;

std::string address_text(const PublicAddress& address, std::uint16_t port) {
    // A colon in the host marks an IPv6 address, which needs brackets to keep its colons apart
    // from the port's: "::1" with 4433 gives "[::1]:4433".
    const bool v6 = address.host.find(':') != std::string::npos;
    return (v6 ? "[" + address.host + "]" : address.host) + ":" + std::to_string(port);
}

}  // namespace

proto::ListingInfo planned_fields(const ListingPlan& plan, std::string fingerprint, std::uint16_t port) {
    proto::ListingInfo fields;
    fields.name = plan.name;
    fields.description = plan.description;
    fields.tags = plan.tags;
    // Settled before the address, which repeats this port.
    fields.port = plan.port != 0 ? plan.port : port;
    if (plan.address) fields.address = address_text(*plan.address, fields.port);
    // A larger number is held at the 32-bit maximum; a bare cast would wrap, turning 4294967296
    // into 0.
    fields.max_players = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(plan.max_players, std::numeric_limits<std::uint32_t>::max()));
    fields.fingerprint = std::move(fingerprint);
    fields.version = plan.protocol;
    return fields;
}

proto::ListingInfo mode_listing(const proto::ListingInfo& configured, std::string_view mode_text,
                                std::string_view mode_tag) {
    // Works on a copy, as the same configured fields serve for both modes.
    proto::ListingInfo fields = configured;
    const std::size_t room = kListedNameChars - norv_net::text::char_count(mode_text);
    fields.name = norv_net::text::first_chars(configured.name, room) + " (" + std::string(mode_text) + ")";
    fields.tags.insert(fields.tags.begin(), std::string(mode_tag));
    return fields;
}

std::vector<Listing> split_listings_by_mode(const norv_net::IdentityKey& key, const proto::ListingInfo& fields,
                                            const std::optional<norv_net::IdentityKey>& story_key) {
    std::vector<Listing> listings;
    // The key decides the split: without one, the single listing keeps the name and tags as
    // configured.
    if (!story_key) {
        listings.push_back({std::make_shared<const ListingData>(ListingData{key, fields}), ListingMode::all});
        return listings;
    }
    listings.push_back({std::make_shared<const ListingData>(ListingData{key, mode_listing(fields, "free roam", "freeroam")}),
                        ListingMode::free_roam});
    listings.push_back(
        {std::make_shared<const ListingData>(ListingData{*story_key, mode_listing(fields, "story mode", "story")}),
         ListingMode::story});
    return listings;
}

std::vector<std::string> players_for_listing(ListingMode mode, const norv_net::server::ServerHandle& handle,
                                             const std::vector<proto::PlayerInfo>& players) {
    std::vector<std::string> names;
    for (const auto& player : players) {
        // A listing of all players needs no mode, so the server is not asked about each one.
        bool shown = mode == ListingMode::all;
        if (!shown) {
            // A player the server no longer finds counts as in free roam.
            const bool story = norv_net::server::player_mode(handle, player.id) == std::optional<std::uint32_t>{1};
            // Shown when the player's side and the listing's side agree. A story player gives
            // true, which equals true for the story listing and differs from false for free roam,
            // so with two listings each player lands in exactly one for a given mode.
            shown = story == (mode == ListingMode::story);
        }
        if (shown) names.push_back(player.name);
    }
    return names;
}

proto::ListingInfo with_players(const Listing& listing, const norv_net::server::ServerHandle& handle) {
    proto::ListingInfo fields = listing.data->fields;
    // The list is fetched anew on each call, so names from an earlier call never linger.
    fields.players = players_for_listing(listing.mode, handle, handle.player_list());
    return fields;
}

}  // namespace tavo::main
