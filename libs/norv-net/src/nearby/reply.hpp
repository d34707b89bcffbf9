#pragma once

// The LAN answer: one datagram per listing, at most 1,200 bytes, made once
// per listing change and sent as it is to every probe that asks for it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "base/bytes.hpp"
#include "base/result.hpp"
#include "proto/listing.hpp"
#include "server/nearby_names.hpp"

namespace norv_net::nearby {

inline constexpr std::string_view kProbePrefix = "tavo-near?1 ";
inline constexpr std::string_view kReplyPrefix = "tavo-near!1 ";
inline constexpr std::size_t kReplySize = 1200;
// The LAN ports; a responder takes the first it can bind, a probe asks them all.
inline constexpr std::uint16_t kFirstPort = 30111;
inline constexpr std::uint16_t kLastPort = 30118;

// The values of one LAN entry. "player_count" is written when `shown` is more
// than the names given; "description" when it is not empty.
struct Entry {
    std::string_view name;
    std::string_view description;
    std::span<const std::string> tags;
    std::uint16_t port = 0;
    std::span<const std::string> players;
    std::uint32_t shown = 0;
    std::uint32_t max_players = 0;
    std::string_view fingerprint;
    std::uint32_t version = 0;
    std::string_view key;
};

// Writes the entry after the reply prefix that the buffer's first 12 bytes
// hold; gives the length of prefix and entry, or a refusal when they do not fit.
Result<std::size_t> write_entry(const Entry& entry, std::span<std::byte, kReplySize> buffer);

// The reply of one listing for a server on `port`, signed by `key` (64 hex
// digits), paired with the listing's fingerprint: with every name and the
// description when they fit, else without the description, else with as many
// of the first names as fit. Nothing when not even the bare entry fits.
std::optional<server::NearbyReply> reply(std::uint16_t port, const proto::ListingInfo& listing, std::string_view key);

// The entry of a reply datagram, when it is one: the reply prefix, then one
// listing entry as valid UTF-8.
std::optional<proto::Listed> read_reply(ByteView datagram);

}  // namespace norv_net::nearby
