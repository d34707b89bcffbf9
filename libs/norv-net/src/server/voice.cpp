/*
 * Checks the three voice distances and changes the voice settings held in the server state. Each
 * function that touches the state does all its work inside one with_lock call, so policy, mode and
 * channels are read and written together. The policy is the switch for the rest: without one no
 * mode can be set and no channel joined, though a channel can still be left.
 */
#include "server/voice.hpp"

#include <algorithm>

#include "server/access.hpp"

namespace norv_net::server {

namespace {

constexpr std::size_t kMaxChannels = 8;

bool in_range(float metres) { return metres >= 1.0f && metres <= 120.0f; }

}  // namespace

std::optional<VoicePolicy> voice::check_distances(float whisper, float normal, float shout) {
    // Written so that NaN fails every test.
    if (!in_range(whisper) || !in_range(normal) || !in_range(shout) || !(whisper <= normal) || !(normal <= shout))
        return std::nullopt;
    return VoicePolicy{whisper, normal, shout};
}

void set_voice_policy(const ServerHandle& handle, std::optional<VoicePolicy> policy) {
    with_lock(handle, [&](ServerState& s) {
        s.voice = policy;
        for (auto& [number, p] : s.players) {
            // Mode 1 is normal, the middle distance. Channels are dropped as well, so players must
            // join again after any policy change, even to equal distances.
            p.voice_mode = 1;
            p.voice_channels.clear();
            p.voice_heard.clear();
            p.voice_window_at.reset();
            p.voice_window_count = 0;
        }
    });
}

std::optional<float> set_voice_mode(const ServerHandle& handle, std::uint32_t player, std::uint8_t mode) {
    return with_lock(handle, [&](ServerState& s) -> std::optional<float> {
        auto it = s.players.find(player);
        // The mode is checked before it is stored, so a refused call keeps the old one.
        if (!s.voice || mode > 2 || it == s.players.end()) return std::nullopt;
        it->second.voice_mode = mode;
        const VoicePolicy& v = *s.voice;
        return mode == 0 ? v.whisper : mode == 1 ? v.normal : v.shout;
    });
}

bool join_voice(const ServerHandle& handle, std::uint32_t player, std::uint32_t channel) {
    return with_lock(handle, [&](ServerState& s) {
        auto it = s.players.find(player);
        if (!s.voice || it == s.players.end()) return false;
        auto& channels = it->second.voice_channels;
        // Joining twice succeeds without using a second of the eight places, even when all are
        // taken.
        if (std::find(channels.begin(), channels.end(), channel) != channels.end()) return true;
        if (channels.size() >= kMaxChannels) return false;
        channels.push_back(channel);
        return true;
    });
}

bool leave_voice(const ServerHandle& handle, std::uint32_t player, std::uint32_t channel) {
    return with_lock(handle, [&](ServerState& s) {
        auto it = s.players.find(player);
        if (it == s.players.end()) return false;
        return std::erase(it->second.voice_channels, channel) != 0;
    });
}

}  // namespace norv_net::server
