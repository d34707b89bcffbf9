/*
 * Checks signed passes that tie an account to a player's key. A pass is a JSON text and a
 * signature over its exact bytes; check_pass takes it with the player's key, the trusted issuers
 * and the time, and gives the parsed data or one PassFailure. The tests sign with freshly
 * generated keys, so the signature check really runs. Reading the account, preparing the trusted
 * keys and checking account ids are tested on their own.
 */
#include "server/records/fluxer.hpp"

#include <gtest/gtest.h>

#include "security/identity.hpp"

namespace norv_net {
namespace {

using fluxer::PassFailure;

// A fixed time in seconds, passed to check_pass, so no result depends on the real clock.
constexpr std::uint64_t kNow = 1'800'000'000;

// ASCII letters alone change, which is enough for hex keys. The argument is a copy, so the
// caller's text stays as it was.
std::string upper(std::string text) {
    for (char& c : text) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

std::string lower(std::string text) {
    for (char& c : text) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The issuer and second_issuer become trusted, the stranger does not, and the player is the one a
// pass is made out to. Members are initialized in the order they are declared, so the hex texts
// must stay below the keys they are made from.
struct Keys {
    IdentityKey issuer = *identity::generate();
    IdentityKey second_issuer = *identity::generate();
    IdentityKey stranger = *identity::generate();
    IdentityKey player = *identity::generate();
    std::string issuer_hex = identity::public_hex(issuer);
    std::string player_hex = identity::public_hex(player);
};

// Built by hand rather than by an encoder, so the signed bytes are known exactly. The extra text
// goes in before the closing brace and must bring its own leading comma.
std::string data_for(const std::string& issuer, const std::string& key, std::uint64_t issued, std::uint64_t expires,
                     const std::string& extra = "") {
    return R"({"v":1,"account":{"id":"1234","username":"ann","global_name":null},"key":")" + key + R"(","issuer":")" +
           issuer + R"(","issued":)" + std::to_string(issued) + R"(,"expires":)" + std::to_string(expires) + extra +
           "}";
}

TEST(FluxerPass, ChecksInOrderWithRealSignatures) {
    Keys k;
    // The issuer is given in capitals while the passes name it in small letters; it matches
    // because trusted_keys lowers its entries.
    const std::vector<std::string> trusted =
        fluxer::trusted_keys(std::vector<std::string>{upper(k.issuer_hex), identity::public_hex(k.second_issuer)});
    const std::string good = data_for(k.issuer_hex, k.player_hex, kNow - 10, kNow + 3600);
    auto signed_by = [](const IdentityKey& key, const std::string& data) {
        return identity::sign_hex(key, bytes_of(data));
    };

    struct Case {
        const char* what;
        std::string data, signature;
        std::optional<PassFailure> failure;  // none: good
    };
    // Equal to good as it stands; the case using it signs it with a space in front, which is
    // enough to spoil the signature.
    const std::string respaced = data_for(k.issuer_hex, k.player_hex, kNow - 10, kNow + 3600);
    const std::string tampered = data_for(k.issuer_hex, k.player_hex, kNow - 10, kNow + 7200);
    const std::string untrusted = data_for(identity::public_hex(k.stranger), k.player_hex, kNow, kNow + 60);
    const std::string other_key = data_for(k.issuer_hex, std::string(64, 'a'), kNow, kNow + 60);
    // A pass ends at its expiry second: expiring at kNow is too late, while kNow + 1 below still
    // passes.
    const std::string expired = data_for(k.issuer_hex, k.player_hex, kNow - 60, kNow);
    const std::string last_second = data_for(k.issuer_hex, k.player_hex, kNow - 60, kNow + 1);
    // An issue time may lie up to 300 seconds ahead of the server's clock; 301 is refused.
    const std::string future_ok = data_for(k.issuer_hex, k.player_hex, kNow + 300, kNow + 900);
    const std::string future = data_for(k.issuer_hex, k.player_hex, kNow + 301, kNow + 900);
    const std::string key_upper = data_for(upper(k.issuer_hex), upper(k.player_hex), kNow, kNow + 60);
    const std::string extras = data_for(k.issuer_hex, k.player_hex, kNow, kNow + 60, R"(,"x":[{"y":null}])");
    // Written out because data_for puts in version 1. The wide time span keeps the pass in time,
    // so the version alone can refuse it.
    const std::string v2 = R"({"v":2,"account":{"id":"1","username":"a"},"key":")" + k.player_hex + R"(","issuer":")" +
                           k.issuer_hex + R"(","issued":1,"expires":9999999999})";
    const std::string no_v = R"({"account":{"id":"1","username":"a"},"key":")" + k.player_hex + R"(","issuer":")" +
                             k.issuer_hex + R"(","issued":1,"expires":9999999999})";
    // A repeated key makes the pass unreadable, so there is no question which of the two issuers
    // counts.
    const std::string twice = data_for(k.issuer_hex, k.player_hex, kNow, kNow + 60, R"(,"issuer":"x")");
    // The same fields by position, without names: version, account, key, issuer, issued, expires.
    const std::string array_form = R"([1,["1","ann"],")" + k.player_hex + R"(",")" + k.issuer_hex + R"(",)" +
                                   std::to_string(kNow) + "," + std::to_string(kNow + 60) + "]";
    std::string at_limit = data_for(k.issuer_hex, k.player_hex, kNow, kNow + 60);
    // JSON allows spaces before the closing brace, so padding there reaches the size limit exactly
    // without changing the meaning. The next text swaps the last byte for a space and a brace, one
    // byte more.
    at_limit.insert(at_limit.size() - 1, std::string(fluxer::kMaxDataBytes - at_limit.size(), ' '));
    const std::string over_limit = at_limit.substr(0, at_limit.size() - 1) + " }";

    // Except where the signature itself is tested, the refused passes are properly signed, so the
    // failure comes from the field the case names.
    const Case cases[] = {
        {"good", good, signed_by(k.issuer, good), std::nullopt},
        {"signed over other spacing", good, signed_by(k.issuer, " " + respaced), PassFailure::BadSignature},
        {"a field changed after signing", tampered, signed_by(k.issuer, good), PassFailure::BadSignature},
        {"signed by a trusted key that is not the issuer", good, signed_by(k.second_issuer, good),
         PassFailure::BadSignature},
        {"issuer not trusted", untrusted, signed_by(k.stranger, untrusted), PassFailure::IssuerNotTrusted},
        {"for another key", other_key, signed_by(k.issuer, other_key), PassFailure::OtherKey},
        {"expired at its second", expired, signed_by(k.issuer, expired), PassFailure::OutOfTime},
        {"one second left", last_second, signed_by(k.issuer, last_second), std::nullopt},
        {"issued 300 s ahead", future_ok, signed_by(k.issuer, future_ok), std::nullopt},
        {"issued 301 s ahead", future, signed_by(k.issuer, future), PassFailure::OutOfTime},
        {"keys in capitals", key_upper, signed_by(k.issuer, key_upper), std::nullopt},
        {"extra keys skipped", extras, signed_by(k.issuer, extras), std::nullopt},
        {"array form", array_form, signed_by(k.issuer, array_form), std::nullopt},
        {"version 2", v2, signed_by(k.issuer, v2), PassFailure::Unreadable},
        {"no version", no_v, signed_by(k.issuer, no_v), PassFailure::Unreadable},
        {"issuer given twice", twice, signed_by(k.issuer, twice), PassFailure::Unreadable},
        {"4096 bytes", at_limit, signed_by(k.issuer, at_limit), std::nullopt},
        {"4097 bytes", over_limit, signed_by(k.issuer, over_limit), PassFailure::Unreadable},
        {"not JSON", "{", signed_by(k.issuer, "{"), PassFailure::Unreadable},
        {"signature not hex", good, "zz", PassFailure::BadSignature},
    };
    ASSERT_EQ(at_limit.size(), fluxer::kMaxDataBytes);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        auto got = fluxer::check_pass(proto::Pass{c.data, c.signature}, k.player_hex, trusted, kNow);
        ASSERT_EQ(got.ok(), !c.failure.has_value());
        if (c.failure) {
            EXPECT_EQ(got.error(), *c.failure);
        } else {
            // The key may come back in the letter case of the pass, as in "keys in capitals", so
            // it is lowered before comparing.
            EXPECT_EQ(lower(got->key), k.player_hex);
        }
    }
}

