/*
 * Runs forward_state over sinks that record what they are handed, then compares the payloads by
 * pointer as well as by content. Pointer equality shows that receivers of the full form share one
 * buffer; expanding the compact payload shows that it carries the same bytes. The key pushed
 * beside each payload tells the state kind and the player.
 */
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "codec/compact_state.hpp"
#include "server/relay/forward.hpp"

namespace norv_net::server::relay {
namespace {

struct RecordingSink : outbox::Sink {
    std::vector<std::pair<outbox::OutKey, outbox::Payload>> pushed;
    void push(const outbox::OutKey& key, outbox::Payload payload) override { pushed.emplace_back(key, payload); }
};

proto::StateFields sample_state() {
    proto::StateFields s;
    s.seq = 5;
    s.pos = {1, 2, 3};
    s.vital = 200;
    s.flags = 3;
    return s;
}

TEST(ForwardState, OneEncodingAndOneCompressionForThreeReceivers) {
    auto a = std::make_shared<RecordingSink>();
    auto b = std::make_shared<RecordingSink>();
    auto c = std::make_shared<RecordingSink>();
    // The flag asks for the compact form: a and c take the full bytes, b the compact ones. The
    // receivers hold raw pointers, so the sinks must outlive the call.
    Receiver receivers[] = {{a.get(), false}, {b.get(), true}, {c.get(), false}};
    forward_state(receivers, 7, sample_state(), StateKind::Object);

    ASSERT_EQ(a->pushed.size(), 1u);
    ASSERT_EQ(b->pushed.size(), 1u);
    ASSERT_EQ(c->pushed.size(), 1u);
    const auto& full = a->pushed[0].second;
    EXPECT_EQ(full.get(), c->pushed[0].second.get());  // the same bytes, not a copy
    EXPECT_NE(full.get(), b->pushed[0].second.get());

    auto decoded = proto::StateSample::decode(*full);
    ASSERT_TRUE(decoded);
    auto* object = std::get_if<proto::StateSample::Object>(&decoded->value);
    ASSERT_TRUE(object);
    EXPECT_EQ(object->id, 7u);
    EXPECT_EQ(std::to_integer<int>((*b->pushed[0].second)[0]), 0x83);
    EXPECT_EQ(compact_state::expand(*b->pushed[0].second), *full);

    auto key = std::get<outbox::StateKey>(a->pushed[0].first);
    EXPECT_EQ(key.kind, 1u);
    EXPECT_EQ(key.player, 7u);
    EXPECT_EQ(key.flags, 3);
}

TEST(ForwardState, WithoutCompactReceiversNothingIsCompressed) {
    auto a = std::make_shared<RecordingSink>();
    Receiver receivers[] = {{a.get(), false}};
    // Player states take kind 0 in the key, where the object state above took 1.
    forward_state(receivers, 3, sample_state(), StateKind::Player);
    ASSERT_EQ(a->pushed.size(), 1u);
    EXPECT_EQ(std::to_integer<int>((*a->pushed[0].second)[0]), 1);
    EXPECT_EQ(std::get<outbox::StateKey>(a->pushed[0].first).kind, 0u);
}

}  // namespace
}  // namespace norv_net::server::relay
