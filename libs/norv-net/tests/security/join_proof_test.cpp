/*
 * Exercises the judging of a join proof, where one signature covers a nonce and an optional second
 * one covers a message tied to a QUIC connection. The first test runs a table of good and
 * malformed hex strings against a hand-made message. The second opens two loopback connections,
 * takes the real message from both ends, and checks that a signature made for one connection or
 * nonce fails on another.
 */
#include "security/join_proof.hpp"

#include <gtest/gtest.h>

#include "security/identity.hpp"
#include "quic_loop.hpp"

namespace norv_net {
namespace {

using identity::ProofCheck;

// The cast to unsigned char is needed because std::toupper is undefined for negative values, which
// a plain char can hold.
std::string upper(std::string s) {
    for (char& c : s)
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

TEST(JoinProof, CheckOutcomes) {
    auto key = identity::generate();
    ASSERT_TRUE(key.ok());
    auto other = identity::generate();
    ASSERT_TRUE(other.ok());
    Bytes nonce(32, std::byte{0x5a});
    identity::ConnectionProofMessage message{};
    message[0] = std::byte{'t'};
    identity::ConnectionProofMessage elsewhere = message;
    // A single changed byte, in a message that is otherwise the same, must be enough to make its
    // signature useless for `message`.
    elsewhere[60] = std::byte{1};

    const std::string pub = identity::public_hex(*key);
    const std::string sig = identity::sign_hex(*key, nonce);
    const std::string bound = identity::sign_hex(*key, message);
    struct Case {
        const char* name;
        std::string key;
        std::string signature;
        std::optional<std::string> connection_signature;
        ProofCheck expected;
    };
    // Each bad row spoils one input. A missing connection signature still proves the key
    // (KeyOnly), but one that is present and empty is Bad, so the two must not be merged. Length
    // rows are off by little: 64 key digits become 63 or 65, 128 signature digits become 127 or
    // 130. The g replaces a digit, so that the length stays right.
    const Case cases[] = {
        {"both good", pub, sig, bound, ProofCheck::Bound},
        {"no connection signature", pub, sig, std::nullopt, ProofCheck::KeyOnly},
        {"upper-case hex", upper(pub), upper(sig), upper(bound), ProofCheck::Bound},
        {"empty connection signature", pub, sig, "", ProofCheck::Bad},
        {"key of 63 digits", pub.substr(1), sig, bound, ProofCheck::Bad},
        {"key of 65 digits", pub + "0", sig, bound, ProofCheck::Bad},
        {"key with a g", "g" + pub.substr(1), sig, bound, ProofCheck::Bad},
        {"signature of 127 digits", pub, sig.substr(1), std::nullopt, ProofCheck::Bad},
        {"another key", identity::public_hex(*other), sig, bound, ProofCheck::Bad},
        {"nonce signed by another key", pub, identity::sign_hex(*other, nonce), std::nullopt, ProofCheck::Bad},
        {"made for another connection", pub, sig, identity::sign_hex(*key, elsewhere), ProofCheck::Bad},
        {"connection signature of 130 digits", pub, sig, bound + "00", ProofCheck::Bad},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Stays empty when the case has no connection signature, which keeps "absent" apart from
        // "empty string". The view borrows from the case, which outlives the call.
        std::optional<std::string_view> cs;
        if (c.connection_signature) cs = *c.connection_signature;
        EXPECT_EQ(identity::check_proof(c.key, nonce, c.signature, cs, message), c.expected);
    }
}

TEST(JoinProof, BindsTheProofToItsConnection) {
    asio::io_context io;
    test_support::LoopPair loop(io);
    auto key = identity::generate();
    ASSERT_TRUE(key.ok());

    test_support::run_until_done(io, [&]() -> asio::awaitable<void> {
        std::vector<quic::Connection> clients, servers;
        for (int i = 0; i < 2; ++i) {
            auto pair = co_await loop.connect();
            EXPECT_TRUE(pair.ok());
            // A coroutine can't use the ASSERT macros, as they expand to a plain return, so
            // failures are recorded with EXPECT and left with co_return.
            if (!pair) co_return;
            clients.push_back(pair->client);
            servers.push_back(pair->server);
        }
        Bytes nonce(32, std::byte{7});
        Bytes other_nonce(32, std::byte{8});
        auto at_client = identity::connection_message(clients[0], nonce);
        auto at_server = identity::connection_message(servers[0], nonce);
        auto on_other = identity::connection_message(clients[1], nonce);
        auto with_other_nonce = identity::connection_message(clients[0], other_nonce);
        EXPECT_TRUE(at_client.ok() && at_server.ok() && on_other.ok() && with_other_nonce.ok());
        if (!at_client || !at_server || !on_other || !with_other_nonce) co_return;
        EXPECT_EQ(*at_client, *at_server);
        // The label is 11 characters and a zero byte. The length 12 is passed explicitly because a
        // view built from the bare literal would stop before that zero. The nonce follows in bytes
        // 12 to 43.
        EXPECT_EQ(text_of(ByteView(*at_client).first(12)), std::string_view("tavo join 1\0", 12));
        EXPECT_EQ(ByteView(*at_client).subspan(12, 32).size(), 32u);
        EXPECT_TRUE(std::equal(nonce.begin(), nonce.end(), at_client->begin() + 12));

        const std::string pub = identity::public_hex(*key);
        const std::string sig = identity::sign_hex(*key, nonce);
        struct Case {
            const char* name;
            const identity::ConnectionProofMessage& signed_message;
            ProofCheck expected;
        };
        const Case cases[] = {
            {"this connection", *at_client, ProofCheck::Bound},
            {"another connection", *on_other, ProofCheck::Bad},
            {"another nonce", *with_other_nonce, ProofCheck::Bad},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            std::string bound = identity::sign_hex(*key, c.signed_message);
            // The client's side signs and the server's own message is the yardstick, so only a
            // signature over identical bytes gives Bound.
            EXPECT_EQ(identity::check_proof(pub, nonce, sig, bound, *at_server), c.expected);
        }

        clients[1].close(0, "bye");
        // Waits until the server's end has seen the close; asking for the message earlier could
        // still find the connection open.
        co_await servers[1].closed();
        auto gone = identity::connection_message(servers[1], nonce);
        EXPECT_FALSE(gone.ok());
        if (!gone) {
            EXPECT_EQ(gone.error().to_string(), "protocol: cannot confirm this connection");
        }
    }());
}

}  // namespace
}  // namespace norv_net
