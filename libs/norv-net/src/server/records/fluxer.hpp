#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "proto/records.hpp"
#include "base/result.hpp"

// Passes of the Fluxer sign-in service: a signed document naming a player's
// Fluxer account and the player's own key.
namespace norv_net::fluxer {

struct Account {
    std::string id;  // decimal digits
    std::string username;
    std::optional<std::string> global_name;
    std::optional<std::string> avatar;

    bool operator==(const Account&) const = default;
};

// What a pass's `data` text holds.
struct PassData {
    std::uint32_t v = 0;
    Account account;
    std::string key;     // the player's Ed25519 public key, hex
    std::string issuer;  // the signer's Ed25519 public key, hex
    std::uint64_t issued = 0;
    std::uint64_t expires = 0;

    bool operator==(const PassData&) const = default;
};

enum class PassFailure { Unreadable, IssuerNotTrusted, OtherKey, OutOfTime, BadSignature };

inline constexpr std::size_t kMaxDataBytes = 4096;

// The built-in issuer (when this build names one), then the configured keys,
// lower-cased, without repeats.
std::vector<std::string> trusted_keys(std::span<const std::string> configured);
// The pass's data when it is readable, from a trusted issuer, for this
// player's key, within its time and signed over the exact bytes of `data`.
Result<PassData, PassFailure> check_pass(const proto::Pass& pass, std::string_view player_key,
                                         std::span<const std::string> trusted, std::uint64_t now);
bool is_account_id(std::string_view text);
Result<PassData> parse_pass_data(std::string_view text);

}  // namespace norv_net::fluxer