TEST(FluxerPass, ReadsTheAccount) {
    struct Case {
        std::string account;
        std::optional<fluxer::Account> read;
    };
    // The id and username are required and must be texts; the other two may be null or left out.
    // The array form may stop early, but not before the username.
    const Case cases[] = {
        {R"({"id":"7","username":"ann","global_name":"Ann","avatar":"abc"})",
         fluxer::Account{"7", "ann", "Ann", "abc"}},
        {R"({"id":"7","username":"ann","global_name":null})", fluxer::Account{"7", "ann", std::nullopt, std::nullopt}},
        {R"({"username":"ann","id":"7","other":1})", fluxer::Account{"7", "ann", std::nullopt, std::nullopt}},
        {R"(["7","ann"])", fluxer::Account{"7", "ann", std::nullopt, std::nullopt}},
        {R"(["7","ann",null,"x"])", fluxer::Account{"7", "ann", std::nullopt, "x"}},
        {R"(["7"])", std::nullopt},
        {R"({"id":7,"username":"ann"})", std::nullopt},
        {R"({"id":"7"})", std::nullopt},
        {R"({"id":"7","id":"8","username":"ann"})", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        // Parsing judges the form alone: a key of "k" and an expiry of 2 are accepted here, and
        // check_pass is what refuses them.
        std::string text = R"({"v":1,"account":)" + c.account + R"(,"key":"k","issuer":"i","issued":1,"expires":2})";
        auto got = fluxer::parse_pass_data(text);
        ASSERT_EQ(got.ok(), c.read.has_value());
        if (c.read) {
            EXPECT_EQ(got->account, *c.read);
        }
    }
}

TEST(FluxerPass, TrustedKeysAndAccountIds) {
    // Entries that differ in letter case become one, at the place of the first. "not hex" stays,
    // so the list is not checked for valid keys here.
    EXPECT_EQ(fluxer::trusted_keys(std::vector<std::string>{"ABcd", "abCD", "ef", "not hex"}),
              (std::vector<std::string>{"abcd", "ef", "not hex"}));
    struct Case {
        std::string id;
        bool ok;
    };
    // An id is 1 to 32 decimal digits; a sign or a letter is refused.
    const Case cases[] = {
        {"1", true},  {std::string(32, '9'), true}, {std::string(33, '9'), false}, {"", false}, {"12a", false},
        {"-1", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(fluxer::is_account_id(c.id), c.ok);
    }
}

}  // namespace
}  // namespace norv_net
