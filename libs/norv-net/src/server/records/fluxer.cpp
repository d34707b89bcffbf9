/*
 * Reads signed passes and decides whether one vouches for a given player key at a given time. The
 * Desc specialisations tell the record reader how the JSON members map to the structs,
 * parse_pass_data uses them, and check_pass runs its tests on the parsed result. trusted_keys
 * builds a list of issuers in the form check_pass takes. No state is kept between calls, and the
 * current time is an argument.
 */
#include "server/records/fluxer.hpp"

#include <algorithm>

#include "security/identity.hpp"
#include "proto/read.hpp"

namespace norv_net::proto {
// These specialisations must be visible before parse_pass_data uses the reader on PassData, which
// contains an Account.
template <>
struct Desc<fluxer::Account> {
    static constexpr std::string_view name = "Account", what = "struct Account";
    static constexpr std::tuple fields{Field<&fluxer::Account::id>{"id"}, Field<&fluxer::Account::username>{"username"},
                                       Field<&fluxer::Account::global_name>{"global_name", Presence::Defaulted},
                                       Field<&fluxer::Account::avatar>{"avatar", Presence::Defaulted}};
};
template <>
struct Desc<fluxer::PassData> {
    static constexpr std::string_view name = "PassData", what = "struct PassData";
    static constexpr std::tuple fields{
        Field<&fluxer::PassData::v>{"v"},           Field<&fluxer::PassData::account>{"account"},
        Field<&fluxer::PassData::key>{"key"},       Field<&fluxer::PassData::issuer>{"issuer"},
        Field<&fluxer::PassData::issued>{"issued"}, Field<&fluxer::PassData::expires>{"expires"}};
};
}  // namespace norv_net::proto

namespace norv_net::fluxer {

namespace {

// The key with which the public server list signs passes is a build setting:
// a build without one trusts only the issuers the host configures.
constexpr std::string_view kBuiltInIssuer = TAVO_FLUXER_ISSUER;

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool equal_ignoring_case(std::string_view a, std::string_view b) {
    return std::ranges::equal(a, b, [](char x, char y) { return lower(x) == lower(y); });
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::ranges::transform(out, out.begin(), lower);
    return out;
}

}  // namespace

Result<PassData> parse_pass_data(std::string_view text) { return proto::read_record_text<PassData>(text); }

std::vector<std::string> trusted_keys(std::span<const std::string> configured) {
    std::vector<std::string> keys;
    if (!kBuiltInIssuer.empty()) keys.push_back(lowered(kBuiltInIssuer));
    for (const std::string& key : configured) {
        std::string candidate = lowered(key);
        // Keys that differ only in case count as one, so "AB" and "ab" give a single "ab".
        if (std::ranges::none_of(keys, [&](const std::string& k) { return equal_ignoring_case(k, candidate); })) {
            keys.push_back(std::move(candidate));
        }
    }
    return keys;
}

// Tests run in order and the first that fails names the failure, so the signature is verified
// last. At `now` 1000, a pass issued at 1300 is accepted and one issued at 1301 is not; one that
// expires at 1000 is already out of time. The times are unsigned, so `issued > now` must be tested
// before the subtraction.
Result<PassData, PassFailure> check_pass(const proto::Pass& pass_text, std::string_view player_key,
                                         std::span<const std::string> trusted, std::uint64_t now) {
    std::string_view data = pass_text.data;
    // Bounded before any reading.
    if (data.size() > kMaxDataBytes) return Err{PassFailure::Unreadable};
    auto pass = parse_pass_data(data);
    if (!pass || pass->v != 1) return Err{PassFailure::Unreadable};
    // The signature is later verified with the key the pass itself names. This test ties that key
    // to the list; without it, a pass signed with any key of its own would do.
    if (std::ranges::none_of(trusted, [&](const std::string& k) { return equal_ignoring_case(k, pass->issuer); })) {
        return Err{PassFailure::IssuerNotTrusted};
    }
    // Binds the pass to the player presenting it, so that a pass issued for one key cannot be used
    // with another.
    if (!equal_ignoring_case(pass->key, player_key)) return Err{PassFailure::OtherKey};
    // Up to 300 s of clock difference is allowed on the issue time.
    if (now >= pass->expires || (pass->issued > now && pass->issued - now > 300)) return Err{PassFailure::OutOfTime};
    // The signature covers the exact bytes of `data`, never a re-encoding.
    if (!identity::verify_hex(pass->issuer, bytes_of(data), pass_text.signature)) return Err{PassFailure::BadSignature};
    return std::move(*pass);
}

// Limits the id to 1 to 32 ASCII digits. It stays text because 32 digits would not fit a 64-bit
// integer.
bool is_account_id(std::string_view text) {
    return !text.empty() && text.size() <= 32 && std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace norv_net::fluxer
