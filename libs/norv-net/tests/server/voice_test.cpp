/*
 * Checks the voice settings: which three distances make a policy, how modes and channels depend on
 * a policy being set, and what a change of policy resets. The settings tests go through the
 * locking helpers on a fixture server, then read the player's fields under the lock to see what
 * was really stored.
 */
#include "server/voice.hpp"

#include <gtest/gtest.h>

#include <limits>

#include "server/access.hpp"
#include "server/server_fixture.hpp"

namespace norv_net::server {
namespace {

using test_support::ServerFixture;

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

using VoiceSettings = ServerFixture;

// Distances must not decrease from whisper to shout, may be equal, and must lie between 1 and 120.
// A NaN makes every ordered comparison false, so it is tried in each place in turn.
TEST(VoiceDistances, CheckDistances) {
    struct Case {
        float whisper, normal, shout;
        bool ok;
    };
    const Case cases[] = {
        {1, 1, 1, true},      {1, 60, 120, true},  {0.5f, 10, 20, false}, {10, 5, 20, false},
        {10, 20, 121, false}, {kNaN, 10, 20, false}, {1, kNaN, 20, false}, {1, 10, kNaN, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.whisper) + " " + std::to_string(c.normal) + " " + std::to_string(c.shout));
        auto policy = voice::check_distances(c.whisper, c.normal, c.shout);
        EXPECT_EQ(policy.has_value(), c.ok);
        if (policy) {
            EXPECT_EQ(*policy, (VoicePolicy{c.whisper, c.normal, c.shout}));
        }
    }
}

// An accepted mode returns its distance from the policy, here 2 for mode 0 and 40 for mode 2.
// Refusals give no value and leave the stored mode alone, which is why it is still 2 at the end.
TEST_F(VoiceSettings, ModesNeedAPolicyAndAModeUpToTwo) {
    add_player(1, 0);
    for (std::uint8_t mode : {0, 1, 2, 3})
        EXPECT_EQ(set_voice_mode(handle, 1, mode), std::nullopt);
    set_voice_policy(handle, VoicePolicy{2, 10, 40});
    EXPECT_EQ(set_voice_mode(handle, 1, 0), 2.0f);
    EXPECT_EQ(set_voice_mode(handle, 1, 2), 40.0f);
    EXPECT_EQ(set_voice_mode(handle, 1, 3), std::nullopt);
    EXPECT_EQ(set_voice_mode(handle, 9, 1), std::nullopt);
    EXPECT_EQ(with_lock(handle, [](ServerState& s) { return s.players.at(1).voice_mode; }), 2);
}

TEST_F(VoiceSettings, ChannelsHoldEightWithoutDuplicates) {
    add_player(1, 0);
    EXPECT_FALSE(join_voice(handle, 1, 1));  // voice is off
    set_voice_policy(handle, VoicePolicy{2, 10, 40});
    for (std::uint32_t channel = 1; channel <= 8; ++channel)
        EXPECT_TRUE(join_voice(handle, 1, channel));
    EXPECT_FALSE(join_voice(handle, 1, 9));
    // All eight places are taken here, so a channel already held has to be recognised before the
    // limit is applied.
    EXPECT_TRUE(join_voice(handle, 1, 4));  // held already: no change
    // There is no player 2, so both joining and leaving fail for it.
    EXPECT_FALSE(join_voice(handle, 2, 1));
    EXPECT_TRUE(leave_voice(handle, 1, 4));
    EXPECT_FALSE(leave_voice(handle, 1, 4));
    EXPECT_FALSE(leave_voice(handle, 2, 4));
    EXPECT_EQ(with_lock(handle, [](ServerState& s) { return s.players.at(1).voice_channels; }),
              (std::vector<std::uint32_t>{1, 2, 3, 5, 6, 7, 8}));
}

TEST_F(VoiceSettings, ANewPolicyStartsEveryPlayerAfresh) {
    add_player(1, 0);
    set_voice_policy(handle, VoicePolicy{2, 10, 40});
    set_voice_mode(handle, 1, 2);
    join_voice(handle, 1, 3);
    // The listening record and the window are filled in by hand, so that every field differs from
    // its starting value before the reset.
    with_lock(handle, [&](ServerState& s) {
        Player& p = s.players.at(1);
        p.voice_heard.push_back(VoiceHeard{2, 5, clock.now()});
        p.voice_window_at = clock.now();
        p.voice_window_count = 4;
    });
    set_voice_policy(handle, std::nullopt);
    with_lock(handle, [](ServerState& s) {
        const Player& p = s.players.at(1);
        EXPECT_FALSE(s.voice);
        // The starting mode is 1, the normal distance, and not 0.
        EXPECT_EQ(p.voice_mode, 1);
        EXPECT_TRUE(p.voice_channels.empty() && p.voice_heard.empty());
        EXPECT_FALSE(p.voice_window_at);
        EXPECT_EQ(p.voice_window_count, 0u);
    });
}

}  // namespace
}  // namespace norv_net::server
