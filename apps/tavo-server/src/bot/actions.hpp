#pragma once

// What the bot does to each of its own states before it goes out, and the pieces of its actions that are pure
// arithmetic on the run time.

#include <array>
#include <cstdint>
#include <optional>

#include "proto/datagram.hpp"

namespace tavo::bot {

inline constexpr std::uint16_t kWalking = 0x0001;
inline constexpr std::uint16_t kInVehicle = 0x0008;
inline constexpr std::uint16_t kDriver = 0x0010;
inline constexpr std::uint16_t kJumping = 0x0020;
inline constexpr std::uint16_t kCrouching = 0x0040;
inline constexpr std::uint16_t kDead = 0x0080;
inline constexpr std::uint16_t kAiming = 0x0200;
inline constexpr std::uint16_t kFiring = 0x0600;

// The options that shape every own state; periods in seconds, 0 off.
struct TimedOptions {
    float jump_every = 0;
    float crouch_every = 0;
    float aim_every = 0;
    float shoot_every = 0;
    float doors_every = 0;
    std::uint64_t weapon = 0;  // 0 keeps the state's
    std::optional<std::int8_t> seat;
};

// The moves, seat, weapon and doors of run time `t` (seconds) applied to a state.
void apply_timed_actions(norv_net::proto::StateFields& state, float t, const TimedOptions& options);

// Where the bot aims: 20 m ahead along the heading, half a metre up.
std::array<float, 3> aim_point(const norv_net::proto::StateFields& state);

// Dying every `every` seconds and coming back 5 s after each death.
class DeathCycle {
public:
    enum class Step { None, Die, Respawn };

    explicit DeathCycle(float every) : every_(every), next_(every) {}
    // What happens at run time `t`; called once a pass.
    Step at(float t);
    bool dead() const { return dead_; }

private:
    float every_;
    float next_;
    float died_at_ = 0;
    bool dead_ = false;
};

}  // namespace tavo::bot
