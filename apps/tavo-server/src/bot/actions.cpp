/*
 * Lays the bot's timed behaviour over a finished state, working from the run time alone, and keeps
 * the small state machine that decides when the bot dies and returns.
 */
#include "bot/actions.hpp"

#include <cmath>

namespace tavo::bot {

// Flags are changed in a copy and stored at the end. Doors open in the second half of their
// period: with 5, from second 5 to 10.
void apply_timed_actions(norv_net::proto::StateFields& state, float t, const TimedOptions& options) {
    std::uint16_t flags = state.flags;
    if (options.weapon != 0) state.long_a = options.weapon;
    const float doors = options.doors_every;
    if ((flags & kDriver) && doors > 0 && std::fmod(t, 2 * doors) >= doors) state.byte_a = 3;
    if ((flags & kInVehicle) && options.seat) {
        state.seat = *options.seat;
        if (*options.seat >= 0) flags &= static_cast<std::uint16_t>(~kDriver);
    }
    if (!(flags & kInVehicle)) {
        bool aims = false;
        if (options.jump_every > 0 && std::fmod(t, options.jump_every) < 0.8f) flags |= kJumping;
        if (options.crouch_every > 0 && std::fmod(t, 2 * options.crouch_every) >= options.crouch_every)
            flags |= kCrouching;
        if (options.aim_every > 0 && std::fmod(t, 2 * options.aim_every) < options.aim_every) {
            flags |= kAiming;
            aims = true;
        }
        if (options.shoot_every > 0 && std::fmod(t, options.shoot_every) < 1) {
            // Firing includes the aiming bit (0x0600 contains 0x0200), so it needs an aim point
            // too.
            flags |= kFiring;
            aims = true;
        }
        if (aims) state.vector_b = aim_point(state);
    }
    state.flags = flags;
}

std::array<float, 3> aim_point(const norv_net::proto::StateFields& state) {
    // Degrees to radians; heading 0 aims along +y, heading 90 along -x.
    const float r = state.heading * 0.0174533f;
    return {state.pos[0] - 20 * std::sin(r), state.pos[1] + 20 * std::cos(r), state.pos[2] + 0.5f};
}

// With a period of 10 the bot dies at 10, returns at 15 and dies next at 25.
DeathCycle::Step DeathCycle::at(float t) {
    if (every_ <= 0) return Step::None;
    if (!dead_) {
        if (t < next_) return Step::None;
        dead_ = true;
        died_at_ = t;
        return Step::Die;
    }
    if (t - died_at_ < 5) return Step::None;
    dead_ = false;
    next_ = t + every_;
    return Step::Respawn;
}

}  // namespace tavo::bot
