#pragma once

// Voice: the distances of the three modes, and each player's mode and channels.

#include <cstdint>
#include <optional>

#include "server/handle.hpp"

namespace norv_net::server {

namespace voice {
// The policy when each distance lies in 1 to 120 m and whisper ≤ normal ≤ shout.
std::optional<VoicePolicy> check_distances(float whisper, float normal, float shout);
}  // namespace voice

// Stores the policy (none: voice off) and starts every player's voice afresh.
void set_voice_policy(const ServerHandle& handle, std::optional<VoicePolicy> policy);
// The distance of the mode once stored; none without a policy, for a mode above 2 or an unknown player.
std::optional<float> set_voice_mode(const ServerHandle& handle, std::uint32_t player, std::uint8_t mode);
// True when the player is in the channel now; at most 8 channels, and none without a policy.
bool join_voice(const ServerHandle& handle, std::uint32_t player, std::uint32_t channel);
// True when the player was in the channel.
bool leave_voice(const ServerHandle& handle, std::uint32_t player, std::uint32_t channel);

}  // namespace norv_net::server
