#pragma once

// What a listed server sends the list site: its listing payload or its gone
// notice, signed with the listing's key and wrapped in the heartbeat envelope.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.hpp"
#include "proto/listing.hpp"
#include "security/identity.hpp"

namespace tavo::site {

// The site refuses larger envelopes; names are cut to stay within it.
inline constexpr std::size_t kMaxEnvelope = 32768;
// At most this many names go into a payload.
inline constexpr std::size_t kMaxListedNames = 256;

// {"payload":"<payload as a JSON string>","sig":"<128 hex digits>"}
std::string envelope(std::string_view payload, std::string_view signature_hex);

// The signed envelope of the listing at `time` (seconds since 1970), the
// last names cut until it fits in kMaxEnvelope, signed anew after every
// cut. Fails only on a text that is not UTF-8.
norv_net::NetResult<std::string> write_listing(const norv_net::IdentityKey& key,
                                               const norv_net::proto::ListingInfo& info, std::uint64_t time);

// The signed envelope saying the listing is gone.
std::string write_gone(const norv_net::IdentityKey& key, std::uint64_t time);

}  // namespace tavo::site
